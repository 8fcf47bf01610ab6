// Reading the settings once: the connection variables the trap passes on to
// git are taken as libcurl reads them for the download.
#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace ipsnare::config {
namespace {

TEST(ReadSettings, ConnectionVariablesAsLibcurlReadsThem) {
  const struct {
    const char* name;
    const char* value;
    bool read;
  } cases[] = {
      {"https_proxy", "http://proxy.example:3128", true},
      {"NO_PROXY", "git.internal", true},
      {"SSL_CERT_FILE", "/etc/private/ca.pem", true},
      {"GIT_SSL_CAINFO", "/etc/private/git-ca.pem", true},
      // libcurl leaves the upper-case name alone (a CGI's request header
      // could set it): so does the trap.
      {"HTTP_PROXY", "http://not-read.example", false},
  };
  for (const auto& c : cases) ASSERT_EQ(::setenv(c.name, c.value, 1), 0);
  const Settings settings = readSettings();
  for (const auto& c : cases) {
    const auto found = settings.connection.find(c.name);
    EXPECT_EQ(found != settings.connection.end(), c.read) << c.name;
    if (c.read && found != settings.connection.end()) {
      EXPECT_EQ(found->second, c.value);
    }
    ::unsetenv(c.name);
  }
}

}  // namespace
}  // namespace ipsnare::config
