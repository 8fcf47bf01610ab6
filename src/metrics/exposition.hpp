// The Prometheus text exposition (format 0.0.4) of the counters and of the
// process, and the /proc figures the process metrics come from.
#pragma once

#include <optional>
#include <string>

#include "metrics/counters.hpp"
#include "metrics/merger_counters.hpp"

namespace ipsnare::metrics {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The standard process_ figures.
struct ProcessStats {
  double cpuSeconds = 0;        // user + system
  double startTimeSeconds = 0;  // Unix time
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;
};

// Reads them for this process from /proc (and the descriptor limit);
// nothing when /proc cannot be read or parsed.
std::optional<ProcessStats> readProcessStats();

// The text of one scrape: HELP and TYPE for every family, then its samples.
// Without process figures the process_ families are left out.
std::string exposition(const Snapshot& counters, const std::optional<ProcessStats>& process);

// The text of one scrape of the merger (ipsnare merge).
std::string mergerExposition(const MergerSnapshot& merger,
                             const std::optional<ProcessStats>& process);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace ipsnare::metrics
