// ensureDatabase and extractDatabase: file status check, download (once per
// edition and cycle), and a streamed unpack of the database member
// (libarchive, gzip + tar only) that reads a bounded amount before it.
#include "enrich/provision.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "enrich/download.hpp"
#include "enrich/mmdb_file.hpp"
#include "log/log.hpp"
#include "sys/fd_io.hpp"
#include "sys/open_regular.hpp"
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

std::string outOfTime(const std::string& archivePath) {
  return archivePath + ": the update cycle ran out of time while unpacking";
}

Status copyEntry(archive* a, const std::string& archivePath, std::string_view member,
                 const std::string& tempPath, std::int64_t maxBytes, budget::CycleBudget& budget) {
  sys::RegularFile opened =
      sys::openRegularFile(AT_FDCWD, tempPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!opened) return fail("open " + tempPath + ": " + opened.errorText());
  UniqueFd out = std::move(opened.fd);
  static constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  std::int64_t written = 0;
  for (;;) {
    budget.alive();
    if (budget.expired()) return fail(outOfTime(archivePath));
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

std::string failedKey(std::string_view edition) { return "download:" + std::string(edition); }

}  // namespace

Status ensureDatabase(std::string_view edition, const ProvisionSettings& settings,
                      budget::CycleBudget& budget) {
  const std::string database = std::string(edition) + ".mmdb";
  struct stat st {};
  if (::stat(database.c_str(), &st) == 0 || errno != ENOENT) return {};

  // A mirror that failed once is not asked again by every later lookup of
  // the same cycle: that would cost one download time-out per address.
  if (budget.hasFailed(failedKey(edition))) {
    return fail(std::string(edition) +
                ": provisioning failed earlier in this update cycle; tried again in the next one");
  }
  std::string url = settings.mirrorBase;
  url += edition;
  url += ".tar.gz";
  const std::string archivePath = std::string(edition) + ".tar.gz";
  Status provisioned = downloadFile(url, archivePath, settings.download, budget);
  if (provisioned) {
    const ExtractLimits limits{settings.maxDatabaseBytes, settings.maxArchiveMembers,
                               settings.maxSkippedArchiveBytes};
    provisioned = extractDatabase(archivePath, edition, budget, limits);
  }
  // An archive without a database member is no error here (the open fails),
  // but it is not fetched again in this cycle either, and counts as failed.
  const bool installed = provisioned && ::access(database.c_str(), F_OK) == 0;
  if (!installed) budget.markFailed(failedKey(edition));
  if (settings.counters)
    settings.counters->downloadFinished(installed ? metrics::DownloadResult::Downloaded
                                                  : metrics::DownloadResult::Failed);
  return provisioned;
}

Status extractDatabase(const std::string& archivePath, std::string_view edition,
                       budget::CycleBudget& budget, const ExtractLimits& limits) {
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

  const std::string tooFar = archivePath + ": more than " + std::to_string(limits.maxSkippedBytes) +
                             " bytes unpacked before the database member";
  for (std::int64_t looked = 0;; ++looked) {
    budget.alive();
    if (budget.expired()) return fail(outOfTime(archivePath));
    if (looked == limits.maxMembers) {
      return fail(archivePath + ": no database member among the first " +
                  std::to_string(limits.maxMembers) + " members");
    }
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archiveError(archivePath, a));
    // Every member read is named, before its name is looked at; the member
    // cap above keeps that to a thousand lines.
    const char* name = archive_entry_pathname(entry);
    const std::string member = name != nullptr ? name : "";
    log::logFormatted(log::LogLevel::Debug, "Extracting %s", member);
    // What the tar stream took so far: headers and the data of the members
    // skipped (libarchive inflates what it skips; gzip cannot seek).
    const std::int64_t unpacked = archive_filter_bytes(a, 0);
    if (unpacked > limits.maxSkippedBytes) return fail(tooFar);

    if (!endsWithMmdb(name)) {
      // Refused before the next header would inflate it.
      if (archive_entry_size(entry) > limits.maxSkippedBytes - unpacked) return fail(tooFar);
      continue;
    }
    if (!isRegularFile(entry)) {
      return fail(archivePath + ": database member '" + member + "' is not a regular file");
    }
    const std::int64_t maxBytes = limits.maxDatabaseBytes;
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > maxBytes) {
      return fail(tooLarge(archivePath, member, maxBytes));
    }
    const std::string database = std::string(edition) + ".mmdb";
    TempFile temp(database + ".part");
    if (auto st = copyEntry(a, archivePath, member, temp.path(), maxBytes, budget); !st) return st;
    if (auto st = checkDatabase(archivePath, member, temp.path(), edition); !st) return st;
    if (::rename(temp.path().c_str(), database.c_str()) != 0) {
      const int err = errno;
      return fail(sys::callFailure("rename", temp.path() + " " + database, err));
    }
    temp.keep();
    // The new name should outlast a power cut as well as the data; the file
    // is in place either way, so a failed sync costs at most a download.
    (void)sys::syncParentFolder(database);
    return {};
  }
}

}  // namespace ipsnare::enrich
