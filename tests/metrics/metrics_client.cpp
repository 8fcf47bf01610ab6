/*
 * Sends one HTTP request to a port on loopback and judges metrics text. An answer's body can go to
 * the two checks below: one passes it to promtool through a temporary file, the other picks out
 * one sample. They share no state and report failure in what they return, so a caller must look at
 * the result.
 */
#include "metrics/metrics_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "fixtures/test_process.hpp"

namespace ipsnare::metrics_test {

HttpAnswer request(int port, const std::string& method, const std::string& path) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  // Each receive waits at most 20 seconds; a timeout ends the read loop, and what arrived before
  // it is still parsed.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string text = method + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Length: 0\r\n\r\n";
    // A partial send counts as no answer: nothing is read and the status stays 0.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      char buffer[65536];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
  // Skips the nine characters of "HTTP/1.1 "; atoi stops after the digits, so "HTTP/1.1 200 OK"
  // gives 200.
  answer.status = std::atoi(raw.c_str() + 9);
  answer.headers = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

std::string promtoolProblems(const std::string& exposition) {
  fixtures::TempDir dir;
  fixtures::writeFile(dir / "scrape.txt", exposition);
  std::string output;
  const int status = fixtures::runShell(
      "promtool check metrics < " + fixtures::shellQuote(dir / "scrape.txt") + " 2>&1", &output);
  // Output with exit status 0, such as a lint warning, is still a problem.
  return status == 0 && output.empty() ? ""
                                       : "promtool (" + std::to_string(status) + "): " + output;
}

// The space after the series stops `a_total` from matching `a_total_b 3` or `a_total{x="1"} 3`.
// The first match wins.
double sampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  return -1;
}

}  // namespace ipsnare::metrics_test
