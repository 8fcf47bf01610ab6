// Reaching the remote from a real network: a mandatory HTTP proxy, and an
// HTTPS remote whose certificate a private authority signed. The trap's
// proxy and certificate variables reach git; an untrusted certificate and
// a certificate for another host name are each said for what they are.
#include <gtest/gtest.h>

#include <filesystem>

#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;

constexpr const char* kAddress = "203.0.113.7";

struct TlsCase {
  const char* name;
  bool otherHostName;  // the certificate names another host than GIT_REPO's
  // The trap's certificate variables; "CERT" stands for the certificate's
  // file, "DIR" for a folder that holds it.
  std::map<std::string, std::string> env;
  int status;         // 0: the trap runs and pushes
  std::string fatal;  // in the log when it ends
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class RemoteOverTls : public RepoEndToEnd, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(RemoteOverTls, PrivateAuthorityIsTrustedThroughTheTrapsVariables) {
  const TlsCase& c = GetParam();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string folder = tmp_ / "ca";
  std::filesystem::create_directories(folder);
  GitServerOptions options;
  options.tlsCert = folder + "/cert.pem";
  options.tlsKey = tmp_ / "key.pem";
  ASSERT_TRUE(makeSelfSignedCertificate(options.tlsCert, options.tlsKey,
                                        c.otherHostName ? "DNS:other.example" : "IP:127.0.0.1"));
  GitHttpServer server(remotes_, kUser, kPassword, tmp_.path(), options);
  auto env = defaultEnv("list.txt");
  env["GIT_REPO"] = server.url("list");
  for (const auto& [name, value] : c.env)
    env[name] = value == "CERT" ? options.tlsCert : value == "DIR" ? folder : value;
  startApp(env);

  if (c.status != 0) {
    EXPECT_EQ(exitCode(), c.status) << log();
    EXPECT_NE(log().find(c.fatal), std::string::npos) << log();
    EXPECT_EQ(log().find("this may pass"), std::string::npos) << log();
  } else {
    waitReady();
    trap(kAddress);
    ASSERT_TRUE(waitLog("Update complete")) << log();
    EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n" + std::string(kAddress));
  }
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RemoteOverTls,
    ::testing::Values(
        TlsCase{"Untrusted",
                false,
                {},
                78,
                "the server's certificate is not signed by an authority this host trusts"},
        TlsCase{"SslCertFile", false, {{"SSL_CERT_FILE", "CERT"}}, 0, ""},
        TlsCase{"GitSslCaInfo", false, {{"GIT_SSL_CAINFO", "CERT"}}, 0, ""},
        TlsCase{"SslCertDir", false, {{"SSL_CERT_DIR", "DIR"}}, 0, ""},
        TlsCase{"OtherHostName",
                true,
                {{"GIT_SSL_CAINFO", "CERT"}},
                78,
                "the server's certificate is for another host name (clone: unable to access"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProxyCase {
  const char* name;
  bool bypassed;  // no_proxy names the remote's host
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class RemoteBehindAProxy : public RepoEndToEnd, public ::testing::WithParamInterface<ProxyCase> {};

// The remote's host name resolves nowhere in the test's network: only the
// proxy reaches it (the test server answers a proxy's requests too).
TEST_P(RemoteBehindAProxy, GitGoesThroughTheProxyAsTheDownloadDoes) {
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string proxyDir = tmp_ / "proxy";
  std::filesystem::create_directories(proxyDir);
  GitHttpServer proxy(remotes_, kUser, kPassword, proxyDir);
  auto env = defaultEnv("list.txt");
  env["GIT_REPO"] = "http://git.example.invalid:8080/list.git";
  env["http_proxy"] = proxy.base();
  if (GetParam().bypassed) env["no_proxy"] = "git.example.invalid";
  startApp(env);

  const std::string proxied = "\"path\": \"http://git.example.invalid:8080/list.git/info/refs";
  if (GetParam().bypassed) {
    EXPECT_EQ(exitCode(), 2) << log();
    EXPECT_NE(log().find("could not be reached (clone: unable to access"), std::string::npos)
        << log();
    EXPECT_EQ(proxy.requestLog().find(proxied), std::string::npos) << proxy.requestLog();
    return;
  }
  waitReady();
  trap(kAddress);
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n" + std::string(kAddress));
  EXPECT_NE(proxy.requestLog().find(proxied), std::string::npos) << proxy.requestLog();
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Proxies, RemoteBehindAProxy,
                         ::testing::Values(ProxyCase{"Used", false}, ProxyCase{"Bypassed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ipsnare::repotest
