// Test support: a plain HTTP/1.1 request over loopback TCP, and promtool's
// verdict on an exposition text.
#pragma once

#include <chrono>
#include <string>

namespace ipsnare::metrics_test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

HttpAnswer request(int port, const std::string& method, const std::string& path);

// Scrapes GET /metrics until the series shows at least `atLeast` (the
// counters of a cycle are added when it returns, just after its last log
// line); answers the last scrape, whatever it showed, after the timeout.
HttpAnswer scrapeUntil(int port, const std::string& series, double atLeast,
                       std::chrono::seconds timeout = std::chrono::seconds(30));

// promtool check metrics: empty when it accepts the text, else what it said.
std::string promtoolProblems(const std::string& exposition);

// The value of one sample line, e.g. `ipsnare_cycles_total{outcome="added"}`;
// -1 when the text has no such line.
double sampleValue(const std::string& exposition, const std::string& series);

}  // namespace ipsnare::metrics_test
