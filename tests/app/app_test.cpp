// Start-up of the real binary: LISTEN splitting, several listeners, the first
// log line, and a listener failure ending the process with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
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

// Runs build/ipsnare in a scratch folder with a local bare repository as its
// remote, its log captured in a file.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("IPSNARE_NETNS");
    if (!netns || std::string(netns) != "1") GTEST_SKIP() << "needs its own network namespace";
    char tmpl[] = "/tmp/ipsnare-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string script = "set -e; cd '" + dir_.string() +
                         "'; git init -q -b main seed; cd seed; echo 192.0.2.1 > list.txt;"
                         " git add list.txt; git -c user.name=t -c user.email=t@example.org"
                         " commit -q -m seed; cd ..; git clone -q --bare seed remote.git;"
                         " mkdir run";
    ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start(const char* listen, std::vector<std::string> args = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",    "GIT_REPO=" + (dir_ / "remote.git").string(),
        "GIT_BRANCH=main",       "REPO_FILE=list.txt",
        "HOME=" + dir_.string(),
    };
    if (listen) env.push_back(std::string("LISTEN=") + listen);
    logPath_ = dir_ / "stderr.log";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDERR_FILENO);
      if (chdir((dir_ / "run").c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(IPSNARE_BINARY_DIR "/ipsnare")}, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until `needle` shows up `count` times.
  std::string waitFor(const std::string& needle, int count = 1) const {
    for (auto end = std::chrono::steady_clock::now() + 15s;;) {
      std::string out = log();
      int seen = 0;
      for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
        ++seen;
      if (seen >= count || std::chrono::steady_clock::now() > end) return out;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Exit status, or -1 if the process is still running after `wait`.
  int exitStatus(std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  fs::path dir_;
  fs::path logPath_;
  pid_t pid_ = -1;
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
