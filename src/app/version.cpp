// --version, --help and the usage. The version text comes from the header
// the build generates (see cmake/ipsnare_version.cmake).
#include "app/version.hpp"

#include <unistd.h>

#include "ipsnare_version.h"
#include "sys/fd_io.hpp"

namespace ipsnare::app {

// The view owns nothing, so the macro must expand to text that lives as long as the process, such
// as a string literal; a temporary string there would leave every caller with a dangling view.
std::string_view versionText() { return IPSNARE_VERSION_TEXT; }

// Serves both --help and the refusal of an unknown option, so a change here shows on standard
// output and on standard error.
std::string helpText() {
  // The compiler joins these adjacent literals into one, so each line needs its own "\n". The exit
  // statuses and file endings are written out by hand: a change to kUsageStatus or to the list
  // formats does not reach this text.
  return "Usage: ipsnare [--help | --version | --check]\n"
         "       ipsnare export [OPTIONS] [FILE | -]\n"
         "       ipsnare merge [--once]\n"
         "\n"
         "Traps TCP connections on ports no legitimate client uses and adds the peers'\n"
         "IPv4 addresses to a blacklist kept in a git repository.\n"
         "\n"
         "  --help     print this text and exit\n"
         "  --version  print the version and exit\n"
         "  --check    check the settings as the trap would read them, then clone\n"
         "             into a temporary folder and check the branch and the list\n"
         "             file; print one line per check, and exit: 0 when all pass,\n"
         "             78 when one fails (./repo is not touched)\n"
         "\n"
         "  export     write the list as an nftables or ipset set, or as a plain list\n"
         "             of prefixes, on standard output (ipsnare export --help)\n"
         "  merge      merge the inboxes of traps that run with GIT_INBOX into the list\n"
         "             (ipsnare merge --help)\n"
         "\n"
         "Without an option the trap starts. All settings come from the environment,\n"
         "or from a .env file in the working directory for variables the environment\n"
         "lacks:\n"
         "\n"
         "  LISTEN        listen addresses, host:port, separated by \",\"\n"
         "  GIT_REPO      URL of the blacklist repository\n"
         "  GIT_USER      user name for HTTP basic authentication\n"
         "  GIT_PASS      password for HTTP basic authentication\n"
         "  GIT_BRANCH    branch to pull, update and push\n"
         "  REPO_FILE     list file in the repository (.txt, .json, .yaml or .yml)\n"
         "  REPO_LOG_DIR  folder in the repository for per-day logs (optional)\n"
         "  METRICS_LISTEN  host:port for Prometheus metrics at /metrics (optional)\n"
         "  GIT_INBOX     traps/<name>: push records to this inbox branch instead of\n"
         "                writing the list; ipsnare merge adds them (optional)\n"
         "\n"
         "Exit status: 1 a listener failed, 2 a fault of this host (its disk),\n"
         "64 an unknown option, 78 a mistake in the settings (the trap starts nothing).\n"
         "A failing remote ends no run: the trap keeps trapping and tries again.\n"
         "The packaged service reads its settings from /etc/ipsnare/ipsnare.env.\n"
         "See ipsnare(8) for details.\n";
}

// runProcess calls this before it loads .env or reads the settings, so these answers work with a
// broken or empty configuration. The result becomes the exit status.
int answerInformationOption(const Options& options) {
  switch (options.action) {
    case Action::Version:
      // A failed write (a closed pipe, a full disk) must not look like success.
      return sys::writeAll(STDOUT_FILENO, "ipsnare " + std::string(versionText()) + "\n") == 0 ? 0
                                                                                               : 1;
    case Action::Help: return sys::writeAll(STDOUT_FILENO, helpText()) == 0 ? 0 : 1;
    // Usage leaves the switch for the refusal below. runProcess handles the other four itself and
    // does not pass them here; they are listed without a default label so that a compiler can warn
    // when Action gains a value.
    case Action::Usage:
    case Action::Run:
    case Action::Check:
    case Action::Export:
    case Action::Merge: break;
  }
  (void)sys::writeAll(STDERR_FILENO,
                      "ipsnare: unknown option " + options.refused + "\n\n" + helpText());
  // The status is the same whether or not standard error took the text, because the argument was
  // refused either way.
  return kUsageStatus;
}

}  // namespace ipsnare::app
