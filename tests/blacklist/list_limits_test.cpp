// The limits on a list file: each accepted at the limit and refused one past
// it, with its text; hostile lists refused before they take memory; and no
// list written that the decoder would refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "blacklist/blacklist.hpp"
#include "blacklist/list_codecs.hpp"
#include "fixtures/proc_status.hpp"

namespace ipsnare::blacklist {
namespace {

using Entries = std::vector<std::string>;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kTooManyEntries = "too many list entries: more than 5000000";
const std::string kPastLookahead =
    "YAML list: more than 262144 bytes read past the last node (a flow sequence is held whole)";

TEST(ListLimits, FileSize) {
  struct Case {
    const char* name;
    std::string head;  // the list, padded to the size with padding
    char padding;
  };
  const Case cases[] = {
      {"l.txt", "1.2.3.4\n", '#'},
      {"l.json", "[\"1.2.3.4\"]", ' '},
      {"l.yaml", "- 1.2.3.4\n#", 'x'},
  };
  for (const auto& c : cases) {
    std::string content;
    content.reserve(kMaxListFileBytes + 1);
    content = c.head;
    content.resize(kMaxListFileBytes, c.padding);
    auto decoded = decodeBlacklist(c.name, content);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, Entries{"1.2.3.4"}) << c.name;
    content += c.padding;
    decoded = decodeBlacklist(c.name, content);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), "list file too large: 134217729 bytes, the limit is 134217728");
  }
}

TEST(ListLimits, EntryCount) {
  struct Case {
    const char* name;
    std::function<std::string(size_t)> list;  // a list of so many entries "a"
    bool atLimitToo;
  };
  auto joined = [](const char* open, const char* item, const char* separator, const char* close) {
    return [=](size_t count) {
      return open + repeat(std::string(item) + separator, count - 1) + item + close;
    };
  };
  const Case cases[] = {
      {"l.txt", joined("", "a", "\n", "\n"), true},
      {"l.json", joined("[", "\"a\"", ",", "]"), true},
      {"l.yaml", joined("", "- a", "\n", "\n"), true},
      // yaml-cpp's parser takes a few seconds for five million items
      {"l.yaml", joined("[", "a", ",", "]"), false},
  };
  for (const auto& c : cases) {
    if (c.atLimitToo) {
      auto decoded = decodeBlacklist(c.name, c.list(kMaxListEntries));
      ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
      EXPECT_EQ(decoded->size(), kMaxListEntries);
      EXPECT_EQ(decoded->back(), "a");
    }
    auto decoded = decodeBlacklist(c.name, c.list(kMaxListEntries + 1));
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), kTooManyEntries) << c.name;
  }
  // Lines that are no entries do not count.
  std::string comments = repeat("#\n", kMaxListEntries) + "a\n";
  EXPECT_EQ(*decodeBlacklist("l.txt", comments), Entries{"a"});
}

TEST(ListLimits, YamlAliasesAtFourTimesTheFileSize) {
  // One anchored text and seven aliases to it: with a text of 41 bytes the
  // entries hold 328 bytes, 4 times the file's 82.
  auto list = [](size_t textSize) {
    return "- &a " + std::string(textSize, 'x') + "\n" + repeat("- *a\n", 7);
  };
  ASSERT_EQ(list(41).size(), 82u);
  auto decoded = decodeBlacklist("l.yaml", list(41));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, Entries(8, std::string(41, 'x')));
  decoded = decodeBlacklist("l.yml", list(42));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(),
            "list entries too large: more than 332 bytes, 4 times the file's size");
}

TEST(ListLimits, YamlDecodedBytes) {
  // A file of a quarter of the limit and more: the limit on all entries'
  // bytes is the lower one. 256 texts of 128 KiB, each repeated by three
  // aliases, make the limit exactly.
  const std::string text(kMaxListDecodedBytes / 1024, 'x');
  const std::string list = repeat("- &a " + text + "\n- *a\n- *a\n- *a\n", 256);
  auto decoded = decodeBlacklist("l.yaml", list);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 1024u);
  EXPECT_EQ(decoded->back(), text);
  decoded = decodeBlacklist("l.yaml", list + "- b\n");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "list entries too large: more than 134217728 bytes");
}

TEST(ListLimits, YamlParserLookahead) {
  // yaml-cpp reads a whole flow sequence before it gives its first item;
  // the quick reader takes simple ones of any length.
  const std::string items = repeat("1.2.3.4, ", 40'000) + "1.2.3.4]";
  auto decoded = decodeBlacklist("l.yaml", "[" + items);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size(), 40'001u);
  decoded = decodeBlacklist("l.yaml", "[&a " + items);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), kPastLookahead);
  // Just below the limit the parser reads it.
  const std::string shorter = "[&a " + repeat("1.2.3.4, ", 28'000) + "1.2.3.4]";
  ASSERT_LT(shorter.size(), kMaxYamlLookahead);
  decoded = decodeBlacklist("l.yaml", shorter);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size(), 28'001u);
  // The same holds for a single long scalar.
  decoded = decodeBlacklist("l.yaml", "- \"a\\tb " + std::string(kMaxYamlLookahead, 'x') + "\"\n");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), kPastLookahead);
}

// Growth of the process's peak resident memory while decoding, in bytes.
long peakGrowth(const std::string& name, const std::string& content, std::string& error) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  long before = fixtures::procStatusKb("self", "VmRSS:");
  auto decoded = decodeBlacklist(name, content);
  long peak = fixtures::procStatusKb("self", "VmHWM:");
  error = decoded.ok() ? "" : decoded.error();
  return (peak - before) * 1024;
}

TEST(ListLimits, BombsAreRefusedBeforeTheyTakeMemory) {
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    std::string error;
  };
  const std::string mebibyte(1 << 20, 'x');
  const Case cases[] = {
      // Unbounded, each took hundreds of MB and more.
      {"450 aliases to 1 MiB", "l.yaml", "- &a " + mebibyte + "\n" + repeat("- *a\n", 450),
       kPastLookahead},
      {"5000 aliases to 128 KiB", "l.yaml",
       "- &a " + std::string(128 << 10, 'x') + "\n" + repeat("- *a\n", 5000),
       "list entries too large: more than 624312 bytes, 4 times the file's size"},
      {"a flow sequence of 10 million items", "l.yaml", "[&a a" + repeat(",a", 10'000'000) + "]",
       kPastLookahead},
      {"a flow sequence of 10 million items", "l.yaml", "[a" + repeat(",a", 10'000'000) + "]",
       kTooManyEntries},
      {"10 million entries", "l.txt", repeat("a\n", 10'000'000), kTooManyEntries},
      {"10 million entries", "l.json", "[" + repeat("\"a\",", 10'000'000) + "\"a\"]",
       kTooManyEntries},
      {"10 million entries", "l.yaml", repeat("- a\n", 10'000'000), kTooManyEntries},
  };
  for (const auto& c : cases) {
    std::string error;
    long growth = peakGrowth(c.name, c.content, error);
    EXPECT_EQ(error, c.error) << c.what << " " << c.name;
    // Generous: a refused list may take a few times its size at most (more
    // under a sanitizer's allocator; the bombs took hundreds of MB).
    const long bound = fixtures::kSanitized ? 4 * c.content.size() + (32 << 20)
                                            : 2 * c.content.size() + (16 << 20);
    EXPECT_LT(growth, bound) << c.what << " " << c.name << ": " << c.content.size() << " bytes";
  }
}

TEST(ListLimits, NothingWrittenThatTheDecoderRefuses) {
  EXPECT_TRUE(encodeBlacklist("l.txt", Entries(kMaxListEntries, "a")).ok());
  auto encoded = encodeBlacklist("l.txt", Entries(kMaxListEntries + 1, "a"));
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error(), "too many list entries: 5000001, the limit is 5000000");

  struct Case {
    const char* name;
    std::string entry;  // encodes to exactly the limit
    char more;          // one more of which passes the limit
  };
  const size_t limit = kMaxListFileBytes;
  const Case cases[] = {
      {"l.txt", std::string(limit, 'x'), 'x'},
      // each "<" is written as six bytes
      {"l.json", std::string((limit - 4) / 6, '<') + std::string((limit - 4) % 6, 'x'), '<'},
      {"l.yaml", "\x01" + std::string(limit - 9, 'x'), 'x'},  // - "\x01...x"
  };
  for (const auto& c : cases) {
    Entries entries(1);
    entries[0].reserve(c.entry.size() + 1);
    entries[0] = c.entry;
    encoded = encodeBlacklist(c.name, entries);
    ASSERT_TRUE(encoded.ok()) << c.name << ": " << encoded.error();
    EXPECT_EQ(encoded->size(), limit) << c.name;
    entries[0] += c.more;
    encoded = encodeBlacklist(c.name, entries);
    ASSERT_FALSE(encoded.ok()) << c.name;
    EXPECT_EQ(encoded.error(), "list file too large: more than 134217728 bytes when written");
  }
}

}  // namespace
}  // namespace ipsnare::blacklist
