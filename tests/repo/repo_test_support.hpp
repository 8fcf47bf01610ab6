// Shared set-up of the update task's end-to-end tests: the one end-to-end
// fixture with this suite's login and trap port.
#pragma once

#include <gtest/gtest.h>

#include "fixtures/app_fixture.hpp"
#include "fixtures/log_lines.hpp"

namespace ipsnare::repotest {

inline constexpr const char* kUser = "robot";
inline constexpr const char* kPassword = "Sup3r-s3cret-PW";
inline constexpr int kListenPort = 2222;
inline constexpr const char* kRobotSignature = "Blacklist Robot <blacklist-robot@ipsnare.invalid>";

class RepoEndToEnd : public fixtures::AppFixture {
 protected:
  RepoEndToEnd() : AppFixture(kUser, kPassword, kListenPort) {}
};

using fixtures::logMessages;

}  // namespace ipsnare::repotest
