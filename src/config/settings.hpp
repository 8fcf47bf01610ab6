// The process's settings: every environment variable the trap looks at, read
// once on the main thread (after ".env" filled in what the environment
// lacked) before any other thread exists, and handed to the rooms that use
// them. Nothing reads or writes the environment after this: a getenv on one
// thread beside a setenv or unsetenv on another is a data race.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace ipsnare::config {

// The proxy variables (the names libcurl reads: HTTP_PROXY in upper case is
// not one of them) and the certificate files and folders to trust.
inline constexpr const char* kConnectionVariables[] = {
    "http_proxy", "https_proxy", "HTTPS_PROXY",    "all_proxy",     "ALL_PROXY",
    "no_proxy",   "NO_PROXY",    "GIT_SSL_CAINFO", "SSL_CERT_FILE", "SSL_CERT_DIR",
};

struct Settings {
  // The trap's own variables, as read. Unset and empty are told apart only
  // for the texts that name them; both mean the same.
  std::optional<std::string> listen;         // LISTEN
  std::optional<std::string> gitRepo;        // GIT_REPO
  std::optional<std::string> gitUser;        // GIT_USER
  std::string gitPass;                       // GIT_PASS; never printed
  std::optional<std::string> gitBranch;      // GIT_BRANCH
  std::optional<std::string> repoFile;       // REPO_FILE
  std::optional<std::string> repoLogDir;     // REPO_LOG_DIR
  std::optional<std::string> metricsListen;  // METRICS_LISTEN
  // Inbox mode: the trap's own branch for its records (GIT_INBOX; unset or
  // empty: the trap writes the list itself).
  std::optional<std::string> gitInbox;

  // How the remote is reached from this network, as the database download
  // reaches its mirror: the proxy variables libcurl reads and the
  // certificate variables that name a private authority (those of
  // kConnectionVariables that are set). git gets them too.
  std::map<std::string, std::string> connection;

  // The service manager's: where its notify socket is (NOTIFY_SOCKET; empty:
  // none), and its watchdog interval when the watchdog is meant for this
  // process (WATCHDOG_USEC, WATCHDOG_PID; zero: none).
  std::string notifySocket;
  std::chrono::microseconds watchdog{0};

  // Where --check makes its scratch folder: TMPDIR, or /tmp.
  std::string tempDir = "/tmp";
  // The working directory, where ".env" is read: for the texts that name it.
  std::string workingDirectory = ".";
};

// Reads the settings, then takes GIT_PASS out of the environment (its bytes
// wiped as well: unsetenv alone leaves them where the environment came from,
// and in /proc/<pid>/environ). Call once, on the main thread, before any
// other thread starts.
Settings readSettings();

}  // namespace ipsnare::config
