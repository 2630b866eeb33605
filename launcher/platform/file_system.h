// File-system operations the launcher needs, with the permission rules it relies on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace amb::fsys {

// The first place on the way to a path where an account other than root and `user` could change
// what the path leads to.
struct UntrustedStep {
  enum Kind {
    kForeignFolder,    // a folder on the way belongs to another account
    kWritableFolder,   // a folder on the way that others can write is not sticky
    kForeignLink,      // a link on the way (or the path itself) belongs to another account
  };
  Kind kind;
  std::string path;  // the folder or link, with every link before it resolved
  mode_t mode = 0;   // a folder's permission bits
};
// Walks the path from "/" as the system resolves it, following links (of root or `user` only),
// and checks every folder above the path's last component: it must belong to root or `user`, and
// one that other accounts can write (see othersCanWrite) must be sticky (then the entry below it
// is checked as its owner's).
// The last component itself is left to the caller, unless it is a link. The walk ends at the
// first component that does not exist (what follows is made by the user) or is no folder.
std::optional<UntrustedStep> untrustedStep(const std::string& path, uid_t user);

// Whether `group` is the user's own: `user` belongs to it (as its primary group or as a member)
// and no other account does, in either way. Such a group (each user's private group, by default)
// gives no one but the user its rights.
bool groupIsPrivateTo(gid_t group, uid_t user);
// Whether an account other than root and `user` can write a folder of this mode and group: one
// that others can write, or its group, unless that group is the user's own.
bool othersCanWrite(mode_t mode, gid_t group, uid_t user);
// The same for what is at the path (links followed); throws when nothing is there.
bool othersCanWrite(const std::string& path, uid_t user);

// Whether any file-system object (a dangling symbolic link included) is at the path.
bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// A regular file (links followed) that this process may execute.
bool isExecutableFile(const std::string& path);

// Creates the folder and every missing parent with mode 0700, whatever the umask.
// Folders that already exist are left as they are.
void makeFolders(const std::string& path);

// Writes the bytes into a temporary file of mode 0600 in the same folder and renames it over the
// target, so the target is replaced in one step and never readable by others, not even briefly.
void writeFileAtomically(const std::string& path, const std::string& bytes);
void setMode(const std::string& path, mode_t mode);
mode_t modeOf(const std::string& path);  // permission bits; throws when nothing is there
uid_t ownerOf(const std::string& path);   // links followed; throws when nothing is there
// Takes the group's and others' permissions from every regular file directly in the folder.
// Links and sub-folders are left alone, and so is what cannot be changed (another user's file).
void makeFilesPrivate(const std::string& folder);

std::string readFile(const std::string& path);
// Copies a file's bytes; the copy is created with mode 0600.
void copyFile(const std::string& from, const std::string& to);
// Removes a file; a failure is ignored.
void removeQuietly(const std::string& path);
// Renames a file over another in the same folder, in one step.
void renameOver(const std::string& from, const std::string& to);

std::string parentOf(const std::string& path);
std::string lastComponent(const std::string& path);

}  // namespace amb::fsys
