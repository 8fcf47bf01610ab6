// The YAML list: a root sequence of scalars, read as written text.
//
// Decoding listens to yaml-cpp's parser events rather than loading a node
// tree, which for a million-entry list would cost several hundred bytes an
// entry. The events carry what a loaded tree would: a plain scalar's text
// untouched, null items, aliases (resolved here through their anchors).
// yaml-cpp's depth guard still stops hostile nesting.
//
// Encoding writes the block sequence by hand so that each entry gets the
// lightest form that reads back as the same text, for yaml-cpp and for
// YAML 1.1 readers alike (which resolve more plain texts, such as "y" or
// "1:20", to other types).
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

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

class ListEvents : public YAML::EventHandler {
 public:
  structuredBlacklist entries;
  std::string typeError;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    remember(anchor, Anchored{true, false, {}});
    (void)mark;
    if (depth_ == 1) entries.emplace_back();
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end() || it->second.collection) {
      collectionHere(mark);
      return;
    }
    if (it->second.null)
      OnNull(mark, 0);
    else
      OnScalar(mark, "", 0, it->second.text);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    remember(anchor, Anchored{false, false, value});
    if (depth_ == 1)
      entries.push_back(value);
    else if (depth_ == 0)
      notAList(mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    remember(anchor, Anchored{false, true, {}});
    if (depth_ >= 1) collectionHere(mark);
    ++depth_;
  }
  void OnSequenceEnd() override { --depth_; }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    remember(anchor, Anchored{false, true, {}});
    collectionHere(mark);
    ++depth_;
  }
  void OnMapEnd() override { --depth_; }

 private:
  struct Anchored {
    bool null;
    bool collection;
    std::string text;
  };

  void remember(YAML::anchor_t anchor, Anchored value) {
    if (anchor != 0) anchors_[anchor] = std::move(value);
  }
  // Only the root may be a collection, and only a sequence.
  void collectionHere(const YAML::Mark& mark) {
    if (depth_ <= 1) notAList(mark);
  }
  // The first misplaced node is reported, with the text yaml-cpp gives a
  // failed conversion at that node.
  void notAList(const YAML::Mark& mark) {
    if (typeError.empty()) typeError = YAML::BadConversion(mark).what();
  }

  int depth_ = 0;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
};

}  // namespace

namespace {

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

}  // namespace

std::optional<structuredBlacklist> decodeSimpleYamlList(std::string_view content) {
  structuredBlacklist entries;
  bool anyItem = false;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Empty lines and whole-line comments of printable ASCII are skipped.
    if (line.empty()) continue;
    if (line.front() == '#') {
      for (char c : line)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
      continue;
    }
    auto item = simpleItem(line);
    if (!item) return std::nullopt;
    entries.emplace_back(*item);
    anyItem = true;
  }
  // Without items the document's root is null or absent; the parser says which.
  if (!anyItem) return std::nullopt;
  return entries;
}

Result<structuredBlacklist> decodeYamlList(std::string_view content) {
  // Lists as this system writes them skip the general parser, which costs a
  // few microseconds an item.
  if (auto simple = decodeSimpleYamlList(content)) return std::move(*simple);
  return decodeYamlListWithParser(content);
}

Result<structuredBlacklist> decodeYamlListWithParser(std::string_view content) {
  ViewBuffer buffer(content);
  std::istream in(&buffer);
  ListEvents events;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(events);  // only the first document counts
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  if (!events.typeError.empty()) return fail(events.typeError);
  return std::move(events.entries);
}

}  // namespace ipsnare::blacklist
