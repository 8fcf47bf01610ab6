// Implementation of the enrichment test fixtures.
#include "enrich/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/log.hpp"

// Gives tests the outside things they need: child processes, throwaway directories, a captured
// log, and generated archives and MMDB files. Process work goes through posix_spawnp, either as an
// object that owns a running child and its output pipe, or as a blocking call that yields an exit
// status. The MMDB writer builds on the blocking call and hands JSON layouts to a Perl script,
// while the HTTP server owns a Python child and learns its port from the child's first line. Setup
// failures mostly surface as std::runtime_error, whereas cleanup of directories swallows errors.
extern char** environ;

namespace ipsnare::enrich::test {
namespace {

// The pointers borrow the strings' own buffers, so `argv` must outlive the result and stay
// unchanged. The closing null is how posix_spawnp finds the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string makeTempDir(const char* prefix) {
  // mkdtemp needs the six X's at the very end and overwrites them in place, so `tmpl` holds the
  // real directory name afterwards.
  std::string tmpl = std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

std::string fixturePath(const std::string& name) {
  return std::string(IPSNARE_SOURCE_DIR) + "/tests/enrich/" + name;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the child. The copy that dup2 puts on
  // standard output lacks the flag and survives, so once the parent closes its write end, the
  // child's exit shows up as end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  auto args = argvOf(argv);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = fds[0];
  // posix_spawnp returns the error number itself, so the message is built from `rc`, not errno.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // The guard matters because kill with pid -1 would signal every process the caller may signal.
  // Waiting after the kill leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::string ChildProcess::readLine() {
  std::string line;
  char c;
  // Reading one byte at a time takes nothing past the newline, so a second call would start at the
  // next line. The call blocks until a newline or the end of the output.
  while (::read(out_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("child ended before writing a line: " + line);
}

int runCommand(const std::vector<std::string>& argv) {
  auto args = argvOf(argv);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 3 comes back as 3; a child ended by a signal gives -1, the same as a failed
  // spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScratchDir::ScratchDir() : path_(makeTempDir("ipsnare-enrich-")) {
  // Saved before the switch, since the destructor returns here.
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overloads keep the destructor from throwing. The process leaves the directory
  // before it is deleted, so it isn't left in a removed working directory.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// access follows symbolic links, so a dangling link counts as absent.
bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A final newline adds no empty entry: "a\nb\n" gives two lines. A missing file gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LogCapture::LogCapture()
    : path_(makeTempDir("ipsnare-log-") + "/log"),
      sink_(sys::UniqueFd(
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644))) {
  log::setLogLevel(log::LogLevel::Trace);
}

LogCapture::~LogCapture() {
  std::error_code ec;
  // Removes the whole temporary directory, not just the log inside it. `sink_` is destroyed only
  // after this body has run.
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
}

std::vector<std::string> LogCapture::lines() const { return readLines(path_); }

void writeArchive(const std::string& path, const std::vector<ArchiveMember>& members, bool gzip) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    // Only plain files carry content; for directories and links `content` is ignored.
    const bool hasData = !m.directory && m.symlink.empty() && m.hardlink.empty();
    archive_entry_set_pathname(e, m.name.c_str());
    // A hard link is typed as a regular file and becomes a link through its target below.
    // `directory` wins over `symlink` when both are set.
    archive_entry_set_filetype(e, m.directory          ? AE_IFDIR
                                  : !m.symlink.empty() ? AE_IFLNK
                                                       : AE_IFREG);
    if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    archive_entry_set_perm(e, m.directory ? 0755 : 0644);
    // The size must be set before the header is written, because the tar header records it and the
    // data that follows has to match.
    archive_entry_set_size(e, hasData ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (hasData) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The values are pasted into the JSON unescaped, so they must not contain double quotes or
// backslashes. "types" tells the writer how to encode each key.
std::string cityLayout(const std::string& network, const std::string& country,
                       const std::string& city, const std::string& postal) {
  return R"({"database_type": "GeoLite2-City",
  "types": {"country": "map", "city": "map", "postal": "map", "names": "map",
            "en": "utf8_string", "code": "utf8_string"},
  "records": [{"network": ")" +
         network + R"(", "data": {
    "country": {"names": {"en": ")" +
         country + R"("}},
    "city": {"names": {"en": ")" +
         city + R"("}},
    "postal": {"code": ")" +
         postal + R"("}}}]})";
}

std::string asnLayout(const std::string& network, unsigned number,
                      const std::string& organisation) {
  return R"({"database_type": "GeoLite2-ASN",
  "types": {"autonomous_system_number": "uint32",
            "autonomous_system_organization": "utf8_string"},
  "records": [{"network": ")" +
         network + R"(", "data": {
    "autonomous_system_number": )" +
         std::to_string(number) + R"(,
    "autonomous_system_organization": ")" +
         organisation + R"("}}]})";
}

std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // The state must start nonzero, because xorshift maps zero to zero forever. The fixed seed also
  // makes a shorter result a prefix of a longer one.
  std::uint32_t x = 2463534242u;  // xorshift32
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

void writeMmdb(const std::string& path, const std::string& layout) { writeMmdbs({{path, layout}}); }

void writeMmdbs(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> argv{"perl", fixturePath("write_mmdb.pl")};
  for (const auto& [path, layout] : files) {
    // Each layout sits beside its target, so that directory must already exist. For targets a and
    // b the script receives: a a.layout.json b b.layout.json.
    const std::string layoutPath = path + ".layout.json";
    writeFile(layoutPath, layout);
    argv.push_back(path);
    argv.push_back(layoutPath);
  }
  const int rc = runCommand(argv);
  // Layouts are removed before the status check, so a failed run leaves none behind.
  for (const auto& [path, layout] : files) std::filesystem::remove(path + ".layout.json");
  if (rc != 0) throw std::runtime_error("write_mmdb.pl failed for " + files.front().first);
}

HttpServer::HttpServer(const std::string& root)
    : log_(root + "/.requests"),
      process_({"python3", fixturePath("http_server.py"), root, root + "/.requests"}) {
  // Waiting for this line means the port is known before the constructor returns. From "port
  // 8080", substr(5) leaves "8080".
  std::string line = process_.readLine();  // "port N"
  port_ = std::stoi(line.substr(5));
}

std::string HttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Reads the file afresh on each call, so the result grows as the server logs more requests.
std::vector<std::string> HttpServer::requests() const { return readLines(log_); }

}  // namespace ipsnare::enrich::test
