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
// claimed before the first byte of the target changes; where overwritten blocks take new ones (a
// copy-on-write file system: btrfs every one, XFS those shared with another file) the write is
// refused unchanged unless the file system has that room too; and where the claim proves nothing
// (the file system cannot claim space in advance, or writes overwritten blocks anew) the old content
// is kept aside and what was overwritten is put back when the write fails. The file is never
// shorter than before until the new content is whole and on disk, so a kill at any moment leaves
// every byte not yet overwritten; when the old content cannot go back, the error says which bytes
// hold the new content and which the old.
//
// Memory stays small whatever the file's size: content that waits outside the target (the old
// content kept aside, the new content when the target's folder takes no new file) goes to an
// unnamed file, readable by the server's account alone, on disk: beside the target or above it on
// the same file system where possible (on a copy-on-write file system a copy by reference there
// takes no room, and goes back without taking room), else in the workspace or a folder for
// temporary files; never to one kept in memory.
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
#include <vector>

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
  // says "...; the file was left unchanged"), or, where the old content could not all go back,
  // says "...; the file is left part written..." and which bytes hold new and which old content.
  int64_t Commit();
  static constexpr int64_t kNameTaken = -1;

 private:
  // Gives the completed temporary file the target's attributes and mode; returns why that is not
  // possible, "" when the file is now exactly like the target.
  std::string MakeLikeTarget();
  // Copies the completed temporary file into the target, keeping the target's inode.
  int64_t CopyIntoTarget(const std::string& reason, int64_t size);
  // Puts back the old content (`oldSize` bytes kept aside in `saved`, -1 when nothing was) after a
  // failed copy that overwrote the first `written` bytes, and, when `cut`, made the file shorter.
  // Returns "" when the file holds its old content again, else why not and what the file now holds.
  std::string PutBack(int saved, int64_t oldSize, int64_t written, bool cut);
  // Keeps the old content (the target's first `size` bytes) aside in a file on disk, as a copy by
  // reference where `byReference` and the file system allows; raises, with the target unchanged,
  // when the target cannot be read or no folder takes it.
  TUniqueFd KeepAside(int64_t size, bool byReference);
  // Refuses the write, with the target unchanged, unless the file system has room for the new
  // blocks that overwriting its first `overwritten` bytes takes: all of them (`everyBlock`), or
  // those shared with another file and the holes.
  void RequireRoomToOverwrite(bool everyBlock, int64_t overwritten, int64_t oldSize);
  // Gives back the space claimed past the old end of the target (`oldSize`).
  void ReleaseReservation(int64_t oldSize);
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
  // The folders on disk, in the order tried, where content that waits outside the target may go:
  // the target's own folder and those above it on its file system within the workspace (when
  // `beside`), the workspace, $TMPDIR, /var/tmp and /tmp, leaving out those kept in memory.
  std::vector<TUniqueFd> SpillFolders(bool beside) const;
  // An unnamed file in `folder`, readable by this account alone; invalid, with *error set, when the
  // folder takes none.
  static TUniqueFd MakeSpill(int folder, int* error);
  void Discard();

  // Room a copy-on-write overwrite needs beyond its new blocks, for the file system's records of
  // them: a fixed amount and one byte in kRecordShare of what is overwritten.
  static constexpr int64_t kRecordRoom = 1 << 20;
  static constexpr int64_t kRecordShare = 32;

  std::string path_;
  const TWorkspaceFs* fs_ = nullptr;  // the workspace below which the target lies
  int targetFd_ = -1;  // -1 for a new file
  struct stat target_ = {};
  bool created_ = false;
  // The folder that really holds the target, and the target's and the temporary file's names in it.
  TUniqueFd folder_;
  std::string name_;
  std::string tempName_;
  // The temporary file: beside the target, or (tempName_ empty) an unnamed file on disk elsewhere
  // when the folder takes no new entry.
  TUniqueFd temp_;
  // The bytes from the start of the target whose space was claimed for the new content.
  int64_t reserved_ = 0;
  // Why the temporary file cannot take the target's place ("" while it still may); the content
  // is then copied into the target once complete.
  std::string inPlaceReason_;
  bool committed_ = false;
};
