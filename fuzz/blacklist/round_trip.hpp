// Checks shared by the list codec fuzzers: a failed check aborts, which
// libFuzzer reports with the input.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blacklist/blacklist.hpp"

namespace ipsnare::blacklist::fuzzing {

[[noreturn]] inline void failCheck(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// The entries must come back unchanged from the file name's encoder and
// decoder; YAML output must also read back the same through yaml-cpp's
// node loader.
inline void checkRoundTrip(const char* fileName, const std::vector<std::string>& entries) {
  auto encoded = encodeBlacklist(fileName, entries);
  if (!encoded) failCheck("encode failed");
  auto decoded = decodeBlacklist(fileName, *encoded);
  if (!decoded) failCheck(decoded.error().c_str());
  if (*decoded != entries) failCheck("decoded entries differ");
  std::string name = fileName;
  if (!name.ends_with(".yaml")) return;
  YAML::Node root;
  try {
    root = YAML::Load(*encoded);
  } catch (const YAML::Exception& e) {
    failCheck(e.what());
  }
  if (entries.empty()) {
    if (!root.IsNull()) failCheck("empty list is not null");
    return;
  }
  if (!root.IsSequence() || root.size() != entries.size())
    failCheck("not a sequence of the entries");
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string text = root[i].IsNull() ? "" : root[i].Scalar();
    if (text != entries[i]) failCheck("yaml-cpp reads another text");
  }
}

}  // namespace ipsnare::blacklist::fuzzing
