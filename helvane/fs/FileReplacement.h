// Replacing the whole content of a file so that a failure never leaves it half written. The new
// bytes go to a temporary file in the target's folder, which takes the target's place with one
// rename once it is complete and on disk; until then the target keeps its old content, and a
// failure (a full disk, a kill) removes the temporary file or leaves it beside an intact target.
//
// The rename replaces the file where it really lies (a symbolic link in the workspace stays a link
// and its target is replaced), and it replaces the directory entry rather than the inode, so other
// hard links to the old file keep the old content.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "helvane/fs/WorkspaceFs.h"

class TFileReplacement {
 public:
  // `target` is the regular file `rel`, already opened for writing below `fs` (the open is what
  // proves the server may write it; the descriptor is never written to). `created` says the open
  // made it (it did not exist before): a failed replacement then removes that empty file again.
  // `path` names the target in error messages. Raises "Could not create file <path>: ..." when
  // the temporary file cannot be made.
  TFileReplacement(const TWorkspaceFs& fs, const std::string& rel, int target, bool created, const std::string& path);
  // Removes the temporary file unless Commit succeeded.
  ~TFileReplacement();
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;

  // Appends to the new content; raises "Could not write file <path>: ..." on failure.
  void Write(const char* data, size_t size);
  void Write(const std::string& data) { Write(data.data(), data.size()); }

  // Flushes the new content to disk, gives it the target's permission bits and (as far as the
  // server may) its owner, and renames it over the target. Returns the size of the new file.
  // Raises "Could not write file <path>: ..." on failure, leaving the target as it was.
  int64_t Commit();

 private:
  // Removes the temporary file and an empty target made only for this write; then raises
  // "<action> <path>: <error>".
  [[noreturn]] void Fail(const std::string& action, int error);
  void Discard();

  std::string path_;
  struct stat target_;
  bool created_;
  // The folder that really holds the target, and the target's and the temporary file's names in it.
  TUniqueFd folder_;
  std::string name_;
  std::string tempName_;
  TUniqueFd temp_;
  bool committed_ = false;
};
