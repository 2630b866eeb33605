// Replacing the whole content of a file so that a failure never leaves it half written, wherever
// the file system allows it, and writing it in place wherever it does not.
//
// The new bytes go to a temporary file in the target's folder, which takes the target's place
// with one rename once it is complete and on disk; until then the target keeps its old content,
// and a failure (a full disk, a kill) removes the temporary file or leaves it beside an intact
// target. The rename replaces the file where it really lies (a symbolic link in the workspace
// stays a link and its target is replaced), and it replaces the directory entry rather than the
// inode, so other hard links to the old file keep the old content.
//
// A rename is used only where the new file can be made exactly like the old one: the same owner
// and group, the same mode (set-ID bits included) and the same extended attributes (ACLs live
// there too). Where that is not possible the old inode is kept and written in place, as a plain
// write by the same account would do: when the server may not give the file its owner or group,
// when the folder forbids a new entry (no write permission, an immutable folder, a read-only file
// system under a file mounted from elsewhere), when an attribute cannot be copied, and when the
// target cannot be renamed over (a file that is a mount point of its own). A write in place by an
// account that does not own the file loses the set-ID bits, as the kernel clears them on such a
// write; a set-ID bit is never put on a file whose owner or group changed.
//
// A write in place never costs the file its old content either: the space for the new content is
// claimed before the first byte of the target changes, and where that claim proves nothing (the file
// system cannot claim space in advance, or it writes every overwritten block anew), the old content
// is kept aside and put back (and the file cut to its old size) when the write fails.
//
// File capabilities (security.capability) are never carried onto new content: a write by any
// account drops them, as it drops set-user-ID bits, and a rewritten program must not stay privileged.
//
// A file with other hard links that would have to be written in place is refused instead: the
// other links may lie outside the workspace, and the write would reach them.
//
// A new file appears only with its whole content: it is written under a temporary name and linked
// into place without replacing anything, so no reader ever sees it empty or half written, and a
// failed write leaves no name behind.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "helvane/fs/WorkspaceFs.h"

class TFileReplacement {
 public:
  // `target` is the regular file `rel`, already opened for writing (neither appending nor
  // truncating) below `fs`: the open is what proves the server may write it, and a write in place
  // goes through it. `created` says the open made it (it did not exist before): a failed
  // replacement then removes that empty file again. `path` names the target in error messages.
  // Raises "Could not create a temporary file beside <path>: ..." when the temporary file cannot
  // be made for another reason than the folder's refusal.
  TFileReplacement(const TWorkspaceFs& fs, const std::string& rel, int target, bool created, const std::string& path);
  // A new file `name` in `folder` (a descriptor below the workspace), which does not exist yet.
  // Raises "Could not create file <path>: ..." when the folder takes no new file.
  TFileReplacement(TUniqueFd folder, const std::string& name, const std::string& path);
  // Removes the temporary file unless Commit succeeded.
  ~TFileReplacement();
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;

  // Appends to the new content; raises "Could not write file <path>: ..." on failure.
  void Write(const char* data, size_t size);
  void Write(const std::string& data) { Write(data.data(), data.size()); }

  // Puts the new content in place: renames the completed temporary file, made like the target,
  // over it, or copies the content into the target itself; a new file is linked into place. Returns
  // the size of the new file, or kNameTaken when a new file's name has appeared meanwhile (nothing
  // was written; the caller writes the file that is there now). Raises "Could not write file
  // <path>: ..." on failure; the target then keeps its content (a write in place that was undone
  // says "...; the file was left unchanged").
  int64_t Commit();
  static constexpr int64_t kNameTaken = -1;

 private:
  // Gives the completed temporary file the target's attributes and mode; returns why that is not
  // possible, "" when the file is now exactly like the target.
  std::string MakeLikeTarget();
  // Copies the completed temporary file into the target, keeping the target's inode.
  int64_t CopyIntoTarget(const std::string& reason, int64_t size);
  // Puts the old content (`oldSize` bytes kept aside in `saved`) back after a failed copy that may
  // have overwritten its first `overwritten` bytes and changed its size. Returns 0, or the errno of
  // the failure that left the file changed.
  int PutBack(int saved, int64_t oldSize, int64_t overwritten);
  // Links the completed new file into place under its name, replacing nothing.
  int64_t LinkNewFile(int64_t size);
  // Refuses a write in place when the target has other hard links.
  void RequireSingleLink(const std::string& reason);
  // Removes the temporary file and an empty target made only for this write; then raises
  // "<action> <path>: <error>".
  [[noreturn]] void Fail(const std::string& action, int error);
  [[noreturn]] void FailWith(const std::string& message);
  // A write in place that failed before the target changed, or was undone: raises "Could not write
  // file <path>: <error>; the file was left unchanged".
  [[noreturn]] void FailUnchanged(int error);
  // Makes the temporary file beside the target under a fresh name; false (errno set) when the
  // folder refuses it.
  bool MakeTemporary(mode_t mode);
  // The temporary file has taken its place under the target's name: marks the write done and
  // syncs the folder. Returns `size`.
  int64_t Placed(int64_t size);
  // Makes an unnamed file in memory for content that cannot wait beside the target.
  static TUniqueFd MemoryFile(const char* name);
  void Discard();

  std::string path_;
  int targetFd_ = -1;  // -1 for a new file
  struct stat target_ = {};
  bool created_ = false;
  // The folder that really holds the target, and the target's and the temporary file's names in it.
  TUniqueFd folder_;
  std::string name_;
  std::string tempName_;
  // The temporary file: beside the target, or (tempName_ empty) in memory when the folder takes no
  // new entry.
  TUniqueFd temp_;
  // Why the temporary file cannot take the target's place ("" while it still may); the content
  // is then copied into the target once complete.
  std::string inPlaceReason_;
  bool committed_ = false;
};
