/*
 * Turns a snapshot of counters into the Prometheus text format, and reads the process's own
 * figures from /proc. Each exposition builds its text in one Writer: a family's HELP and TYPE
 * lines first, its samples right after, then the process families, and take() hands the text over.
 * The snapshots are plain copies, so nothing here locks or touches a live counter. The type of a
 * sample's value picks the number() overload that formats it.
 */
#include "metrics/exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ipsnare::metrics {
namespace {

// Numbers as Prometheus reads them: integers as they are, others in the
// shortest form that round-trips.
std::string number(double value) {
  // Infinity and NaN are handled first because printf would spell them "inf" and "nan", not as the
  // format writes them.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[32];
  // Whole values print without exponent or decimals, so the bound 120 becomes "120". Below 1e15
  // that is at most 15 digits and a sign, well within the buffer.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // Seventeen significant digits read back to the same double for any finite value, so this is the
  // fallback when no shorter form does.
  std::snprintf(text, sizeof text, "%.17g", value);
  // Shorter when it reads back the same.
  for (int precision = 1; precision < 17; ++precision) {
    // For 0.25, precision 1 gives "0.2", which reads back as another value; precision 2 gives
    // "0.25" and is returned.
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// Counters keep their own overload so that they print exactly; a double would lose units above
// 2^53.
std::string number(std::uint64_t value) { return std::to_string(value); }

// Appends to one string and checks nothing: the caller must write a family before its samples and
// keep the samples of one family together.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // An empty label name leaves out the braces: `name 5` instead of `name{label="value"} 5`.
  template <class Value>
  void sample(std::string_view name, Value value, std::string_view labelName = {},
              std::string_view labelValue = {}) {
    out_ += name;
    if (!labelName.empty()) {
      out_ += '{';
      label(labelName, labelValue);
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }

  template <class Value>
  void sample2(std::string_view name, Value value, std::string_view label1, std::string_view value1,
               std::string_view label2, std::string_view value2) {
    out_ += name;
    out_ += '{';
    label(label1, value1);
    out_ += ',';
    label(label2, value2);
    out_ += "} ";
    out_ += number(value);
    out_ += '\n';
  }

  // Moves the text out, so it is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  // The value is escaped here, for both sample forms; the name goes out as it is and must already
  // be a valid label name.
  void label(std::string_view name, std::string_view value) {
    out_ += name;
    out_ += "=\"";
    out_ += escapeLabelValue(value);
    out_ += '"';
  }

  std::string out_;
};

// The shared N makes the compiler refuse a table of words and an array of values of different
// lengths. Zero values are written too, so every label value has its series from the first scrape.
template <std::size_t N>
void labelled(Writer& w, std::string_view name, std::string_view type, std::string_view help,
              std::string_view label, const std::array<std::string_view, N>& words,
              const std::array<std::uint64_t, N>& values) {
  w.family(name, type, help);
  for (std::size_t i = 0; i < N; ++i) w.sample(name, values[i], label, words[i]);
}

// Declared early because both expositions call it before its definition further down; the two
// unnamed namespaces are one and the same within a source file.
void processFamilies(Writer& w, const std::optional<ProcessStats>& process);

// Expects counts that are already cumulative. With cycles of 0.2 s and 45 s, le="0.25" and le="30"
// both show 1, while le="60" and le="+Inf" show 2.
void histogram(Writer& w, const std::string& name, std::string_view help,
               const DurationHistogram::Snapshot& h) {
  w.family(name, "histogram", help);
  for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i)
    w.sample(name + "_bucket", h.cumulative[i], "le", number(DurationHistogram::kBounds[i]));
  // The loop stops at the last finite bound; the extra last element comes through count(), which
  // also feeds _count, so the two samples agree.
  w.sample(name + "_bucket", h.count(), "le", "+Inf");
  w.sample(name + "_sum", h.sumSeconds);
  w.sample(name + "_count", h.count());
}

}  // namespace

// Works character by character, so a backslash it adds is not escaped again: `a"b` becomes `a\"b`,
// and a line feed becomes a backslash and an n, which keeps the sample on one line.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string exposition(const Snapshot& s, const std::optional<ProcessStats>& process) {
  Writer w;

  w.family("ipsnare_connections_total", "counter",
           "Connections accepted, by listen address and what became of the peer.");
  // Without listen addresses the family has its header and no samples.
  for (const auto& c : s.connections) {
    w.sample2("ipsnare_connections_total", c.queued, "listen", c.listen, "outcome", "queued");
    w.sample2("ipsnare_connections_total", c.privatePeer, "listen", c.listen, "outcome", "private");
    w.sample2("ipsnare_connections_total", c.notAddress, "listen", c.listen, "outcome",
              "not_address");
    w.sample2("ipsnare_connections_total", c.refused, "listen", c.listen, "outcome", "refused");
  }

  w.family("ipsnare_queue_records", "gauge", "Records waiting in the queue for the next cycle.");
  w.sample("ipsnare_queue_records", s.queueRecords);
  w.family("ipsnare_queue_addresses", "gauge", "Distinct addresses waiting in the queue.");
  w.sample("ipsnare_queue_addresses", s.queueAddresses);
  w.family("ipsnare_journal_bytes", "gauge", "Size of the queue journal on disk.");
  w.sample("ipsnare_journal_bytes", s.journalBytes);
  w.family("ipsnare_oldest_waiting_record_age_seconds", "gauge",
           "Age of the oldest trapped record not on the list yet (queued, or taken by a "
           "cycle); 0 when none waits.");
  w.sample("ipsnare_oldest_waiting_record_age_seconds", s.oldestWaitingSeconds);

  w.family("ipsnare_remote_up", "gauge",
           "1 when the last try at the remote (a clone or an update cycle) got through, 0 "
           "when it failed or none got through yet.");
  // The value is made a std::uint64_t explicitly: a bool or an unsigned would convert equally well
  // to both number() overloads, and the call would not compile.
  w.sample("ipsnare_remote_up", std::uint64_t{s.remoteUp ? 1u : 0u});
  labelled(w, "ipsnare_remote_failures_total", "counter",
           "Tries at the remote that failed, by cause; each is tried again after a back-off.",
           "cause", kRemoteFailureNames, s.remoteFailures);

  labelled(w, "ipsnare_cycles_total", "counter", "Update cycles, by outcome.", "outcome",
           kCycleResultNames, s.cycles);
  w.family("ipsnare_addresses_added_total", "counter",
           "Addresses appended to the list and pushed.");
  w.sample("ipsnare_addresses_added_total", s.addressesAdded);
  w.family("ipsnare_push_attempts_total", "counter", "Pushes tried.");
  w.sample("ipsnare_push_attempts_total", s.pushAttempts);
  w.family("ipsnare_push_refusals_total", "counter", "Pushes the remote refused.");
  w.sample("ipsnare_push_refusals_total", s.pushRefusals);
  w.family("ipsnare_last_push_timestamp_seconds", "gauge",
           "Unix time of the last push that reached the remote; 0 before the first.");
  w.sample("ipsnare_last_push_timestamp_seconds", s.lastPushSeconds);
  w.family("ipsnare_last_cycle_timestamp_seconds", "gauge",
           "Unix time at which the last update cycle ended; 0 before the first.");
  w.sample("ipsnare_last_cycle_timestamp_seconds", s.lastCycleSeconds);

  histogram(w, "ipsnare_cycle_duration_seconds", "Duration of update cycles.", s.cycleDuration);

  w.family("ipsnare_list_entries", "gauge", "Entries of the list after the last cycle.");
  w.sample("ipsnare_list_entries", s.listEntries);
  labelled(w, "ipsnare_lookup_failures_total", "counter",
           "Reverse DNS and GeoLite2 lookups that failed, by source.", "source", kLookupSourceNames,
           s.lookupFailures);
  labelled(w, "ipsnare_database_downloads_total", "counter",
           "GeoLite2 database downloads, by result.", "result", kDownloadResultNames, s.downloads);

  processFamilies(w, process);
  return w.take();
}

// Some family names, such as ipsnare_list_entries, are the same as in exposition(), so one query
// can cover both kinds of process.
std::string mergerExposition(const MergerSnapshot& s, const std::optional<ProcessStats>& process) {
  Writer w;
  labelled(w, "ipsnare_merge_rounds_total", "counter", "Merger rounds, by outcome.", "outcome",
           kRoundResultNames, s.rounds);
  histogram(w, "ipsnare_merge_round_duration_seconds", "Duration of merger rounds.",
            s.roundDuration);
  w.family("ipsnare_addresses_added_total", "counter",
           "Addresses appended to the list and pushed.");
  w.sample("ipsnare_addresses_added_total", s.addressesAdded);
  w.family("ipsnare_merge_push_refusals_total", "counter",
           "List pushes refused because the list or the bookkeeping had moved.");
  w.sample("ipsnare_merge_push_refusals_total", s.listPushRefusals);
  w.family("ipsnare_last_push_timestamp_seconds", "gauge",
           "Unix time of the last list push that reached the remote; 0 before the first.");
  w.sample("ipsnare_last_push_timestamp_seconds", s.lastMergeSeconds);
  w.family("ipsnare_list_entries", "gauge", "Entries of the list after the last round.");
  w.sample("ipsnare_list_entries", s.listEntries);

  w.family("ipsnare_inbox_oldest_unmerged_age_seconds", "gauge",
           "Age of the oldest commit of an inbox not merged yet (by its trap's clock); 0 when "
           "everything is merged.");
  // Each family has its own pass over the inboxes, since the format wants all samples of a family
  // in one block under its header.
  for (const auto& inbox : s.inboxes)
    w.sample("ipsnare_inbox_oldest_unmerged_age_seconds", inbox.oldestUnmergedAgeSeconds, "inbox",
             inbox.name);
  w.family("ipsnare_inbox_records_merged_total", "counter",
           "Records read from an inbox and merged into the list.");
  for (const auto& inbox : s.inboxes)
    w.sample("ipsnare_inbox_records_merged_total", inbox.recordsMerged, "inbox", inbox.name);
  w.family("ipsnare_inbox_unreadable", "gauge",
           "1 when the last round skipped the inbox because it cannot be read.");
  for (const auto& inbox : s.inboxes)
    w.sample("ipsnare_inbox_unreadable", std::uint64_t{inbox.unreadable}, "inbox", inbox.name);
  processFamilies(w, process);
  return w.take();
}

namespace {

// Writes nothing when the figures could not be read, so a scrape lacks these families rather than
// showing zeros. The names are those the standard Prometheus client libraries use.
void processFamilies(Writer& w, const std::optional<ProcessStats>& process) {
  if (process) {
    w.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", process->cpuSeconds);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", process->residentBytes);
    w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.sample("process_virtual_memory_bytes", process->virtualBytes);
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", process->openFds);
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds", process->maxFds);
    w.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds", process->startTimeSeconds);
  }
}

}  // namespace

// Answers nullopt when the stat line, the boot time or the system's units cannot be had, as the
// CPU, memory and start figures depend on them. The descriptor figures are optional: when reading
// them fails, the fields keep their defaults.
std::optional<ProcessStats> readProcessStats() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces and ")": the fields
  // that follow start after the last one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From "12 (a b) S 1 ..." this leaves " S 1 ...", so the first word read is field 3 whatever the
  // name holds.
  std::istringstream fields(stat.substr(close + 1));
  // Field 3 (state) is the first after the name; utime is 14, stime 15,
  // starttime 22, vsize 23, rss 24.
  std::string field;
  unsigned long long utime = 0, stime = 0, starttime = 0, vsize = 0;
  long long rss = 0;
  for (int n = 3; n <= 24; ++n) {
    if (!(fields >> field)) return std::nullopt;
    // The std::sto functions throw on a word that is no number or is out of range; that ends in
    // nullopt and does not reach the caller as an exception.
    try {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
      if (n == 22) starttime = std::stoull(field);
      if (n == 23) vsize = std::stoull(field);
      if (n == 24) rss = std::stoll(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The start time in stat counts from boot, so the boot time in Unix seconds is needed to place
  // it. The number follows the six characters of "btime "; strtoull answers 0 when there is none,
  // which the check below treats as not found.
  unsigned long long bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);)
    if (line.rfind("btime ", 0) == 0) bootTime = std::strtoull(line.c_str() + 6, nullptr, 10);
  if (bootTime == 0) return std::nullopt;

  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure; without this check the ticks would be a wrong divisor and the
  // page size would turn into a huge factor.
  if (ticks <= 0 || page <= 0) return std::nullopt;

  ProcessStats out;
  // Ticks to seconds: 250 user and 50 system ticks at 100 a second make 3.0.
  out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  out.startTimeSeconds =
      static_cast<double>(bootTime) + static_cast<double>(starttime) / static_cast<double>(ticks);
  // The resident size is in pages: 1000 pages of 4096 bytes give 4096000. A negative figure counts
  // as 0, since the cast to unsigned would make it enormous. The virtual size below is in bytes
  // already.
  out.residentBytes =
      static_cast<std::uint64_t>(rss < 0 ? 0 : rss) * static_cast<std::uint64_t>(page);
  out.virtualBytes = vsize;

  // The directory's own descriptor is among the entries while it is read.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    // The stream is this call's own: readdir is safe on it.
    while (const dirent* entry = ::readdir(fds))  // NOLINT(concurrency-mt-unsafe)
      if (entry->d_name[0] != '.') ++count;
    ::closedir(fds);
    // The count is unsigned, so taking 1 from an empty listing would wrap round.
    out.openFds = count > 0 ? count - 1 : 0;
  }
  // This is the soft limit, the one the kernel enforces; an unlimited one is reported as 0.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    out.maxFds = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
  return out;
}

}  // namespace ipsnare::metrics
