// The journal's segments: appends, the switch at a take, the removal after a
// push, the streamed restore at start-up, and the thread that syncs written
// records to the disk.
#include "trap/journal.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <span>
#include <vector>

#include "log/log.hpp"
#include "net/private_ip.hpp"
#include "sys/fd_io.hpp"
#include "sys/open_regular.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::trap {

struct Journal::Segment {
  sys::UniqueFd fd;
  std::uint64_t number = 0;
  std::string path;
  std::uint64_t end = 0;  // bytes written, all of them whole lines
};

namespace {

// The longest listen element there can be: a host name as long as the
// resolver takes, in brackets with an interface zone, and a service name.
constexpr std::size_t kMaxServerBytes = (NI_MAXHOST - 1) + (NI_MAXSERV - 1) + IF_NAMESIZE + 4;
// A line longer than this is not a record: the time, an IPv6 text, and that
// listen element with every byte escaped.
constexpr std::size_t kMaxLineBytes = 20 + 1 + 45 + 1 + 3 * kMaxServerBytes;
// Restore writes the kept lines in blocks of about this size.
constexpr std::size_t kWriteBlock = 64 * 1024;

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

// The sequence number of a segment's file name "<base>.<n>", or nothing.
std::optional<std::uint64_t> segmentNumber(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return std::nullopt;
  const std::string_view digits = name.substr(base.size() + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || number == 0)
    return std::nullopt;
  return number;
}

// The lines of one file, read in blocks: each complete line goes to
// `line`, without its LF; a line longer than kMaxLineBytes, and a last line
// without LF, to `damaged`. Answers 0 or the errno of a failed read.
int forEachLine(int fd, const std::function<void(std::string_view)>& line,
                const std::function<void()>& damaged) {
  std::vector<char> block(64 * 1024);
  std::string pending;  // the start of a line that continues in the next block
  bool overlong = false;
  for (;;) {
    std::size_t got = 0;
    if (const int error = sys::readSome(fd, block, got); error != 0) return error;
    if (got == 0) break;
    std::string_view rest(block.data(), got);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!overlong && pending.size() + piece.size() > kMaxLineBytes) {
        overlong = true;
        pending.clear();
      }
      if (!overlong) pending.append(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      if (overlong) {
        damaged();
        overlong = false;
      } else {
        line(pending);
        pending.clear();
      }
    }
  }
  if (overlong || !pending.empty()) damaged();  // a last line cut short by the end of a process
  return 0;
}

}  // namespace

std::string journalLine(const QueueAddr& record) {
  // Every listener makes one of these per queued peer: one allocation (an
  // IPv4 address's text fits in the string's own buffer), no formatting library.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(record.Time.time_since_epoch()).count();
  char head[24];
  char* end = std::to_chars(head, head + sizeof head, nanos).ptr;
  const std::string ip = record.IP.toString();
  std::size_t escaped = 0;
  for (const char ch : record.Server) escaped += needsEscape(static_cast<unsigned char>(ch));
  std::string line;
  line.reserve(static_cast<std::size_t>(end - head) + 1 + ip.size() + 1 + record.Server.size() +
               2 * escaped + 1);
  line.append(head, end);
  line += ' ';
  line += ip;
  line += ' ';
  if (escaped == 0) {
    line += record.Server;
  } else {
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

bool isRestorableRecord(const QueueAddr& record) {
  // The listener's rule: only IPv4 peers outside the private ranges are
  // queued. No peer connects from the unspecified address.
  return record.IP.isV4() && !net::isPrivateIP(record.IP.bytes()) &&
         record.IP != net::IpAddress::fromV4(0) && record.Server.size() <= kMaxServerBytes;
}

Journal::Journal(JournalOptions options) : options_(std::move(options)) {
  syncer_ = std::jthread([this](std::stop_token stop) {
    // Nothing here is expected to throw; should it, the process ends the
    // way a listener failure ends it, with a fatal record, not an abort.
    try {
      syncLoop(stop);
    } catch (const std::exception& error) {
      log::logFatal(std::string("journal sync: ") + error.what());
    } catch (...) {
      log::logFatal("journal sync: unknown failure");
    }
  });
}

Journal::~Journal() {
  syncer_.request_stop();
  if (syncer_.joinable()) syncer_.join();
  if (current_) ::fdatasync(current_->fd.get());
}

std::string Journal::segmentPath(std::uint64_t number) const {
  return options_.path + "." + std::to_string(number);
}

void Journal::warnOnce(const char* what, const std::string& path, int error) {
  if (warnedThisTake_.exchange(true)) return;
  log::logFormatted(log::LogLevel::Warning,
                    "Cannot %s the journal %s: %s; queued addresses are kept in memory only", what,
                    path, sys::errorText(error));
}

// A new, empty segment with its header, never over an existing file.
std::shared_ptr<Journal::Segment> Journal::makeSegment() {
  std::lock_guard lock(filesMutex_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto segment = std::make_shared<Segment>();
    segment->number = nextNumber_++;
    segment->path = segmentPath(segment->number);
    auto file =
        sys::openRegularFile(AT_FDCWD, segment->path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (!file) {
      if (file.error == EEXIST) continue;  // someone else's file: the next number
      warnOnce("open", segment->path, file.error);
      return nullptr;
    }
    if (const int error = sys::writeAll(file.fd.get(), kJournalHeader); error != 0) {
      ::unlink(segment->path.c_str());
      warnOnce("write", segment->path, error);
      return nullptr;
    }
    segment->fd = std::move(file.fd);
    segment->end = kJournalHeader.size();
    ours_.push_back(segment->number);
    return segment;
  }
  warnOnce("open", segmentPath(nextNumber_), EEXIST);
  return nullptr;
}

void Journal::makeCurrent(std::shared_ptr<Segment> segment) {
  std::lock_guard lock(syncMutex_);
  current_ = std::move(segment);
}

void Journal::restore(const std::function<bool(QueueAddr&)>& offer) {
  // What the folder holds: the single file of an earlier release, then the
  // segments in their order.
  const std::filesystem::path configured(options_.path);
  const std::string base = configured.filename().string();
  const std::filesystem::path folder =
      configured.has_parent_path() ? configured.parent_path() : std::filesystem::path(".");
  std::vector<std::uint64_t> numbers;
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored))
    if (auto number = segmentNumber(it->path().filename().string(), base))
      numbers.push_back(*number);
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> sources{options_.path};
  for (const std::uint64_t number : numbers) sources.push_back(segmentPath(number));
  {
    std::lock_guard lock(filesMutex_);
    if (!numbers.empty()) nextNumber_ = numbers.back() + 1;
  }

  std::shared_ptr<Segment> target = makeSegment();
  int writeError = 0;
  std::string out;
  auto flush = [&] {
    if (target && writeError == 0 && !out.empty()) {
      writeError = sys::writeAll(target->fd.get(), out);
      if (writeError == 0) target->end += out.size();
    }
    out.clear();
  };

  std::size_t damaged = 0;
  std::vector<std::string> read;  // files read to their end
  for (const std::string& path : sources) {
    auto file = sys::openRegularFile(AT_FDCWD, path, O_RDONLY);
    if (!file && file.error == ENOENT) continue;
    int error = file ? 0 : -1;
    if (file)
      error = forEachLine(
          file.fd.get(),
          [&](std::string_view line) {
            if (line.empty() || line.front() == '#') return;
            auto record = parseJournalLine(line);
            if (!record || !isRestorableRecord(*record)) {
              ++damaged;
              return;
            }
            if (!offer(*record)) return;
            out.append(line);
            out += '\n';
            if (out.size() >= kWriteBlock) flush();
          },
          [&] { ++damaged; });
    if (error == 0) {
      read.push_back(path);
      continue;
    }
    log::logFormatted(log::LogLevel::Warning,
                      "Cannot read the journal %s: %s; its records are kept on disk and not "
                      "restored",
                      path, error < 0 ? file.errorText() : sys::errorText(error));
  }
  flush();
  if (damaged > 0)
    log::logFormatted(log::LogLevel::Warning, "Skipped %d damaged lines of the journal %s", damaged,
                      options_.path);

  if (target) {
    if (writeError == 0 && ::fdatasync(target->fd.get()) != 0) writeError = errno;
    if (writeError == 0) writeError = sys::syncParentFolder(target->path);
    if (writeError != 0) {
      warnOnce("write", target->path, writeError);
    } else {
      // The kept records are on disk in the new segment: the old files go.
      for (const std::string& path : read) ::unlink(path.c_str());
    }
    makeCurrent(std::move(target));
  }
  prepareNext();
}

void Journal::append(std::string_view line) {
  Segment* segment = current_.get();
  if (segment == nullptr) return;
  const ssize_t n = ::write(segment->fd.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    const int error = n < 0 ? errno : ENOSPC;
    // A part of a line would glue itself to the next record's line.
    if (n > 0) (void)::ftruncate(segment->fd.get(), static_cast<off_t>(segment->end));
    warnOnce("write", segment->path, error);
    return;
  }
  segment->end += line.size();
  std::lock_guard lock(syncMutex_);
  if (!dirty_) {
    dirty_ = true;
    syncWake_.notify_one();
  }
}

std::uint64_t Journal::closeSegment() {
  warnedThisTake_ = false;
  std::shared_ptr<Segment> next;
  {
    std::lock_guard lock(filesMutex_);
    next = std::move(next_);
  }
  // Made beforehand as a rule; only when that failed is it opened here.
  if (!next) next = makeSegment();
  if (!next) return current_ ? current_->number - 1 : 0;  // new records join the current one
  const std::uint64_t mark = current_ ? current_->number : next->number - 1;
  std::shared_ptr<Segment> closed = current_;
  makeCurrent(std::move(next));
  std::lock_guard lock(filesMutex_);
  if (closed) closed_ = std::move(closed);
  return mark;
}

void Journal::prepareNext() {
  std::shared_ptr<Segment> closed;
  bool wanted;
  {
    std::lock_guard lock(filesMutex_);
    closed = std::move(closed_);
    wanted = next_ == nullptr;
  }
  // Its last records reach the disk now, not with the next segment's.
  if (closed) ::fdatasync(closed->fd.get());
  if (!wanted) return;
  auto next = makeSegment();
  if (!next) return;
  // The new name must survive a power cut before records count on it.
  ::fdatasync(next->fd.get());
  sys::syncParentFolder(next->path);
  std::lock_guard lock(filesMutex_);
  next_ = std::move(next);
}

void Journal::removeUpTo(std::uint64_t mark) {
  std::lock_guard lock(filesMutex_);
  // A segment that comes back after a power cut only brings records the
  // remote already covers: the folder is not synced for the removals.
  while (!ours_.empty() && ours_.front() <= mark) {
    const std::string path = segmentPath(ours_.front());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      log::logFormatted(log::LogLevel::Warning,
                        "Cannot remove the journal segment %s: %s; its records may be queued "
                        "once more at the next start",
                        path, sys::errorText(error));
    }
    ours_.pop_front();
  }
}

std::uint64_t Journal::bytesOnDisk() const {
  const std::filesystem::path configured(options_.path);
  const std::string base = configured.filename().string();
  const std::filesystem::path folder =
      configured.has_parent_path() ? configured.parent_path() : std::filesystem::path(".");
  std::uint64_t bytes = 0;
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name != base && !segmentNumber(name, base)) continue;
    // A file removed meanwhile, a link or anything else that is no regular
    // file adds nothing.
    std::error_code error;
    const auto status = it->symlink_status(error);
    if (error || !std::filesystem::is_regular_file(status)) continue;
    const auto size = it->file_size(error);
    if (!error) bytes += size;
  }
  return bytes;
}

void Journal::syncLoop(std::stop_token stop) {
  std::unique_lock lock(syncMutex_);
  while (!stop.stop_requested()) {
    if (!syncWake_.wait(lock, stop, [this] { return dirty_; })) break;
    dirty_ = false;
    const std::shared_ptr<Segment> segment = current_;
    lock.unlock();
    if (segment) ::fdatasync(segment->fd.get());
    lock.lock();
    // At most one sync an interval, however busy the trap is.
    syncWake_.wait_for(lock, stop, options_.syncInterval, [] { return false; });
  }
}

}  // namespace ipsnare::trap
