#include <gtest/gtest.h>
#include "log/log.hpp"
using namespace ipsnare::log;
TEST(Smoke, Quote) { EXPECT_EQ(quoteValue("a b"), "\"a b\""); }
TEST(Smoke, InNamespace) { EXPECT_STREQ(getenv("IPSNARE_NETNS"), "1"); }
