// The journal's line codec and line splitter.
#include "trap/journal_line.hpp"

#include <net/if.h>
#include <netdb.h>

#include <charconv>
#include <chrono>

#include "net/host_range.hpp"
#include "net/private_ip.hpp"

namespace ipsnare::trap {
namespace {

// The longest listen element there can be: a host name as long as the
// resolver takes, in brackets with an interface zone, and a service name.
constexpr std::size_t kMaxServerBytes = (NI_MAXHOST - 1) + (NI_MAXSERV - 1) + IF_NAMESIZE + 4;
// A line longer than this is not a record: the time, an IPv6 text, and that
// listen element with every byte escaped.
constexpr std::size_t kMaxLineBytes = 20 + 1 + 45 + 1 + 3 * kMaxServerBytes;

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

bool isJournalComment(std::string_view line) { return line.empty() || line.front() == '#'; }

bool isRestorableRecord(const QueueAddr& record) {
  // The listener's rule: only IPv4 peers outside the private ranges and the
  // ranges of this host and its link are queued.
  return record.IP.isV4() && !net::isPrivateIP(record.IP.bytes()) &&
         net::hostRangeOf(record.IP) == net::HostRange::None &&
         record.Server.size() <= kMaxServerBytes;
}

void JournalLineSplitter::feed(std::string_view block, const OnLine& line,
                               const OnDamaged& damaged) {
  while (!block.empty()) {
    const auto end = block.find('\n');
    const std::string_view piece = block.substr(0, end);
    if (!overlong_ && pending_.size() + piece.size() > kMaxLineBytes) {
      overlong_ = true;
      pending_.clear();
    }
    if (!overlong_) pending_.append(piece);
    if (end == std::string_view::npos) return;
    block.remove_prefix(end + 1);
    if (overlong_) {
      damaged();
      overlong_ = false;
    } else {
      line(pending_);
      pending_.clear();
    }
  }
}

void JournalLineSplitter::finish(const OnDamaged& damaged) {
  if (overlong_ || !pending_.empty()) damaged();
  overlong_ = false;
  pending_.clear();
}

}  // namespace ipsnare::trap
