// A cycle's deadline and its one "alive" voice.
#include "budget/cycle_budget.hpp"

#include <algorithm>
#include <utility>

namespace ipsnare::budget {

CycleBudget::CycleBudget(Clock::time_point deadline, AliveSink* sink,
                         std::chrono::milliseconds alivePeriod)
    : deadline_(deadline), sink_(sink), alivePeriod_(alivePeriod) {}

CycleBudget CycleBudget::startingNow(std::chrono::milliseconds length, AliveSink* sink,
                                     std::chrono::milliseconds alivePeriod) {
  return CycleBudget(Clock::now() + length, sink, alivePeriod);
}

CycleBudget CycleBudget::unbounded() {
  return CycleBudget(Clock::time_point::max(), nullptr, std::chrono::milliseconds(0));
}

std::chrono::milliseconds CycleBudget::remaining() const {
  if (deadline_ == Clock::time_point::max()) return std::chrono::milliseconds::max();
  const auto now = Clock::now();
  if (now >= deadline_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
}

Clock::time_point CycleBudget::deadlineWithin(std::chrono::milliseconds limit) const {
  const auto now = Clock::now();
  // Saturate instead of overflowing the clock for very long limits.
  if (limit >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return deadline_;
  return std::min(deadline_, now + limit);
}

CycleBudget::Narrowed CycleBudget::narrowTo(Clock::time_point earlier) {
  const Clock::time_point saved = deadline_;
  deadline_ = std::min(deadline_, earlier);
  return Narrowed(*this, saved);
}

void CycleBudget::alive() {
  if (sink_ != nullptr && !expired()) sink_->alive();
}

void CycleBudget::markFailed(std::string what) { failed_.insert(std::move(what)); }

bool CycleBudget::hasFailed(std::string_view what) const { return failed_.contains(what); }

}  // namespace ipsnare::budget
