// A DNS message reader for PTR answers, written for hostile input: every
// read is bounds-checked, compression pointers only point backwards (so a
// name always ends), and the names kept are capped however many there are.
#include "enrich/dns_answer.hpp"

#include <algorithm>

namespace ipsnare::enrich {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kQuestionTail = 4;   // type, class
constexpr std::size_t kRecordTail = 10;    // type, class, TTL, data length
constexpr std::size_t kMaxWireName = 255;  // RFC 1035 limit on a name's encoded length
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kClassIn = 1;
// CNAME targets followed from the asked name.
constexpr std::size_t kMaxAliases = 8;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool isHostNameByte(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::uint16_t read16(std::span<const std::uint8_t> message, std::size_t at) {
  return static_cast<std::uint16_t>((message[at] << 8) | message[at + 1]);
}

// One name of the message, labels joined by dots, without a final dot.
struct Name {
  std::string text;
  bool plain = true;  // every label holds host-name bytes only (so no dot hides in a label)
};

// Reads the name at `at`; `next` is where the data after it starts. False
// when the name runs past the message, uses a reserved label type, points
// forward or at itself, or is longer than a name may be.
bool readName(std::span<const std::uint8_t> message, std::size_t at, Name& name,
              std::size_t& next) {
  name = Name{};
  bool jumped = false;
  std::size_t wire = 0;
  for (;;) {
    if (at >= message.size()) return false;
    const std::uint8_t length = message[at];
    if ((length & 0xc0) == 0xc0) {
      if (at + 1 >= message.size()) return false;
      const std::size_t target = read16(message, at) & 0x3fff;
      if (target >= at) return false;  // backwards only: every name ends
      if (!jumped) next = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((length & 0xc0) != 0) return false;
    wire += 1 + length;
    if (wire > kMaxWireName) return false;
    if (length == 0) {
      if (!jumped) next = at + 1;
      return true;
    }
    if (at + 1 + length > message.size()) return false;
    if (!name.text.empty()) name.text += '.';
    for (std::size_t i = at + 1; i <= at + length; ++i) {
      name.plain = name.plain && isHostNameByte(message[i]);
      name.text += static_cast<char>(message[i]);
    }
    at += 1 + length;
  }
}

}  // namespace

bool isValidHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!isHostNameByte(static_cast<std::uint8_t>(c)) || ++label > 63) return false;
  }
  return label != 0;
}

std::string absoluteHostName(std::string_view name) {
  std::string out(name);
  if (out.find('.') != std::string::npos && out.back() != '.') out += '.';
  return out;
}

void HostNameSet::offer(std::string_view name) {
  if (!seen_.emplace(name).second) return;
  if (names_.size() < limit_) names_.emplace_back(name);
}

PtrAnswer parsePtrAnswer(std::span<const std::uint8_t> message, std::string_view qname,
                         std::size_t limit) {
  PtrAnswer answer;
  if (message.size() < kHeaderSize) return answer;
  const std::size_t questions = read16(message, 4);
  const std::size_t records = read16(message, 6);
  std::size_t at = kHeaderSize;
  Name name;

  for (std::size_t i = 0; i < questions; ++i) {
    if (!readName(message, at, name, at)) return answer;
    if (message.size() - at < kQuestionTail) return answer;
    at += kQuestionTail;
  }

  // The asked name and the targets of the CNAME records met on the way.
  std::vector<std::string> owners{std::string(qname)};
  auto answersOwner = [&owners](const Name& owner) {
    return owner.plain && std::any_of(owners.begin(), owners.end(), [&owner](const std::string& o) {
             return sameName(o, owner.text);
           });
  };

  HostNameSet names(limit);
  std::size_t ptrRecords = 0;
  for (std::size_t i = 0; i < records; ++i) {
    if (!readName(message, at, name, at)) return answer;
    if (message.size() - at < kRecordTail) return answer;
    const std::uint16_t type = read16(message, at);
    const std::uint16_t cls = read16(message, at + 2);
    const std::size_t dataLength = read16(message, at + 8);
    at += kRecordTail;
    if (message.size() - at < dataLength) return answer;
    if (cls == kClassIn && answersOwner(name)) {
      Name target;
      std::size_t unused = 0;
      // A name that cannot be read costs its record only, as an invalid one does.
      if (type == kTypeCname && owners.size() < kMaxAliases) {
        if (readName(message, at, target, unused) && target.plain) owners.push_back(target.text);
      } else if (type == kTypePtr) {
        ++ptrRecords;
        if (readName(message, at, target, unused) && target.plain && isValidHostName(target.text)) {
          names.offer(target.text + ".");
        }
      }
    }
    at += dataLength;
  }
  answer.status = ptrRecords == 0 ? AnswerStatus::NoData : AnswerStatus::Names;
  answer.omitted = names.omitted();
  answer.names = names.takeNames();
  return answer;
}

}  // namespace ipsnare::enrich
