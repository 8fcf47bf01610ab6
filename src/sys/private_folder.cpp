// PrivateFolder: mkdtemp, and a removal that ignores what cannot be removed.
#include "sys/private_folder.hpp"

#include <stdlib.h>

#include <filesystem>

namespace ipsnare::sys {

PrivateFolder::PrivateFolder(const std::string& base, const std::string& prefix) {
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ipsnare::sys
