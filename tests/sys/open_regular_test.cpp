// Regular-file opens: whatever stands at the path, the open answers at once,
// writes nowhere but into a regular file there, and says why it refused.
#include "sys/open_regular.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace ipsnare::sys {
namespace {

namespace fs = std::filesystem;

// Puts a different kind of object at one path per table row, opens it with openRegularFile and
// compares the error, its text and the descriptor's flags. readFile then shows whether a link's
// target kept its content. The rows share one scratch folder, which syncParentFolder is tried on
// at the end.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenRegularFile, RefusesEverythingButARegularFile) {
  char pattern[] = "/tmp/ipsnare-open-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path file = dir / "file", target = dir / "target";
  struct Case {
    const char* name;
    std::function<void()> make;
    int flags;
    int error;  // 0: opens
    const char* text;
  } cases[] = {
      {"a regular file", [&] { std::ofstream(file) << "x"; }, O_RDWR | O_APPEND, 0, ""},
      {"a new file", [] {}, O_RDWR | O_CREAT | O_EXCL, 0, ""},
      {"nothing", [] {}, O_RDONLY, ENOENT, "No such file or directory"},
      {"a FIFO, read", [&] { ::mkfifo(file.c_str(), 0600); }, O_RDONLY, EINVAL,
       "not a regular file"},
      {"a FIFO, read and write", [&] { ::mkfifo(file.c_str(), 0600); }, O_RDWR | O_APPEND, EINVAL,
       "not a regular file"},
      {"a folder, read", [&] { fs::create_directory(file); }, O_RDONLY, EISDIR,
       "not a regular file"},
      {"a folder, write", [&] { fs::create_directory(file); }, O_RDWR, EISDIR, "Is a directory"},
      {"a link to a file",
       [&] {
         // The row opens with O_TRUNC, so following the link would empty this file and the later
         // comparison with "keep" would fail.
         std::ofstream(target) << "keep";
         fs::create_symlink(target, file);
       },
       O_RDWR | O_TRUNC, ELOOP, "a symbolic link"},
      {"a dangling link, created", [&] { fs::create_symlink(target, file); }, O_RDWR | O_CREAT,
       ELOOP, "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left a file, FIFO, folder or link here; remove_all takes each of
    // them, accepts a missing name and does not follow a link.
    fs::remove_all(file);
    fs::remove_all(target);
    c.make();
    // Read after make(), so it is true only for the row that writes the target. For the dangling
    // link it is false, and an O_CREAT that followed the link would turn it true.
    const bool targetBefore = fs::exists(target);
    RegularFile opened = openRegularFile(AT_FDCWD, file.string(), c.flags, 0600);
    EXPECT_EQ(opened.error, c.error);
    EXPECT_EQ(static_cast<bool>(opened), c.error == 0);
    if (c.error != 0) {
      // Both folder rows give EISDIR but differ in text: the system itself refuses to open a
      // folder for writing, while a read-only open of one succeeds and the type has to be checked
      // separately.
      EXPECT_EQ(opened.errorText(), c.text);
    } else {
      EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again";
      EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // Nothing appears or changes behind a link.
    EXPECT_EQ(fs::exists(target), targetBefore);
    if (targetBefore) {
      EXPECT_EQ(readFile(target), "keep");
    }
  }
  EXPECT_EQ(syncParentFolder(file.string()), 0);
  // A name without a slash has the current folder as its parent.
  EXPECT_EQ(syncParentFolder("plain-name"), 0);
  EXPECT_EQ(syncParentFolder((dir / "missing" / "x").string()), ENOENT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ipsnare::sys
