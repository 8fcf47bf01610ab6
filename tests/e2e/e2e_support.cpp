// Set-up of the whole-process tests under load.
#include "e2e/e2e_support.hpp"
#include "enrich/fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ipsnare::e2e {

using namespace fixtures;

namespace {

// The whole peer range in one record of each database, so every report
// line goes through a real lookup that finds data.
const char* kCityLayout = R"({"database_type": "GeoLite2-City",
  "types": {"country": "map", "city": "map", "postal": "map", "names": "map",
            "en": "utf8_string", "code": "utf8_string"},
  "records": [{"network": "198.18.0.0/15", "data": {
    "country": {"names": {"en": "Benchland"}},
    "city": {"names": {"en": "Loopback"}},
    "postal": {"code": "00000"}}}]})";

const char* kAsnLayout = R"({"database_type": "GeoLite2-ASN",
  "types": {"autonomous_system_number": "uint32",
            "autonomous_system_organization": "utf8_string"},
  "records": [{"network": "198.18.0.0/15", "data": {
    "autonomous_system_number": 64496,
    "autonomous_system_organization": "Flood Test Networks"}}]})";

}  // namespace

std::string ipv4Text(std::uint32_t address) {
  in_addr in{};
  in.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

bool connectFrom(std::uint32_t source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // The port is chosen at connect, per destination, not per bound address.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  const timeval patience{10, 0};  // a trap that stopped must not hang the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  bool connected = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                   ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  if (connected) {
    char byte;
    [[maybe_unused]] ssize_t n = ::recv(fd, &byte, 1, 0);
  }
  ::close(fd);
  return connected;
}

bool connectFromPatiently(std::uint32_t source, std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (connectFrom(source, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string fileTail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size <= 0) return "";
  const std::streamoff start =
      size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
  in.seekg(start);
  std::string out(static_cast<std::size_t>(size - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

long vmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::vector<std::string> remoteListLines(const std::string& bare) {
  const std::string content = showFile(bare, "main", "list.txt");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

LogFollower::LogFollower(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      readAvailable();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

LogFollower::~LogFollower() {
  stop_.store(true);
  thread_.join();
  readAvailable();
  if (fd_ >= 0) ::close(fd_);
}

void LogFollower::catchUp() { readAvailable(); }

void LogFollower::readAvailable() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
  }
  static constexpr std::size_t kChunk = 1 << 20;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), kChunk);
    if (n <= 0) return;
    const auto seen = std::chrono::steady_clock::now();
    std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    // A line cut by the read waits in partial_ for its end.
    while (!data.empty()) {
      const auto end = data.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(data);
        break;
      }
      if (partial_.empty()) {
        handler_(seen, data.substr(0, end));
      } else {
        partial_.append(data.substr(0, end));
        handler_(seen, partial_);
        partial_.clear();
      }
      data.remove_prefix(end + 1);
    }
  }
}

std::string logMessageOf(std::string_view line) {
  auto pos = line.find(" msg=");
  if (pos == std::string_view::npos) return "";
  pos += 5;
  std::string message;
  if (pos < line.size() && line[pos] == '"') {
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
      if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
      message += line[pos];
    }
  } else {
    while (pos < line.size() && line[pos] != ' ') message += line[pos++];
  }
  return message;
}

void EndToEndUnderLoad::SetUp() {
  const char* netns = std::getenv("IPSNARE_NETNS");
  if (netns == nullptr || std::string(netns) != "1")
    GTEST_SKIP() << "needs the test network namespace (IPSNARE_NETNS=1)";
  // On lo the whole prefix of an address is local: any peer address of the
  // range can be bound by a client.
  ASSERT_EQ(runShell("ip addr add 198.18.0.1/15 dev lo"), 0);
  // The system resolver stays inside the namespace too: nothing answers on
  // loopback port 53, so every lookup fails at once.
  writeFile(tmp_ / "resolv.conf", "nameserver 127.0.0.1\n");
  ASSERT_EQ(::mount((tmp_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
            0);
  mounted_ = true;
  remotes_ = tmp_ / "remotes";
  std::filesystem::create_directories(remotes_);
  writeDatabases();
}

void EndToEndUnderLoad::TearDown() {
  // Traps first: a server that goes while a trap pushes would end that trap.
  traps_.clear();
  server_.reset();
  if (mounted_) ::umount("/etc/resolv.conf");
}

void EndToEndUnderLoad::writeDatabases() {
  cityDatabase_ = tmp_ / "GeoLite2-City.mmdb";
  asnDatabase_ = tmp_ / "GeoLite2-ASN.mmdb";
  const std::pair<const std::string*, const char*> databases[] = {{&cityDatabase_, kCityLayout},
                                                                  {&asnDatabase_, kAsnLayout}};
  for (const auto& [path, layout] : databases) enrich::test::writeMmdb(*path, layout);
}

void EndToEndUnderLoad::startRemote(const std::string& listContent) {
  createBareRepository(remotes_, "list", "main", {{"list.txt", listContent}});
  server_ = std::make_unique<GitHttpServer>(remotes_, kUser, kPassword, tmp_.path());
}

Trap& EndToEndUnderLoad::startTrap(const std::string& name, std::uint16_t port, int pauseMs,
                                   const std::vector<std::string>& extraArgs,
                                   const std::map<std::string, std::string>& extraEnv) {
  auto trap = std::make_unique<Trap>();
  trap->dir = tmp_ / name;
  trap->port = port;
  std::filesystem::create_directories(trap->workDir());
  std::filesystem::copy_file(cityDatabase_, trap->workDir() + "/GeoLite2-City.mmdb");
  std::filesystem::copy_file(asnDatabase_, trap->workDir() + "/GeoLite2-ASN.mmdb");

  std::map<std::string, std::string> env = {{"LISTEN", ":" + std::to_string(port)},
                                            {"GIT_REPO", server_->url("list")},
                                            {"GIT_USER", kUser},
                                            {"GIT_PASS", kPassword},
                                            {"GIT_BRANCH", "main"},
                                            {"REPO_FILE", "list.txt"}};
  for (const auto& [k, v] : extraEnv) env[k] = v;
  // Port 9 on loopback: nothing listens, so a download would fail at once.
  std::vector<std::string> argv = {
      IPSNARE_BINARY_DIR "/ipsnare_under_test", "--update-pause-ms=" + std::to_string(pauseMs),
      "--public-resolvers=127.0.0.1,127.0.0.1,127.0.0.1", "--mirror-base=http://127.0.0.1:9/"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  trap->process =
      std::make_unique<TestProcess>(argv, env, trap->workDir(), trap->outPath(), trap->errPath());
  traps_.push_back(std::move(trap));
  return *traps_.back();
}

void EndToEndUnderLoad::waitCloned(Trap& trap) {
  const std::string git = trap.workDir() + "/repo/.git";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fileExists(git + "/index") || fileExists(git + "/index.lock")) {
    ASSERT_TRUE(trap.running()) << readFile(trap.errPath());
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readFile(trap.errPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ipsnare::e2e
