// --version and --help. The version text comes from the header the build
// generates (see cmake/ipsnare_version.cmake).
#include "app/version.hpp"

#include <unistd.h>

#include "ipsnare_version.h"
#include "sys/fd_io.hpp"

namespace ipsnare::app {

std::string_view versionText() { return IPSNARE_VERSION_TEXT; }

std::string helpText() {
  return "Usage: ipsnare [--help | --version]\n"
         "\n"
         "Traps TCP connections on ports no legitimate client uses and adds the peers'\n"
         "IPv4 addresses to a blacklist kept in a git repository. It takes no other\n"
         "arguments: all settings come from the environment, or from a .env file in\n"
         "the working directory for variables the environment lacks:\n"
         "\n"
         "  LISTEN        listen addresses, host:port, separated by \",\"\n"
         "  GIT_REPO      URL of the blacklist repository\n"
         "  GIT_USER      user name for HTTP basic authentication\n"
         "  GIT_PASS      password for HTTP basic authentication\n"
         "  GIT_BRANCH    branch to pull, update and push\n"
         "  REPO_FILE     list file in the repository (.txt, .json, .yaml or .yml)\n"
         "  REPO_LOG_DIR  folder in the repository for per-day logs (optional)\n"
         "  METRICS_LISTEN  host:port for Prometheus metrics at /metrics (optional)\n"
         "\n"
         "The packaged service reads them from /etc/ipsnare/ipsnare.env.\n"
         "See ipsnare(8) for details.\n";
}

std::optional<int> answerInformationOption(std::span<char* const> argv) {
  for (const char* argument : argv.subspan(argv.empty() ? 0 : 1)) {
    std::string_view option = argument;
    std::string text;
    if (option == "--version")
      text = "ipsnare " + std::string(versionText()) + "\n";
    else if (option == "--help")
      text = helpText();
    else
      continue;
    // A failed write (a closed pipe, a full disk) must not look like success.
    return sys::writeAll(STDOUT_FILENO, text) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace ipsnare::app
