// The journal file: appends, the rewrite that drops pushed records, the read
// back at start-up, and the thread that syncs written records to the disk.
#include "trap/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "log/log.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::trap {

struct Journal::SharedFile {
  sys::UniqueFd fd;
};

namespace {

// A journal may have grown to the queue's caps; anything far beyond is not
// one this program wrote.
constexpr std::size_t kMaxJournalBytes = 512u << 20;

constexpr char kHex[] = "0123456789ABCDEF";

bool needsEscape(unsigned char c) { return c < 0x21 || c == '%' || c >= 0x7f; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (needsEscape(c)) return std::nullopt;
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

sys::UniqueFd openForAppend(const std::string& path, int extraFlags) {
  return sys::UniqueFd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, 0600));
}

}  // namespace

std::string journalLine(const QueueAddr& record) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         record.Time.time_since_epoch())
                         .count();
  std::string line = std::to_string(nanos);
  line += ' ';
  line += record.IP.toString();
  line += ' ';
  for (const char ch : record.Server) {
    const auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c)) {
      line += '%';
      line += kHex[c >> 4];
      line += kHex[c & 15];
    } else {
      line += ch;
    }
  }
  line += '\n';
  return line;
}

std::optional<QueueAddr> parseJournalLine(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view time = line.substr(0, first);
  long long nanos = 0;
  const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), nanos);
  if (error != std::errc() || end != time.data() + time.size() || time.empty() || nanos < 0)
    return std::nullopt;
  const auto ip = net::IpAddress::parse(line.substr(first + 1, second - first - 1));
  if (!ip) return std::nullopt;
  auto server = unescape(line.substr(second + 1));
  if (!server) return std::nullopt;
  return QueueAddr{*ip,
                   std::chrono::system_clock::time_point(
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(nanos))),
                   std::move(*server)};
}

Journal::Journal(JournalOptions options) : options_(std::move(options)) {
  auto file = std::make_shared<SharedFile>();
  file->fd = openForAppend(options_.path, 0);
  if (!file->fd) {
    warnOnce("open", errno);
  } else {
    struct stat info {};
    if (::fstat(file->fd.get(), &info) == 0) end_ = static_cast<std::uint64_t>(info.st_size);
    file_ = std::move(file);
  }
  syncer_ = std::jthread([this](std::stop_token stop) { syncLoop(stop); });
}

Journal::~Journal() {
  syncer_.request_stop();
  if (syncer_.joinable()) syncer_.join();
  if (file_) ::fdatasync(file_->fd.get());
}

void Journal::warnOnce(const std::string& what, int error) {
  if (warnedThisTake_) return;
  warnedThisTake_ = true;
  log::logFormatted(log::LogLevel::Warning,
                    "Cannot %s the journal %s: %s; queued addresses are kept in memory only", what,
                    options_.path, sys::errorText(error));
}

std::vector<QueueAddr> Journal::readBack() {
  std::vector<QueueAddr> records;
  if (!file_) return records;
  std::string content;
  sys::UniqueFd reader(::open(options_.path.c_str(), O_RDONLY | O_CLOEXEC));
  int error = reader ? sys::readAll(reader.get(), content, kMaxJournalBytes) : errno;
  if (error != 0 && error != EFBIG) {
    log::logFormatted(log::LogLevel::Warning, "Cannot read the journal %s: %s", options_.path,
                      sys::errorText(error));
    return records;
  }
  std::size_t damaged = error == EFBIG ? 1 : 0;
  for (std::size_t start = 0; start < content.size();) {
    const auto end = content.find('\n', start);
    if (end == std::string::npos) {
      ++damaged;  // a last line cut short by the end of the process
      break;
    }
    const std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (auto record = parseJournalLine(line))
      records.push_back(std::move(*record));
    else
      ++damaged;
  }
  if (damaged > 0)
    log::logFormatted(log::LogLevel::Warning, "Skipped %d damaged lines of the journal %s",
                      damaged, options_.path);
  return records;
}

void Journal::rewrite(const std::vector<QueueAddr>& records) {
  std::string content(kJournalHeader);
  for (const QueueAddr& record : records) content += journalLine(record);
  replaceWith(content);
}

void Journal::append(const QueueAddr& record) {
  if (!file_) return;
  const std::string line = journalLine(record);
  const int fd = file_->fd.get();
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    const int error = n < 0 ? errno : ENOSPC;
    // A part of a line would glue itself to the next record's line.
    if (n > 0) (void)::ftruncate(fd, static_cast<off_t>(end_));
    warnOnce("write", error);
    return;
  }
  end_ += line.size();
  std::lock_guard lock(syncMutex_);
  if (!dirty_) {
    dirty_ = true;
    syncWake_.notify_one();
  }
}

void Journal::dropUpTo(std::uint64_t mark) {
  if (!file_) return;
  std::string content(kJournalHeader);
  if (mark < end_) {
    std::string rest(end_ - mark, '\0');
    std::size_t done = 0;
    while (done < rest.size()) {
      const ssize_t n = ::pread(file_->fd.get(), rest.data() + done, rest.size() - done,
                                static_cast<off_t>(mark + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        warnOnce("read", n < 0 ? errno : EIO);
        return;  // the file keeps everything; nothing is lost
      }
      done += static_cast<std::size_t>(n);
    }
    content += rest;
  }
  replaceWith(content);
}

// Writes the new content beside the file, syncs it and renames it over, so
// the journal is the old or the new one whatever ends the process.
void Journal::replaceWith(std::string_view content) {
  const std::string temporary = options_.path + ".new";
  auto file = std::make_shared<SharedFile>();
  file->fd = openForAppend(temporary, O_TRUNC);
  if (!file->fd) {
    warnOnce("write", errno);
    return;
  }
  int error = sys::writeAll(file->fd.get(), content);
  if (error == 0 && ::fdatasync(file->fd.get()) != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), options_.path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    warnOnce("write", error);
    return;
  }
  std::lock_guard lock(syncMutex_);
  file_ = std::move(file);
  end_ = content.size();
}

void Journal::syncLoop(std::stop_token stop) {
  std::unique_lock lock(syncMutex_);
  while (!stop.stop_requested()) {
    if (!syncWake_.wait(lock, stop, [this] { return dirty_; })) break;
    dirty_ = false;
    const std::shared_ptr<SharedFile> file = file_;
    lock.unlock();
    if (file) ::fdatasync(file->fd.get());
    lock.lock();
    // At most one sync an interval, however busy the trap is.
    syncWake_.wait_for(lock, stop, options_.syncInterval, [] { return false; });
  }
}

}  // namespace ipsnare::trap
