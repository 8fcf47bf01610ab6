// Compaction of the working copy's object store: survey, geometric roll-up
// into one new pack, removal of what the new pack makes redundant.
#include "repo/git_maintenance.hpp"

#include <fcntl.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "repo/git_client.hpp"
#include "repo/git_handles.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::repo::git {

namespace {

namespace fs = std::filesystem;

using Odb = Handle<git_odb, git_odb_free>;
using Packbuilder = Handle<git_packbuilder, git_packbuilder_free>;
using Config = Handle<git_config, git_config_free>;

constexpr const char* kStagingFolder = "compact-staging";
// Files that belong to a pack besides its index; the index goes first when a
// pack is removed, since it is what makes the pack visible to readers.
constexpr std::array kPackCompanions = {".pack", ".rev", ".bitmap", ".promisor", ".mtimes"};

struct LooseObject {
  git_oid id;
  std::string path;
};

struct PackFiles {
  std::string stem;  // ".../objects/pack/pack-<hex>", without a suffix
  std::size_t objects = 0;
  bool keep = false;  // a .keep file asks that the pack be left alone
};

struct Survey {
  std::vector<LooseObject> loose;
  std::uint64_t looseBytes = 0;
  std::vector<PackFiles> packs;
};

std::uint64_t diskBytes(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_blocks) * 512u;
}

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Disk used by every file under the folder.
std::uint64_t treeBytes(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += diskBytes(st);
  }
  return total;
}

// The object count of a pack index: the last fan-out entry (version 2 has a
// magic and a version word before the fan-out table, version 1 has none).
Result<std::size_t> indexObjectCount(const std::string& idxPath) {
  std::ifstream in(idxPath, std::ios::binary);
  std::array<unsigned char, 8 + 256 * 4> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size()))
    return fail("cannot read the pack index " + idxPath);
  const bool v2 = head[0] == 0xff && head[1] == 't' && head[2] == 'O' && head[3] == 'c';
  const unsigned char* last = head.data() + (v2 ? 8 : 0) + 255 * 4;
  return (std::size_t{last[0]} << 24) | (std::size_t{last[1]} << 16) | (std::size_t{last[2]} << 8) |
         std::size_t{last[3]};
}

Result<Survey> surveyObjects(const std::string& objectsDir) {
  Survey survey;
  std::error_code ec;
  for (fs::directory_iterator dirs(objectsDir, ec), end; !ec && dirs != end; dirs.increment(ec)) {
    const std::string prefix = dirs->path().filename().string();
    std::error_code inner;
    if (prefix.size() != 2 || !isHex(prefix) || !dirs->is_directory(inner)) continue;
    for (fs::directory_iterator files(dirs->path(), inner); !inner && files != end;
         files.increment(inner)) {
      const std::string rest = files->path().filename().string();
      if (rest.size() != GIT_OID_HEXSZ - 2 || !isHex(rest)) continue;  // temporary files
      struct stat st {};
      if (::lstat(files->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      LooseObject object;
      if (git_oid_fromstr(&object.id, (prefix + rest).c_str()) < 0) continue;
      object.path = files->path().string();
      survey.loose.push_back(std::move(object));
      survey.looseBytes += diskBytes(st);
    }
    if (inner) return fail(sys::callFailure("opendir", dirs->path().string(), inner.value()));
  }
  if (ec) return fail(sys::callFailure("opendir", objectsDir, ec.value()));

  const std::string packDir = objectsDir + "/pack";
  for (fs::directory_iterator files(packDir, ec), end; !ec && files != end; files.increment(ec)) {
    const std::string name = files->path().filename().string();
    if (name.rfind("pack-", 0) != 0 || !name.ends_with(".idx")) continue;
    PackFiles pack;
    pack.stem = packDir + "/" + name.substr(0, name.size() - 4);
    // An index without its pack is ignored by every reader; so here.
    if (!isRegularFile(pack.stem + ".pack")) continue;
    auto count = indexObjectCount(pack.stem + ".idx");
    if (!count) return fail(count.error());
    pack.objects = *count;
    pack.keep = isRegularFile(pack.stem + ".keep");
    survey.packs.push_back(std::move(pack));
  }
  // A repository without packs has no pack folder yet.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(sys::callFailure("opendir", packDir, ec.value()));
  return survey;
}

bool overThreshold(const Survey& survey, const CompactPolicy& policy) {
  return survey.looseBytes >= policy.maxLooseBytes ||
         survey.loose.size() >= policy.maxLooseObjects || survey.packs.size() > policy.maxPacks;
}

// The packs to fold into the new pack: the smallest ones, taken while each
// holds fewer than factor times the objects taken so far (the loose objects
// are always taken), then more of the smallest until at most maxPacks packs
// remain with the new one. Packs with a .keep file are never taken.
std::vector<PackFiles> chooseRollUp(std::vector<PackFiles>& packs, std::size_t looseCount,
                                    const CompactPolicy& policy) {
  std::sort(packs.begin(), packs.end(),
            [](const PackFiles& a, const PackFiles& b) { return a.objects < b.objects; });
  std::vector<PackFiles> rolled;
  std::vector<PackFiles> kept;
  std::uint64_t taken = looseCount;
  const std::uint64_t factor = std::max(policy.geometricFactor, 1u);
  bool progression = true;
  for (auto& pack : packs) {
    if (pack.keep) {
      kept.push_back(std::move(pack));
      continue;
    }
    if (progression && pack.objects < factor * taken) {
      taken += pack.objects;
      rolled.push_back(std::move(pack));
    } else {
      progression = false;
      kept.push_back(std::move(pack));
    }
  }
  // kept is still smallest first; roll more of it while there are too many
  // (the new pack counts as one).
  const std::size_t limit = std::max<std::size_t>(policy.maxPacks, 1);
  for (auto next = kept.begin(); kept.size() + 1 > limit && next != kept.end();) {
    if (next->keep) {
      ++next;
      continue;
    }
    rolled.push_back(std::move(*next));
    next = kept.erase(next);
  }
  packs = std::move(kept);
  return rolled;
}

// What a libgit2 foreach hands to its callback, gathered; `add` is the
// callback. A failed allocation stops the walk instead of unwinding
// through the library.
template <class T>
struct Collected {
  std::vector<T> items;
  bool failed = false;

  template <class Arg>
  static int add(Arg item, void* payload) noexcept {
    auto* self = static_cast<Collected*>(payload);
    try {
      // A name comes as text; an object id by pointer.
      if constexpr (std::is_convertible_v<Arg, T>)
        self->items.emplace_back(item);
      else
        self->items.push_back(*item);
      return 0;
    } catch (...) {
      self->failed = true;
      return -1;
    }
  }
};

// Reflogs grow by a line at every reference update (three per cycle) and
// nothing reads them here; they are dropped, and libgit2 starts new ones.
Status dropReflogs(git_repository* repo) {
  Collected<std::string> names;
  names.items.emplace_back("HEAD");
  const int rc = git_reference_foreach_name(repo, Collected<std::string>::add<const char*>, &names);
  if (names.failed) return fail("listing the references: out of memory");
  if (rc < 0) return fail("listing the references: " + lastErrorText(rc));
  for (const auto& name : names.items) {
    const int deleted = git_reflog_delete(repo, name.c_str());
    if (deleted < 0 && deleted != GIT_ENOTFOUND)
      return fail("deleting the reflog of " + name + ": " + lastErrorText(deleted));
  }
  return {};
}

Status limitWindowMemory(git_repository* repo, std::uint64_t bytes) {
  if (bytes == 0) return {};
  git_config* raw = nullptr;
  int rc = git_repository_config(&raw, repo);
  Config config(raw);
  if (rc < 0) return fail("reading the configuration: " + lastErrorText(rc));
  std::int64_t current = 0;
  if (git_config_get_int64(&current, config.get(), "pack.windowMemory") == 0 &&
      static_cast<std::uint64_t>(current) == bytes)
    return {};
  git_error_clear();
  git_config* rawLocal = nullptr;
  rc = git_config_open_level(&rawLocal, config.get(), GIT_CONFIG_LEVEL_LOCAL);
  Config local(rawLocal);
  if (rc >= 0)
    rc = git_config_set_int64(local.get(), "pack.windowMemory", static_cast<std::int64_t>(bytes));
  if (rc < 0) return fail("setting pack.windowMemory: " + lastErrorText(rc));
  return {};
}

// An object database over the given pack indexes only.
Result<Odb> openPacks(const std::vector<std::string>& indexes) {
  git_odb* raw = nullptr;
  int rc = git_odb_new(&raw);
  Odb odb(raw);
  if (rc < 0) return fail(lastErrorText(rc));
  for (const auto& index : indexes) {
    git_odb_backend* backend = nullptr;
    rc = git_odb_backend_one_pack(&backend, index.c_str());
    if (rc < 0) return fail("opening " + index + ": " + lastErrorText(rc));
    rc = git_odb_add_backend(odb.get(), backend, 1);
    if (rc < 0) {
      backend->free(backend);
      return fail(lastErrorText(rc));
    }
  }
  return odb;
}

// The packs behind these databases never change while they are open.
bool contains(git_odb* odb, const git_oid& id) {
  return git_odb_exists_ext(odb, &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1;
}

Result<std::vector<git_oid>> listObjects(git_odb* odb) {
  Collected<git_oid> listing;
  const int rc = git_odb_foreach(odb, Collected<git_oid>::add<const git_oid*>, &listing);
  if (listing.failed) return fail("listing pack objects: out of memory");
  if (rc < 0) return fail("listing pack objects: " + lastErrorText(rc));
  return std::move(listing.items);
}

Status syncPath(const std::string& path, int flags) {
  sys::UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sys::callFailure("open", path, errno));
  if (::fsync(fd.get()) != 0) return fail(sys::callFailure("fsync", path, errno));
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(sys::callFailure("unlink", path, errno));
  return {};
}

// Removes a folder tree when it goes out of scope; errors are of no use then.
struct FolderRemover {
  std::string path;
  ~FolderRemover() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

struct Written {
  std::string stem;  // objects/pack/pack-<name>, empty when nothing was written
  std::size_t objects = 0;
};

// Writes the objects into one pack in the staging folder, then moves it into
// objects/pack: the pack first and the index last, both synced, so readers
// see either no new pack or a complete one.
Result<Written> writePack(git_repository* repo, git_odb* repoOdb, const std::vector<git_oid>& ids,
                          const std::string& objectsDir, const CompactPolicy& policy) {
  // Commits first, then trees, then blobs: the order readers walk them.
  std::vector<git_oid> byType[4];
  for (const auto& id : ids) {
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = git_odb_read_header(&size, &type, repoOdb, &id);
    if (rc < 0) {
      char hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(hex, sizeof hex, &id);
      return fail(std::string("reading object ") + hex + ": " + lastErrorText(rc));
    }
    const int rank = type == GIT_OBJECT_COMMIT ? 0
                     : type == GIT_OBJECT_TAG  ? 1
                     : type == GIT_OBJECT_TREE ? 2
                                               : 3;
    byType[rank].push_back(id);
  }

  git_packbuilder* raw = nullptr;
  int rc = git_packbuilder_new(&raw, repo);
  Packbuilder builder(raw);
  if (rc < 0) return fail(lastErrorText(rc));
  git_packbuilder_set_threads(builder.get(), policy.threads);
  for (const auto& group : byType)
    for (const auto& id : group) {
      rc = git_packbuilder_insert(builder.get(), &id, nullptr);
      if (rc < 0) return fail("adding to the pack: " + lastErrorText(rc));
    }

  const std::string staging = objectsDir + "/" + kStagingFolder;
  FolderRemover removeStaging{staging};
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0755) != 0) return fail(sys::callFailure("mkdir", staging, errno));
  rc = git_packbuilder_write(builder.get(), staging.c_str(), 0, nullptr, nullptr);
  if (rc < 0) return fail("writing the pack: " + lastErrorText(rc));

  const std::string file = std::string("pack-") + git_packbuilder_name(builder.get());
  const std::string packDir = objectsDir + "/pack";
  const Written written{packDir + "/" + file, git_packbuilder_object_count(builder.get())};
  // The name is the checksum of the content: a pack of that name in place
  // already is this very pack, and is not to be replaced under its index.
  if (isRegularFile(written.stem + ".idx") && isRegularFile(written.stem + ".pack")) return written;
  if (::mkdir(packDir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(sys::callFailure("mkdir", packDir, errno));
  for (const char* suffix : {".pack", ".idx"}) {
    const std::string from = staging + "/" + file + suffix;
    Status moved = syncPath(from, 0);
    if (moved && ::rename(from.c_str(), (written.stem + suffix).c_str()) != 0)
      moved = fail(sys::callFailure("rename", from, errno));
    if (!moved) {
      // No index made the pack visible; a pack without one would only sit
      // there, unseen by any reader and never removed.
      if (std::string_view(suffix) == ".idx") ::unlink((written.stem + ".pack").c_str());
      return fail(moved.error());
    }
  }
  if (auto synced = syncPath(packDir, O_DIRECTORY); !synced) return fail(synced.error());
  return written;
}

Status compact(git_repository* repo, const std::string& objectsDir, Survey survey,
               const CompactPolicy& policy, CompactOutcome& outcome) {
  if (auto dropped = dropReflogs(repo); !dropped) return dropped;
  if (auto limited = limitWindowMemory(repo, policy.windowMemory); !limited) return limited;

  const std::vector<PackFiles> rolled = chooseRollUp(survey.packs, survey.loose.size(), policy);
  const std::vector<PackFiles>& kept = survey.packs;
  // Rewriting one pack on its own gains nothing.
  if (survey.loose.empty() && rolled.size() < 2) return {};

  std::vector<std::string> keptIndexes;
  for (const auto& pack : kept) keptIndexes.push_back(pack.stem + ".idx");
  auto keptOdb = openPacks(keptIndexes);
  if (!keptOdb) return fail(keptOdb.error());

  // Every object of the loose store and of the rolled-up packs that no kept
  // pack holds yet goes into the new pack, reachable or not.
  std::vector<std::vector<git_oid>> rolledIds;
  std::vector<git_oid> candidates;
  for (const auto& object : survey.loose) candidates.push_back(object.id);
  for (const auto& pack : rolled) {
    auto odb = openPacks({pack.stem + ".idx"});
    if (!odb) return fail(odb.error());
    auto ids = listObjects(odb->get());
    if (!ids) return fail(ids.error());
    candidates.insert(candidates.end(), ids->begin(), ids->end());
    rolledIds.push_back(std::move(*ids));
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
  candidates.erase(
      std::unique(candidates.begin(), candidates.end(),
                  [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
      candidates.end());
  std::erase_if(candidates, [&](const git_oid& id) { return contains(keptOdb->get(), id); });

  Written written;
  if (!candidates.empty()) {
    git_odb* rawOdb = nullptr;
    const int rc = git_repository_odb(&rawOdb, repo);
    Odb repoOdb(rawOdb);
    if (rc < 0) return fail(lastErrorText(rc));
    auto result = writePack(repo, repoOdb.get(), candidates, objectsDir, policy);
    if (!result) return fail(result.error());
    written = std::move(*result);
    outcome.objectsPacked = written.objects;
    for (const char* suffix : {".pack", ".idx"}) {
      struct stat st {};
      if (::lstat((written.stem + suffix).c_str(), &st) == 0) outcome.packBytes += diskBytes(st);
    }
    keptIndexes.push_back(written.stem + ".idx");
  }
  outcome.compacted = true;

  // From here on, only what a pack that stays holds is removed.
  auto staying = openPacks(keptIndexes);
  if (!staying) return fail(staying.error());
  const auto present = [&](const git_oid& id) { return contains(staying->get(), id); };

  std::vector<std::string> fanOutDirs;
  for (const auto& object : survey.loose) {
    if (!present(object.id)) {
      ++outcome.looseKept;
      continue;
    }
    if (auto removed = removeFile(object.path); !removed) return removed;
    ++outcome.looseRemoved;
    fanOutDirs.push_back(fs::path(object.path).parent_path().string());
  }
  for (std::size_t i = 0; i < rolled.size(); ++i) {
    // The new pack came out byte for byte as this one (same name).
    if (rolled[i].stem == written.stem) continue;
    if (!std::all_of(rolledIds[i].begin(), rolledIds[i].end(), present)) continue;
    if (auto removed = removeFile(rolled[i].stem + ".idx"); !removed) return removed;
    for (const char* suffix : kPackCompanions)
      if (auto removed = removeFile(rolled[i].stem + suffix); !removed) return removed;
    ++outcome.packsRemoved;
  }
  std::sort(fanOutDirs.begin(), fanOutDirs.end());
  fanOutDirs.erase(std::unique(fanOutDirs.begin(), fanOutDirs.end()), fanOutDirs.end());
  for (const auto& dir : fanOutDirs) ::rmdir(dir.c_str());  // only when empty
  return {};
}

}  // namespace

Result<CompactOutcome> compactObjectStore(git_repository* repo, const CompactPolicy& policy) {
  git_buf buffer = GIT_BUF_INIT;
  const int rc = git_repository_item_path(&buffer, repo, GIT_REPOSITORY_ITEM_OBJECTS);
  std::string objectsDir = rc < 0 ? std::string() : std::string(buffer.ptr, buffer.size);
  git_buf_dispose(&buffer);
  if (rc < 0) return fail("locating the object store: " + lastErrorText(rc));
  while (objectsDir.size() > 1 && objectsDir.back() == '/') objectsDir.pop_back();

  auto survey = surveyObjects(objectsDir);
  if (!survey) return fail(survey.error());
  CompactOutcome outcome;
  outcome.objectBytesBefore = treeBytes(objectsDir);
  outcome.packsAfter = survey->packs.size();
  if (!overThreshold(*survey, policy)) {
    outcome.objectBytesAfter = outcome.objectBytesBefore;
    return outcome;
  }

  Status done = compact(repo, objectsDir, std::move(*survey), policy, outcome);
  // The handle keeps every pack it has read open and mapped; dropping its
  // caches lets the removed files go and the new pack be found. Whatever
  // compact() did, the handle must not keep files that may be gone.
  git_repository__cleanup(repo);
  if (!done) return fail(done.error());

  auto after = surveyObjects(objectsDir);
  if (after) outcome.packsAfter = after->packs.size();
  outcome.objectBytesAfter = treeBytes(objectsDir);
  return outcome;
}

}  // namespace ipsnare::repo::git
