// Remotes that redirect the trap's first request: the credentials stay with
// the scheme, host and port of GIT_REPO, and an https remote cannot send
// the trap to plain http. The target of each redirect is a second server
// that records every request and the Authorization header it carried.
#include <gtest/gtest.h>

#include <filesystem>

#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;

struct RedirectCase {
  const char* name;
  bool tls;               // the redirecting remote speaks https
  bool afterAuth;         // it redirects only requests that carry the credentials
  bool followed;          // the target sees the trap's request
  int status;             // the trap's exit status
  std::string fatalText;  // in the log
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class Redirect : public RepoEndToEnd, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirect, CredentialsStayWithTheRemoteAndHttpsIsNotLeft) {
  const RedirectCase& c = GetParam();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  // The target: the same repository on the same host, another port, plain
  // http, asking for the same login.
  const std::string targetDir = tmp_ / "target";
  std::filesystem::create_directories(targetDir);
  GitHttpServer target(remotes_, kUser, kPassword, targetDir);

  GitServerOptions options;
  options.redirectBase = target.base();
  options.redirectAfterAuth = c.afterAuth;
  std::vector<std::string> args;
  if (c.tls) {
    options.tlsCert = tmp_ / "cert.pem";
    options.tlsKey = tmp_ / "key.pem";
    ASSERT_TRUE(makeSelfSignedCertificate(options.tlsCert, options.tlsKey));
    args.push_back("--git-ca-file=" + options.tlsCert);
  }
  GitHttpServer redirecting(remotes_, kUser, kPassword, tmp_.path(), options);
  auto env = defaultEnv("list.txt");
  env["GIT_REPO"] = redirecting.url("list");
  startApp(env, args);

  EXPECT_EQ(exitCode(), c.status) << log();
  const std::string asked = redirecting.requestLog();
  ASSERT_NE(asked.find("info/refs"), std::string::npos) << "the remote was never reached:\n"
                                                        << log();
  if (c.afterAuth) {
    EXPECT_NE(asked.find("\"authorization\": \"Basic"), std::string::npos)
        << "the redirect came before the credentials:\n"
        << asked;
  }
  const std::string targetSaw = target.requestLog();
  EXPECT_EQ(targetSaw.find("info/refs") != std::string::npos, c.followed) << targetSaw;
  EXPECT_EQ(targetSaw.find("\"authorization\": \"Basic"), std::string::npos) << targetSaw;
  EXPECT_NE(log().find(c.fatalText), std::string::npos) << log();
  EXPECT_EQ(log().find(kPassword), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Redirects, Redirect,
                         ::testing::Values(
                             // The helper is asked for the target's host and port and answers
                             // nothing.
                             RedirectCase{"OtherPortBeforeTheLogin", false, false, true, 78,
                                          "a host the credentials are not for asked for a login"},
                             // The request that carries the credentials is redirected: the
                             // header is not carried along to the other port.
                             RedirectCase{"OtherPortAfterTheLogin", false, true, true, 78,
                                          "refused these credentials"},
                             // https to http is not followed at all, and trying again
                             // cannot help.
                             RedirectCase{"HttpsToHttp", true, false, false, 78,
                                          "clone: the remote redirects from https to plain "
                                          "http, which is not followed; set GIT_REPO to the "
                                          "https address"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ipsnare::repotest
