// The list file formats: choice by file name, each decoder's accept and
// reject rules, each encoder's exact bytes; YAML output read back by
// yaml-cpp's own loader.
#include "blacklist/list_codecs.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "blacklist/blacklist.hpp"

namespace ipsnare::blacklist {
namespace {

using Entries = std::vector<std::string>;

// Checks that the same name picks the format for reading and for writing. Only the end of the
// whole name counts, so dir.json/list.txt is a text list, and ".txt" is enough while "txt" without
// its dot is not.
TEST(ListFormat, ChosenByCaseSensitiveEnding) {
  struct Case {
    const char* name;
    const char* content;  // decodes under the expected format only
    bool supported;
  };
  const Case cases[] = {
      {"blacklist.txt", "1.2.3.4", true},
      {".txt", "1.2.3.4", true},
      {"a.json", "[\"1.2.3.4\"]", true},
      {"a.yaml", "- 1.2.3.4", true},
      {"a.yml", "- 1.2.3.4", true},
      {"dir.json/list.txt", "1.2.3.4", true},
      {"a.TXT", "", false},
      {"a.yaml.bak", "", false},
      {"blacklist", "", false},
      {"", "", false},
      {"txt", "", false},
      {"a.Json", "", false},
  };
  for (const auto& c : cases) {
    // The unsupported rows pass empty content, which is a valid empty list as text and as YAML, so
    // their failure can only come from the name.
    auto decoded = decodeBlacklist(c.name, c.content);
    auto encoded = encodeBlacklist(c.name, {"1.2.3.4"});
    if (c.supported) {
      ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
      // A wrong choice of decoder shows here: read as text, the JSON row would give one entry with
      // its brackets and quotes still in it.
      EXPECT_EQ(*decoded, Entries{"1.2.3.4"}) << c.name;
      ASSERT_TRUE(encoded.ok()) << c.name;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error(), "Unsupported file extension");
      ASSERT_FALSE(encoded.ok()) << c.name;
      EXPECT_EQ(encoded.error(), "Unsupported file extension");
    }
  }
  // The exact bytes tell the three encoders apart. The text form ends without a line feed, the
  // YAML form with one.
  EXPECT_EQ(*encodeBlacklist("list.txt", {"1.2.3.4"}), "1.2.3.4");
  EXPECT_EQ(*encodeBlacklist("list.json", {"1.2.3.4"}), "[\"1.2.3.4\"]");
  EXPECT_EQ(*encodeBlacklist("list.yml", {"1.2.3.4"}), "- 1.2.3.4\n");
}

TEST(TextList, DecodesLinesDroppingCommentsAndBlanks) {
  struct Case {
    std::string content;
    Entries entries;
  };
  // A line is dropped when it begins with "#" or holds nothing but spaces and "#" signs, so " # #"
  // goes while " #x" stays. Tabs and carriage returns are content, which is why "\t" and "\r" come
  // out as entries. Duplicates are kept. The NUL row gives its length, because a string built from
  // the bare literal would stop at the NUL.
  const Case cases[] = {
      {"", {}},
      {"1.2.3.4\n", {"1.2.3.4"}},
      {"# list\n1.2.3.4\n10.0.0.0/8\n", {"1.2.3.4", "10.0.0.0/8"}},
      {"# a\n# b\n\n# c\n1.2.3.4", {"1.2.3.4"}},
      {"# only\n\n   \n##\n # #\n", {}},
      {"   \n\t\n \n", {"\t"}},
      {" #x\n", {" #x"}},
      {"1.2.3.4 # office\n", {"1.2.3.4 # office"}},
      {"1.2.3.4\r\n5.6.7.8\r\n", {"1.2.3.4\r", "5.6.7.8\r"}},
      {"\r\n", {"\r"}},
      {"#1.2.3.4\n", {}},
      {"a\n\nb\n\n", {"a", "b"}},
      {"1.2.3.4\n1.2.3.4", {"1.2.3.4", "1.2.3.4"}},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBlacklist("list.txt", c.content);
    ASSERT_TRUE(decoded.ok());
    // PrintToString shows control characters as escapes, so a failing row can be told from its
    // neighbours.
    EXPECT_EQ(*decoded, c.entries) << testing::PrintToString(c.content);
  }
}

// Line feeds stand between entries and not after the last one. A carriage return that decoding
// left on an entry is written back with it, so such a line keeps its CRLF ending.
TEST(TextList, EncodesJoinedByLineFeeds) {
  EXPECT_EQ(*encodeBlacklist("l.txt", {}), "");
  EXPECT_EQ(*encodeBlacklist("l.txt", {"1.2.3.4", "5.6.7.8"}), "1.2.3.4\n5.6.7.8");
  EXPECT_EQ(*encodeBlacklist("l.txt", {"1.2.3.4\r", "5.6.7.8"}), "1.2.3.4\r\n5.6.7.8");
  // Reading and writing a list back loses its comments: "# c" is gone from the result.
  auto decoded = *decodeBlacklist("l.txt", "# c\n1.2.3.4\n");
  decoded.push_back("5.6.7.8");
  EXPECT_EQ(*encodeBlacklist("l.txt", decoded), "1.2.3.4\n5.6.7.8");
}

TEST(JsonList, DecodesArraysOfStringsAndNull) {
  struct Case {
    std::string content;
    Entries entries;
  };
  const Case cases[] = {
      {"null", {}},
      {"[]", {}},
      {" [ \"1.2.3.4\" , null ]\n", {"1.2.3.4", ""}},
      {R"(["a\u0026b","\u00e9","\n","\ud83d\ude00"])",
       {"a&b", "\xc3\xa9", "\n", "\xf0\x9f\x98\x80"}},
      {"\xef\xbb\xbf[\"x\"]", {"x"}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBlacklist("l.json", c.content);
    ASSERT_TRUE(decoded.ok()) << c.content << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.entries) << c.content;
  }
}

TEST(JsonList, RejectsWithTheLibraryText) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Columns count from 1, so in "[] []" the second bracket is at column 4, and the end of the four
  // characters "[1, " is reported at column 5. A type error names what was wanted at that level:
  // an array for the document, a string for an element.
  const Case cases[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"[1]", "[json.exception.type_error.302] type must be string, but is number"},
      {"[\"a\", true]", "[json.exception.type_error.302] type must be string, but is boolean"},
      {"[[\"a\"]]", "[json.exception.type_error.302] type must be string, but is array"},
      {"[{\"a\": 1}]", "[json.exception.type_error.302] type must be string, but is object"},
      {"{\"a\": \"b\"}", "[json.exception.type_error.302] type must be array, but is object"},
      {"\"1.2.3.4\"", "[json.exception.type_error.302] type must be array, but is string"},
      {"7", "[json.exception.type_error.302] type must be array, but is number"},
      {"[] []",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - "
       "unexpected '['; expected end of input"},
      // a syntax error wins over an earlier wrong type, as when parsing first
      {"[1, ",
       "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while "
       "parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"[\"a\xff\"]",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing "
       "value - invalid string: ill-formed UTF-8 byte; last read: '\"a\xff'"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBlacklist("l.json", c.content);
    ASSERT_FALSE(decoded.ok()) << c.content;
    EXPECT_EQ(decoded.error(), c.error) << c.content;
    // syntax errors carry the same text as the library's document parser
    if (c.error.find("parse_error") != std::string::npos) {
      // Stays empty if the library accepts the content, and the comparison below then fails.
      std::string libraryText;
      try {
        auto parsed = nlohmann::json::parse(c.content);
        (void)parsed;
      } catch (const nlohmann::json::exception& e) {
        libraryText = e.what();
      }
      EXPECT_EQ(decoded.error(), libraryText) << c.content;
    }
  }
  // The brackets are never closed, so this must fail. The depth is there to show that it ends as
  // an ordinary error and not by exhausting the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(decodeBlacklist("l.json", deep).ok());
}

TEST(JsonList, EncodesCompactWithHtmlEscapes) {
  EXPECT_EQ(*encodeBlacklist("l.json", {}), "[]");
  EXPECT_EQ(*encodeBlacklist("l.json", {"1.2.3.4", "", "10.0.0.0/8"}),
            R"(["1.2.3.4","","10.0.0.0/8"])");
  EXPECT_EQ(
      *encodeBlacklist("l.json", {"<a&b>", "q\"b\\", "\t\r\n\b\f", std::string("\x01\x1f\x7f", 3)}),
      R"(["\u003ca\u0026b\u003e","q\"b\\","\t\r\n\b\f","\u0001\u001f)"
      "\x7f\"]");
  // Characters outside ASCII are written as they are, U+2028 included. Only the angle brackets are
  // escaped here.
  EXPECT_EQ(*encodeBlacklist("l.json", {"caf\xc3\xa9 <x>", "\xe2\x80\xa8"}),
            "[\"caf\xc3\xa9 \\u003cx\\u003e\",\"\xe2\x80\xa8\"]");
  // invalid UTF-8 becomes U+FFFD instead of failing
  EXPECT_EQ(*encodeBlacklist("l.json", {"a\xff<"}), "[\"a\xef\xbf\xbd\\u003c\"]");
}

TEST(JsonList, HandEscapingMatchesTheLibraryForEveryAsciiByte) {
  for (int c = 0; c < 0x80; ++c) {
    std::string entry = "x" + std::string(1, static_cast<char>(c)) + "y";
    std::string expected = nlohmann::json(entry).dump();
    // Replacing one occurrence is enough, since only the middle byte of the entry can be one of
    // these characters.
    for (auto [from, to] : {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}})
      if (auto at = expected.find(from); at != std::string::npos) expected.replace(at, 1, to);
    EXPECT_EQ(*encodeBlacklist("l.json", {entry}), "[" + expected + "]") << c;
  }
}

// Entries keep the text they were written with: 0x1F stays "0x1F" and is not turned into a number.
// The nulls ~, null and an empty item become empty entries, unless quotes or a !!str tag make them
// strings.
TEST(YamlList, DecodesScalarsAsWritten) {
  struct Case {
    std::string content;
    Entries entries;
  };
  // The UTF-16 and UTF-32 rows give their length because they contain NUL bytes; nine characters
  // make 18 bytes in the first of them. A trailing comma adds no entry, but a lone anchor such as
  // "&x" does, an empty one. Only the first document is read, so the broken text after "---" goes
  // unnoticed.
  const Case cases[] = {
      {"", {}},
      {"# nothing\n", {}},
      {"~\n", {}},
      {"null", {}},
      {"- 10\n- true\n- 1.5\n- 0x1F\n", {"10", "true", "1.5", "0x1F"}},
      {"[a, 'b c', \"d\\te\"]", {"a", "b c", "d\te"}},
      {"- \n- ~\n- null\n- Null\n- x\n", {"", "", "", "", "x"}},
      {"[a, ~, b]", {"a", "", "b"}},
      {"[a, null, b]", {"a", "", "b"}},
      {"[a, &x , b]", {"a", "", "b"}},
      {"[a, b, ]", {"a", "b"}},
      {"\xef\xbb\xbf[a, ~, b]", {"a", "", "b"}},
      // UTF-16 and UTF-32, with and without a byte-order mark
      {std::string("[\0a\0,\0 \0~\0,\0 \0b\0]\0", 18), {"a", "", "b"}},
      {std::string("\xfe\xff\0-\0 \xd8\x3d\xde\0\0\n\0-\0 \0\xe9", 18),
       {"\xf0\x9f\x98\x80", "\xc3\xa9"}},
      {std::string("-\0\0\0 \0\0\0x\0\0\0", 12), {"x"}},
      {"- !!str null\n- '~'\n", {"null", "~"}},
      {"- &a 1.2.3.4\n- *a\n", {"1.2.3.4", "1.2.3.4"}},
      {"- &n\n- *n\n", {"", ""}},
      {"- |\n  a\n  b\n- >-\n  c\n  d\n", {"a\nb\n", "c d"}},
      {"- '*.5.6.7'\n- 10.0.0.0/8\n", {"*.5.6.7", "10.0.0.0/8"}},
      {"--- [a]\n--- [b]\n", {"a"}},
      {"- a\n--- {broken", {"a"}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBlacklist("l.yaml", c.content);
    ASSERT_TRUE(decoded.ok()) << c.content << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.entries) << c.content;
  }
}

TEST(YamlList, RejectsWhatIsNotAListOfScalars) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"a: 1\n", "yaml-cpp: error at line 1, column 1: bad conversion"},
      {"1.2.3.4\n", "yaml-cpp: error at line 1, column 1: bad conversion"},
      {"- a\n- [b]\n", "yaml-cpp: error at line 2, column 3: bad conversion"},
      {"- a\n- b: c\n", "yaml-cpp: error at line 2, column 3: bad conversion"},
      {"- &s [x]\n- *s\n", "yaml-cpp: error at line 1, column 3: bad conversion"},
      {"&r [*r]", "yaml-cpp: error at line 1, column 5: bad conversion"},
      {"[a, b", "yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {"[1.2.3.4, , 1.2.3.5]",
       "yaml-cpp: error at line 1, column 11: empty item in a flow sequence"},
      {"[, a]", "yaml-cpp: error at line 1, column 2: empty item in a flow sequence"},
      {"[a,\n  ,b]", "yaml-cpp: error at line 2, column 3: empty item in a flow sequence"},
      {"\xef\xbb\xbf[a, , b]",
       "yaml-cpp: error at line 1, column 5: empty item in a flow sequence"},
      {std::string("[\0a\0,\0 \0,\0 \0b\0]\0", 16),
       "yaml-cpp: error at line 1, column 5: empty item in a flow sequence"},
      {"{a: , b: }", "yaml-cpp: error at line 1, column 1: bad conversion"},
      {"- *missing\n", "yaml-cpp: error at line 1, column 3: the referenced anchor is not defined"},
      {std::string(16384, '['), "yaml-cpp: error at line 1, column 1: bad file"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBlacklist("l.yml", c.content);
    // Shortened because one of the rows is 16384 characters long.
    ASSERT_FALSE(decoded.ok()) << c.content.substr(0, 40);
    EXPECT_EQ(decoded.error(), c.error) << c.content.substr(0, 40);
  }
}

// decodeSimpleYamlList may give an empty optional, which means that it declines and not that the
// document is bad. What it does answer must equal the full parser's result, so a new shortcut in
// it needs a row in one of the two tables.
TEST(YamlList, QuickReaderAgreesWithTheParserOrDeclines) {
  const std::string answered[] = {
      "- 1.2.3.4\n- 10.0.0.0/8\n- 1.2.*.*\n- '*.5.6.7'\n- \"\"\n- \"10\"\n- ::1\n- 2001:db8::1\n",
      "- null\n- Null\n- NULL\n- true\n- a-b\n- 1:20\n- ' a b '\n- \"#x\"\n- ''\n",
      "# hand-kept list\n\n- 1.2.3.4\n#- 5.6.7.8\n\n- 9.9.9.9",
      "[a]\n",
      "[]",
      "[\"1.2.3.4\",\"10.0.0.0/8\", null, '*.5.6.7', 10, true, \"\", a-b, \"a: b #c\"]",
      "[\n  1.2.3.4,\n5.6.7.8\n  ,NULL ]\n\n",
  };
  for (const auto& content : answered) {
    auto quick = decodeSimpleYamlList(content);
    ASSERT_TRUE(quick && quick->ok()) << content;
    // The first star opens the optional, the second the Result inside it.
    EXPECT_EQ(**quick, *decodeYamlListWithParser(content)) << content;
  }
  // Many of these are valid YAML. "- ~" and the empty document are declined here, yet
  // decodeBlacklist reads both without an error.
  const std::string declined[] = {
      "", "#\x01\n- 1\n", "- ~\n", "-\n", "- *a\n", "- &a x\n", "- a:\n", "- a #b\n", "- a\r\n",
      "- -x\n", "[a]\n#", "--- \n", "-  a\n", "- 'it''s'\n", "- \"a\\tb\"\n", "- a\n  b\n",
      "- a b\n", "- :\n", "- 'a\n", "# c\n", "\n\n", " # c\n- a\n",
      // flow lists
      "[a, , b]", "[a, b, ]", "[::1]", "[a: b]", "[a b]", "[~]", "[a,\tb]", "[*a]", "[a]x",
      "['it''s']", "[a,\n-b]", "[a\nb]", "[-1]", "[a", "[a]\n---\n", " [a]", "[[a]]"};
  for (const auto& content : declined) EXPECT_FALSE(decodeSimpleYamlList(content)) << content;
}

// What yaml-cpp's loader makes of one encoded entry.
std::string loadBack(const std::string& document) {
  YAML::Node root = YAML::Load(document);
  EXPECT_TRUE(root.IsSequence()) << document;
  EXPECT_EQ(root.size(), 1u) << document;
  // A null counts as an empty entry, as it does in the decoder. That alone would not tell a bare
  // "-" from a quoted empty text, so the test also compares the exact line.
  return root[0].IsNull() ? "" : root[0].Scalar();
}

TEST(YamlList, EncodesEachEntryInTheLightestStyleThatReadsBack) {
  struct Case {
    std::string entry;
    std::string line;
  };
  // Text that would read back as another type gets double quotes, and text that is a string but
  // cannot stand plain gets single ones: "10" against ' 10'. In a block, "|-", "|" and "|+" stand
  // for no, one and several line feeds at the end. An entry that begins with a space or a line
  // feed is not written as a block but in double quotes, as are control characters.
  const Case cases[] = {
      {"1.2.3.4", "- 1.2.3.4\n"},
      {"10.0.0.0/8", "- 10.0.0.0/8\n"},
      {"1.2.*.*", "- 1.2.*.*\n"},
      {"*.5.6.7", "- '*.5.6.7'\n"},
      {"*", "- '*'\n"},
      {"2001:db8::1", "- 2001:db8::1\n"},
      {"::1", "- ::1\n"},
      {"::ffff:1.2.3.4/120", "- ::ffff:1.2.3.4/120\n"},
      {"", "- \"\"\n"},
      // texts that would read back as another type
      {"y", "- \"y\"\n"},
      {"no", "- \"no\"\n"},
      {"On", "- \"On\"\n"},
      {"~", "- \"~\"\n"},
      {"null", "- \"null\"\n"},
      {"10", "- \"10\"\n"},
      {"-10", "- \"-10\"\n"},
      {"1.5", "- \"1.5\"\n"},
      {"1e5", "- \"1e5\"\n"},
      {".inf", "- \".inf\"\n"},
      {"0x1F", "- \"0x1F\"\n"},
      {"0b101", "- \"0b101\"\n"},
      {"0o17", "- \"0o17\"\n"},
      {"1_000", "- \"1_000\"\n"},
      {"1:20", "- \"1:20\"\n"},
      {"1:2:3:4:5:6:7:8", "- \"1:2:3:4:5:6:7:8\"\n"},
      {"190:20:30.15", "- \"190:20:30.15\"\n"},
      {"2001-12-14", "- \"2001-12-14\"\n"},
      {"2001-12-14t21:59:43.10-05:00", "- \"2001-12-14t21:59:43.10-05:00\"\n"},
      {"<<", "- \"<<\"\n"},
      // texts that stay strings but cannot be plain
      {" 1.2.3.4", "- ' 1.2.3.4'\n"},
      {"1.2.3.4 ", "- '1.2.3.4 '\n"},
      {"1.2.3.4 # office", "- '1.2.3.4 # office'\n"},
      {"a: b", "- 'a: b'\n"},
      {"a:", "- 'a:'\n"},
      {"&a", "- '&a'\n"},
      {"!x", "- '!x'\n"},
      {"[x]", "- '[x]'\n"},
      {"{x}", "- '{x}'\n"},
      {"#x", "- '#x'\n"},
      {"- x", "- '- x'\n"},
      {"-x", "- '-x'\n"},
      {"? x", "- '? x'\n"},
      {"%x", "- '%x'\n"},
      {"it's", "- it's\n"},
      {"'q'", "- '''q'''\n"},
      {"\"q\"", "- '\"q\"'\n"},
      {" 10", "- ' 10'\n"},
      // plain texts that look odd but are fine
      {"a,b", "- a,b\n"},
      {"a#b", "- a#b\n"},
      {"a:b", "- a:b\n"},
      {"1.2.3", "- 1.2.3\n"},
      {"caf\xc3\xa9", "- caf\xc3\xa9\n"},
      {"yes please", "- yes please\n"},
      // line feeds
      {"a\nb", "- |-\n  a\n  b\n"},
      {"a\nb\n", "- |\n  a\n  b\n"},
      {"a\n\n", "- |+\n  a\n\n"},
      {"a\n\nb", "- |-\n  a\n\n  b\n"},
      {"\na", "- \"\\na\"\n"},
      {" a\nb", "- \" a\\nb\"\n"},
      // what only double quotes can carry
      {"\t", "- \"\\t\"\n"},
      {"1.2.3.4\r", "- \"1.2.3.4\\r\"\n"},
      {std::string("a\0b", 3), "- \"a\\0b\"\n"},
      {"\x04", "- \"\\x04\"\n"},
      {"\x7f", "- \"\\x7F\"\n"},
      {"\xc2\x85", "- \"\\x85\"\n"},
      {"\xe2\x80\xa8", "- \"\\u2028\"\n"},
      {"\xef\xbb\xbfx", "- \"\\uFEFFx\"\n"},
      {"a\"\\\t", "- \"a\\\"\\\\\\t\"\n"},
      {"\xff", "- \"\xff\"\n"},
      {"a\n\x01", "- \"a\\n\\x01\"\n"},
  };
  for (const auto& c : cases) {
    std::string encoded = *encodeBlacklist("l.yaml", {c.entry});
    EXPECT_EQ(encoded, c.line) << testing::PrintToString(c.entry);
    // The library's loader gives a check that does not depend on this project's decoder, so an
    // error shared by encoder and decoder would still show.
    EXPECT_EQ(loadBack(encoded), c.entry) << testing::PrintToString(encoded);
    auto decoded = decodeBlacklist("l.yaml", encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, Entries{c.entry}) << testing::PrintToString(encoded);
  }
}

TEST(YamlList, EncodesTheBlockSequence) {
  // An empty list is an empty file, which the decoder reads as an empty list again.
  EXPECT_EQ(*encodeBlacklist("l.yaml", {}), "");
  EXPECT_EQ(*encodeBlacklist("l.yaml", {"1.2.3.4", "*.5.6.7"}), "- 1.2.3.4\n- '*.5.6.7'\n");
  // The first entry ends in blank lines and has another item after it, which shows that the kept
  // line feeds do not swallow the next "- ". "10" must come back as text.
  Entries mixed = {"a\n\n", "x", "", "b\nc", "10"};
  std::string encoded = *encodeBlacklist("l.yml", mixed);
  EXPECT_EQ(*decodeBlacklist("l.yml", encoded), mixed);
  YAML::Node root = YAML::Load(encoded);
  // Sizes must agree before the loop, which indexes both lists by the same number.
  ASSERT_EQ(root.size(), mixed.size());
  for (size_t i = 0; i < mixed.size(); ++i)
    EXPECT_EQ(root[i].IsNull() ? "" : root[i].Scalar(), mixed[i]);
}

}  // namespace
}  // namespace ipsnare::blacklist
