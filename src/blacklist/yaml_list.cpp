// The YAML list: a root sequence of scalars, read as written text.
//
// Decoding listens to yaml-cpp's parser events rather than loading a node
// tree, which for a million-entry list would cost several hundred bytes an
// entry. The events carry what a loaded tree would: a plain scalar's text
// untouched, null items, aliases (resolved here through their anchors).
// An alias repeats its anchor's text for a few bytes, so the entries' texts
// are held to a few times the file's size. yaml-cpp's depth guard still
// stops hostile nesting.
//
// Encoding writes the block sequence by hand so that each entry gets the
// lightest form that reads back as the same text, for yaml-cpp and for
// YAML 1.1 readers alike (which resolve more plain texts, such as "y" or
// "1:20", to other types).
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>
#include <unordered_map>

#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

// Stops the parser: at the first entry past a limit, or when it reads too
// far ahead.
struct PastLimit {
  std::string message;
};

// Without a list to fill it only counts.
class ListEvents : public YAML::EventHandler {
 public:
  // text is what yaml-cpp reads, in UTF-8; its marks are offsets into it
  // once a UTF-8 byte-order mark is skipped. maxBytes limits the entries.
  ListEvents(std::string_view text, std::size_t maxBytes, structuredBlacklist* entries)
      : budget(maxBytes),
        entries_(entries),
        text_(text.starts_with("\xef\xbb\xbf") ? text.substr(3) : text),
        textOffset_(text.size() - text_.size()) {}

  EntryBudget budget;
  std::string typeError;

  // Where the last node that yaml-cpp gave starts, in the text.
  std::size_t lastNodeAt() const { return lastNodeAt_; }

  void OnDocumentStart(const YAML::Mark& mark) override { sawNode(mark); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    sawNode(mark);
    // yaml-cpp reads "[a, , b]" as if it were "[a, ~, b]"; an empty item
    // has its mark on the comma after it, a null one on its own text.
    if (inFlowSequence() && mark.pos >= 0 && static_cast<size_t>(mark.pos) < text_.size() &&
        text_[static_cast<size_t>(mark.pos)] == ',')
      throw YAML::ParserException(mark, "empty item in a flow sequence");
    remember(anchor, Anchored{true, false, {}});
    if (depth() == 1) addEntry({});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    sawNode(mark);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end() || it->second.collection) {
      collectionHere(mark);
      return;
    }
    if (depth() == 1) addEntry(it->second.null ? std::string() : it->second.text);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    sawNode(mark);
    remember(anchor, Anchored{false, false, value});
    if (depth() == 1)
      addEntry(value);
    else if (depth() == 0)
      notAList(mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    sawNode(mark);
    remember(anchor, Anchored{false, true, {}});
    if (depth() >= 1) collectionHere(mark);
    flowSequences_.push_back(style == YAML::EmitterStyle::Flow);
  }
  void OnSequenceEnd() override { flowSequences_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    sawNode(mark);
    remember(anchor, Anchored{false, true, {}});
    collectionHere(mark);
    flowSequences_.push_back(false);
  }
  void OnMapEnd() override { flowSequences_.pop_back(); }

 private:
  struct Anchored {
    bool null;
    bool collection;
    std::string text;
  };

  size_t depth() const { return flowSequences_.size(); }
  bool inFlowSequence() const { return !flowSequences_.empty() && flowSequences_.back(); }

  void sawNode(const YAML::Mark& mark) {
    if (mark.pos > 0)
      lastNodeAt_ = std::max(lastNodeAt_, textOffset_ + static_cast<std::size_t>(mark.pos));
  }
  void addEntry(const std::string& text) {
    if (!budget.take(text.size())) throw PastLimit{budget.error()};
    if (entries_) entries_->push_back(text);
  }
  void remember(YAML::anchor_t anchor, Anchored value) {
    if (anchor != 0) anchors_[anchor] = std::move(value);
  }
  // Only the root may be a collection, and only a sequence.
  void collectionHere(const YAML::Mark& mark) {
    if (depth() <= 1) notAList(mark);
  }
  // The first misplaced node is reported, with the text yaml-cpp gives a
  // failed conversion at that node.
  void notAList(const YAML::Mark& mark) {
    if (typeError.empty()) typeError = YAML::BadConversion(mark).what();
  }

  structuredBlacklist* entries_;
  std::string_view text_;
  std::size_t textOffset_;
  std::size_t lastNodeAt_ = 0;
  // One flag per open collection: a sequence in flow style.
  std::vector<bool> flowSequences_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
};

// Hands the text to yaml-cpp a piece at a time, without copying it, and
// stops the parser once it has read kMaxYamlLookahead bytes past the last
// node it gave. yaml-cpp holds back every token of a flow collection that
// could still turn out to be a mapping key (as the root "[" of a flow list
// can) until the collection ends, at some 150 bytes a token: unchecked, a
// 20 MB flow list of one-letter items took 2.7 GB.
class PacedBuffer : public std::streambuf {
 public:
  PacedBuffer(std::string_view text, const ListEvents& events) : text_(text), events_(events) {}

  bool stopped() const { return stopped_; }
  static std::string stopText() {
    return "YAML list: more than " + std::to_string(kMaxYamlLookahead) +
           " bytes read past the last node (a flow sequence is held whole)";
  }

 protected:
  int_type underflow() override {
    if (handed_ == text_.size()) return traits_type::eof();
    if (handed_ - std::min(handed_, events_.lastNodeAt()) >= kMaxYamlLookahead) {
      stopped_ = true;
      throw PastLimit{stopText()};
    }
    char* begin = const_cast<char*>(text_.data()) + handed_;
    handed_ += std::min<std::size_t>(kPiece, text_.size() - handed_);
    setg(begin, begin, const_cast<char*>(text_.data()) + handed_);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t kPiece = 4096;
  std::string_view text_;
  const ListEvents& events_;
  std::size_t handed_ = 0;
  bool stopped_ = false;
};

Status parseYamlList(std::string_view text, ListEvents& events) {
  PacedBuffer buffer(text, events);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(events);  // only the first document counts
  } catch (const PastLimit& limit) {
    return fail(limit.message);
  } catch (const YAML::Exception& e) {
    // A stop that the stream swallowed looks to yaml-cpp like the end of
    // the input.
    if (buffer.stopped()) return fail(PacedBuffer::stopText());
    return fail(e.what());
  }
  if (buffer.stopped()) return fail(PacedBuffer::stopText());
  if (!events.typeError.empty()) return fail(events.typeError);
  return {};
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xc0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xe0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  }
}

// YAML text in UTF-16 or UTF-32, told by its first bytes (byte-order mark or
// the zero bytes around the first ASCII character), in UTF-8 without its
// byte-order mark; nothing for UTF-8 text.
// yaml-cpp would convert it the same way while it reads (invalid units
// become U+FFFD): converting first makes its marks offsets into the text.
std::optional<std::string> utf8FromWideText(std::string_view content) {
  auto startsWith = [&](std::string_view bytes) { return content.starts_with(bytes); };
  auto byteAt = [&](size_t i) { return i < content.size() ? content[i] : '\x01'; };
  size_t unit = 0;
  bool bigEndian = false;
  size_t at = 0;
  if (startsWith(std::string_view("\0\0\xfe\xff", 4)))
    unit = 4, bigEndian = true, at = 4;
  else if (byteAt(0) == 0 && byteAt(1) == 0 && byteAt(2) == 0 && content.size() >= 4)
    unit = 4, bigEndian = true;
  else if (startsWith(std::string_view("\xff\xfe\0\0", 4)))
    unit = 4, at = 4;
  else if (content.size() >= 4 && byteAt(1) == 0 && byteAt(2) == 0 && byteAt(3) == 0)
    unit = 4;
  else if (startsWith("\xfe\xff"))
    unit = 2, bigEndian = true, at = 2;
  else if (byteAt(0) == 0 && content.size() >= 2)
    unit = 2, bigEndian = true;
  else if (startsWith("\xff\xfe"))
    unit = 2, at = 2;
  else if (content.size() >= 2 && byteAt(1) == 0)
    unit = 2;
  else
    return std::nullopt;

  auto read = [&](size_t i) {
    std::uint32_t value = 0;
    for (size_t b = 0; b < unit; ++b) {
      auto byte = static_cast<unsigned char>(content[i + (bigEndian ? b : unit - 1 - b)]);
      value = value << 8 | byte;
    }
    return value;
  };
  constexpr std::uint32_t kReplacement = 0xfffd;
  std::string out;
  out.reserve(content.size());
  for (; at + unit <= content.size(); at += unit) {
    std::uint32_t value = read(at);
    if (unit == 2 && value >= 0xd800 && value < 0xdc00 && at + 4 <= content.size()) {
      std::uint32_t low = read(at + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        appendUtf8(out, 0x10000 + ((value - 0xd800) << 10) + (low - 0xdc00));
        at += 2;
        continue;
      }
    }
    bool invalid = (value >= 0xd800 && value < 0xe000) || value > 0x10ffff;
    appendUtf8(out, invalid ? kReplacement : value);
  }
  return out;
}

bool isAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isPlainBodyChar(char c) {
  return isAlphanumeric(c) || c == '.' || c == '/' || c == ':' || c == '*' || c == '_' ||
         c == '-' || c == '+';
}

// One item of the simple form, or nothing: a plain scalar of address-like
// characters that starts with a letter or digit (or ":" as in ::1) and does
// not end in ":", or a quoted scalar of printable ASCII without escapes.
std::optional<std::string_view> simpleItem(std::string_view line) {
  if (line.size() < 3 || line[0] != '-' || line[1] != ' ') return std::nullopt;
  std::string_view text = line.substr(2);
  char first = text.front();
  if (first == '\'' || first == '"') {
    if (text.size() < 2 || text.back() != first) return std::nullopt;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (char c : inner)
      if (c < 0x20 || c > 0x7e || c == '\'' || c == '"' || c == '\\') return std::nullopt;
    return inner;
  }
  bool startOk = (first >= '0' && first <= '9') || (first >= 'a' && first <= 'z') ||
                 (first >= 'A' && first <= 'Z') || (first == ':' && text.size() > 1);
  if (!startOk || text.back() == ':') return std::nullopt;
  for (char c : text)
    if (!isPlainBodyChar(c)) return std::nullopt;
  // Plain null spellings read as null items, i.e. empty entries.
  if (text == "null" || text == "Null" || text == "NULL") return std::string_view{};
  return text;
}

// Calls take(text) for each item of a block list in the simple form, until
// take answers false; false when the content is not in that form (as far as
// it was read).
template <class Take>
bool forEachSimpleItem(std::string_view content, Take take) {
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Empty lines and whole-line comments of printable ASCII are skipped.
    if (line.empty()) continue;
    if (line.front() == '#') {
      for (char c : line)
        if (c < 0x20 || c > 0x7e) return false;
      continue;
    }
    auto item = simpleItem(line);
    if (!item) return false;
    if (!take(*item)) return true;
  }
  return true;
}

// The same for a flow list in the simple form, such as a JSON array of
// strings: "[", items of the simple form (without ":") separated by ",",
// "]", with spaces and line feeds between them and nothing else after.
template <class Take>
bool forEachSimpleFlowItem(std::string_view content, Take take) {
  size_t at = 1;
  auto skipBlanks = [&] {
    while (at < content.size() && (content[at] == ' ' || content[at] == '\n')) ++at;
  };
  skipBlanks();
  if (at < content.size() && content[at] == ']') {
    ++at;
  } else {
    for (;;) {
      std::string_view text;
      if (at == content.size()) return false;
      if (char quote = content[at]; quote == '\'' || quote == '"') {
        size_t close = content.find(quote, at + 1);
        if (close == std::string_view::npos) return false;
        text = content.substr(at + 1, close - at - 1);
        for (char c : text)
          if (c < 0x20 || c > 0x7e || c == '\'' || c == '"' || c == '\\') return false;
        at = close + 1;
      } else {
        size_t start = at;
        while (at < content.size() && isPlainBodyChar(content[at]) && content[at] != ':') ++at;
        text = content.substr(start, at - start);
        if (text.empty() || !isAlphanumeric(text.front())) return false;
        if (text == "null" || text == "Null" || text == "NULL") text = {};
      }
      skipBlanks();
      if (at == content.size() || (content[at] != ',' && content[at] != ']')) return false;
      bool last = content[at++] == ']';
      if (!take(text)) return true;
      if (last) break;
      skipBlanks();
    }
  }
  skipBlanks();
  return at == content.size();
}

}  // namespace

std::optional<Result<structuredBlacklist>> decodeSimpleYamlList(std::string_view content) {
  bool flow = content.starts_with('[');
  auto forEach = [&](auto take) {
    return flow ? forEachSimpleFlowItem(content, take) : forEachSimpleItem(content, take);
  };
  // A block item is a line of its own, a flow item ends in "," or "]".
  std::size_t bound = flow ? entryBound(content, ',', ',') : entryBound(content, '\n', '\n');
  if (bound > kMaxListEntries) {
    EntryBudget count;
    if (!forEach([&](std::string_view text) { return count.take(text.size()); }))
      return std::nullopt;
    // The parser would refuse the list as well.
    if (count.over()) return Result<structuredBlacklist>(fail(count.error()));
    bound = count.entries();
  }
  structuredBlacklist entries;
  entries.reserve(listCapacity(bound));
  if (!forEach([&](std::string_view text) {
        entries.emplace_back(text);
        return true;
      }))
    return std::nullopt;
  // Without items a block document's root is null or absent; the parser
  // says which.
  if (entries.empty() && !flow) return std::nullopt;
  return Result<structuredBlacklist>(std::move(entries));
}

Result<structuredBlacklist> decodeYamlList(std::string_view content) {
  // Lists as this system writes them skip the general parser, which costs a
  // few microseconds an item.
  if (auto simple = decodeSimpleYamlList(content)) return std::move(*simple);
  return decodeYamlListWithParser(content);
}

Result<structuredBlacklist> decodeYamlListWithParser(std::string_view content) {
  const std::size_t maxBytes = std::min(kMaxListDecodedBytes, kMaxYamlExpansion * content.size());
  const std::optional<std::string> converted = utf8FromWideText(content);
  const std::string_view text = converted ? *converted : content;
  // Each item of the root sequence starts with "-" (block style) or follows
  // a "," (flow style).
  std::size_t bound = entryBound(text, '-', ',');
  if (bound > kMaxListEntries) {
    ListEvents count(text, maxBytes, nullptr);
    auto counted = parseYamlList(text, count);
    if (!counted) return fail(counted.error());
    bound = count.budget.entries();
  }
  structuredBlacklist entries;
  entries.reserve(listCapacity(bound));
  ListEvents events(text, maxBytes, &entries);
  // yaml-cpp leaves some 40 bytes an item of freed memory between the
  // entries (160 MB at the entry limit); the caller decides whether to hand
  // it back (the update cycle does, before its merge and encoding).
  auto parsed = parseYamlList(text, events);
  if (!parsed) return fail(parsed.error());
  return entries;
}

}  // namespace ipsnare::blacklist
