// Database kinds, the metadata type check, and database snapshots.
#include "enrich/mmdb_file.hpp"

#include <fcntl.h>
#include <maxminddb.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "sys/os_error.hpp"

namespace ipsnare::enrich {
namespace {

std::string folderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Copies all of `source` into `target`; 0 or the errno of the failed call.
// More than `maxBytes` bytes (the file grew since its size was read) is
// EFBIG.
int copyAll(int source, int target, std::int64_t maxBytes) {
  std::int64_t copied = 0;
  for (;;) {
    const std::int64_t room = maxBytes - copied + 1;  // one more to notice growth
    const ssize_t n = ::sendfile(target, source, nullptr, static_cast<size_t>(room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    copied += n;
    if (copied > maxBytes) return EFBIG;
  }
}

// An unlinked file in `folder` that can never be linked back (O_EXCL).
sys::UniqueFd unlinkedFile(const std::string& folder) {
  return sys::UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
}

// A memfd that refuses every later write, growth or shrink once filled.
Result<sys::UniqueFd> sealedMemoryCopy(int source, const std::string& path, std::int64_t maxBytes) {
  sys::UniqueFd copy(::memfd_create("database snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return fail(sys::callFailure("memfd_create for", path, errno));
  if (::lseek(source, 0, SEEK_SET) < 0) return fail(sys::callFailure("seek", path, errno));
  if (int err = copyAll(source, copy.get(), maxBytes); err != 0) {
    return fail(sys::callFailure("copy", path, err));
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return fail(sys::callFailure("seal the copy of", path, errno));
  }
  return copy;
}

}  // namespace

DatabaseKind kindOf(std::string_view databaseType) {
  if (databaseType.find("City") != std::string_view::npos) return DatabaseKind::City;
  if (databaseType == "GeoLite2-ASN" || databaseType == "GeoIP2-ASN") return DatabaseKind::Asn;
  return DatabaseKind::Unknown;
}

Result<std::string> databaseTypeOf(const std::string& path) {
  MMDB_s mmdb{};
  const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb);
  // A failed MMDB_open has already freed what it allocated.
  if (rc != MMDB_SUCCESS) return fail(path + ": " + MMDB_strerror(rc));
  const char* type = mmdb.metadata.database_type;
  std::string text = type != nullptr ? type : "";
  MMDB_close(&mmdb);
  return text;
}

Result<sys::UniqueFd> snapshotFile(const std::string& path, std::int64_t maxBytes) {
  sys::UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!source) return fail(sys::callFailure("open", path, errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(sys::callFailure("stat", path, errno));
  // A FIFO or device would block the copy or never end it.
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  if (st.st_size > maxBytes) {
    return fail(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }

  sys::UniqueFd copy = unlinkedFile(folderOf(path));
  if (copy) {
    const int err = copyAll(source.get(), copy.get(), maxBytes);
    if (err == 0) return copy;
    if (err == EFBIG) return fail(path + ": larger than " + std::to_string(maxBytes) + " bytes");
    // Out of disk, say: memory may still do.
  }
  return sealedMemoryCopy(source.get(), path, maxBytes);
}

}  // namespace ipsnare::enrich
