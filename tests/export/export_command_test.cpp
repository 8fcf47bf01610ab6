// ipsnare export as an operator runs it: a list from a file, standard input
// or the remote's branch (through the real smart-HTTP server with basic
// auth), the refusals and the mistakes, each with its exit status and with
// nothing at all on standard output when it fails.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/git_remote.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::fixtures {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Export-Pa55word";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// gtest builds a new fixture for each test. Within one test the runs share the work folder, so a
// .env written there is found by a later run.
class ExportCommand : public ::testing::Test {
 protected:
  // build/ipsnare export ARGS in the work folder, standard input from
  // `input` (a file's path).
  Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::string& input = "/dev/null") {
    fs::create_directories(work());
    // The program's path arrives as $0 and the arguments as "$@", so a value such as --set=a;flush
    // ruleset reaches the program as one argument, unread by the shell. Just the input path is
    // pasted into the script, hence the quoting. exec replaces the shell, so the status is that of
    // ipsnare itself.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "exec \"$0\" export \"$@\" <" + shellQuote(input),
                                     IPSNARE_BINARY_DIR "/ipsnare"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = tmp_ / "export.out", errPath = tmp_ / "export.err";
    TestProcess process(argv, env, work(), outPath, errPath);
    Ran result;
    // The wait comes before both reads: until the process has ended, the files may hold just part
    // of its output.
    result.status = process.exitCode(std::chrono::seconds(120));
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
  }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = tmp_ / name;
    writeFile(path, content);
    return path;
  }

  std::string work() const { return tmp_ / "work"; }

  TempDir tmp_;
};

// The same list in the three formats, and what it exports to.
const std::string kTextList =
    "# shared list\n203.0.113.7\n198.51.100.0/25\n198.51.100.128/25\n192.0.2.*\n127.0.0.1\n"
    "1.*.3.4\n01.2.3.4";
const std::string kJsonList =
    R"(["203.0.113.7","198.51.100.0/25","198.51.100.128/25","192.0.2.*","127.0.0.1","1.*.3.4","01.2.3.4"])";
const std::string kYamlList =
    "- 203.0.113.7\n- 198.51.100.0/25\n- 198.51.100.128/25\n- 192.0.2.*\n- 127.0.0.1\n"
    "- 1.*.3.4\n- 01.2.3.4\n";

std::string expectedCidr() {
  std::string out;
  for (int second = 0; second < 256; ++second) out += "1." + std::to_string(second) + ".3.4/32\n";
  return out + "192.0.2.0/24\n198.51.100.0/24\n203.0.113.7/32\n";
}

TEST_F(ExportCommand, ReadsAFileOrStandardInputInEachFormat) {
  const struct {
    const char* name;
    const std::string& content;
    const char* format;
  } lists[] = {{"list.txt", kTextList, "txt"},
               {"list.json", kJsonList, "json"},
               {"list.yml", kYamlList, "yaml"}};
  for (const auto& list : lists) {
    const std::string path = file(list.name, list.content);
    Ran fromFile = run({path});
    EXPECT_EQ(fromFile.status, 0) << list.name << ": " << fromFile.err;
    EXPECT_EQ(fromFile.out, expectedCidr()) << list.name;
    EXPECT_NE(fromFile.err.find("7 entries, 261 prefixes before aggregation, 259 in the set"),
              std::string::npos)
        << fromFile.err;

    Ran fromInput = run({"--format=" + std::string(list.format), "-"}, {}, path);
    EXPECT_EQ(fromInput.status, 0) << list.name << ": " << fromInput.err;
    EXPECT_EQ(fromInput.out, expectedCidr()) << list.name;
  }
  // --format wins over the name.
  Ran named = run({"--format", "json", file("really-json.txt", kJsonList)});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, expectedCidr());

  Ran kept = run({"--keep-open=198.51.100.0/25,1.0.0.0/8", "--keep-open", "192.0.2.0/24",
                  file("keep.txt", kTextList)});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "198.51.100.128/25\n203.0.113.7/32\n");
}

TEST_F(ExportCommand, RefusedListsWriteNothingOnStandardOutput) {
  // The file name picks the decoder. In YAML a leading star would begin an alias, so '*.*.*.4' is
  // quoted. Several rows put a good entry before the bad one: a single bad entry refuses the whole
  // list.
  const struct {
    const char* name;
    std::string content;
    const char* error;
  } cases[] = {
      {"list.txt", "203.0.113.7\n*",
       "the list is refused: the entry \"*\" covers every IPv4 address"},
      {"list.json", R"(["203.0.113.7","0.0.0.0/1"])",
       "the list is refused: the entry \"0.0.0.0/1\" covers 0.0.0.0/1, a prefix shorter than /8"},
      {"list.yaml", "- '*.*.*.4'\n",
       "the list is refused: the entry \"*.*.*.4\" stands for 16777216 prefixes"},
      {"list.txt", "203.0.113.7\n1.2.3.4/33",
       "the list is refused: invalid CIDR address: 1.2.3.4/33"},
      // An entry's control characters never reach the terminal as they are.
      {"list.txt", "1.2.3.4/\x1b[2J", "invalid CIDR address: 1.2.3.4/\\x1b[2J"},
      {"list.json", "[\"203.0.113.7\", 1]", "the list does not decode: "},
      {"list.json", "", "the list does not decode: "},
      {"list.yaml", "a: b\n", "the list does not decode: "},
      {"list.bin", "203.0.113.7", "the list does not decode: Unsupported file extension"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.name, c.content);
    // A writer that printed a heading before the list was fully checked would leave text on
    // standard output here.
    for (const char* form : {"cidr", "nft", "ipset"}) {
      Ran refused = run({"--to=" + std::string(form), path});
      EXPECT_EQ(refused.status, 65) << c.content << " " << form << ": " << refused.err;
      EXPECT_EQ(refused.out, "") << c.content << " " << form;
      EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    }
  }
  Ran allowed = run({"--allow-wide", file("wide.txt", "0.0.0.0/1")});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find("64.0.0.0/3\n"), std::string::npos) << allowed.out;
}

TEST_F(ExportCommand, MistakesOnTheCommandLineGiveTheUsage) {
  const std::string list = file("list.txt", kTextList);
  // The statuses follow sysexits.h: 64 for a wrong command line, 66 for input that cannot be read,
  // 78 for settings. A folder opens without error on Linux and fails at the first read, so it
  // gives "read " where the missing file gives "open ".
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"--bogus", list}, 64, "ipsnare export: unknown option --bogus\n\nUsage: ipsnare export"},
      {{"--to=iptables", list}, 64, "--to=iptables: the form is cidr, nft or ipset"},
      {{"--format=xml", list}, 64, "--format=xml: the format is txt, json or yaml"},
      {{"--to"}, 64, "--to needs a value"},
      {{"-"}, 64, "standard input needs --format=txt, json or yaml"},
      {{list, list}, 64, "more than one list given"},
      {{"--table=mine", list}, 64, "--table is for --to=nft only"},
      {{"--set=mine", list}, 64, "--set is for --to=nft and --to=ipset only"},
      {{"--to=nft", "--set=a;flush ruleset", list}, 64, "--set=a;flush ruleset: a name starts"},
      {{"--keep-open=198.51.100.0/33", list}, 64, "--keep-open: \"198.51.100.0/33\" is no IPv4"},
      {{tmp_ / "missing.txt"}, 66, "open "},
      {{tmp_.path()}, 66, "read "},
      // Without a list, the remote of the settings: none here.
      {{}, 78, "GIT_REPO is not set: give a list file"},
  };
  for (const auto& c : cases) {
    Ran refused = run(c.args);
    EXPECT_EQ(refused.status, c.status) << ::testing::PrintToString(c.args) << ": " << refused.err;
    EXPECT_EQ(refused.out, "") << ::testing::PrintToString(c.args);
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }
  Ran help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ipsnare export", 0), 0u) << help.out;

  std::string out;
  // Writes to /dev/full fail for lack of space. A program that ignored the result of its last
  // flush would end with 0 here, and a cut-off list would pass for a whole one. run is not used,
  // since it sends the output to a file.
  EXPECT_EQ(runShell(IPSNARE_BINARY_DIR "/ipsnare export " + shellQuote(list) +
                     " >/dev/full 2>/dev/null"),
            74);
}

// --- The remote -------------------------------------------------------------

class ExportRemote : public ExportCommand {
 protected:
  void SetUp() override {
    // The check comes first because the mount below needs rights that an ordinary process lacks. A
    // skip in SetUp keeps the test body from running, but TearDown still runs.
    if (!inTestNamespace()) GTEST_SKIP() << "needs the test's own namespace (tests/netns-exec)";
    remotes_ = tmp_ / "remotes";
    fs::create_directories(remotes_);
    // folder.txt is a folder under a list's name, so it can fail on its type and not on its
    // extension. The script below then builds a new root tree from the old one plus the noise and
    // the link, and moves main to a commit of it.
    createBareRepository(remotes_, "list", "main",
                         {{"lists/blacklist.txt", kTextList},
                          {"lists/blacklist.json", kJsonList},
                          {"lists/blacklist.yaml", kYamlList},
                          {"folder.txt/x", "x"}});
    // Like the large hosts: the server lets a clone leave the blobs behind.
    // Beside the lists, 4 MiB of noise the export must never fetch, and a
    // symbolic link where a list could be.
    ASSERT_EQ(runShell("cd " + shellQuote(remotes_ + "/list.git") +
                       " && git config uploadpack.allowFilter true"
                       " && git config uploadpack.allowAnySHA1InWant true"
                       " && export GIT_DIR=. && b=$(head -c 4194304 /dev/urandom | git "
                       "hash-object -w --stdin) && l=$(printf blacklist.txt | git hash-object "
                       "-w --stdin) && t=$({ git ls-tree main; printf '100644 blob "
                       "%s\\tnoise.bin\\n' $b; printf '120000 blob %s\\tlink.txt\\n' $l; } | git "
                       "mktree) && c=$(git -c user.name=o -c user.email=o@o commit-tree $t -p "
                       "main -m noise) && git update-ref refs/heads/main $c"),
              0);
    server_ = std::make_unique<GitHttpServer>(remotes_, "robot", kPassword, tmp_.path());
    // The clone's temporary folder, on a file system too small for the
    // noise: a clone that fetched it would fail.
    fs::create_directories(tmpDir());
    // Random bytes do not compress, so 4 MiB of noise cannot fit in 2 MiB however it is packed.
    ASSERT_EQ(::mount("tmpfs", tmpDir().c_str(), "tmpfs", 0, "size=2m"), 0);
  }
  void TearDown() override {
    // The mount has to go while its folder still exists, and gtest calls TearDown before it
    // destroys the fixture. After a skip nothing is mounted; umount then fails and its result is
    // ignored.
    if (!tmpDir().empty()) ::umount(tmpDir().c_str());
  }

  std::map<std::string, std::string> env(const std::string& repoFile) const {
    return {{"GIT_REPO", server_->url("list")},
            {"GIT_USER", "robot"},
            {"GIT_PASS", kPassword},
            {"GIT_BRANCH", "main"},
            {"REPO_FILE", repoFile},
            {"TMPDIR", tmpDir()}};
  }
  std::string tmpDir() const { return tmp_ / "clones"; }

  std::string remotes_;
  // Members of a derived class are destroyed before those of its base, so the server goes before
  // tmp_, which holds the repositories it serves.
  std::unique_ptr<GitHttpServer> server_;
};

TEST_F(ExportRemote, FetchesJustTheListFileInEachFormat) {
  // The third path has "./" and a doubled slash, which git's tree paths do not have, so it must be
  // put in plain form before the lookup.
  for (const char* repoFile :
       {"lists/blacklist.txt", "lists/blacklist.json", "./lists//blacklist.yaml"}) {
    Ran fetched = run({"--to=cidr"}, env(repoFile));
    EXPECT_EQ(fetched.status, 0) << repoFile << ": " << fetched.err;
    EXPECT_EQ(fetched.out, expectedCidr()) << repoFile;
    EXPECT_EQ(fetched.err.find(kPassword), std::string::npos) << fetched.err;
    EXPECT_TRUE(fs::is_empty(tmpDir())) << repoFile << ": the clone was left behind";
  }
  // Every transfer went with the credentials, the blob's own included.
  for (const std::string& line : splitLines(server_->requestLog())) {
    // GET requests are passed over: git may send its first one without a login and add it once the
    // server asks. Packs are fetched by POST, and by then the credentials must be there.
    if (line.find("\"POST\"") == std::string::npos) continue;
    EXPECT_NE(line.find("\"authorization\": \"Basic "), std::string::npos) << line;
  }

  // The settings may come from .env, as the trap reads them.
  std::string dotEnv;
  // TMPDIR stays out of the file and is passed in the environment below. The other settings are
  // not passed there, so they have to come from .env.
  for (const auto& [name, value] : env("lists/blacklist.json"))
    if (name != "TMPDIR") dotEnv += name + "=" + value + "\n";
  writeFile(work() + "/.env", dotEnv);
  Ran fromDotEnv = run({"--to=nft"}, {{"TMPDIR", tmpDir()}});
  EXPECT_EQ(fromDotEnv.status, 0) << fromDotEnv.err;
  EXPECT_NE(fromDotEnv.out.find("\t203.0.113.7\n}\n"), std::string::npos) << fromDotEnv.out;
}

TEST_F(ExportRemote, MistakesInTheSettingsAndFailuresOfTheRemote) {
  const struct {
    const char* name;
    // Laid over the working settings from env, one setting per row, so a failure has a single
    // cause. An empty value counts as not set: with an empty GIT_PASS no login is offered.
    std::map<std::string, std::string> change;
    int status;
    const char* error;
  } cases[] = {
      {"refused login",
       {{"GIT_PASS", "wrong-password"}},
       78,
       "GIT_USER 'robot' and GIT_PASS: the remote at GIT_REPO"},
      {"no login", {{"GIT_PASS", ""}}, 78, "asks for a login and none is offered"},
      {"branch", {{"GIT_BRANCH", "nope"}}, 78, "GIT_BRANCH 'nope': no such branch"},
      {"missing file",
       {{"REPO_FILE", "lists/missing.txt"}},
       78,
       "'lists/missing.txt' does not exist in the tree of the branch tip"},
      {"folder",
       {{"REPO_FILE", "folder.txt"}},
       78,
       "is a folder (mode 040000), not a regular file"},
      {"link",
       {{"REPO_FILE", "link.txt"}},
       78,
       "is a symbolic link (mode 120000), not a regular file"},
      {"outside", {{"REPO_FILE", "../blacklist.txt"}}, 78, "REPO_FILE"},
      {"no format", {{"REPO_FILE", "noise.bin"}}, 78, "REPO_FILE 'noise.bin' names no list format"},
      {"unset", {{"REPO_FILE", ""}}, 78, "REPO_FILE is not set"},
      {"down", {{"GIT_REPO", "http://127.0.0.1:9/list.git"}}, 69, "could not be reached"},
  };
  for (const auto& c : cases) {
    auto settings = env("lists/blacklist.txt");
    for (const auto& [name, value] : c.change) settings[name] = value;
    Ran failed = run({"--to=nft"}, settings);
    EXPECT_EQ(failed.status, c.status) << c.name << ": " << failed.err;
    EXPECT_EQ(failed.out, "") << c.name;
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << c.name << ": " << failed.err;
    // The rejected password is looked for as well as the working one, since the message about a
    // refused login names GIT_PASS and could carry its value along.
    EXPECT_EQ(failed.err.find("wrong-password"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find(kPassword), std::string::npos) << failed.err;
    EXPECT_TRUE(fs::is_empty(tmpDir())) << c.name << ": the clone was left behind";
  }
}

}  // namespace
}  // namespace ipsnare::fixtures
