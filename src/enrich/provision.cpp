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
#include "enrich/mmdb_file.hpp"
#include "log/log.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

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

// Not a link of either kind, a device, a FIFO or a folder: those would
// install something other than the bytes of the archive.
bool isRegularFile(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

std::string tooLarge(const std::string& archivePath, std::string_view member,
                     std::int64_t maxBytes) {
  return archivePath + ": database member '" + std::string(member) + "' is larger than " +
         std::to_string(maxBytes) + " bytes";
}

Status copyEntry(archive* a, const std::string& archivePath, std::string_view member,
                 const std::string& tempPath, std::int64_t maxBytes) {
  UniqueFd out(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(sys::callFailure("open", tempPath, errno));
  static constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  std::int64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.get(), kChunk);
    if (n == 0) break;
    if (n < 0) return fail(archiveError(archivePath, a));
    // The size in the header is the archive's word; the bytes are counted.
    if (n > maxBytes - written) return fail(tooLarge(archivePath, member, maxBytes));
    if (int err = sys::writeAll(out.get(), std::string_view(buffer.get(), static_cast<size_t>(n)));
        err != 0) {
      return fail(sys::callFailure("write", tempPath, err));
    }
    written += n;
  }
  // The rename below must not publish a file whose data is still in flight.
  if (::fsync(out.get()) != 0) return fail(sys::callFailure("sync", tempPath, errno));
  return {};
}

// The unpacked file must be a database the edition's lookup can read.
Status checkDatabase(const std::string& archivePath, std::string_view member,
                     const std::string& tempPath, std::string_view edition) {
  auto type = databaseTypeOf(tempPath);
  if (!type)
    return fail(archivePath + ": database member '" + std::string(member) + "': " + type.error());
  const DatabaseKind wanted = kindOf(edition);
  if (wanted == DatabaseKind::Unknown || kindOf(*type) != wanted) {
    return fail(archivePath + ": database member '" + std::string(member) + "' is of type '" +
                *type + "', not a " + std::string(edition) + " database");
  }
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
  return extractDatabase(archivePath, edition, settings.maxDatabaseBytes);
}

Status extractDatabase(const std::string& archivePath, std::string_view edition,
                       std::int64_t maxBytes) {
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

    const std::string member = name;
    if (!isRegularFile(entry)) {
      return fail(archivePath + ": database member '" + member + "' is not a regular file");
    }
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > maxBytes) {
      return fail(tooLarge(archivePath, member, maxBytes));
    }
    const std::string database = std::string(edition) + ".mmdb";
    TempFile temp(database + ".part");
    if (auto st = copyEntry(a, archivePath, member, temp.path(), maxBytes); !st) return st;
    if (auto st = checkDatabase(archivePath, member, temp.path(), edition); !st) return st;
    if (::rename(temp.path().c_str(), database.c_str()) != 0) {
      const int err = errno;
      return fail(sys::callFailure("rename", temp.path() + " " + database, err));
    }
    temp.keep();
    return {};
  }
}

}  // namespace ipsnare::enrich
