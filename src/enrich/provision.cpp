// ensureDatabase and extractDatabase: file status check, download, and a
// streamed unpack of the database member (libarchive, gzip + tar only).
#include "enrich/provision.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "enrich/download.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"
#include "log/log.hpp"

namespace ipsnare::enrich {

using sys::UniqueFd;
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveError(const std::string& path, archive* a) {
  const char* text = archive_error_string(a);
  return path + ": " + (text != nullptr ? text : "unknown archive error");
}

// Removes the temporary file unless the database was put in place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

bool endsWithMmdb(const char* name) {
  std::string_view n = name != nullptr ? name : "";
  return n.size() >= 5 && n.ends_with(".mmdb");
}

Status copyEntry(archive* a, const std::string& archivePath, const std::string& tempPath) {
  UniqueFd out(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(sys::callFailure("open", tempPath, errno));
  static constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.get(), kChunk);
    if (n == 0) break;
    if (n < 0) return fail(archiveError(archivePath, a));
    if (int err = sys::writeAll(out.get(), std::string_view(buffer.get(), static_cast<size_t>(n)));
        err != 0) {
      return fail(sys::callFailure("write", tempPath, err));
    }
  }
  // The rename below must not publish a file whose data is still in flight.
  if (::fsync(out.get()) != 0) return fail(sys::callFailure("sync", tempPath, errno));
  return {};
}

}  // namespace

Status ensureDatabase(std::string_view edition, const ProvisionSettings& settings) {
  const std::string database = std::string(edition) + ".mmdb";
  struct stat st {};
  if (::stat(database.c_str(), &st) == 0 || errno != ENOENT) return {};

  std::string url = settings.mirrorBase;
  url += edition;
  url += ".tar.gz";
  const std::string archivePath = std::string(edition) + ".tar.gz";
  if (auto st2 = downloadFile(url, archivePath, settings.download); !st2) return st2;
  return extractDatabase(archivePath, edition);
}

Status extractDatabase(const std::string& archivePath, std::string_view edition) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail("cannot create an archive reader");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archiveError(archivePath, a));
  }
  // libarchive always accepts an uncompressed stream as well; the mirror
  // serves gzip, so anything else is not what was asked for.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return fail(archivePath + ": not a gzip stream");
  }

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archiveError(archivePath, a));

    const char* name = archive_entry_pathname(entry);
    log::logFormatted(log::LogLevel::Debug, "Extracting %s", name != nullptr ? name : "");
    if (!endsWithMmdb(name)) continue;

    const std::string database = std::string(edition) + ".mmdb";
    TempFile temp(database + ".part");
    if (auto st = copyEntry(a, archivePath, temp.path()); !st) return st;
    if (::rename(temp.path().c_str(), database.c_str()) != 0) {
      const int err = errno;
      return fail(sys::callFailure("rename", temp.path() + " " + database, err));
    }
    temp.keep();
    return {};
  }
}

}  // namespace ipsnare::enrich
