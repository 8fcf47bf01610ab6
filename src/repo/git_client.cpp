// libgit2 behind the operations the update cycle needs.
#include "repo/git_client.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "repo/progress_writer.hpp"
#include "repo/redact.hpp"

namespace ipsnare::repo::git {

namespace {

// Wraps libgit2 calls so that the update cycle sees results and error texts instead of return
// codes and raw pointers. Network operations share one pattern: a CallbackState on the stack
// carries credentials, progress and refusals, setCallbacks ties it to the options, and the
// callbacks fill it while the call runs. pull must come before commitAll on a new working copy, as
// it creates the local branch that commitAll needs; push then sends that branch. Error texts pass
// through redactSecrets before they leave.
constexpr const char* kRemoteName = "origin";

// One payload for all callbacks of one network operation.
struct CallbackState {
  const Credentials* credentials = nullptr;
  // Counts within one operation only: each clone, fetch and push makes its own state, so one
  // refusal does not block the next operation.
  int credentialCalls = 0;
  ProgressWriter* progress = nullptr;
  std::string rejection;  // first refused reference of a push
  bool rejectionLost = false;  // a refusal came but its text could not be kept
};

// libgit2 calls this after every 401 and would replay refused credentials
// many times over; the second call means the remote refused them, so stop.
// The credentials go only where they belong: a redirect to another host, or
// another port or scheme, asks in vain.
int acquireCredentials(git_credential** out, const char* url, const char* /*user*/,
                       unsigned int allowed, void* payload) noexcept {
  auto* state = static_cast<CallbackState*>(payload);
  bool offered = false;
  try {
    // Building the string argument may throw, and no exception may cross libgit2's C frames. On a
    // throw `offered` stays false, so the credentials are withheld.
    offered = state->credentials->offeredTo(url != nullptr ? url : "");
  } catch (...) {
  }
  if (!offered) {
    git_error_set_str(GIT_ERROR_CALLBACK,
                      "authentication required by a host the credentials are not for");
    // GIT_EUSER makes libgit2 give up the operation; the text set just before is what
    // lastErrorText then reports.
    return GIT_EUSER;
  }
  // The first request raises the count to 1 and gets the credentials; the second raises it to 2
  // and stops here.
  if (++state->credentialCalls > 1) {
    // git_error_last() would otherwise still hold an unrelated old error.
    git_error_set_str(GIT_ERROR_CALLBACK,
                      "authentication failed: the remote refused the credentials");
    return GIT_EUSER;
  }
  // Passing through makes libgit2 act as if no callback were set, so a server that takes no user
  // name with password gets nothing from here.
  if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
  return git_credential_userpass_plaintext_new(out, state->credentials->user.c_str(),
                                               state->credentials->password.c_str());
}

int sidebandProgress(const char* text, int length, void* payload) noexcept {
  auto* state = static_cast<CallbackState*>(payload);
  // `progress` is not null here, as setCallbacks installs this callback only when it is set.
  return ProgressWriter::callback(text, length, state->progress);
}

// Called from inside git_remote_push: nothing may unwind through libgit2, so
// a failure to record the refusal is itself recorded as one.
int pushUpdateReference(const char* refname, const char* status, void* payload) noexcept {
  auto* state = static_cast<CallbackState*>(payload);
  // A null status means the remote accepted the reference. Only the first refusal is kept, and
  // returning 0 lets libgit2 finish reporting the others.
  if (status == nullptr || !state->rejection.empty()) return 0;
  try {
    state->rejection = std::string("failed to push ") + refname + ": " + status;
  } catch (...) {
    state->rejectionLost = true;
  }
  return 0;
}

void setCallbacks(git_remote_callbacks& callbacks, CallbackState& state) {
  // The callbacks reach the state through this bare pointer, so the state must outlive the network
  // call; callers keep both in the same scope.
  callbacks.payload = &state;
  // Without credentials no callback is installed, and a remote that asks for a login makes libgit2
  // fail with its own error.
  if (state.credentials && state.credentials->present()) callbacks.credentials = acquireCredentials;
  if (state.progress) callbacks.sideband_progress = sidebandProgress;
  callbacks.push_update_reference = pushUpdateReference;
}

// Call it straight after the failing libgit2 call: the text comes from the library's last error,
// which a later call may replace.
Status failure(int rc) { return fail(lastErrorText(rc)); }

using Odb = Handle<git_odb, git_odb_free>;

// What a tree entry that is not a regular file is, for refusals.
std::string modeName(git_filemode_t mode) {
  switch (mode) {
    case GIT_FILEMODE_LINK: return "a symbolic link (mode 120000)";
    case GIT_FILEMODE_TREE: return "a folder (mode 040000)";
    case GIT_FILEMODE_COMMIT: return "a submodule (mode 160000)";
    default: {
      char octal[16];
      // Sixteen bytes are enough: a 32-bit value has at most 11 octal digits, plus the terminator.
      // Mode 0 prints as "000000".
      std::snprintf(octal, sizeof octal, "%06o", static_cast<unsigned>(mode));
      return std::string("of mode ") + octal;
    }
  }
}

Result<Commit> lookupCommit(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  const int rc = git_commit_lookup(&raw, repo, &id);
  // The handle takes the pointer before the code is checked, here and in the functions below, so
  // every return path releases it.
  Commit commit(raw);
  if (rc < 0) return fail(lastErrorText(rc));
  return commit;
}

// Fetches the branch into FETCH_HEAD and answers the fetched commit.
Result<AnnotatedCommit> fetchBranch(git_repository* repo, git_remote* origin,
                                    const std::string& branch, const Credentials& credentials) {
  CallbackState state;
  state.credentials = &credentials;
  git_fetch_options options;
  git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
  setCallbacks(options.callbacks, state);
  // With no ":destination" the refspec leaves the local branch where it is; the result is found
  // through FETCH_HEAD, and pull decides whether the branch may move.
  const std::string refspec = "refs/heads/" + branch;
  // git_strarray wants non-const char pointers. The array borrows the text, so `refspec` must live
  // until the fetch returns.
  char* refspecTexts[] = {const_cast<char*>(refspec.c_str())};
  const git_strarray refspecs = {refspecTexts, 1};
  int rc = git_remote_fetch(origin, &refspecs, &options, nullptr);
  if (rc < 0) return fail(lastErrorText(rc));
  git_annotated_commit* raw = nullptr;
  rc = git_annotated_commit_from_revspec(&raw, repo, "FETCH_HEAD");
  AnnotatedCommit fetched(raw);
  if (rc < 0) return fail(lastErrorText(rc));
  return fetched;
}

// Brings the index and the working files to the commit's tree, leaving
// changed files alone (the cycle never leaves any behind).
Status checkoutCommit(git_repository* repo, const git_oid& id) {
  auto commit = lookupCommit(repo, id);
  if (!commit) return fail(commit.error());
  git_tree* rawTree = nullptr;
  int rc = git_commit_tree(&rawTree, commit->get());
  Tree tree(rawTree);
  if (rc < 0) return failure(rc);
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  // In this mode a locally changed file that stands in the way of the new tree fails the checkout
  // instead of being overwritten.
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  rc = git_checkout_tree(repo, reinterpret_cast<const git_object*>(tree.get()), &checkout);
  if (rc < 0) return failure(rc);
  return {};
}

}  // namespace

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // libgit2's defaults suit a short-lived command, not a process that
    // makes a commit a minute for years: its object cache may grow to
    // 256 MB (every new commit and tree is cached) and it may keep 8 GB of
    // pack windows mapped. A few updates' worth is all the cycle reuses.
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(16) << 20);
    // git_libgit2_opts is variadic, so each cast must give exactly the type its option reads. 256
    // << 20 is 268,435,456 bytes, or 256 MB.
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<size_t>(256) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, static_cast<unsigned int>(64));
  });
}

std::string lastErrorText(int rc) {
  // libgit2 keeps the last error per thread, so this must run on the thread whose call failed.
  // With no text to be had, the code itself is reported, as in "git error -1".
  const git_error* error = git_error_last();
  std::string text = error && error->message ? error->message : "git error " + std::to_string(rc);
  return redactSecrets(text);
}

Result<Repository> cloneRepository(const std::string& url, const std::string& path,
                                   const Credentials& credentials) {
  ProgressWriter progress(STDOUT_FILENO);
  CallbackState state;
  state.credentials = &credentials;
  state.progress = &progress;
  git_clone_options options;
  git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
  setCallbacks(options.fetch_opts.callbacks, state);
  git_repository* raw = nullptr;
  // git_clone names the remote "origin" by default, the name lookupOrigin asks for later.
  const int rc = git_clone(&raw, url.c_str(), path.c_str(), &options);
  Repository repo(raw);
  // Comes before the check of the result, so progress text held back is written after a failed
  // clone too.
  progress.flush();
  if (rc < 0) return fail(lastErrorText(rc));
  return repo;
}

Result<Remote> lookupOrigin(git_repository* repo) {
  git_remote* raw = nullptr;
  const int rc = git_remote_lookup(&raw, repo, kRemoteName);
  Remote remote(raw);
  if (rc < 0) return fail(lastErrorText(rc));
  return remote;
}

Status pull(git_repository* repo, git_remote* origin, const std::string& branch,
            const Credentials& credentials) {
  auto fetched = fetchBranch(repo, origin, branch, credentials);
  if (!fetched) return fail(fetched.error());
  const std::string localRef = "refs/heads/" + branch;
  // The id lies inside the annotated commit, so `fetched` must stay alive as long as `tip` is
  // used.
  const git_oid& tip = *git_annotated_commit_id(fetched->get());

  // The clone checked out the remote's default branch; the cycle works on
  // the configured one, which may not exist locally yet.
  git_reference* rawBranch = nullptr;
  int rc = git_reference_lookup(&rawBranch, repo, localRef.c_str());
  Reference local(rawBranch);
  if (rc == GIT_ENOTFOUND) {
    // Files come first, the branch second and HEAD last. If the checkout fails, no branch has been
    // created, and the next pull takes this same path again.
    if (auto st = checkoutCommit(repo, tip); !st) return st;
    rc = git_reference_create(&rawBranch, repo, localRef.c_str(), &tip, 0, "pull: new branch");
    local.reset(rawBranch);
    if (rc < 0) return failure(rc);
    // HEAD must name the configured branch, because later checkouts and resets work relative to
    // HEAD.
    rc = git_repository_set_head(repo, localRef.c_str());
    return rc < 0 ? failure(rc) : Status{};
  }
  if (rc < 0) return failure(rc);

  git_merge_analysis_t analysis;
  git_merge_preference_t preference;
  const git_annotated_commit* heads[] = {fetched->get()};
  // Compares the fetched commit with the named local branch and not with whatever HEAD points at.
  rc = git_merge_analysis_for_ref(&analysis, &preference, repo, local.get(), heads, 1);
  if (rc < 0) return failure(rc);
  // This also holds when the local branch is ahead, with commits of its own on top of the fetched
  // tip; they are kept.
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return {};
  if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD))
    return fail("non-fast-forward update: the local branch has diverged from refs/heads/" + branch);

  // The checkout must precede the move of the branch. It compares the files with HEAD's tree; with
  // the branch moved first, the old files would look like local changes and be left as they are.
  if (auto st = checkoutCommit(repo, tip); !st) return st;
  git_reference* rawMoved = nullptr;
  rc = git_reference_set_target(&rawMoved, local.get(), &tip, "pull: fast-forward");
  Reference moved(rawMoved);
  if (rc < 0) return failure(rc);
  return {};
}

Result<git_oid> fetchRemoteTip(git_repository* repo, git_remote* origin,
                               const std::string& branch, const Credentials& credentials) {
  // Only fetches: unlike pull, it leaves the local branch, the index and the working files alone,
  // so the caller can choose what to do with the tip.
  auto fetched = fetchBranch(repo, origin, branch, credentials);
  if (!fetched) return fail(fetched.error());
  // Copies the id out before `fetched` is released.
  return *git_annotated_commit_id(fetched->get());
}

Status resetHard(git_repository* repo, const git_oid& id) {
  git_object* raw = nullptr;
  int rc = git_object_lookup(&raw, repo, &id, GIT_OBJECT_COMMIT);
  Object commit(raw);
  if (rc < 0) return failure(rc);
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
  // Moves the branch HEAD names, the index and the tracked files to the commit. Local commits that
  // are not part of its history drop off the branch, and uncommitted changes are lost.
  rc = git_reset(repo, commit.get(), GIT_RESET_HARD, &checkout);
  if (rc < 0) return failure(rc);
  return {};
}

Result<git_oid> localBranchTip(git_repository* repo, const std::string& branch) {
  git_reference* rawRef = nullptr;
  int rc = git_reference_lookup(&rawRef, repo, ("refs/heads/" + branch).c_str());
  Reference ref(rawRef);
  if (rc < 0) return fail(lastErrorText(rc));
  git_object* rawObject = nullptr;
  // Peeling follows the reference to the commit itself, so the id returned below is a commit's.
  rc = git_reference_peel(&rawObject, ref.get(), GIT_OBJECT_COMMIT);
  Object commit(rawObject);
  if (rc < 0) return fail(lastErrorText(rc));
  return *git_object_id(commit.get());
}

Result<TreeFile> treeFileAtCommit(git_repository* repo, const git_oid& id,
                                  const std::string& path) {
  auto commit = lookupCommit(repo, id);
  if (!commit) return fail(commit.error());
  git_tree* rawTree = nullptr;
  int rc = git_commit_tree(&rawTree, commit->get());
  Tree tree(rawTree);
  if (rc < 0) return fail(lastErrorText(rc));
  git_tree_entry* rawEntry = nullptr;
  // Walks nested folders, so "lists/a.txt" works as well as a name at the top. A path not in the
  // tree ends in the error return below.
  rc = git_tree_entry_bypath(&rawEntry, tree.get(), path.c_str());
  TreeEntry entry(rawEntry);
  if (rc < 0) return fail(lastErrorText(rc));
  TreeFile file;
  // The id belongs to the entry, which is released on return, so it is copied.
  git_oid_cpy(&file.id, git_tree_entry_id(entry.get()));
  file.mode = git_tree_entry_filemode(entry.get());
  // A submodule's id names a commit of another repository: nothing to read.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return file;
  git_odb* rawOdb = nullptr;
  rc = git_repository_odb(&rawOdb, repo);
  Odb odb(rawOdb);
  if (rc < 0) return fail(lastErrorText(rc));
  git_object_t type = GIT_OBJECT_INVALID;
  // Asks the object store for size and type only, so that readFileAtCommit can apply its limit
  // before it loads the content.
  rc = git_odb_read_header(&file.size, &type, odb.get(), &file.id);
  if (rc < 0) return fail(lastErrorText(rc));
  return file;
}

Result<std::string> readFileAtCommit(git_repository* repo, const git_oid& id,
                                     const std::string& path, std::size_t maxBytes) {
  auto file = treeFileAtCommit(repo, id, path);
  if (!file) return fail(file.error());
  // The mode has to be checked because a symbolic link is stored as a blob too; without this its
  // target path would be returned as the file's text.
  if (file->mode != GIT_FILEMODE_BLOB && file->mode != GIT_FILEMODE_BLOB_EXECUTABLE)
    return fail("the path '" + path + "' is " + modeName(file->mode) + ", not a regular file");
  // A file of exactly maxBytes passes: with a limit of 100, 100 bytes are read and 101 are
  // refused.
  if (file->size > maxBytes)
    return fail("the path '" + path + "' holds " + std::to_string(file->size) +
                " bytes, more than the limit of " + std::to_string(maxBytes));
  git_blob* rawBlob = nullptr;
  const int rc = git_blob_lookup(&rawBlob, repo, &file->id);
  Blob blob(rawBlob);
  if (rc < 0) return fail(lastErrorText(rc));
  // The pointer leads into the blob, so the string below copies the bytes before the blob goes.
  // The explicit length keeps zero bytes in the content.
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  return std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

Status stagePath(git_repository* repo, const std::string& path) {
  git_index* rawIndex = nullptr;
  int rc = git_repository_index(&rawIndex, repo);
  Index index(rawIndex);
  if (rc < 0) return failure(rc);
  // The path counts from the root of the working tree, not from the process's directory, which is
  // why appendDayLog passes the path without "repo/".
  rc = git_index_add_bypath(index.get(), path.c_str());
  if (rc < 0) return failure(rc);
  // The add changes only the index in memory; this writes it to disk.
  rc = git_index_write(index.get());
  if (rc < 0) return failure(rc);
  return {};
}

Result<git_oid> commitAll(git_repository* repo, const std::string& branch,
                          const std::string& message, const std::string& name,
                          const std::string& email) {
  git_index* rawIndex = nullptr;
  int rc = git_repository_index(&rawIndex, repo);
  Index index(rawIndex);
  if (rc < 0) return fail(lastErrorText(rc));
  // The "all" behaviour: changed and deleted tracked files, not untracked ones.
  rc = git_index_update_all(index.get(), nullptr, nullptr, nullptr);
  if (rc < 0) return fail(lastErrorText(rc));
  rc = git_index_write(index.get());
  if (rc < 0) return fail(lastErrorText(rc));
  git_oid treeId;
  // Stores the index as a tree object. It includes files staged earlier through stagePath, which
  // is how a new day log gets into the commit.
  rc = git_index_write_tree(&treeId, index.get());
  if (rc < 0) return fail(lastErrorText(rc));
  git_tree* rawTree = nullptr;
  rc = git_tree_lookup(&rawTree, repo, &treeId);
  Tree tree(rawTree);
  if (rc < 0) return fail(lastErrorText(rc));

  const std::string localRef = "refs/heads/" + branch;
  git_reference* rawBranch = nullptr;
  // The branch must already exist: this function makes no first commit, and a missing branch is an
  // error.
  rc = git_reference_lookup(&rawBranch, repo, localRef.c_str());
  Reference local(rawBranch);
  if (rc < 0) return fail(lastErrorText(rc));
  git_object* rawParent = nullptr;
  rc = git_reference_peel(&rawParent, local.get(), GIT_OBJECT_COMMIT);
  Object parent(rawParent);
  if (rc < 0) return fail(lastErrorText(rc));

  git_signature* rawSignature = nullptr;
  // Stamps the current time; libgit2 refuses an empty name or email.
  rc = git_signature_now(&rawSignature, name.c_str(), email.c_str());
  Signature signature(rawSignature);
  if (rc < 0) return fail(lastErrorText(rc));

  const git_commit* parents[] = {reinterpret_cast<const git_commit*>(parent.get())};
  git_oid commitId;
  // Naming the reference makes libgit2 move the branch to the new commit, and it refuses if the
  // branch no longer points at the parent. An unchanged tree still gives a commit.
  rc = git_commit_create(&commitId, repo, localRef.c_str(), signature.get(), signature.get(), nullptr,
                         message.c_str(), tree.get(), 1, parents);
  if (rc < 0) return fail(lastErrorText(rc));
  return commitId;
}

PushResult push(git_remote* origin, const std::string& branch, const Credentials& credentials) {
  ProgressWriter progress(STDOUT_FILENO);
  CallbackState state;
  state.credentials = &credentials;
  state.progress = &progress;
  git_push_options options;
  git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
  setCallbacks(options.callbacks, state);
  // For "main" this is "refs/heads/main:refs/heads/main". Without a leading "+" the push is not
  // forced, so commits of others on the remote are not overwritten.
  const std::string refspec = "refs/heads/" + branch + ":refs/heads/" + branch;
  char* refspecTexts[] = {const_cast<char*>(refspec.c_str())};
  const git_strarray refspecs = {refspecTexts, 1};
  const int rc = git_remote_push(origin, &refspecs, &options);
  progress.flush();
  // libgit2 answers this itself when the remote's tip is not part of the local history. It is
  // Rejected, like a refusal by the server, while other errors are Failed.
  if (rc == GIT_ENONFASTFORWARD) return {PushOutcome::Rejected, lastErrorText(rc)};
  if (rc < 0) return {PushOutcome::Failed, lastErrorText(rc)};
  // The call succeeds even when the server refused the reference; only the
  // per-reference status tells.
  if (!state.rejection.empty()) return {PushOutcome::Rejected, redactSecrets(state.rejection)};
  // Recording the refusal ran out of memory, so only the branch can be named. Without this check a
  // refused push would count as Pushed.
  if (state.rejectionLost) return {PushOutcome::Rejected, "failed to push refs/heads/" + branch};
  return {PushOutcome::Pushed, {}};
}

}  // namespace ipsnare::repo::git
