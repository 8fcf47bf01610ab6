// A private temporary folder (mode 0700, under the temporary folder the
// settings name: TMPDIR, else /tmp), removed with
// everything in it when its owner goes: for work that must leave nothing
// behind, such as a clone made only to read one file.
#pragma once

#include <string>

namespace ipsnare::sys {

class PrivateFolder {
 public:
  // Made under `base`; `prefix` starts the folder's name; path() is empty
  // when none could be made.
  PrivateFolder(const std::string& base, const std::string& prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ipsnare::sys
