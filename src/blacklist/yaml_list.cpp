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
#include <istream>
#include <optional>
#include <streambuf>
#include <unordered_map>

#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

// An istream over content without copying it.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view content) {
    char* begin = const_cast<char*>(content.data());
    setg(begin, begin, begin + content.size());
  }
};

// Thrown from an event to stop the parser at the first entry past a limit.
struct PastLimit {};

// Without a list to fill it only counts.
class ListEvents : public YAML::EventHandler {
 public:
  ListEvents(std::string_view content, structuredBlacklist* entries)
      : budget(std::min(kMaxListDecodedBytes, kMaxYamlExpansion * content.size())),
        entries_(entries) {
    // Marks count the bytes of the UTF-8 text after a byte-order mark. Text
    // in UTF-16 or UTF-32 (a BOM for them, or a NUL among the first four
    // bytes) is converted first, so there a mark is no offset into content.
    bool utf8 = content.substr(0, 4).find('\0') == std::string_view::npos &&
                !content.starts_with("\xfe\xff") && !content.starts_with("\xff\xfe");
    if (utf8) utf8Text_ = content.starts_with("\xef\xbb\xbf") ? content.substr(3) : content;
  }

  EntryBudget budget;
  std::string typeError;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // yaml-cpp reads "[a, , b]" as if it were "[a, ~, b]"; an empty item
    // has its mark on the comma after it, a null one on its own text.
    if (inFlowSequence() && mark.pos >= 0 && static_cast<size_t>(mark.pos) < utf8Text_.size() &&
        utf8Text_[mark.pos] == ',')
      throw YAML::ParserException(mark, "empty item in a flow sequence");
    remember(anchor, Anchored{true, false, {}});
    if (depth() == 1) addEntry({});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end() || it->second.collection) {
      collectionHere(mark);
      return;
    }
    if (depth() == 1) addEntry(it->second.null ? std::string() : it->second.text);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    remember(anchor, Anchored{false, false, value});
    if (depth() == 1)
      addEntry(value);
    else if (depth() == 0)
      notAList(mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    remember(anchor, Anchored{false, true, {}});
    if (depth() >= 1) collectionHere(mark);
    flowSequences_.push_back(style == YAML::EmitterStyle::Flow);
  }
  void OnSequenceEnd() override { flowSequences_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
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

  void addEntry(const std::string& text) {
    if (!budget.take(text.size())) throw PastLimit{};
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
  std::string_view utf8Text_;
  // One flag per open collection: a sequence in flow style.
  std::vector<bool> flowSequences_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
};

Status parseYamlList(std::string_view content, ListEvents& events) {
  ViewBuffer buffer(content);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(events);  // only the first document counts
  } catch (const PastLimit&) {
    return fail(events.budget.error());
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  if (!events.typeError.empty()) return fail(events.typeError);
  return {};
}

bool isPlainBodyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '/' || c == ':' || c == '*' || c == '_' || c == '-' || c == '+';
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

// Calls take(text) for each item of a list in the simple form, until take
// answers false; false when the content is not in that form (as far as it
// was read).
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

}  // namespace

std::optional<Result<structuredBlacklist>> decodeSimpleYamlList(std::string_view content) {
  // Every item is a line of its own.
  std::size_t bound = entryBound(content, '\n', '\n');
  if (bound > kMaxListEntries) {
    EntryBudget count;
    if (!forEachSimpleItem(content, [&](std::string_view text) { return count.take(text.size()); }))
      return std::nullopt;
    // The parser would read at least these items before anything it fails on.
    if (count.over()) return Result<structuredBlacklist>(fail(count.error()));
    bound = count.entries();
  }
  structuredBlacklist entries;
  entries.reserve(listCapacity(bound));
  if (!forEachSimpleItem(content, [&](std::string_view text) {
        entries.emplace_back(text);
        return true;
      }))
    return std::nullopt;
  // Without items the document's root is null or absent; the parser says which.
  if (entries.empty()) return std::nullopt;
  return Result<structuredBlacklist>(std::move(entries));
}

Result<structuredBlacklist> decodeYamlList(std::string_view content) {
  // Lists as this system writes them skip the general parser, which costs a
  // few microseconds an item.
  if (auto simple = decodeSimpleYamlList(content)) return std::move(*simple);
  return decodeYamlListWithParser(content);
}

Result<structuredBlacklist> decodeYamlListWithParser(std::string_view content) {
  // Each item of the root sequence starts with "-" (block style) or follows
  // a "," (flow style).
  std::size_t bound = entryBound(content, '-', ',');
  if (bound > kMaxListEntries) {
    ListEvents count(content, nullptr);
    if (auto counted = parseYamlList(content, count); !counted) return fail(counted.error());
    bound = count.budget.entries();
  }
  structuredBlacklist entries;
  entries.reserve(listCapacity(bound));
  ListEvents events(content, &entries);
  if (auto parsed = parseYamlList(content, events); !parsed) return fail(parsed.error());
  return entries;
}

}  // namespace ipsnare::blacklist
