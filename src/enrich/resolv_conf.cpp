// Reads the C library resolver's "options" lines of a resolv.conf text.
#include "enrich/resolv_conf.hpp"

#include <algorithm>
#include <sstream>
#include <string>

namespace ipsnare::enrich {

SystemResolverTiming systemResolverTiming(std::string_view resolvConf) {
  SystemResolverTiming timing;
  int timeoutSeconds = timing.timeoutMs / 1000;
  // "name:N" sets `out` to N clamped to [low, high], as the C library's
  // resolver does; anything but digits after the colon is ignored.
  auto takeNumber = [](const std::string& word, std::string_view name, int low, int high,
                       int& out) {
    if (word.compare(0, name.size(), name) != 0) return;
    const std::string digits = word.substr(name.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return;
    out = std::clamp(digits.size() > 4 ? high : std::stoi(digits), low, high);
  };
  std::istringstream lines{std::string(resolvConf)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      takeNumber(word, "timeout:", 1, 30, timeoutSeconds);
      takeNumber(word, "attempts:", 1, 5, timing.tries);
    }
  }
  timing.timeoutMs = timeoutSeconds * 1000;
  return timing;
}

}  // namespace ipsnare::enrich
