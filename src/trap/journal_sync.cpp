// The journal's sync thread.
#include "trap/journal_sync.hpp"

#include <cerrno>
#include <exception>
#include <string>

#include "log/log.hpp"

namespace ipsnare::trap {

JournalSyncer::JournalSyncer(std::chrono::milliseconds interval, SyncData sync, OnFailure failed)
    : interval_(interval), sync_(sync), failed_(std::move(failed)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    // Nothing here is expected to throw; should it, the process ends the
    // way a listener failure ends it, with a fatal record, not an abort.
    try {
      loop(stop);
    } catch (const std::exception& error) {
      log::logFatal(std::string("journal sync: ") + error.what());
    } catch (...) {
      log::logFatal("journal sync: unknown failure");
    }
  });
}

JournalSyncer::~JournalSyncer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The last sync, on the way out: not warned about, since nothing is left to
  // act on it and a journal that outlives main may outlive the log too.
  if (current_) (void)sync_(current_->fd.get());
}

void JournalSyncer::setCurrent(std::shared_ptr<JournalSegment> segment) {
  std::lock_guard lock(mutex_);
  current_ = std::move(segment);
}

void JournalSyncer::written() {
  std::lock_guard lock(mutex_);
  if (!dirty_) {
    dirty_ = true;
    wake_.notify_one();
  }
}

bool JournalSyncer::syncNow(const JournalSegment& segment) {
  if (sync_(segment.fd.get()) == 0) return true;
  failed_(segment, errno);
  return false;
}

void JournalSyncer::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return dirty_; })) break;
    dirty_ = false;
    const std::shared_ptr<JournalSegment> segment = current_;
    lock.unlock();
    if (segment) syncNow(*segment);
    lock.lock();
    // At most one sync an interval, however busy the trap is.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace ipsnare::trap
