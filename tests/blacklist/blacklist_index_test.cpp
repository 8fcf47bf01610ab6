// The matching rule through BlacklistIndex: the documented cases, the
// invalid-CIDR ordering, appends during a merge, and a differential run
// against the literal linear scan.
#include <gtest/gtest.h>

#include <random>

#include "blacklist/blacklist.hpp"
#include "blacklist/cidr.hpp"
#include "linear_reference.hpp"

namespace ipsnare::blacklist {
namespace {

// EXPECT is used here because gtest's ASSERT macros cannot return from a function that yields a
// value. A text that does not parse marks the test as failed, and a default address is handed back
// so that the caller never dereferences an empty result.
net::IpAddress ip(std::string_view text) {
  auto parsed = net::IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(net::IpAddress{});
}

// Holds one row of the rule table. It has no place for an expected error, so each row needs a list
// whose scan ends in a verdict.
struct MatchCase {
  std::vector<std::string> entries;
  const char* address;
  bool listed;
};

TEST(IsListed, CoversAsTheRuleSays) {
  const MatchCase cases[] = {
      {{"1.2.3.4"}, "1.2.3.4", true},
      {{"1.2.3.4"}, "1.2.3.5", false},
      {{"01.2.3.4"}, "1.2.3.4", false},
      {{"1.2.3.4 "}, "1.2.3.4", false},
      {{"1.2.3.4\r"}, "1.2.3.4", false},
      {{"10.0.0.0/8"}, "10.200.1.1", true},
      {{"10.1.2.3/8"}, "10.200.1.1", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"1.2.3.4/32"}, "1.2.3.4", true},
      {{"1.2.3.4/31"}, "1.2.3.5", true},
      {{"1.2.3.4/31"}, "1.2.3.6", false},
      {{"1.2.*.*"}, "1.2.3.4", true},
      {{"1.2.*"}, "1.2.3.4", true},
      {{"1.*.3.4"}, "1.9.3.4", true},
      {{"1.*.3.4"}, "1.9.3.5", false},
      {{"*"}, "1.2.3.4", true},
      {{"*"}, "2001:db8::1", true},
      {{"*.*.*.*.*"}, "2001:db8::1", true},
      {{"*.1"}, "2001:db8::1", false},
      {{"1.2.3*"}, "1.2.3.4", false},
      {{"01.*"}, "1.2.3.4", false},
      {{"1..*"}, "1.2.3.4", false},
      {{"1.2.3.4.*"}, "1.2.3.4", true},
      {{"*.*.*.*.5"}, "1.2.3.4", false},  // a fifth part other than "*": not covered
      {{"*.*.*.*.*.*"}, "1.2.3.4", true},
      {{"2001:db8::/32"}, "1.2.3.4", false},
      {{"2001:db8::/32"}, "2001:db8::1", true},
      {{"2001:db8::1"}, "2001:db8::1", true},
      {{"2001:DB8::1"}, "2001:db8::1", false},
      {{"::ffff:1.2.3.4"}, "1.2.3.4", false},
      {{"::ffff:1.2.3.4/128"}, "1.2.3.4", true},
      {{"::ffff:1.2.0.0/112"}, "1.2.3.4", true},
      {{"::ffff:1.2.0.0/112"}, "1.3.3.4", false},
      {{"::ffff:0:0/96"}, "198.51.100.1", true},
      {{"::ffff:0:0/95"}, "198.51.100.1", false},
      {{"::/0"}, "198.51.100.1", false},
      {{"::/0"}, "2001:db8::5", true},
      {{"0.0.0.0/0"}, "2001:db8::5", false},
      {{"1.2.3.4:80"}, "1.2.3.4", false},
      {{"example.org"}, "1.2.3.4", false},
      {{}, "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    BlacklistIndex index(c.entries);
    auto listed = index.isListed(ip(c.address));
    // The verdict may only be read once ok() holds. The message checks for an empty list first,
    // since front() on an empty vector is undefined.
    ASSERT_TRUE(listed.ok()) << (c.entries.empty() ? "" : c.entries.front()) << ": "
                             << listed.error();
    EXPECT_EQ(*listed, c.listed) << (c.entries.empty() ? "" : c.entries.front()) << " vs "
                                 << c.address;
  }
}

TEST(IsListed, InvalidCidrFailsOnlyWhenTheScanReachesIt) {
  BlacklistIndex index({"1.2.3.4", "1.2.3.4/33", "5.0.0.0/8", "1.2.3.4/99"});
  EXPECT_TRUE(*index.isListed(ip("1.2.3.4")));
  auto reached = index.isListed(ip("5.6.7.8"));
  ASSERT_FALSE(reached.ok());
  EXPECT_EQ(reached.error(), "invalid CIDR address: 1.2.3.4/33");
  // Nothing covers this address, so both bad entries lie in its way, and the first one must be the
  // one reported.
  auto uncovered = index.isListed(ip("9.9.9.9"));
  ASSERT_FALSE(uncovered.ok());
  EXPECT_EQ(uncovered.error(), "invalid CIDR address: 1.2.3.4/33");
}

TEST(IsListed, RejectsEveryMalformedCidr) {
  for (const char* entry :
       {"1.2.3.4/33", "01.2.3.4/8", "1.2.3.4/033", "1.2.3.4/+8", "1.2.3.4/-1", "1.2.3.4/", "/8",
        "1.2.3.4/8 ", "1.2.3.4/8 # office", " 1.2.3.4/8", "1.2.3/8", "1.2.3.4/8/8",
        "2001:db8::/129", "fe80::1%eth0/64", "[::1]/128", "1.2.3.4/1000000000000",
        "::ffff:01.2.3.4/120", "1.2.3.4 /8"}) {
    BlacklistIndex index({entry});
    // The address equals none of the entries, so the scan cannot stop before it has tried to read
    // the block.
    auto listed = index.isListed(ip("198.51.100.7"));
    ASSERT_FALSE(listed.ok()) << entry;
    EXPECT_EQ(listed.error(), std::string("invalid CIDR address: ") + entry);
  }
  // Leading zeros are allowed in the prefix but not in the address. /08 is read as 8, and /033
  // above fails because 33 exceeds 32, not because of its zero.
  for (const char* entry : {"1.2.3.4/0", "1.2.3.4/32", "1.2.3.4/08", "1.2.3.4/0032", "::/0",
                            "::/128", "2001:db8::/48", "::ffff:1.2.3.4/96"})
    EXPECT_TRUE(parseCidr(entry)) << entry;
}

TEST(IsListed, AppendedAddressIsCoveredAtOnce) {
  BlacklistIndex index({"10.0.0.0/8"});
  EXPECT_FALSE(*index.isListed(ip("198.51.100.7")));
  index.append("198.51.100.7");
  EXPECT_TRUE(*index.isListed(ip("198.51.100.7")));
  // An invalid entry appended after a covering one stays unnoticed for it.
  index.append("bad/");
  // The plain address stands before "bad/" in the list and ends the scan. The next address, .8,
  // gets past it and meets the error.
  EXPECT_TRUE(*index.isListed(ip("198.51.100.7")));
  EXPECT_FALSE(index.isListed(ip("198.51.100.8")).ok());
}

// Random lists built from every entry kind, with values drawn from small
// pools so that entries and addresses meet often.
class ListGenerator {
 public:
  // Only odd seeds draw invalid CIDR entries, so that half of the lists
  // run the merge without ever reaching the error path.
  explicit ListGenerator(std::uint32_t seed) : rng_(seed), invalidCidrs_(seed % 2 == 1) {}

  std::string octet() { return std::to_string(pick({1, 2, 10, 255, 0})); }
  // The IPv4 pool holds only 4 * 3 * 2 * 4 = 96 addresses, so the 60 draws of a run repeat often
  // and meet entries appended earlier.
  net::IpAddress address() {
    if (pick(0, 19) == 0)
      return ip(pickText({"2001:db8::1", "2001:db8::2", "::1", "::", "2001:db8:1::7"}));
    return net::IpAddress::fromV4(static_cast<std::uint8_t>(pick({1, 2, 10, 255})),
                                  static_cast<std::uint8_t>(pick({0, 1, 2})),
                                  static_cast<std::uint8_t>(pick({1, 2})),
                                  static_cast<std::uint8_t>(pick({0, 1, 2, 3})));
  }

  std::string entry() {
    switch (pick(0, 9)) {
      case 0:
      case 1: return address().toString();
      case 2: {  // IPv4 block, host bits set or not
        return address4Text() + "/" + std::to_string(pick(0, 32));
      }
      case 3: {  // IPv4-mapped and plain IPv6 blocks
        // From /96 upwards the block acts as an IPv4 block, /112 being the same as /16. Below that
        // the mapped prefix is cut and only IPv6 addresses can match.
        if (pick(0, 1)) return "::ffff:" + address4Text() + "/" + std::to_string(pick(80, 128));
        return pickText({"2001:db8::/32", "::/0", "::1/128", "2001:db8::1/127", "::/95"});
      }
      case 4:
        if (!invalidCidrs_) return address4Text();
        return pickText({"1.2.3.4/33", "1.2.3.4/", "01.2.3.4/8", "1.2.3.4/08", "x/1", "1.2.3.4/8 #",
                         "::ffff:1.2.3.4/129"});
      case 5:
      case 6:
      case 7: {  // wildcards of every shape and length
        // Up to six parts, so that patterns run past the four parts of an IPv4 text.
        int parts = pick(1, 6);
        std::string pattern;
        bool star = false;
        for (int i = 0; i < parts; ++i) {
          if (i > 0) pattern += '.';
          int kind = pick(0, 9);
          if (kind < 5) {
            pattern += '*';
            star = true;
          } else if (kind < 9) {
            pattern += octet();
          } else {
            // No address is written with such a part, so it matches nothing. "1*" is compared
            // literally, because only a part that is exactly "*" is a wildcard.
            pattern += pickText({"01", "1*", "", "a"});
          }
        }
        // Without a part that is "*" the text might not be a wildcard at all, so one is added:
        // "1.2" becomes "1.2.*".
        return star ? pattern : pattern + ".*";
      }
      // Near misses that cover no address. "*:1" has a star, but its colon keeps it from being
      // read as a wildcard.
      case 8:
        return pickText({"01.2.3.4", "1.2.3.4 ", "1.2.3.4\r", "::ffff:1.2.3.4", "2001:DB8::1",
                         "*:1", "", "# x", "1.2.3"});
      default: return pickText({"*", "*.*", "10.*", "1.2.*"});
    }
  }

  // Both bounds are inclusive. It is public because the test draws its list size and its extra
  // appends from the same generator.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  // Needs at least one value, since an empty list would ask for the range 0 to -1.
  int pick(std::initializer_list<int> values) {
    return values.begin()[pick(0, static_cast<int>(values.size()) - 1)];
  }
  std::string pickText(std::initializer_list<const char*> values) {
    return values.begin()[pick(0, static_cast<int>(values.size()) - 1)];
  }
  std::string address4Text() {
    return octet() + "." + std::to_string(pick(0, 3)) + "." + std::to_string(pick(0, 3)) + "." +
           octet();
  }

  // Each draw advances this one state, so a new or reordered draw changes everything generated
  // after it for the same seed.
  std::mt19937 rng_;
  bool invalidCidrs_;
};

TEST(IsListed, IndexAgreesWithLinearScan) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    ListGenerator generate(seed);
    std::vector<std::string> entries;
    int size = generate.pick(0, 40);
    for (int i = 0; i < size; ++i) entries.push_back(generate.entry());
    BlacklistIndex index(entries);
    // A merge: uncovered addresses are appended to both, so later
    // duplicates must be found covered.
    for (int i = 0; i < 60; ++i) {
      net::IpAddress address = generate.address();
      auto expected = testing::linearIsListed(entries, address);
      auto actual = index.isListed(address);
      std::string where = "seed " + std::to_string(seed) + ", address " + address.toString();
      ASSERT_EQ(actual.ok(), expected.ok()) << where;
      if (!expected.ok()) {
        ASSERT_EQ(actual.error(), expected.error()) << where;
        // A failed scan gives no verdict, so nothing is appended in this round.
        continue;
      }
      ASSERT_EQ(*actual, *expected) << where;
      if (!*expected) {
        // Both sides must receive the same text in the same order, because position decides
        // whether a match or an error comes first.
        entries.push_back(address.toString());
        index.append(entries.back());
      }
      // With an odd seed the new text may be an invalid block, so errors can begin in the middle
      // of a run.
      if (generate.pick(0, 15) == 0) {  // other texts may be appended too
        entries.push_back(generate.entry());
        index.append(entries.back());
      }
    }
  }
}

}  // namespace
}  // namespace ipsnare::blacklist
