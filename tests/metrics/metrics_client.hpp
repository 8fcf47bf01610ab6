// Test support: a plain HTTP/1.1 request over loopback TCP, and promtool's
// verdict on an exposition text.
#pragma once

#include <string>

namespace ipsnare::metrics_test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

HttpAnswer request(int port, const std::string& method, const std::string& path);

// promtool check metrics: empty when it accepts the text, else what it said.
std::string promtoolProblems(const std::string& exposition);

// The value of one sample line, e.g. `ipsnare_cycles_total{outcome="added"}`;
// -1 when the text has no such line.
double sampleValue(const std::string& exposition, const std::string& series);

}  // namespace ipsnare::metrics_test
