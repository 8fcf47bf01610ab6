// Start-up of the real binary: LISTEN splitting, several listeners, the first
// log line, a listener failure ending the process with status 1, the
// command line, mistakes in the settings ending it with status 78 before
// anything starts, --check, and the journal's priorities.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/options.hpp"
#include "app/startup.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "log/log.hpp"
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

using ipsnare::fixtures::readFile;
using ipsnare::fixtures::TempDir;
using ipsnare::fixtures::TestProcess;
using ipsnare::fixtures::waitForCount;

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

  // The settings of a working trap, LISTEN aside.
  std::map<std::string, std::string> goodEnv() const {
    return {{"GIT_REPO", dir_ / "remote.git"},
            {"GIT_BRANCH", "main"},
            {"REPO_FILE", "list.txt"},
            {"HOME", dir_.path()}};
  }

  void start(const char* listen, const std::vector<std::string>& args = {}) {
    std::map<std::string, std::string> env = goodEnv();
    if (listen) env["LISTEN"] = listen;
    launch(env, args);
  }

  void launch(const std::map<std::string, std::string>& env,
              const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {IPSNARE_BINARY_DIR "/ipsnare"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<TestProcess>(argv, env, runDir(), outPath(), logPath());
  }

  std::string outPath() const { return dir_ / "stdout.log"; }
  std::string log() const { return readFile(logPath()); }
  std::string out() const { return readFile(outPath()); }

  // The files the trap left in its working directory.
  std::vector<std::string> runDirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runDir()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Waits until `needle` shows up `count` times; answers the log.
  std::string waitFor(const std::string& needle, std::size_t count = 1) const {
    waitForCount(logPath(), needle, count, 15s);
    return log();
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

// The peer the tests knock from: a documentation address made local on lo
// (a knock from loopback is the host itself, and never trapped).
constexpr const char* kPeer = "203.0.113.41";

void connectTo(int port) {
  ASSERT_EQ(ipsnare::fixtures::runShell(std::string("ip addr replace ") + kPeer + "/32 dev lo"), 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, kPeer, &from.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 500; ++i) {
    ipsnare::sys::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char c;
      EXPECT_EQ(recv(fd.get(), &c, 1, 0), 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "nothing listens on " << port;
}

}  // namespace

TEST_F(Binary, StartsOneListenerPerElementAndIgnoresPlainArguments) {
  start("127.0.0.1:2301,127.0.0.1:2302,", {"extra", "words"});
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
  EXPECT_NE(out.find(R"(ip=203.0.113.41 remote="203.0.113.41:)"), std::string::npos) << out;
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
  std::string out = waitFor("Port chosen by the system");
  EXPECT_NE(out.find("msg=\"Listening on addr \"\n"), std::string::npos) << out;
  // The port the system chose is in the log.
  const auto chosen = out.find(R"(msg="Port chosen by the system for addr : [::]:)");
  ASSERT_NE(chosen, std::string::npos) << out;
  const int port = std::atoi(out.c_str() + out.find("]:", chosen) + 2);
  EXPECT_GT(port, 0) << out;
  connectTo(port);
  waitFor("blacklisting");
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

TEST(Options, RefusedArgumentsWinThenTheFirstOption) {
  using ipsnare::app::Action;
  const struct {
    std::vector<std::string> args;
    Action action;
    std::string refused;
  } cases[] = {
      {{}, Action::Run, ""},
      {{"extra"}, Action::Run, ""},
      {{"--help"}, Action::Help, ""},
      {{"--version", "--help"}, Action::Version, ""},
      {{"word", "--check", "--help"}, Action::Check, ""},
      {{"-h"}, Action::Usage, "-h"},
      {{"--version", "--verbose"}, Action::Usage, "--verbose"},
      {{"-"}, Action::Usage, "-"},
      {{"--check=now"}, Action::Usage, "--check=now"},
      // The export reads what follows it with options of its own.
      {{"export"}, Action::Export, ""},
      {{"export", "--to=nft", "-h"}, Action::Export, ""},
      {{"word", "export"}, Action::Run, ""},
      {{"--help", "export"}, Action::Help, ""},
      // So does the merger.
      {{"merge", "--once"}, Action::Merge, ""},
      {{"merge", "-x"}, Action::Merge, ""},
      {{"--check", "merge"}, Action::Check, ""},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("ipsnare")};
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    const auto options = ipsnare::app::readOptions(argv);
    EXPECT_EQ(options.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.refused, c.refused) << ::testing::PrintToString(c.args);
  }
}

// A mistyped option never starts a trap: the usage, status 64, and the
// folder it was typed in (here with someone's own "repo") untouched.
TEST_F(Binary, UnknownOptionGivesTheUsageAndTouchesNothing) {
  fs::create_directories(runDir() + "/repo");
  ipsnare::fixtures::writeFile(runDir() + "/repo/notes.txt", "mine\n");
  for (const char* option : {"-h", "--verbose", "-V"}) {
    launch(goodEnv(), {option});
    EXPECT_EQ(exitStatus(15s), 64) << option;
    EXPECT_EQ(
        log().rfind(std::string("ipsnare: unknown option ") + option + "\n\nUsage: ipsnare", 0), 0u)
        << log();
    EXPECT_EQ(out(), "");
    EXPECT_EQ(runDirEntries(), std::vector<std::string>{"repo"});
    EXPECT_EQ(readFile(runDir() + "/repo/notes.txt"), "mine\n");
  }
}

// A mistake in the settings ends the trap at start, status 78, with one
// fatal line per mistake naming the setting, and before any listener, the
// journal or the working copy.
TEST_F(Binary, MistakesInTheSettingsEndTheStartWithStatus78) {
  const std::map<std::string, std::string> good = goodEnv();
  auto without = [&](std::initializer_list<const char*> names) {
    auto env = good;
    for (const char* name : names) env.erase(name);
    return env;
  };
  auto with = [&](const char* name, const char* value) {
    auto env = good;
    env[name] = value;
    return env;
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // the fatal records' messages, in order
  } cases[] = {
      {"no settings",
       {{"HOME", dir_.path()}},
       {"No settings: none of LISTEN, GIT_REPO, GIT_USER, GIT_PASS, GIT_BRANCH, REPO_FILE, "
        "REPO_LOG_DIR is set in the environment or in " +
        runDir() +
        "/.env; set at least GIT_REPO, GIT_BRANCH and REPO_FILE (the packaged service reads "
        "/etc/ipsnare/ipsnare.env)"}},
      {"GIT_REPO unset",
       without({"GIT_REPO"}),
       {"GIT_REPO is not set: set it to the URL of the blacklist repository"}},
      {"GIT_REPO empty",
       with("GIT_REPO", ""),
       {"GIT_REPO is empty: set it to the URL of the blacklist repository"}},
      {"GIT_BRANCH unset",
       without({"GIT_BRANCH"}),
       {"GIT_BRANCH is not set: set it to the branch that holds the list, for example main"}},
      {"REPO_FILE unset",
       without({"REPO_FILE"}),
       {"REPO_FILE is not set: set it to the path of the list file in the repository, a name "
        "ending in .txt, .json, .yaml or .yml"}},
      {"REPO_FILE without a format",
       with("REPO_FILE", "list.csv"),
       {"REPO_FILE='list.csv' names no list format: the file name must end in .txt, .json, "
        ".yaml or .yml (in lower case)"}},
      {"malformed LISTEN",
       with("LISTEN", ":2222,:99999"),
       {"LISTEN=':2222,:99999' is malformed: element 2, ':99999': address 99999: invalid port; "
        "write host:port elements separated by \",\", for example :2222 or 127.0.0.1:2323"}},
      {"REPO_LOG_DIR leading out of the working copy",
       with("REPO_LOG_DIR", "../escape"),
       {"REPO_LOG_DIR '../escape' refused: a \"..\" component could leave the working copy; "
        "set it to a folder inside the repository, for example logs"}},
      {"REPO_LOG_DIR naming the repository's own folder",
       with("REPO_LOG_DIR", "logs/.git"),
       {"REPO_LOG_DIR 'logs/.git' refused: a \".git\" component names the repository's own "
        "folder; set it to a folder inside the repository, for example logs"}},
      {"malformed METRICS_LISTEN",
       with("METRICS_LISTEN", ":99999"),
       {"METRICS_LISTEN=':99999' is malformed: address 99999: invalid port; write host:port, "
        "for example 127.0.0.1:9464"}},
      {"two mistakes",
       without({"GIT_BRANCH", "REPO_FILE"}),
       {"GIT_BRANCH is not set: set it to the branch that holds the list, for example main",
        "REPO_FILE is not set: set it to the path of the list file in the repository, a name "
        "ending in .txt, .json, .yaml or .yml"}},
  };
  for (const auto& c : cases) {
    fs::remove(logPath());
    launch(c.env);
    EXPECT_EQ(exitStatus(15s), 78) << c.name << "\n" << log();
    const std::vector<std::string> lines = ipsnare::fixtures::splitLines(log());
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.front().find(R"(level=info msg="Starting the application")"), std::string::npos)
        << c.name << "\n"
        << log();
    std::vector<std::string> fatal;
    for (const std::string& line : lines) {
      const auto at = line.find(" level=fatal msg=");
      if (at != std::string::npos) fatal.push_back(line.substr(at + 1));
    }
    std::vector<std::string> expected;
    for (const std::string& text : c.lines)
      expected.push_back("level=fatal msg=" + ipsnare::log::quoteValue(text));
    EXPECT_EQ(fatal, expected) << c.name << "\n" << log();
    EXPECT_EQ(log().find("Listening on addr"), std::string::npos) << c.name << "\n" << log();
    EXPECT_EQ(runDirEntries(), std::vector<std::string>{}) << c.name;
  }
}

// --check prints one verdict per check and the status, reading .env as the
// trap does, and starts nothing.
TEST_F(Binary, CheckPrintsTheVerdictsAndTheStatus) {
  const std::string remote = dir_ / "remote.git";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string envFile;  // empty: no .env
    int status;
    std::string out;
  } cases[] = {
      {"good",
       {{"LISTEN", "127.0.0.1:2330"}, {"GIT_REPO", remote}, {"HOME", dir_.path()}},
       "GIT_BRANCH=main\nREPO_FILE=list.txt\nREPO_LOG_DIR=logs\nMETRICS_LISTEN=127.0.0.1:9464\n",
       0,
       "ok: The file " + runDir() + "/.env is read; it fills in what the environment lacks\n" +
           "ok: LISTEN='127.0.0.1:2330': 1 listen address\n" + "ok: GIT_REPO='" + remote + "'\n" +
           "ok: GIT_USER or GIT_PASS is empty: the remote is offered no credentials\n" +
           "ok: GIT_BRANCH='main'\n" + "ok: REPO_FILE='list.txt'\n" + "ok: REPO_LOG_DIR='logs'\n" +
           "ok: METRICS_LISTEN='127.0.0.1:9464': metrics at /metrics\n" +
           // With no mistake in the settings, the remote is asked too.
           "ok: GIT_REPO '" + remote + "': cloned without credentials\n" +
           "ok: GIT_BRANCH 'main': found in GIT_REPO '" + remote + "'\n" +
           "ok: REPO_FILE 'list.txt': a list of 1 entry on branch 'main'\n"},
      {"bad",
       {{"GIT_REPO", "https://bot:S3cret@example.invalid/list.git"},
        {"GIT_USER", "bot"},
        {"GIT_PASS", "S3cret"},
        {"GIT_BRANCH", "main"},
        {"REPO_FILE", "list.csv"},
        {"HOME", dir_.path()}},
       "LISTEN=:2330\nS3cret\n",
       78,
       "warning: The file " + runDir() +
           "/.env is malformed at line 2: no \"=\" or \":\" after the variable name; nothing in "
           "it is applied\n" +
           "ok: LISTEN is not set: one listener on all local addresses, at a port the system "
           "chooses\n" +
           "ok: GIT_REPO='https://bot:xxxxx@example.invalid/list.git'\n" +
           "ok: GIT_USER='bot' and GIT_PASS are set: the remote is offered these credentials\n" +
           "ok: GIT_BRANCH='main'\n" +
           "error: REPO_FILE='list.csv' names no list format: the file name must end in .txt, "
           ".json, .yaml or .yml (in lower case)\n" +
           "ok: REPO_LOG_DIR is not set: no per-day log is written\n" +
           "ok: METRICS_LISTEN is not set: no metrics endpoint\n"},
      {"log folder and metrics address",
       {{"GIT_REPO", remote},
        {"GIT_BRANCH", "main"},
        {"REPO_FILE", "list.txt"},
        {"REPO_LOG_DIR", "../escape"},
        {"METRICS_LISTEN", "localhost"},
        {"HOME", dir_.path()}},
       "",
       78,
       "ok: LISTEN is not set: one listener on all local addresses, at a port the system "
       "chooses\n"
       "ok: GIT_REPO='" +
           remote + "'\n" +
           "ok: GIT_USER or GIT_PASS is empty: the remote is offered no credentials\n" +
           "ok: GIT_BRANCH='main'\n" + "ok: REPO_FILE='list.txt'\n" +
           "error: REPO_LOG_DIR '../escape' refused: a \"..\" component could leave the working "
           "copy; set it to a folder inside the repository, for example logs\n" +
           "error: METRICS_LISTEN='localhost' is malformed: address localhost: missing port in "
           "address; write host:port, for example 127.0.0.1:9464\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(runDir());
    fs::create_directories(runDir());
    if (!c.envFile.empty()) ipsnare::fixtures::writeFile(runDir() + "/.env", c.envFile);
    launch(c.env, {"--check"});
    EXPECT_EQ(exitStatus(15s), c.status) << c.name << "\n" << out() << log();
    EXPECT_EQ(out(), c.out) << c.name;
    EXPECT_EQ(log(), "") << c.name;
    EXPECT_EQ(runDirEntries().size(), c.envFile.empty() ? 0u : 1u) << c.name;
  }
}

// Under systemd, when standard error is the stream JOURNAL_STREAM names,
// each record carries its priority for the journal; otherwise the bytes
// are the plain lines. A malformed .env is warned about by its line.
TEST_F(Binary, JournalStreamGetsPrioritiesAndMalformedEnvIsWarnedAbout) {
  ipsnare::fixtures::writeFile(runDir() + "/.env", "GIT_BRANCH=main\nnot a setting\n");
  ASSERT_EQ(::chmod((runDir() + "/.env").c_str(), 0600), 0);
  const std::string warning = "level=warning msg=\"The file " + runDir() +
                              "/.env is malformed at line 2: no \\\"=\\\" or \\\":\\\" after the "
                              "variable name; nothing in it is applied\"\n";
  for (const bool journal : {true, false}) {
    ipsnare::fixtures::writeFile(logPath(), "");
    struct stat info {};
    ASSERT_EQ(::stat(logPath().c_str(), &info), 0);
    auto env = goodEnv();
    env["LISTEN"] = "127.0.0.1:0";
    if (journal)
      env["JOURNAL_STREAM"] = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    launch(env);
    const std::string out = waitFor("Port chosen by the system");
    const std::vector<std::string> lines = ipsnare::fixtures::splitLines(out);
    ASSERT_GE(lines.size(), 3u) << out;
    const std::string info6 = journal ? "<6>time=\"" : "time=\"";
    const std::string warning4 = journal ? "<4>time=\"" : "time=\"";
    EXPECT_EQ(lines[0].rfind(info6, 0), 0u) << out;
    EXPECT_NE(lines[0].find("msg=\"Starting the application\""), std::string::npos) << out;
    EXPECT_EQ(lines[1].rfind(warning4, 0), 0u) << out;
    EXPECT_TRUE((lines[1] + "\n").ends_with(warning)) << out;
    EXPECT_NE(out.find(R"(msg="Port chosen by the system for addr 127.0.0.1:0: 127.0.0.1:)"),
              std::string::npos)
        << out;
    for (const std::string& line : lines) EXPECT_EQ(line.starts_with('<'), journal) << line;
    process_.reset();
  }
}
