// The journal's segments: appends, the switch at a take, the removal after a
// push and the streamed restore at start-up. The line format is
// journal_line's, the file names journal_segment's, the syncing
// journal_sync's.
#include "trap/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <vector>

#include "log/log.hpp"
#include "net/host_range.hpp"
#include "sys/fd_io.hpp"
#include "sys/open_regular.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::trap {
namespace {

// Restore writes the kept lines in blocks of about this size.
constexpr std::size_t kWriteBlock = 64 * 1024;

// Segment numbers grow by about one a take and never come near this. A
// start that finds higher ones (files named by hand) numbers its own
// segments on from the highest number below it, so a number can never wrap
// to 0, a name no start reads. The high files are still read, in order, at
// this start.
constexpr std::uint64_t kHighestContinuedNumber = std::numeric_limits<std::uint64_t>::max() / 2;

// The number the segments of this process start from.
std::uint64_t firstNumberAfter(const std::vector<std::uint64_t>& sortedNumbers) {
  const auto above =
      std::upper_bound(sortedNumbers.begin(), sortedNumbers.end(), kHighestContinuedNumber);
  return above == sortedNumbers.begin() ? 1 : *std::prev(above) + 1;
}

}  // namespace

Journal::Journal(JournalOptions options)
    : options_(std::move(options)),
      syncer_(options_.syncInterval, options_.syncData,
              [this](const JournalSegment& segment, int error) {
                warnOnce("sync", segment.path, error);
              }) {}

Journal::~Journal() = default;

void Journal::warnOnce(const char* what, const std::string& path, int error) {
  if (warnedThisTake_.exchange(true)) return;
  log::logFormatted(log::LogLevel::Warning,
                    "Cannot %s the journal %s: %s; queued addresses are kept in memory only", what,
                    path, sys::errorText(error));
}

// A new, empty segment with its header, never over an existing file.
std::shared_ptr<JournalSegment> Journal::makeSegment() {
  std::lock_guard lock(filesMutex_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto segment = std::make_shared<JournalSegment>();
    segment->number = nextNumber_++;
    segment->path = segmentPath(options_.path, segment->number);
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
  warnOnce("open", segmentPath(options_.path, nextNumber_), EEXIST);
  return nullptr;
}

void Journal::makeCurrent(std::shared_ptr<JournalSegment> segment) {
  syncer_.setCurrent(segment);
  current_ = std::move(segment);
}

void Journal::restore(const std::function<bool(QueueAddr&)>& offer) {
  // What the folder holds: the single file of an earlier release, then the
  // segments in their order.
  const std::vector<std::uint64_t> numbers = segmentNumbersOnDisk(options_.path);
  std::vector<std::string> sources{options_.path};
  for (const std::uint64_t number : numbers) sources.push_back(segmentPath(options_.path, number));
  {
    std::lock_guard lock(filesMutex_);
    nextNumber_ = firstNumberAfter(numbers);
  }

  std::shared_ptr<JournalSegment> target = makeSegment();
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
  std::size_t ofThisHost = 0;     // records an earlier release queued from its own host or link
  std::vector<std::string> read;  // files read to their end
  for (const std::string& path : sources) {
    auto file = sys::openRegularFile(AT_FDCWD, path, O_RDONLY);
    if (!file && file.error == ENOENT) continue;
    int error = file ? 0 : -1;
    if (file)
      error = forEachLine(
          file.fd.get(),
          [&](std::string_view line) {
            if (isJournalComment(line)) return;
            auto record = parseJournalLine(line);
            if (record && net::hostRangeOf(record->IP) != net::HostRange::None) {
              ++ofThisHost;
              return;
            }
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
  if (ofThisHost > 0)
    log::logFormatted(log::LogLevel::Warning,
                      "Dropped %d records of peers on this host or its link from the journal %s",
                      ofThisHost, options_.path);

  if (target) {
    const char* failed = "write";
    if (writeError == 0) {
      failed = "sync";
      if (options_.syncData(target->fd.get()) != 0) writeError = errno;
      if (writeError == 0) writeError = sys::syncParentFolder(target->path);
    }
    if (writeError != 0) {
      warnOnce(failed, target->path, writeError);
    } else {
      // The kept records are on disk in the new segment: the old files go.
      for (const std::string& path : read) ::unlink(path.c_str());
    }
    makeCurrent(std::move(target));
  }
  prepareNext();
}

void Journal::append(std::string_view line) {
  JournalSegment* segment = current_.get();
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
  syncer_.written();
}

std::uint64_t Journal::closeSegment() {
  warnedThisTake_ = false;
  std::shared_ptr<JournalSegment> next;
  {
    std::lock_guard lock(filesMutex_);
    next = std::move(next_);
  }
  // Made beforehand as a rule; only when that failed is it opened here.
  if (!next) next = makeSegment();
  if (!next) return current_ ? current_->number - 1 : 0;  // new records join the current one
  const std::uint64_t mark = current_ ? current_->number : next->number - 1;
  std::shared_ptr<JournalSegment> closed = current_;
  makeCurrent(std::move(next));
  std::lock_guard lock(filesMutex_);
  if (closed) closed_ = std::move(closed);
  return mark;
}

void Journal::prepareNext() {
  std::shared_ptr<JournalSegment> closed;
  bool wanted;
  {
    std::lock_guard lock(filesMutex_);
    closed = std::move(closed_);
    wanted = next_ == nullptr;
  }
  // Its last records reach the disk now, not with the next segment's.
  if (closed) syncer_.syncNow(*closed);
  if (!wanted) return;
  auto next = makeSegment();
  if (!next) return;
  // The new name should survive a power cut before records count on it;
  // when it may not, the segment still serves, as one after a failed sync.
  if (syncer_.syncNow(*next)) {
    if (const int error = sys::syncParentFolder(next->path); error != 0)
      warnOnce("sync", next->path, error);
  }
  std::lock_guard lock(filesMutex_);
  next_ = std::move(next);
}

void Journal::removeUpTo(std::uint64_t mark) {
  std::lock_guard lock(filesMutex_);
  // A segment that comes back after a power cut only brings records the
  // remote already covers: the folder is not synced for the removals.
  while (!ours_.empty() && ours_.front() <= mark) {
    const std::string path = segmentPath(options_.path, ours_.front());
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
  const JournalPlace place = journalPlace(options_.path);
  std::uint64_t bytes = 0;
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(place.folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name != place.base && !segmentNumber(name, place.base)) continue;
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

}  // namespace ipsnare::trap
