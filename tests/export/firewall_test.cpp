// The README's recipes, word for word, against the real tools in the test's
// own network namespace: the shared list fetched from the smart-HTTP remote
// is loaded into nftables or ipset, a connection from a listed source
// address is dropped and one from an unlisted address gets through, a new
// list replaces the set, a refused list leaves it as it was, and loopback
// keeps working with 127.0.0.1 on the list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fixtures/git_remote.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::fixtures {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Firewall-Pa55";

// The shell blocks of README.md that follow a "<!-- recipe: NAME -->" line.
std::map<std::string, std::string> readmeRecipes() {
  std::map<std::string, std::string> recipes;
  const std::vector<std::string> lines = splitLines(readFile(IPSNARE_SOURCE_DIR "/README.md"));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string marker = "<!-- recipe: ";
    if (!lines[i].starts_with(marker) || lines[i + 1] != "```sh") continue;
    const std::string name = lines[i].substr(marker.size(), lines[i].find(" -->") - marker.size());
    std::string script;
    for (std::size_t j = i + 2; j < lines.size() && lines[j] != "```"; ++j)
      script += lines[j] + "\n";
    recipes[name] = script;
  }
  return recipes;
}

// A listener on 127.0.0.1 and connections to it from chosen source
// addresses on lo.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = v4("127.0.0.1", 0);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }

  // Whether a connection from `source` is established within `wait`. A
  // dropped SYN never is; one that is not dropped is at once on lo, so a
  // short wait can only let a drop look like a pass, never the reverse.
  bool connectsFrom(const std::string& source, std::chrono::milliseconds wait) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from = v4(source, 0), to = v4("127.0.0.1", port_);
    bool connected = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
      const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      connected =
          rc == 0 || (errno == EINPROGRESS && ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0);
    } else {
      ADD_FAILURE() << "cannot bind to " << source;
    }
    ::close(fd);
    return connected;
  }

 private:
  static sockaddr_in v4(const std::string& text, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    return address;
  }

  int fd_;
  int port_ = 0;
};

// One tool's two recipes (load, hook) and how to show its set.
struct Tool {
  const char* load;
  const char* hook;
  const char* listSet;
};

class FirewallRecipes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inTestNamespace() || ::geteuid() != 0)
      GTEST_SKIP() << "needs root in the test's own namespace (tests/netns-exec)";
    for (const char* range : {"203.0.113.1/24", "198.51.100.1/24", "192.0.2.1/24"})
      ASSERT_EQ(runShell(std::string("ip addr add ") + range + " dev lo"), 0) << range;
    recipes_ = readmeRecipes();
    remotes_ = tmp_ / "remotes";
    fs::create_directories(remotes_);
    fs::create_directories(tmp_ / "work");
    createBareRepository(remotes_, "list", "main", {{"blacklist.txt", kFirstList}});
    server_ = std::make_unique<GitHttpServer>(remotes_, "robot", kPassword, tmp_.path());
  }

  // Runs a README recipe in the work folder with the trap's settings in the
  // environment and the build's ipsnare first on the PATH.
  int recipe(const std::string& name, std::string* output = nullptr) {
    const auto found = recipes_.find(name);
    if (found == recipes_.end()) {
      ADD_FAILURE() << "README.md has no recipe " << name;
      return -1;
    }
    const std::string outPath = tmp_ / "recipe.out", errPath = tmp_ / "recipe.err";
    TestProcess process({"/bin/sh", "-ec", found->second},
                        {{"PATH", IPSNARE_BINARY_DIR ":/usr/sbin:/usr/bin:/sbin:/bin"},
                         {"GIT_REPO", server_->url("list")},
                         {"GIT_USER", "robot"},
                         {"GIT_PASS", kPassword},
                         {"GIT_BRANCH", "main"},
                         {"REPO_FILE", "blacklist.txt"},
                         {"TMPDIR", tmp_.path()}},
                        tmp_ / "work", outPath, errPath);
    const int status = process.exitCode(std::chrono::seconds(120));
    if (output) *output = readFile(outPath);
    lastErr_ = readFile(errPath);
    return status;
  }

  void commitList(const std::string& content) {
    ASSERT_EQ(runShell("cd " + shellQuote(remotes_ + "/list.git") +
                       " && export GIT_DIR=. && b=$(printf %s " + shellQuote(content) +
                       " | git hash-object -w --stdin) && t=$(printf '100644 blob "
                       "%s\\tblacklist.txt\\n' $b | git mktree) && c=$(git -c user.name=t -c "
                       "user.email=t@t commit-tree $t -p main -m next) && git update-ref "
                       "refs/heads/main $c"),
              0);
  }

  // Each source address connects, or is dropped, as expected.
  void expectBlocked(const std::map<std::string, bool>& blocked) {
    for (const auto& [source, dropped] : blocked) {
      const auto wait = dropped ? std::chrono::milliseconds(1500) : std::chrono::seconds(30);
      EXPECT_EQ(listener_.connectsFrom(source, wait), !dropped)
          << source << (dropped ? " should be dropped" : " should get through");
    }
  }

  void loadsAndReplaces(const Tool& tool) {
    ASSERT_EQ(recipe(tool.load), 0) << lastErr_;
    ASSERT_EQ(recipe(tool.hook), 0) << lastErr_;
    expectBlocked({{"203.0.113.7", true},      // an address
                   {"198.51.100.5", true},     // a CIDR block
                   {"192.0.2.44", true},       // a trailing wildcard
                   {"203.0.113.9", true},      // a "*" in the middle
                   {"203.0.113.8", false},     // unlisted
                   {"198.51.100.200", false},  // unlisted, beside the block
                   {"127.0.0.1", false}});     // listed, and cut out

    // A new list replaces the set.
    commitList("203.0.113.8\n");
    ASSERT_EQ(recipe(tool.load), 0) << lastErr_;
    expectBlocked({{"203.0.113.8", true}, {"203.0.113.7", false}, {"192.0.2.44", false}});
    std::string set;
    ASSERT_EQ(runShell(tool.listSet, &set), 0);
    EXPECT_NE(set.find("203.0.113.8"), std::string::npos) << set;
    EXPECT_EQ(set.find("192.0.2.0"), std::string::npos) << set;

    // A refused list loads nothing: the set stays as it was.
    commitList("203.0.113.7\n*\n");
    recipe(tool.load);
    EXPECT_NE(lastErr_.find("the entry \"*\" covers every IPv4 address"), std::string::npos)
        << lastErr_;
    expectBlocked({{"203.0.113.8", true}, {"203.0.113.7", false}});
  }

  static constexpr const char* kFirstList =
      "# the shared list\n203.0.113.7\n198.51.100.0/25\n192.0.2.*\n203.*.113.9\n127.0.0.1";

  TempDir tmp_;
  std::string remotes_;
  std::unique_ptr<GitHttpServer> server_;
  std::map<std::string, std::string> recipes_;
  std::string lastErr_;
  Listener listener_;
};

TEST_F(FirewallRecipes, NftablesDropsListedSourcesAndTheSetIsReplaced) {
  loadsAndReplaces({"nft-load", "nft-hook", "nft list set inet ipsnare blacklist"});
}

TEST_F(FirewallRecipes, IpsetDropsListedSourcesAndTheSetIsReplaced) {
  loadsAndReplaces({"ipset-load", "ipset-hook", "ipset list ipsnare-blacklist"});
  std::string sets;
  ASSERT_EQ(runShell("ipset list -n", &sets), 0);
  EXPECT_EQ(sets, "ipsnare-blacklist\n") << "the temporary set is gone";
}

TEST_F(FirewallRecipes, PlainFileHasEveryPrefixOnALineOfItsOwn) {
  std::string out;
  ASSERT_EQ(recipe("file", &out), 0) << lastErr_;
  std::string expected;
  for (int second = 0; second < 256; ++second)
    expected += "203." + std::to_string(second) + ".113.9/32\n";
  expected = "192.0.2.0/24\n198.51.100.0/25\n" + expected;
  expected.insert(expected.find("203.0.113.9/32"), "203.0.113.7/32\n");
  const std::string file = readFile(tmp_ / "work/blacklist.cidr");
  EXPECT_EQ(file, expected);
  EXPECT_FALSE(fs::exists(tmp_ / "work/blacklist.cidr.new"));
  // The last line is read too.
  EXPECT_NE(out.find("block 203.255.113.9/32\n"), std::string::npos) << out;
  EXPECT_EQ(splitLines(out).size(), splitLines(expected).size());
}

}  // namespace
}  // namespace ipsnare::fixtures
