// RAII owners for the libgit2 handles the update task uses: each handle is
// owned from the call that creates it and freed as its scope ends.
#pragma once

#include <git2.h>

#include <memory>

namespace ipsnare::repo::git {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* handle) const noexcept {
    if (handle) Free(handle);
  }
};

template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repository = Handle<git_repository, git_repository_free>;
using Remote = Handle<git_remote, git_remote_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Object = Handle<git_object, git_object_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Blob = Handle<git_blob, git_blob_free>;
using Index = Handle<git_index, git_index_free>;
using Signature = Handle<git_signature, git_signature_free>;
using AnnotatedCommit = Handle<git_annotated_commit, git_annotated_commit_free>;

}  // namespace ipsnare::repo::git
