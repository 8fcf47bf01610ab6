// The unit's exec restriction (NoExecPaths=, ExecPaths=), applied by
// unit_sandbox.py the way the service manager applies it: the trap runs a
// whole cycle with credentials inside it (git, git's helpers, the shell of
// the credential helper), and other programs cannot be executed there.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/app_fixture.hpp"
#include "fixtures/app_under_test.hpp"

namespace ipsnare::fixtures {
namespace {

constexpr const char* kUser = "robot";
constexpr const char* kPassword = "Unit-S4ndbox";

class UnitSandbox : public AppFixture {
 protected:
  UnitSandbox() : AppFixture(kUser, kPassword) {}

  // The command under the unit's restriction; the test build of the
  // program stands in for the installed one.
  static std::vector<std::string> sandboxed(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     IPSNARE_SOURCE_DIR "/tests/packaging/unit_sandbox.py",
                                     "--unit",
                                     IPSNARE_SOURCE_DIR "/packaging/ipsnare.service",
                                     "--program",
                                     IPSNARE_BINARY_DIR "/ipsnare_under_test",
                                     "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Runs the command there; its exit status, its output in `output`.
  static int runSandboxed(const std::vector<std::string>& command, std::string& output) {
    std::string line;
    for (const auto& arg : sandboxed(command)) line += shellQuote(arg) + " ";
    output.clear();
    return runShell("(" + line + ") 2>&1", &output);
  }
};

TEST_F(UnitSandbox, ExecutesNothingOutsideItsExecPaths) {
  const std::string copy = tmp_ / "true";
  std::filesystem::copy_file("/usr/bin/true", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const struct {
    std::vector<std::string> command;
    bool runs;
  } cases[] = {
      {{"/usr/bin/git", "--version"}, true},
      {{"/usr/lib/git-core/git-remote-http"}, true},  // ends with its usage, status 1
      {{"/bin/sh", "-c", "exit 0"}, true},
      {{copy}, false},
      {{"/usr/bin/python3", "-c", "pass"}, false},
      {{"/usr/bin/env", "true"}, false},
      // Under /usr/lib, but neither git's nor a library folder.
      {{"/usr/lib/apt/apt-helper"}, false},
  };
  for (const auto& c : cases) {
    std::string out;
    const int status = runSandboxed(c.command, out);
    const bool denied = status == 126 && out.find("Permission denied") != std::string::npos;
    EXPECT_EQ(!denied, c.runs) << c.command[0] << " (status " << status << "):\n" << out;
  }
}

// One cycle with credentials: the clone, the pull, the commit and the push
// run git, its HTTP helper (with GnuTLS and its trust store for https) and
// the shell of the credential helper.
class UnitSandboxCycle : public UnitSandbox, public ::testing::WithParamInterface<bool> {};

TEST_P(UnitSandboxCycle, TrapPushesThroughTheCredentialHelperInsideIt) {
  const bool tls = GetParam();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  GitServerOptions options;
  auto env = defaultEnv("list.txt");
  if (tls) {
    options.tlsCert = tmp_ / "cert.pem";
    options.tlsKey = tmp_ / "key.pem";
    ASSERT_TRUE(makeSelfSignedCertificate(options.tlsCert, options.tlsKey));
    env["GIT_SSL_CAINFO"] = options.tlsCert;
  }
  GitHttpServer server(remotes_, kUser, kPassword, tmp_.path(), options);
  env["GIT_REPO"] = server.url("list");
  notify_ = std::make_unique<NotifySocket>(tmp_ / "notify-sandboxed");
  env["NOTIFY_SOCKET"] = notify_->path();
  app_ = std::make_unique<TestProcess>(sandboxed(underTestArgv(200)), env, workDir(), stdoutPath(),
                                       stderrPath());
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_TRUE(running()) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.7");
  EXPECT_NE(server.requestLog().find("\"authorization\": \"Basic"), std::string::npos)
      << "no request carried the credentials";
}

INSTANTIATE_TEST_SUITE_P(Remotes, UnitSandboxCycle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace ipsnare::fixtures
