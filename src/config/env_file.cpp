// Loading ".env": read the file whole, parse it, and set what the process
// environment lacks. Runs before anything else in the process, so it writes
// no log record; it tells its caller what it found.
#include "config/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sys/fd_io.hpp"
#include "sys/unique_fd.hpp"

extern char** environ;

namespace ipsnare::config {
namespace {

// The whole file, or nothing when it cannot be opened or read. Anything but
// a regular file counts as unreadable: a FIFO named ".env" must not stall the
// start for ever.
std::optional<std::string> readRegularFile(const char* path) {
  const sys::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::string content;
  if (sys::readAll(file.get(), content) != 0) return std::nullopt;
  return content;
}

// Names held by the environment now: the text before the first "=" of each
// environment string.
std::unordered_set<std::string> environmentNames() {
  std::unordered_set<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

void applyEnvEntries(const std::vector<EnvEntry>& entries) {
  const std::unordered_set<std::string> present = environmentNames();
  for (const EnvEntry& entry : entries) {
    if (present.contains(entry.name)) continue;
    // A NUL would silently cut the value short; such a variable is skipped
    // like any other that cannot be set.
    if (entry.value.find('\0') != std::string::npos) continue;
    // Fails for an empty name; that entry alone is skipped. The loader runs
    // before any other thread exists (and nothing writes the environment
    // after it).
    (void)::setenv(entry.name.c_str(), entry.value.c_str(),  // NOLINT(concurrency-mt-unsafe)
                   1);
  }
}

EnvFileLoad loadEnvFile() {
  const std::optional<std::string> text = readRegularFile(kEnvFileName);
  if (!text) return {};
  const Result<std::vector<EnvEntry>> entries = parseEnvText(*text);
  if (!entries) return {EnvFileLoad::Outcome::Malformed, entries.error()};
  applyEnvEntries(*entries);
  return {EnvFileLoad::Outcome::Applied, {}};
}

}  // namespace ipsnare::config
