// The export's way from entries to prefixes: what each kind of entry stands
// for, the refusals, aggregation into the fewest prefixes, the safety cut,
// and a differential run against the literal matching rule: an address is
// in the exported set exactly when the list covers it and the cut does not
// hold it.
#include "export/exported_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "blacklist/linear_reference.hpp"
#include "export/safety_cut.hpp"
#include "export/set_writers.hpp"

namespace ipsnare::exporter {
namespace {

std::vector<std::string> texts(const std::vector<Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const Prefix& prefix : prefixes) out.push_back(prefixText(prefix));
  return out;
}

Prefix prefix(const std::string& text) {
  const auto parsed = parsePrefix(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Prefix{});
}

ExportRules wide() {
  ExportRules rules;
  rules.expansion.allowWide = true;
  return rules;
}

struct SetCase {
  std::vector<std::string> entries;
  std::vector<std::string> prefixes;
  std::vector<std::string> keepOpen = {};
};

// `rules` is a copy that the loop changes: keepOpen is emptied first, or a block from one case
// would be cut from the next. The comparison covers order as well as content, so cases list
// prefixes by ascending address.
void expectSets(const std::vector<SetCase>& cases, ExportRules rules = {}) {
  for (const SetCase& c : cases) {
    rules.keepOpen.clear();
    for (const std::string& open : c.keepOpen) rules.keepOpen.push_back(prefix(open));
    const auto set = exportSet(c.entries, rules);
    ASSERT_TRUE(set) << ::testing::PrintToString(c.entries) << ": " << set.error();
    EXPECT_EQ(texts(set->prefixes), c.prefixes) << ::testing::PrintToString(c.entries);
  }
}

TEST(ExportedSet, EachKindOfEntryStandsForWhatItCovers) {
  // Parts missing after a star are open, so 1.2.* is a /16, while 7.7.7 has no star and matches
  // nothing. A leading zero is accepted in the length, /024, but not in an address. The entries of
  // the last row stand for no IPv4 address, yet they are passed over and not refused.
  expectSets({
      {{"203.0.113.7"}, {"203.0.113.7/32"}},
      {{"203.0.113.9/24"}, {"203.0.113.0/24"}},  // host bits ignored
      {{"203.0.113.0/024"}, {"203.0.113.0/24"}},
      {{"::ffff:198.51.100.0/120"}, {"198.51.100.0/24"}},
      {{"::ffff:198.51.100.7"}, {}},  // IPv6 text never equals an IPv4 address's
      {{"1.2.*.*"}, {"1.2.0.0/16"}},
      {{"1.2.*"}, {"1.2.0.0/16"}},
      {{"1.2.3.4.*"}, {"1.2.3.4/32"}},
      {{"01.2.3.4", "1.2.3*", "1..*", "7.7.7", "1.2.3.4 ", "1.2.3.4\r", "", "*.*.*.*.5",
        "2001:db8::/32", "2001:db8::1", "::ffff:0:0/95"},
       {}},
  });
}

TEST(ExportedSet, AStarBeforeTheLastNumberStandsForOnePrefixPerValue) {
  // Before the cut the count is 256 for one star and 256 x 256 for two. Short patterns leave their
  // end open, so 1.*.3 gives /24 blocks and *.5 gives /16 blocks. No two results of a row are
  // halves of one block, so nothing is joined and the counts stay exact.
  const struct {
    const char* entry;
    std::size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"1.*.3.4", 256, "1.0.3.4/32", "1.255.3.4/32"},
      {"1.*.3", 256, "1.0.3.0/24", "1.255.3.0/24"},
      {"*.2.3.4", 253, "1.2.3.4/32", "255.2.3.4/32"},  // 0, 10 and 127 cut
      {"1.*.*.4", 65536, "1.0.0.4/32", "1.255.255.4/32"},
      {"*.5", 253, "1.5.0.0/16", "255.5.0.0/16"},
  };
  for (const auto& c : cases) {
    const auto set = exportSet({c.entry}, {});
    ASSERT_TRUE(set) << c.entry << ": " << set.error();
    ASSERT_EQ(set->prefixes.size(), c.count) << c.entry;
    EXPECT_EQ(prefixText(set->prefixes.front()), c.first) << c.entry;
    EXPECT_EQ(prefixText(set->prefixes.back()), c.last) << c.entry;
  }
}

TEST(ExportedSet, RefusesWideHugeAndInvalidEntriesNamingThem) {
  ExpansionRules small;
  // Two entries make 512 prefixes and fit; the third makes 768, so the message has to name the
  // third.
  small.maxListPrefixes = 600;
  const struct {
    std::vector<std::string> entries;
    // {true} in the rows sets allowWide. The row with *.*.*.4 shows that the limit is separate
    // from it: 256 x 256 x 256 is 16777216, over 1000000, and the list is refused though wide
    // entries are allowed.
    ExpansionRules rules;
    const char* error;  // empty: accepted
  } cases[] = {
      {{"198.51.100.1", "*"}, {}, "the entry \"*\" covers every IPv4 address"},
      {{"*.*.*.*"}, {}, "the entry \"*.*.*.*\" covers every IPv4 address"},
      {{"::ffff:0.0.0.0/96"}, {}, "the entry \"::ffff:0.0.0.0/96\" covers every IPv4 address"},
      {{"0.0.0.0/1"}, {}, "the entry \"0.0.0.0/1\" covers 0.0.0.0/1, a prefix shorter than /8"},
      {{"9.9.9.9/7"}, {}, "the entry \"9.9.9.9/7\" covers 8.0.0.0/7, a prefix shorter than /8"},
      {{"*"}, {true}, ""},
      {{"0.0.0.0/1"}, {true}, ""},
      {{"10.0.0.0/8"}, {}, ""},  // /8 itself is allowed
      {{"1.2.3.4", "*.*.*.4"},
       {true},
       "the entry \"*.*.*.4\" stands for 16777216 prefixes, more than the limit of 1000000"},
      {{"1.*.3.4", "2.*.3.4", "3.*.3.4"},
       small,
       "the list stands for more than 600 prefixes, passed at the entry \"3.*.3.4\""},
      // The whole list is read: an invalid block refuses it even where an
      // earlier entry covers every address it could be asked about.
      {{"1.2.3.4", "1.2.3.4/33"}, {}, "invalid CIDR address: 1.2.3.4/33"},
      {{"10.0.0.0/8 # office"}, {}, "invalid CIDR address: 10.0.0.0/8 # office"},
      {{"*", "x/"}, {true}, "invalid CIDR address: x/"},
  };
  for (const auto& c : cases) {
    const auto set = exportSet(c.entries, {c.rules, {}});
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(set) << ::testing::PrintToString(c.entries) << ": " << set.error();
      continue;
    }
    ASSERT_FALSE(set) << ::testing::PrintToString(c.entries);
    EXPECT_EQ(set.error().rfind(c.error, 0), 0u) << set.error();
  }
}

TEST(ExportedSet, AggregatesIntoTheFewestPrefixes) {
  expectSets({
      {{"203.0.113.0/25", "203.0.113.128/25"}, {"203.0.113.0/24"}},
      {{"198.51.100.7", "198.51.100.0/24", "198.51.100.7"}, {"198.51.100.0/24"}},
      {{"198.51.100.1", "198.51.100.2"}, {"198.51.100.1/32", "198.51.100.2/32"}},
      {{"198.51.100.3", "198.51.100.2"}, {"198.51.100.2/31"}},
      {{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"},
       {"198.51.100.1/32", "198.51.100.2/31", "198.51.100.4/32"}},
      {{"255.255.255.255", "255.255.255.254"}, {"255.255.255.254/31"}},
      {{"1.*.3.4", "1.0.0.0/8"}, {"1.0.0.0/8"}},
      {{"11.*", "12.0.0.0/8", "13.*", "14.0.0.0/8", "15.255.255.255/8"},
       {"11.0.0.0/8", "12.0.0.0/6"}},
  });
}

TEST(ExportedSet, TheSafetyCutAndKeepOpenAreNeverInTheSet) {
  expectSets({
      {{"127.0.0.1", "10.1.2.3", "192.168.1.1", "169.254.0.1", "172.20.0.1", "0.1.2.3",
        "198.51.100.7"},
       {"198.51.100.7/32"}},
      {{"172.0.0.0/8"}, {"172.0.0.0/12", "172.32.0.0/11", "172.64.0.0/10", "172.128.0.0/9"}},
      {{"198.51.100.0/23"}, {"198.51.101.0/24"}, {"198.51.100.0/24"}},
      {{"203.0.113.0/30"}, {"203.0.113.0/32", "203.0.113.2/31"}, {"203.0.113.1"}},
      {{"203.0.113.0/30"}, {}, {"203.0.113.0/24", "203.0.113.3"}},
  });
  // Everything the list may hold with --allow-wide, less the cut: the
  // answer of Python's ipaddress (address_exclude, collapse_addresses).
  expectSets(
      {{{"*"},
        {"1.0.0.0/8",      "2.0.0.0/7",      "4.0.0.0/6",      "8.0.0.0/7",      "11.0.0.0/8",
         "12.0.0.0/6",     "16.0.0.0/4",     "32.0.0.0/3",     "64.0.0.0/3",     "96.0.0.0/4",
         "112.0.0.0/5",    "120.0.0.0/6",    "124.0.0.0/7",    "126.0.0.0/8",    "128.0.0.0/3",
         "160.0.0.0/5",    "168.0.0.0/8",    "169.0.0.0/9",    "169.128.0.0/10", "169.192.0.0/11",
         "169.224.0.0/12", "169.240.0.0/13", "169.248.0.0/14", "169.252.0.0/15", "169.255.0.0/16",
         "170.0.0.0/7",    "172.0.0.0/12",   "172.32.0.0/11",  "172.64.0.0/10",  "172.128.0.0/9",
         "173.0.0.0/8",    "174.0.0.0/7",    "176.0.0.0/4",    "192.0.0.0/9",    "192.128.0.0/11",
         "192.160.0.0/13", "192.169.0.0/16", "192.170.0.0/15", "192.172.0.0/14", "192.176.0.0/12",
         "192.192.0.0/10", "193.0.0.0/8",    "194.0.0.0/7",    "196.0.0.0/6",    "200.0.0.0/5",
         "208.0.0.0/4",    "224.0.0.0/3"}}},
      wide());
}

TEST(KeepOpen, ReadsAddressesAndBlocksAsTheListDoes) {
  const struct {
    const char* text;
    const char* prefix;  // empty: refused
  } cases[] = {
      {"198.51.100.7", "198.51.100.7/32"},
      {"198.51.100.9/24", "198.51.100.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"198.51.100.0/33", ""},
      {"01.2.3.4", ""},
      {"::ffff:1.2.3.4/128", ""},
      {"", ""},
      {"1.2.3.4/", ""},
      {"1.2.3", ""},
      {" 1.2.3.4", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parsePrefix(c.text);
    EXPECT_EQ(parsed ? prefixText(*parsed) : "", c.prefix) << c.text;
  }
}

TEST(SetWriters, CidrListEndsEveryLineWithALineFeed) {
  EXPECT_EQ(writeCidrList({}), "");
  EXPECT_EQ(writeCidrList(std::vector<Prefix>{{0x01020304, 32}, {0x0a000000, 8}}),
            "1.2.3.4/32\n10.0.0.0/8\n");
}

TEST(SetWriters, NamesAreIdentifiersEveryToolTakes) {
  // The longest name taken here has 27 characters, and one with 28 is refused. A space, semicolon,
  // brace or line feed could end the name in the middle of a script, so none of them may pass.
  for (const char* name :
       {"blacklist", "ipsnare-blacklist", "a_1", "A", "abcdefghijklmnopqrstuvwxyz0"})
    EXPECT_TRUE(isSetName(name)) << name;
  for (const char* name :
       {"", "1abc", "-x", "a b", "a;b", "a}", "a\n", "abcdefghijklmnopqrstuvwxyz01"})
    EXPECT_FALSE(isSetName(name)) << name;
}

// --- The differential run --------------------------------------------------

bool inCut(std::uint32_t address, const std::vector<Prefix>& keepOpen) {
  const auto holds = [&](const Prefix& p) {
    const AddressRange r = rangeOf(p);
    return r.first <= address && address <= r.last;
  };
  return std::any_of(alwaysOpen().begin(), alwaysOpen().end(), holds) ||
         std::any_of(keepOpen.begin(), keepOpen.end(), holds);
}

// The prefixes are sorted and disjoint (checked before these are used): the
// first that ends at or after the address is the only one that may hold it.
std::vector<Prefix>::const_iterator firstEndingFrom(const std::vector<Prefix>& prefixes,
                                                    std::uint32_t address) {
  // The binary search needs the predicate to be true up to some point and false after it, which
  // holds because the ends of sorted, disjoint prefixes keep rising.
  return std::partition_point(prefixes.begin(), prefixes.end(),
                              [&](const Prefix& p) { return rangeOf(p).last < address; });
}

bool inSet(const std::vector<Prefix>& prefixes, std::uint32_t address) {
  const auto it = firstEndingFrom(prefixes, address);
  return it != prefixes.end() && rangeOf(*it).first <= address;
}

// Addresses of `prefixes` within [first, last].
std::uint64_t coveredWithin(const std::vector<Prefix>& prefixes, std::uint32_t first,
                            std::uint32_t last) {
  std::uint64_t covered = 0;
  for (auto it = firstEndingFrom(prefixes, first);
       it != prefixes.end() && rangeOf(*it).first <= last; ++it) {
    const AddressRange r = rangeOf(*it);
    // The cast widens the sum before the + 1: the full range holds 4294967296 addresses, one more
    // than 32 bits can count. The loop visits prefixes that overlap the range, so the difference
    // cannot fall below zero.
    covered += std::uint64_t{std::min(last, r.last)} - std::max(first, r.first) + 1;
  }
  return covered;
}

class RandomList {
 public:
  explicit RandomList(unsigned seed) : random_(seed) {}

  std::vector<std::string> entries() {
    std::vector<std::string> list;
    const int size = pick(1, 12);
    for (int i = 0; i < size; ++i) list.push_back(entry());
    return list;
  }

  std::uint32_t address() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | octet();
    return value;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // Few distinct values, so that entries and addresses meet often.
  unsigned octet() {
    static constexpr unsigned kOctets[] = {0, 1, 2, 3, 10, 127, 128, 169, 172, 192, 254, 255};
    // Eight draws in ten take one of the twelve values above, among them 0, 10, 127, 169, 172 and
    // 192, with which blocks of the safety cut begin. pick includes both ends, hence the - 1.
    return pick(0, 9) < 8 ? kOctets[pick(0, std::size(kOctets) - 1)] : pick(0, 255);
  }
  std::string part() { return std::to_string(octet()); }
  std::string v4() { return part() + "." + part() + "." + part() + "." + part(); }

  std::string entry() {
    // Out of ten entries, on average two are addresses, one is a block, one a mapped block, one
    // matches nothing and five are dotted patterns. Lengths go down to /0, or /96 in the mapped
    // form, so the rules have to allow wide entries.
    switch (pick(0, 9)) {
      case 0:
      case 1: return v4();
      case 2: return v4() + "/" + std::to_string(pick(0, 32));
      case 3: return "::ffff:" + v4() + "/" + std::to_string(pick(96, 128));
      case 4: {
        static const char* kNothing[] = {
            "01.2.3.4",  "2001:db8::/32", "::ffff:1.2.3.4", "1.2.3*",       "",
            "*.*.*.*.7", "1.2.3.4 ",      "10.0.0",         "::ffff:0:0/95"};
        return kNothing[pick(0, std::size(kNothing) - 1)];
      }
      default: {
        // A dotted wildcard of one to five parts. Mostly at most one "*"
        // before the last number (256 prefixes), sometimes two (65,536),
        // sometimes three (over the bound).
        const int parts = pick(1, 5);
        // One pattern in twenty has no effective limit, as five parts have four places before the
        // last; of the rest, one in ten may have two stars there and the others one.
        const int maxStars = pick(0, 19) == 0 ? 4 : pick(0, 9) == 0 ? 2 : 1;
        std::string pattern;
        int stars = 0;
        for (int i = 0; i < parts; ++i) {
          // The last place is exempt from the limit, because a star there widens the prefix and
          // does not multiply the count.
          const bool star = pick(0, 1) == 0 && (stars < maxStars || i == parts - 1);
          stars += star;
          pattern += (i ? "." : "") + (star ? std::string("*") : part());
        }
        return pattern;
      }
    }
  }

  std::mt19937 random_;
};

TEST(ExportedSet, HoldsExactlyWhatTheListCoversOutsideTheCut) {
  RandomList random(20240611);
  int comparedLists = 0;
  for (int round = 0; round < 400; ++round) {
    const std::vector<std::string> entries = random.entries();
    ExportRules rules = wide();
    // The mask clears the last number, so that the network is the first address of its /24.
    if (round % 3 == 0) rules.keepOpen.push_back({random.address() & 0xffffff00, 24});
    const auto set = exportSet(entries, rules);
    if (!set) {
      // Only the bound may refuse these lists (wide entries are allowed).
      EXPECT_NE(set.error().find("prefixes, more than the limit"), std::string::npos)
          << set.error();
      continue;
    }
    const std::vector<Prefix>& prefixes = set->prefixes;
    // Sorted, disjoint, and each prefix as large as the set allows: its
    // parent block is not wholly in the set.
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      const AddressRange r = rangeOf(prefixes[i]);
      ASSERT_EQ(r.first, prefixes[i].network) << prefixText(prefixes[i]);
      if (i > 0) {
        ASSERT_LT(rangeOf(prefixes[i - 1]).last, r.first);
      }
      if (prefixes[i].length == 0) continue;
      const AddressRange parent = rangeOf({prefixes[i].network, prefixes[i].length - 1});
      EXPECT_LT(coveredWithin(prefixes, parent.first, parent.last),
                std::uint64_t{parent.last} - parent.first + 1)
          << prefixText(prefixes[i]) << " could be larger; list "
          << ::testing::PrintToString(entries);
    }
    // Addresses at random, and at both edges of prefixes (of every one,
    // or of every 64th in a long set).
    std::vector<std::uint32_t> probes;
    for (int i = 0; i < 200; ++i) probes.push_back(random.address());
    for (std::size_t i = 0; i<prefixes.size(); i += prefixes.size()> 2000 ? 64 : 1) {
      const AddressRange r = rangeOf(prefixes[i]);
      probes.insert(probes.end(), {r.first - 1, r.first, r.last, r.last + 1});
    }
    for (const std::uint32_t address : probes) {
      const auto listed =
          blacklist::testing::linearIsListed(entries, net::IpAddress::fromV4(address));
      ASSERT_TRUE(listed) << listed.error();
      // The reference is given the entries alone, so the cut has to be applied to its answer here.
      const bool expected = *listed && !inCut(address, rules.keepOpen);
      ASSERT_EQ(inSet(prefixes, address), expected)
          << net::IpAddress::fromV4(address).toString() << " in list "
          << ::testing::PrintToString(entries);
    }
    ++comparedLists;
  }
  // Refusals are the exception: the run compares lists, not refusals.
  EXPECT_GT(comparedLists, 300);
}

}  // namespace
}  // namespace ipsnare::exporter
