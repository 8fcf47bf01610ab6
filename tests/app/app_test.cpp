// Start-up of the real binary: LISTEN splitting, several listeners, the first
// log line, and a listener failure ending the process with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "sys/unique_fd.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SplitListen, EveryCommaSplitsAndNothingIsTrimmed) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    V elements;
  } cases[] = {
      {"", {""}},
      {":8080", {":8080"}},
      {":8080,:8081", {":8080", ":8081"}},
      {":8080,", {":8080", ""}},
      {",", {"", ""}},
      {":1, :2 ,,", {":1", " :2 ", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipsnare::app::splitListen(c.value), c.elements) << c.value;
}

namespace {

using ipsnare::fixtures::countText;
using ipsnare::fixtures::readFile;
using ipsnare::fixtures::TempDir;
using ipsnare::fixtures::TestProcess;

// Runs build/ipsnare in a scratch folder with a local bare repository as its
// remote, its log captured in a file.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ipsnare::fixtures::inTestNamespace()) GTEST_SKIP() << "needs its own network namespace";
    ipsnare::fixtures::createBareRepository(dir_.path(), "remote", "main",
                                            {{"list.txt", "192.0.2.1\n"}});
    fs::create_directories(runDir());
  }

  std::string runDir() const { return dir_ / "run"; }
  std::string logPath() const { return dir_ / "stderr.log"; }

  void start(const char* listen, const std::vector<std::string>& args = {}) {
    std::map<std::string, std::string> env = {{"GIT_REPO", dir_ / "remote.git"},
                                              {"GIT_BRANCH", "main"},
                                              {"REPO_FILE", "list.txt"},
                                              {"HOME", dir_.path()}};
    if (listen) env["LISTEN"] = listen;
    std::vector<std::string> argv = {IPSNARE_BINARY_DIR "/ipsnare"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<TestProcess>(argv, env, runDir(), dir_ / "stdout.log", logPath());
  }

  std::string log() const { return readFile(logPath()); }

  // Waits until `needle` shows up `count` times.
  std::string waitFor(const std::string& needle, std::size_t count = 1) const {
    for (auto end = std::chrono::steady_clock::now() + 15s;;) {
      if (countText(logPath(), needle) >= count || std::chrono::steady_clock::now() > end)
        return log();
      std::this_thread::sleep_for(10ms);
    }
  }

  // Exit status, or -1 if the process is still running after `wait`.
  int exitStatus(std::chrono::milliseconds wait) {
    const auto status = process_->waitExit(wait);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  TempDir dir_;
  std::unique_ptr<TestProcess> process_;
};

void connectTo(int port) {
  ipsnare::sys::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 500; ++i) {
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char c;
      EXPECT_EQ(recv(fd.get(), &c, 1, 0), 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
    fd.reset(socket(AF_INET, SOCK_STREAM, 0));
  }
  ADD_FAILURE() << "nothing listens on " << port;
}

}  // namespace

TEST_F(Binary, StartsOneListenerPerElementAndIgnoresArguments) {
  start("127.0.0.1:2301,127.0.0.1:2302,", {"--verbose", "-x"});
  std::string out = waitFor("Listening on addr", 3);
  EXPECT_EQ(out.rfind("time=\"", 0), 0u);
  EXPECT_EQ(out.substr(0, out.find('\n')).find(R"( level=info msg="Starting the application")"),
            out.find(' '))
      << "first line: " << out;
  EXPECT_NE(out.find(R"(msg="Listening on addr 127.0.0.1:2301")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(msg="Listening on addr 127.0.0.1:2302")"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"Listening on addr \"\n"), std::string::npos) << out;

  connectTo(2301);
  connectTo(2302);
  out = waitFor("blacklisting", 2);
  EXPECT_NE(out.find(R"(ip=127.0.0.1 remote="127.0.0.1:)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(server="127.0.0.1:2301")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(server="127.0.0.1:2302")"), std::string::npos) << out;
  EXPECT_EQ(exitStatus(200ms), -1) << log();
}

TEST_F(Binary, PortInUseEndsTheProcessWithStatusOne) {
  ipsnare::sys::UniqueFd busy(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(2311);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(busy.get(), 1), 0);

  // The listeners start side by side, so the healthy one on 2310 may or may
  // not have logged before the failing one ends the whole process.
  start("127.0.0.1:2310,127.0.0.1:2311");
  EXPECT_EQ(exitStatus(15s), 1);
  std::string out = log();
  EXPECT_NE(out.find(R"(msg="Listening on addr 127.0.0.1:2311")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(level=fatal msg="listen tcp 127.0.0.1:2311: bind: address already in use")"
                     "\n"),
            std::string::npos)
      << out;
}

TEST_F(Binary, BlankAfterCommaStaysInTheAddress) {
  start("127.0.0.1:2320, 127.0.0.1:2321");
  EXPECT_EQ(exitStatus(15s), 1);
  std::string out = log();
  EXPECT_NE(out.find(R"(msg="Listening on addr  127.0.0.1:2321")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(level=fatal msg="listen tcp: lookup  127.0.0.1: )"), std::string::npos)
      << out;
}

TEST_F(Binary, UnsetListenGivesOneListenerOnAnyPort) {
  start(nullptr);
  std::string out = waitFor("Listening on addr");
  EXPECT_NE(out.find("msg=\"Listening on addr \"\n"), std::string::npos) << out;
  EXPECT_EQ(exitStatus(300ms), -1) << log();
}

// The process keeps the git password: no core file, no ptrace by others.
TEST(KeepSecrets, TheProcessIsNotDumpable) {
  EXPECT_EXIT(
      {
        ipsnare::app::keepSecretsInProcess();
        std::_Exit(prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ".env" may hold GIT_PASS: a file others can read is warned about at start.
TEST_F(Binary, EnvFileReadableByOthersIsWarnedAbout) {
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0644, true}, {0640, true}, {0604, true}, {0600, false}};
  for (const auto& c : cases) {
    const std::string env = runDir() + "/.env";
    ipsnare::fixtures::writeFile(env, "GIT_PASS=from-the-file\n");
    ASSERT_EQ(::chmod(env.c_str(), c.mode), 0);
    fs::remove(logPath());
    start(":0");
    waitFor("Listening on addr");
    const bool warned = log().find("The file .env is readable by other users") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << std::oct << c.mode << "\n" << log();
    process_.reset();
  }
}
