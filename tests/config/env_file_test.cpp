// Tests of the ".env" parser (one table of texts and their entries) and of
// loadEnvFile against real files in a temporary working directory.
#include "config/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

using ipsnare::config::EnvFileLoad;
using ipsnare::config::loadEnvFile;
using ipsnare::config::parseEnvText;
using Table = std::map<std::string, std::string>;

// One row of the table. The expected entries sit in a sorted map, so a row checks names and final
// values but not the order in which the parser lists them; EntriesKeepTheOrderOfFirstDefinition
// covers that.
struct ParseCase {
  // Also serves as the end of the test's name, so two labels must still differ once everything but
  // letters and digits has become an underscore; GoogleTest refuses duplicate names.
  const char* label;
  std::string text;
  // An empty Table is a different expectation from nullopt: text of blanks alone parses well and
  // gives no entries, while a malformed text gives no result at all.
  std::optional<Table> expected;  // nullopt: malformed
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

// Joins the two pieces with a NUL byte between them. A single literal would not do, because its
// conversion to std::string stops at the first NUL. withNul("A", "B=1") gives five bytes: A, NUL,
// B, = and 1.
std::string withNul(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '\0';
  s += b;
  return s;
}

// "A=x" then `count` lines "A=$A$A": the value doubles on every line.
std::string doublings(int count) {
  std::string text = "A=x\n";
  // Each line reads the value set by the line before it, so A ends with 2^count bytes. Ten lines
  // give 1024 bytes, which must parse; 21 lines would give 2097152 bytes from a text of only 151,
  // which must be refused.
  for (int i = 0; i < count; ++i) text += "A=$A$A\n";
  return text;
}

// Some texts are split into adjacent literals because a hex escape takes every hex digit that
// follows: in one piece, \xBF before "A=1" would be read as \xBFA. Rows that look alike may differ
// in one rule. In the double-quoted escapes \n and \r become control characters, but \t becomes a
// plain t, so c\td gives ctd. A last line with neither separator nor line feed gives an entry with
// an empty name and the line as its value, while the same line followed by a line feed makes the
// whole text malformed.
const ParseCase kParseCases[] = {
    // Statements, names and separators.
    {"plain lines", "A=1\nB=2\n", Table{{"A", "1"}, {"B", "2"}}},
    {"colon separator", "A: 1\nB:2", Table{{"A", "1"}, {"B", "2"}}},
    {"blanks around name and after separator", " \t A \t=  1  \n", Table{{"A", "1"}}},
    {"blanks inside a name stay", "A B = 1", Table{{"A B", "1"}}},
    {"full stop and underscore in a name", "a.b_C=1", Table{{"a.b_C", "1"}}},
    {"nothing after the separator", "A=\nB=", Table{{"A", ""}, {"B", ""}}},
    {"later definition wins", "A=1\nA=2", Table{{"A", "2"}}},
    {"empty name with separator", "=x\nA=1", Table{{"", "x"}, {"A", "1"}}},
    {"empty and blank-only text", " \n\t\n", Table{}},
    {"comment lines", "# c\n  # d\nA=1\n#e", Table{{"A", "1"}}},

    // The export prefix.
    {"export prefix", "export A=1\nexport \t B=2", Table{{"A", "1"}, {"B", "2"}}},
    {"variable named export", "export=1", Table{{"export", "1"}}},
    {"export glued to a name", "exportA=1", Table{{"exportA", "1"}}},
    {"export then a variable named export", "export export=1", Table{{"export", "1"}}},
    {"export and blanks at the end", "A=1\nexport  ", std::nullopt},
    {"export and blanks before a line feed", "export  \nA=1", std::nullopt},
    {"export alone at the end is a name without separator", "A=1\nexport",
     Table{{"A", "1"}, {"", "export"}}},

    // Faults in names: nothing of the file counts.
    {"hyphen in a name", "A=1\nB-C=2", std::nullopt},
    {"line without separator", "A=1\nFOO\nB=2", std::nullopt},
    {"last line without separator or line feed", "A=1\nFOO", Table{{"A", "1"}, {"", "FOO"}}},
    {"UTF-8 byte-order mark",
     "\xEF\xBB\xBF"
     "A=1",
     std::nullopt},
    {"dollar in a name", "$A=1", std::nullopt},
    {"NUL in a name", withNul("A", "B=1"), std::nullopt},

    // Name bytes are Latin-1 characters, one by one.
    {"Latin-1 letters and numbers", "\xAA\xB2\xC0\xE9\xFF=1", Table{{"\xAA\xB2\xC0\xE9\xFF", "1"}}},
    {"Latin-1 multiplication sign", "A\xD7=1", std::nullopt},
    {"Latin-1 division sign", "A\xF7=1", std::nullopt},
    {"UTF-8 e-acute has a C1 control byte", "\xC3\xA9=1", std::nullopt},
    {"UTF-8 a-grave is A-tilde and no-break space", "\xC3\xA0=1", Table{{"\xC3\xA0", "1"}}},
    {"UTF-8 white space at the end of a name is cut", "A\xC2\xA0\xC2\x85=1", Table{{"A", "1"}}},
    {"lone no-break space byte in a name stays", "A\xA0=1", Table{{"A\xA0", "1"}}},
    {"ideographic space between statements",
     "A=1\n\xE3\x80\x80"
     "B=2",
     Table{{"A", "1"}, {"B", "2"}}},

    // Unquoted values and comments.
    {"number sign after a blank starts a comment", "A=a #c", Table{{"A", "a"}}},
    {"number sign without a blank is kept", "A=a#c", Table{{"A", "a#c"}}},
    {"number sign first in the value is kept", "A=  #c", Table{{"A", "#c"}}},
    {"rightmost of two commented number signs", "A=a #b #c", Table{{"A", "a #b"}}},
    {"tab before a number sign", "A=a\t#c", Table{{"A", "a"}}},
    {"UTF-8 no-break space before a number sign", "A=a\xC2\xA0#c", Table{{"A", "a"}}},
    {"UTF-8 no-break spaces at both ends are cut",
     "A=\xC2\xA0"
     "a\xC2\xA0",
     Table{{"A", "a"}}},
    {"lone no-break space byte is no blank in a value", "A=a\xA0#c", Table{{"A", "a\xA0#c"}}},
    {"backslash stays in an unquoted value", "A=a\\nb\\", Table{{"A", "a\\nb\\"}}},
    {"lone carriage return ends a value", "A=1\rB=2", Table{{"A", "1"}, {"B", "2"}}},

    // Quoted values.
    {"double-quoted value spans lines", "A=\"a\nb\"\nB=2", Table{{"A", "a\nb"}, {"B", "2"}}},
    {"double-quoted escapes", R"(A="a\nb\rc\td\\e\"f")", Table{{"A", "a\nb\rctd\\e\"f"}}},
    {"single-quoted value is taken as it stands", R"(A='a\nb $X #c')",
     Table{{"A", R"(a\nb $X #c)"}}},
    {"escaped apostrophe stays in a single-quoted value", R"(A='a\'b')", Table{{"A", R"(a\'b)"}}},
    {"blanks inside quotes are kept", "A=\"  a  \"", Table{{"A", "  a  "}}},
    {"missing closing double quote", "A=\"abc\nB=1", std::nullopt},
    {"missing closing single quote", "A='abc", std::nullopt},
    {"quote after a backslash never closes", "A=\"a\\\\\"", std::nullopt},
    {"statement after a closing quote", "A=\"1\" B='2' C=3",
     Table{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    {"comment after a closing quote", "A=\"1\" # c\nB=2", Table{{"A", "1"}, {"B", "2"}}},
    {"junk line after a closing quote", "A=\"1\" x\nB=2", std::nullopt},
    {"hyphen after a closing quote", "A=\"1\"-", std::nullopt},

    // References.
    {"reference forms", "A=1\nB=$A ${A} $(A) $A} ${A}x", Table{{"A", "1"}, {"B", "1 1 1) 1 1x"}}},
    {"reference in double quotes", "A=1\nB=\"$A$A\"", Table{{"A", "1"}, {"B", "11"}}},
    {"no reference in single quotes", "A=1\nB='$A'", Table{{"A", "1"}, {"B", "$A"}}},
    {"backslash-dollar is literal", "A=1\nB=\\$A \\${A}\nC=\"\\$A\"",
     Table{{"A", "1"}, {"B", "$A ${A}"}, {"C", "$A"}}},
    {"escaped backslash then a reference sign", "A=1\nB=\"\\\\$A\"",
     Table{{"A", "1"}, {"B", "$A"}}},
    {"references without a name stay", "B=$ $a ${} $( ${a}", Table{{"B", "$ $a ${} $( ${a}"}}},
    {"dollar followed by digits", "B=x$1y", Table{{"B", "xy"}}},
    {"reference to a later entry", "B=$C\nC=1", Table{{"B", ""}, {"C", "1"}}},
    {"reference to an undefined name", "B=[$HOME]", Table{{"B", "[]"}}},
    {"self reference sees the earlier value", "A=1\nA=$A$A", Table{{"A", "11"}}},
    {"inserted values are not scanned again", "B=zzz\nA=\\$B\nC=$A",
     Table{{"B", "zzz"}, {"A", "$B"}, {"C", "$B"}}},
    {"reference before a comment", "A=1\nB=$A #c", Table{{"A", "1"}, {"B", "1"}}},
    {"doubling values until past the expansion limit", doublings(21), std::nullopt},
    {"doubling values within the expansion limit", doublings(10),
     Table{{"A", std::string(1024, 'x')}}},

    // Line ends.
    {"CRLF is a line feed", "A=1\r\nB=\"x\r\ny\"\r\nexport C: 3 # c\r\n",
     Table{{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
    {"CRLF line without separator", "A=1\r\nFOO\r\n", std::nullopt},
};

// Holds no state; it exists so that each row runs and is reported as a test of its own.
class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesEntriesOrMalformed) {
  const ParseCase& c = GetParam();
  const auto result = parseEnvText(c.text);
  // Rows for malformed text end here, since there are no entries to compare.
  if (!c.expected) {
    EXPECT_FALSE(result.ok()) << "entries: " << (result.ok() ? result->size() : 0);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  Table got;
  for (const auto& entry : *result) {
    // emplace leaves an existing key alone and returns false, so a name listed twice is caught
    // here. Filling the map by assignment would hide it, as the later value would simply replace
    // the earlier one.
    EXPECT_TRUE(got.emplace(entry.name, entry.value).second) << "name twice: " << entry.name;
  }
  EXPECT_EQ(got, *c.expected);
}

// The third argument turns a label into a test name, so that one row can be picked with a filter:
// "plain lines" runs as EnvText/ParseTable.GivesEntriesOrMalformed/plain_lines.
INSTANTIATE_TEST_SUITE_P(EnvText, ParseTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char may hold. GoogleTest accepts only
                             // letters, digits and underscores in these names.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A malformed file is reported by its line, never by its text (a line
// without a separator may be a pasted password).
TEST(EnvText, MalformedTextNamesTheLine) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"A=1\nB=2\nbad-name=3\n", "line 3: unexpected character in variable name"},
      {"A=1\nS3cret-Pa55\nB=2\n", "line 2: unexpected character in variable name"},
      {"A=1\nPASSWORD\nB=2\n", "line 2: no \"=\" or \":\" after the variable name"},
      {"A=1\r\n\r\nB=\"open\r\nC=3\r\n", "line 3: unterminated quoted value"},
      {"A=\"one\ntwo\" junk\n", "line 2: no \"=\" or \":\" after the variable name"},
      {"A=1\nexport ", "line 2: \"export\" and blanks at the end of the text"},
  };
  for (const auto& c : cases) {
    const auto result = parseEnvText(c.text);
    // Must be fatal, as the next line reads the error, which only a failed result has.
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// The second B changes the value of the first entry in place: B stays ahead of A but holds 3. The
// table above cannot show this, because its map sorts by name.
TEST(EnvText, EntriesKeepTheOrderOfFirstDefinition) {
  const auto result = parseEnvText("B=1\nA=2\nB=3\n");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].name, "B");
  EXPECT_EQ((*result)[0].value, "3");
  EXPECT_EQ((*result)[1].name, "A");
}

// Each test case runs in a process of its own, so changing the working
// directory and the environment here touches no other case.
class LoadEnvFile : public testing::Test {
 protected:
  // loadEnvFile takes no path and looks for ".env" in the working directory, so each test moves
  // into a new, empty one. A fatal failure here keeps the test body from running, so no test
  // writes its ".env" into the directory the run was started from.
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place with the name it chose.
    char pattern[] = "/tmp/ipsnare-env-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // Leaves the directory before deleting it, so the process does not stay in one that no longer
  // exists.
  void TearDown() override {
    (void)chdir("/");
    std::filesystem::remove_all(dir_);
  }
  // The stream is a temporary, closed at the end of the statement, so the whole text is in the
  // file before loadEnvFile reads it.
  static void writeEnv(const std::string& text) { std::ofstream(".env", std::ios::binary) << text; }
  // Keeps a variable that is unset (nullopt) apart from one set to an empty text, a difference the
  // tests below depend on.
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  // An absolute path, so it still names the directory after TearDown has changed to "/".
  std::filesystem::path dir_;
};

TEST_F(LoadEnvFile, AddsOnlyWhatTheEnvironmentLacks) {
  setenv("IPSNARE_T_KEEP", "from-env", 1);
  // Set but empty counts as present: the file's value must not replace it.
  setenv("IPSNARE_T_EMPTY", "", 1);
  // The process may inherit these names, so they are cleared first; otherwise the load would
  // rightly leave them alone and the checks would fail.
  unsetenv("IPSNARE_T_NEW");
  unsetenv("IPSNARE_T_REF");
  writeEnv(
      "IPSNARE_T_KEEP=from-file\n"
      "IPSNARE_T_EMPTY=from-file\n"
      "export IPSNARE_T_NEW: \"from file\"\n"
      "IPSNARE_T_REF=[$IPSNARE_T_KEEP][$IPSNARE_T_NEW]\n");
  loadEnvFile();
  EXPECT_EQ(env("IPSNARE_T_KEEP"), "from-env");
  EXPECT_EQ(env("IPSNARE_T_EMPTY"), "");
  EXPECT_EQ(env("IPSNARE_T_NEW"), "from file");
  // References see the file's entries above, never the environment.
  EXPECT_EQ(env("IPSNARE_T_REF"), "[from-file][from file]");
}

TEST_F(LoadEnvFile, MalformedFileSetsNothingAndSaysWhere) {
  unsetenv("IPSNARE_T_A");
  // The first two lines are well formed and the fault comes last, so this shows that no variable
  // is set until the whole text has parsed.
  writeEnv("IPSNARE_T_A=1\nIPSNARE_T_B=\"2\"\nbad-name=3\n");
  const EnvFileLoad load = loadEnvFile();
  EXPECT_EQ(load.outcome, EnvFileLoad::Outcome::Malformed);
  EXPECT_EQ(load.problem, "line 3: unexpected character in variable name");
  EXPECT_EQ(env("IPSNARE_T_A"), std::nullopt);
  EXPECT_EQ(env("IPSNARE_T_B"), std::nullopt);
}

TEST_F(LoadEnvFile, UnsettableEntriesAreSkippedAlone) {
  unsetenv("IPSNARE_T_A");
  unsetenv("IPSNARE_T_NUL");
  // Three entries cannot become variables: "=x" and the unfinished last line both have an empty
  // name, which setenv refuses, and the quoted value holds a NUL, where a C string would end. That
  // variable must stay unset rather than be cut to "a". IPSNARE_T_A stands among them to show that
  // loading goes on past an entry it skips.
  writeEnv("=x\nIPSNARE_T_A=1\n" + withNul("IPSNARE_T_NUL=\"a", "b\"\n") + "TRAILING");
  loadEnvFile();
  EXPECT_EQ(env("IPSNARE_T_A"), "1");
  EXPECT_EQ(env("IPSNARE_T_NUL"), std::nullopt);
}

TEST_F(LoadEnvFile, MissingOrSpecialFileIsIgnored) {
  // None of these may crash or block, and none is worth a word.
  EXPECT_EQ(loadEnvFile().outcome, EnvFileLoad::Outcome::Absent);  // no file at all
  // On Linux a directory can be opened for reading and only the read fails, so a successful open
  // does not prove there is a file to load.
  std::filesystem::create_directory(".env");
  EXPECT_EQ(loadEnvFile().outcome, EnvFileLoad::Outcome::Absent);
  // The name must be free again, as mkfifo fails if anything already exists there.
  std::filesystem::remove(".env");
  // Opening a FIFO for reading would wait for a writer for ever.
  ASSERT_EQ(mkfifo(".env", 0600), 0);
  EXPECT_EQ(loadEnvFile().outcome, EnvFileLoad::Outcome::Absent);
}

}  // namespace
