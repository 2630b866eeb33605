#include "helvane/fs/FsTools.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "helvane/McpJson.h"
#include "helvane/fs/FileLocks.h"
#include "helvane/fs/FileReplacement.h"
#include "helvane/fs/WorkspaceFs.h"
#include "runtime/Utf8Text.h"

namespace {

std::string CurrentFolder() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
}

// The real location of an existing path (links resolved), or "" when it cannot be found.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

bool IsBelow(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string ParentOf(const std::string& absolutePath) {
  std::string::size_type slash = absolutePath.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : absolutePath.substr(0, slash);
}

// Where a symbolic link whose target does not exist points, as an absolute path below its folder's real
// location; "" when the path is no such link, or when its target holds a ".." (whose meaning would
// depend on links met on the way, which a textual fold cannot see).
std::string DanglingLinkTarget(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return "";
  if (stat(path.c_str(), &info) == 0 || errno != ENOENT) return "";
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return "";
  std::string target(buffer.data(), static_cast<size_t>(length));
  if (("/" + target + "/").find("/../") != std::string::npos) return "";
  if (target[0] == '/') return TFsTools::NormalizePath(target);
  std::string folder = RealPath(ParentOf(path));
  return folder.empty() ? "" : TFsTools::NormalizePath(folder + "/" + target);
}

std::runtime_error EscapeError(const std::string& given) {
  return std::runtime_error("Path escapes workspace: " + given);
}

void MakeFolderTree(const std::string& path) {
  std::string::size_type pos = 1;
  while (pos <= path.size()) {
    std::string::size_type slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    mkdir(path.substr(0, slash).c_str(), 0777);
    pos = slash + 1;
  }
}

[[noreturn]] void RaiseFileError(const std::string& action, const std::string& path, int error) {
  throw std::runtime_error(action + " " + path + ": " + std::generic_category().message(error));
}

std::string ParentRel(const std::string& rel) {
  std::string::size_type slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

std::string ChildRel(const std::string& rel, const std::string& name) {
  return rel == "." ? name : rel + "/" + name;
}

std::string LastName(const std::string& absolutePath) {
  return absolutePath.substr(absolutePath.rfind('/') + 1);
}

// Local time as 2026-03-01T09:05:07.
std::string FormatModified(const struct timespec& when) {
  struct tm local;
  time_t seconds = when.tv_sec;
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of UTF-8 text without a character that is cut off at its end. Text that is no UTF-8
// (a byte that starts no sequence, a missing continuation) keeps its whole length; a slice may begin
// inside a character.
size_t CompleteUtf8Length(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && i < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  while (i < text.size()) {
    const TUtf8Sequence s = DecodeUtf8At(text, i);
    if (s.Truncated) return i;
    if (!s.WellFormed) return text.size();
    i += s.Length;
  }
  return text.size();
}

// Refuses a value below the argument's minimum: "<name> must be >= <minimum>".
void RequireMinimum(int64_t value, const TIntegerArgument& argument) {
  if (value < argument.minimum) {
    throw std::runtime_error(std::string(argument.name) + " must be >= " + std::to_string(argument.minimum));
  }
}

// Reads up to `count` bytes from `offset`; stops early at the end of the file.
std::string ReadAt(int fd, int64_t offset, int64_t count, const std::string& path) {
  std::string data(static_cast<size_t>(count), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t got = pread(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) RaiseFileError("Could not read file", path, errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  data.resize(done);
  return data;
}

}  // namespace

// The state of one search: the lower-cased query, the switches and the hits so far.
struct TFsTools::TSearch {
  std::string query;
  bool recursive = true;
  size_t maxResults = 100;
  TJson results = TJson::array();
  bool Full() const { return results.size() >= maxResults; }
};

TFsTools::TFsTools(const std::string& root, bool allowDelete)
    : root_(NormalizePath(IsAbsolutePath(root) ? root : CurrentFolder() + "/" + root)),
      allowDelete_(allowDelete) {
  MakeFolderTree(root_);
}

bool TFsTools::IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string TFsTools::NormalizePath(const std::string& absolutePath) {
  std::vector<std::string> parts;
  std::string::size_type pos = 0;
  while (pos <= absolutePath.size()) {
    std::string::size_type slash = absolutePath.find('/', pos);
    if (slash == std::string::npos) slash = absolutePath.size();
    std::string part = absolutePath.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  if (parts.empty()) return "/";
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result;
}

bool TFsTools::IsInsideWorkspace(const std::string& path) const {
  return IsBelow(NormalizePath(IsAbsolutePath(path) ? path : root_ + "/" + path), root_);
}

std::string TFsTools::ResolvePath(const std::string& path) const { return Resolve(path, true).path; }

TFsTools::TTarget TFsTools::Resolve(const std::string& given, bool followLast) const {
  if (given.find('\0') != std::string::npos) throw std::runtime_error("Path must not contain a NUL byte");
  std::string path = given.empty() ? "." : given;
  std::string resolved = NormalizePath(IsAbsolutePath(path) ? path : root_ + "/" + path);
  if (!IsBelow(resolved, root_)) throw EscapeError(given);

  std::string realRoot = RealPath(root_);
  if (realRoot.empty()) throw std::runtime_error("Workspace folder is not available: " + root_);
  // The deepest ancestor that exists (the path itself when it does, also as a dangling link) must
  // really lie below the root: a link inside the workspace must not lead out of it.
  std::string existing = followLast || resolved == root_ ? resolved : ParentOf(resolved);
  struct stat info;
  // Nothing longer than PATH_MAX can exist: the walk up starts below that length, so a huge path
  // costs one cut instead of one copy per component.
  if (existing.size() >= PATH_MAX) existing.resize(existing.rfind('/', PATH_MAX - 1));
  std::string real;
  for (;;) {
    while (lstat(existing.c_str(), &info) != 0 && existing != root_) existing = ParentOf(existing);
    real = RealPath(existing);
    if (!real.empty() || existing == root_) break;
    // A link that leads nowhere is judged by its target (below). Any other entry lies where its
    // folder lies: when it cannot be found a moment after the walk saw it (another program is
    // renaming a folder on the path), the folder is looked at instead.
    if (lstat(existing.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) break;
    existing = ParentOf(existing);
  }
  // A dangling link is judged by where it points: the deepest existing ancestor of its target.
  for (int hops = 0; real.empty() && hops < 40; ++hops) {
    existing = DanglingLinkTarget(existing);
    if (existing.empty()) break;
    while (lstat(existing.c_str(), &info) != 0 && existing != "/") existing = ParentOf(existing);
    real = RealPath(existing);
  }
  if (real.empty() || !IsBelow(real, realRoot)) throw EscapeError(given);
  return TTarget{given, resolved, RelativeToWorkspace(resolved)};
}

std::string TFsTools::RelativeToWorkspace(const std::string& path) const {
  if (path == root_) return ".";
  if (IsBelow(path, root_)) return path.substr(root_ == "/" ? 1 : root_.size() + 1);
  return path;
}

namespace {

// Looks an entry up without opening it: opening a FIFO would wake a program waiting at its other end,
// and opening a device can act on it. False, with errno set, when it cannot be looked up.
bool LookAt(const TWorkspaceFs& fs, const std::string& rel, int flags, struct stat* info) {
  TUniqueFd fd = fs.Open(rel, O_PATH | flags);
  return fd.Valid() && fstat(fd.Get(), info) == 0;
}

// Opens an existing file for reading without blocking on a FIFO, and requires a regular file.
TUniqueFd OpenRegularFile(const TWorkspaceFs& fs, const std::string& rel, const std::string& given,
                          const std::string& path, int flags, struct stat* info) {
  if (!LookAt(fs, rel, 0, info)) {
    if (errno == EXDEV) throw EscapeError(given);
    if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("File not found: " + path);
    RaiseFileError("Could not open file", path, errno);
  }
  if (S_ISDIR(info->st_mode)) throw std::runtime_error("File not found: " + path);
  if (!S_ISREG(info->st_mode)) throw std::runtime_error("Not a regular file: " + path);
  // The entry may still be swapped between the look and the open: the open does not block, and the
  // kind is checked again.
  TUniqueFd fd = fs.Open(rel, flags | O_NONBLOCK);
  if (!fd.Valid()) {
    if (errno == EXDEV) throw EscapeError(given);
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) throw std::runtime_error("File not found: " + path);
    RaiseFileError("Could not open file", path, errno);
  }
  if (fstat(fd.Get(), info) != 0) RaiseFileError("Could not open file", path, errno);
  if (S_ISDIR(info->st_mode)) throw std::runtime_error("File not found: " + path);
  if (!S_ISREG(info->st_mode)) throw std::runtime_error("Not a regular file: " + path);
  return fd;
}

// Opens an existing file for writing, without blocking on a FIFO; it must be a regular file. The
// open proves that the server may write the file (a read-only file is refused here with the
// system's reason). Returns an invalid descriptor when nothing has the name: a new file is made
// whole under a temporary name instead (TFileReplacement). A dangling link is followed, and what it
// leads to is created by the open, as by a plain write; *created says so.
TUniqueFd OpenForWriting(const TWorkspaceFs& fs, const std::string& rel, const std::string& given,
                         const std::string& path, struct stat* info, bool* created) {
  const bool existed = LookAt(fs, rel, 0, info);
  const int lookError = errno;
  if (existed && !S_ISREG(info->st_mode) && !S_ISDIR(info->st_mode)) {
    throw std::runtime_error("Not a regular file: " + path);
  }
  *created = false;
  int flags = O_WRONLY | O_NONBLOCK;
  if (!existed) {
    struct stat entry;
    if (lookError == ENOENT && !(LookAt(fs, rel, O_NOFOLLOW, &entry) && S_ISLNK(entry.st_mode))) return TUniqueFd();
    flags |= O_CREAT;
    *created = true;
  }
  TUniqueFd fd = fs.Open(rel, flags, 0666);
  if (!fd.Valid()) {
    if (errno == ENOENT && !*created) return TUniqueFd();  // removed since the look
    if (errno == EXDEV) throw EscapeError(given);
    RaiseFileError("Could not create file", path, errno);
  }
  if (fstat(fd.Get(), info) != 0) RaiseFileError("Could not create file", path, errno);
  if (!S_ISREG(info->st_mode)) throw std::runtime_error("Not a regular file: " + path);
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// How often a call looks for the file its path names again after the lock it waited for turned out
// to be that of a file which has been replaced or removed meanwhile. Each retry means that another
// write finished; only a program outside the server that keeps replacing the file runs them out.
constexpr int kMaximumLockAttempts = 1000;

// Opens the file a path names with `open` (which fills *info) and takes the server's lock on it,
// so that writes to one file happen one after another. A write before ours may have put a new file
// in the name's place (a replacement by rename) or removed it while we waited: the lock is then
// that of a file the path no longer names, and the path is opened again. `lookFlags` says how the
// path is looked up again (O_NOFOLLOW: the entry itself, as `open` found it). An invalid
// descriptor from `open` is returned as it is, with no lock.
template <typename Open>
TUniqueFd OpenLocked(const TWorkspaceFs& fs, const std::string& rel, int lookFlags, const std::string& path,
                     struct stat* info, TFileLocks::TGuard* guard, Open open) {
  for (int attempt = 0;; ++attempt) {
    TUniqueFd fd = open();
    if (!fd.Valid()) return fd;  // nothing to lock: the caller makes the file
    *guard = TFileLocks::Shared().Lock(info->st_dev, info->st_ino);
    struct stat now;
    if (LookAt(fs, rel, lookFlags, &now) && SameFile(now, *info)) return fd;
    guard->Release();
    if (attempt >= kMaximumLockAttempts) {
      throw std::runtime_error("Could not write file " + path + ": it keeps being replaced by another program");
    }
  }
}

// Takes the server's lock on the entry a path names itself (a link, not what it leads to), for a
// move or a deletion of it; no lock when there is no such entry (the operation then reports that).
TFileLocks::TGuard LockEntry(const TWorkspaceFs& fs, const std::string& rel, const std::string& path) {
  TFileLocks::TGuard guard;
  struct stat info;
  for (int attempt = 0; attempt <= kMaximumLockAttempts; ++attempt) {
    if (!LookAt(fs, rel, O_NOFOLLOW, &info)) return TFileLocks::TGuard();
    guard = TFileLocks::Shared().Lock(info.st_dev, info.st_ino);
    struct stat now;
    if (LookAt(fs, rel, O_NOFOLLOW, &now) && SameFile(now, info)) return guard;
    guard.Release();
  }
  throw std::runtime_error("Could not change " + path + ": it keeps being replaced by another program");
}

// Gives the file a path names the content that `fill` writes into a TFileReplacement; `fill` is
// told the existing file's state, or null for a new file, and may be called again when a new file's
// name appears meanwhile (that file is then written instead). An existing file is written under its
// lock (TFileLocks), unless the caller holds it already (`lock` false). Returns the new size.
template <typename Fill>
int64_t PutFile(const TWorkspaceFs& fs, const std::string& rel, const std::string& given, const std::string& path,
                bool lock, Fill fill) {
  for (int attempt = 0;; ++attempt) {
    struct stat info;
    bool created = false;
    TFileLocks::TGuard guard;
    auto open = [&] { return OpenForWriting(fs, rel, given, path, &info, &created); };
    TUniqueFd fd = lock ? OpenLocked(fs, rel, 0, path, &info, &guard, open) : open();
    if (fd.Valid()) {
      TFileReplacement replacement(fs, rel, fd.Get(), created, path);
      fill(replacement, &info);
      return replacement.Commit();
    }
    std::string name;
    TUniqueFd folder = fs.OpenParent(rel, &name);
    if (!folder.Valid()) {
      if (errno == EXDEV) throw EscapeError(given);
      RaiseFileError("Could not create file", path, errno);
    }
    TFileReplacement replacement(std::move(folder), name, path);
    fill(replacement, nullptr);
    const int64_t size = replacement.Commit();
    if (size != TFileReplacement::kNameTaken) return size;
    if (attempt >= kMaximumLockAttempts) {
      throw std::runtime_error("Could not write file " + path + ": it keeps being replaced by another program");
    }
  }
}

TWorkspaceFs OpenWorkspace(const std::string& root) {
  TWorkspaceFs fs(root);
  if (!fs.Valid()) throw std::runtime_error("Workspace folder is not available: " + root);
  return fs;
}

// A folder, or a link that leads to a folder inside the workspace.
bool IsDirectoryEntry(const TWorkspaceFs& fs, const std::string& rel, const struct stat& linkInfo) {
  if (S_ISDIR(linkInfo.st_mode)) return true;
  if (!S_ISLNK(linkInfo.st_mode)) return false;
  return fs.Open(rel, O_PATH | O_DIRECTORY).Valid();
}

uint32_t Attributes(const TWorkspaceFs& fs, const std::string& rel, const std::string& name,
                    const struct stat& info) {
  uint32_t attributes = 0x20;
  if (IsDirectoryEntry(fs, rel, info)) attributes |= 0x10;
  if (name.size() > 1 && name[0] == '.' && name[1] != '.') attributes |= 0x02;
  if (!S_ISLNK(info.st_mode) && (info.st_mode & S_IWUSR) == 0) attributes |= 0x01;
  if (S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISFIFO(info.st_mode))
    attributes |= 0x04;
  if (S_ISLNK(info.st_mode)) attributes |= 0x400;
  return attributes;
}

int64_t EntrySize(const struct stat& info) { return S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0; }

}  // namespace

TJson TFsTools::ListDirectory(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", "."), true);
  TWorkspaceFs fs = OpenWorkspace(root_);
  TUniqueFd fd = fs.Open(target.rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd.Valid()) {
    if (errno == EXDEV) throw EscapeError(target.given);
    if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("Directory not found: " + target.path);
    RaiseFileError("Could not open directory", target.path, errno);
  }
  DIR* dir = fdopendir(fd.Get());
  if (dir == nullptr) RaiseFileError("Could not open directory", target.path, errno);
  fd.Release();
  std::unique_ptr<DIR, DirCloser> owner(dir);

  TJson entries = TJson::array();
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    std::string rel = ChildRel(target.rel, name);
    TJson item = TJson::object();
    item["name"] = name;
    item["path"] = rel;
    item["is_directory"] = IsDirectoryEntry(fs, rel, info);
    item["size"] = EntrySize(info);
    item["modified"] = FormatModified(info.st_mtim);
    entries.push_back(std::move(item));
  }
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["entries"] = std::move(entries);
  return result;
}

TJson TFsTools::ReadFile(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", ""), true);
  int64_t offset = ReadIntegerArgument(args, kOffsetArgument);
  int64_t limit = ReadIntegerArgument(args, kLimitArgument);
  RequireMinimum(offset, kOffsetArgument);
  RequireMinimum(limit, kLimitArgument);
  limit = std::min(limit, kMaximumReadBytes);

  TWorkspaceFs fs = OpenWorkspace(root_);
  struct stat info;
  TUniqueFd fd = OpenRegularFile(fs, target.rel, target.given, target.path, O_RDONLY, &info);
  int64_t size = info.st_size;
  offset = std::min(offset, size);
  std::string content = ReadAt(fd.Get(), offset, std::min(limit, size - offset), target.path);
  // A cut inside a UTF-8 character is moved back to the character's start, so that a read from
  // offset + bytes_read continues with whole characters. A window too short for the character at its
  // start gets that whole character instead (at most 3 bytes past the limit): cutting it would split
  // it into pieces that can never be put back together, and moving back would make no progress.
  if (offset + static_cast<int64_t>(content.size()) < size) {
    size_t complete = CompleteUtf8Length(content);
    if (complete > 0) {
      content.resize(complete);
    } else if (!content.empty()) {
      std::string whole = ReadAt(fd.Get(), offset, std::min<int64_t>(4, size - offset), target.path);
      const TUtf8Sequence first = DecodeUtf8At(whole, 0);
      // A character cut short by the end of the file is returned as the file's rest; bytes that are
      // no UTF-8 stay as they are.
      if (first.WellFormed) {
        whole.resize(first.Length);
        content = std::move(whole);
      } else if (first.Truncated) {
        content = std::move(whole);
      }
    }
  }
  int64_t bytesRead = static_cast<int64_t>(content.size());
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["content"] = std::move(content);
  result["offset"] = offset;
  result["bytes_read"] = bytesRead;
  result["file_size"] = size;
  result["truncated"] = offset + bytesRead < size;
  return result;
}

TJson TFsTools::WriteFile(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", ""), true);
  std::string content = JsonUTF8String(&args, "content", "");
  bool createDirectories = JsonBoolean(&args, "create_directories", true);
  TWorkspaceFs fs = OpenWorkspace(root_);
  if (createDirectories && target.rel != ".") fs.MakeDirectories(ParentRel(target.rel));
  PutFile(fs, target.rel, target.given, target.path, true,
          [&](TFileReplacement& replacement, const struct stat*) { replacement.Write(content); });
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["bytes_written"] = static_cast<int64_t>(content.size());
  return result;
}

TJson TFsTools::ReplaceText(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", ""), true);
  std::string oldText = JsonUTF8String(&args, "old_text", "");
  std::string newText = JsonUTF8String(&args, "new_text", "");
  if (oldText.empty()) throw std::runtime_error("old_text must not be empty");
  // Compared in full: cut to 32 bits, an absurd count such as 2^32 + 1 would pass as 1 and let the
  // edit go ahead against the caller's expectation.
  const int64_t expected = ReadIntegerArgument(args, kExpectedOccurrencesArgument);

  TWorkspaceFs fs = OpenWorkspace(root_);
  struct stat info;
  std::string text;
  // The file's lock is held from the read to the write, so that no other edit of it lands in
  // between and is lost when this one replaces the file.
  TFileLocks::TGuard guard;
  {
    TUniqueFd fd = OpenLocked(fs, target.rel, 0, target.path, &info, &guard, [&] {
      return OpenRegularFile(fs, target.rel, target.given, target.path, O_RDONLY, &info);
    });
    if (info.st_size > kMaximumReplaceBytes) {
      throw std::runtime_error("File is too large to edit in place: " + target.path + " (" +
                               std::to_string(info.st_size) + " bytes; at most " +
                               std::to_string(kMaximumReplaceBytes) + ")");
    }
    text = ReadAt(fd.Get(), 0, info.st_size, target.path);
  }
  int64_t count = 0;  // wider than the expected count: a huge file can hold more than 2^31 hits
  std::string replaced;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(oldText, pos)) != std::string::npos; pos = hit + oldText.size()) {
    replaced.append(text, pos, hit - pos);
    replaced += newText;
    ++count;
  }
  replaced.append(text, pos, std::string::npos);
  if (count != expected) {
    throw std::runtime_error("Expected " + std::to_string(expected) + " occurrence(s), found " +
                             std::to_string(count));
  }
  PutFile(fs, target.rel, target.given, target.path, false,
          [&](TFileReplacement& replacement, const struct stat*) { replacement.Write(replaced); });
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["replacements"] = count;
  return result;
}

TJson TFsTools::SearchFiles(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", "."), true);
  TSearch search;
  search.query = JsonUTF8String(&args, "query", "");
  if (search.query.empty()) throw std::runtime_error("query must not be empty");
  std::transform(search.query.begin(), search.query.end(), search.query.begin(), LowerAscii);
  search.recursive = JsonBoolean(&args, "recursive", true);
  int64_t maxResults = ReadIntegerArgument(args, kMaxResultsArgument);
  search.maxResults =
      static_cast<size_t>(std::clamp(maxResults, kMaxResultsArgument.minimum, kMaxResultsArgument.maximum));

  TWorkspaceFs fs = OpenWorkspace(root_);
  struct stat info;
  if (!LookAt(fs, target.rel, 0, &info)) {
    if (errno == EXDEV) throw EscapeError(target.given);
    if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("Path not found: " + target.path);
    RaiseFileError("Could not open", target.path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    SearchDirectory(fs, target.rel, true, search);
  } else if (S_ISREG(info.st_mode)) {
    TUniqueFd fd = fs.Open(target.rel, O_RDONLY | O_NONBLOCK);
    if (!fd.Valid()) RaiseFileError("Could not open", target.path, errno);
    if (fstat(fd.Get(), &info) != 0) RaiseFileError("Could not open", target.path, errno);
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("Not a regular file: " + target.path);
    SearchSingleFile(fd.Get(), target.rel, search);
  } else {
    throw std::runtime_error("Not a regular file: " + target.path);
  }
  TJson result = TJson::object();
  result["query"] = JsonUTF8String(&args, "query", "");
  result["results"] = std::move(search.results);
  return result;
}

void TFsTools::SearchDirectory(const TWorkspaceFs& fs, const std::string& rel, bool top,
                               TSearch& search) const {
  // The names are read first and the folder closed again, so that a deep tree holds one descriptor
  // at a time.
  std::vector<std::string> names;
  {
    // Below the searched folder, a folder swapped for a link in the meantime is not entered.
    TUniqueFd fd = fs.Open(rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK | (top ? 0 : O_NOFOLLOW));
    if (!fd.Valid()) return;
    DIR* dir = fdopendir(fd.Get());
    if (dir == nullptr) return;
    fd.Release();
    std::unique_ptr<DIR, DirCloser> owner(dir);
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    if (search.Full()) return;
    std::string child = ChildRel(rel, name);
    // The walk stays out of linked folders (and so out of link loops); a link that leads to a file
    // inside the workspace is followed.
    struct stat info;
    if (!LookAt(fs, child, O_NOFOLLOW, &info)) continue;
    bool isLink = S_ISLNK(info.st_mode);
    if (isLink && !LookAt(fs, child, 0, &info)) continue;
    if (S_ISDIR(info.st_mode)) {
      if (search.recursive && !isLink) SearchDirectory(fs, child, false, search);
    } else if (S_ISREG(info.st_mode) && info.st_size <= kMaximumWalkFileBytes) {
      // Checked again once open: the entry may have been swapped after the look.
      TUniqueFd fd = fs.Open(child, O_RDONLY | O_NONBLOCK | (isLink ? 0 : O_NOFOLLOW));
      if (!fd.Valid() || fstat(fd.Get(), &info) != 0) continue;
      if (!S_ISREG(info.st_mode) || info.st_size > kMaximumWalkFileBytes) continue;
      SearchSingleFile(fd.Get(), child, search);
    }
  }
}

void TFsTools::SearchSingleFile(int fd, const std::string& rel, TSearch& search) const {
  // The file is streamed: a line keeps at most kMaximumLineTextBytes of text for the hit, and the part
  // of it not yet scanned for the query stays small, so memory does not grow with the file.
  const std::string& query = search.query;
  std::string lineText;
  std::string unscanned;
  bool matched = false;
  bool inLine = false;
  bool afterCarriageReturn = false;
  int64_t lineNumber = 0;

  auto scan = [&](bool final) {
    if (!matched && unscanned.find(query) != std::string::npos) matched = true;
    if (!final && unscanned.size() >= query.size()) unscanned.erase(0, unscanned.size() - (query.size() - 1));
  };
  auto endLine = [&]() {
    ++lineNumber;
    scan(true);
    if (matched) {
      if (lineText.size() >= kMaximumLineTextBytes) lineText.resize(CompleteUtf8Length(lineText));
      TJson hit = TJson::object();
      hit["path"] = rel;
      hit["line"] = lineNumber;
      hit["text"] = lineText;
      search.results.push_back(std::move(hit));
    }
    lineText.clear();
    unscanned.clear();
    matched = false;
    inLine = false;
  };

  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or a file that cannot be read: skipped silently
    size_t i = 0;
    size_t n = static_cast<size_t>(got);
    while (i < n) {
      if (afterCarriageReturn && buffer[i] == '\n') {
        afterCarriageReturn = false;
        ++i;
        continue;
      }
      afterCarriageReturn = false;
      size_t j = i;
      while (j < n && buffer[j] != '\n' && buffer[j] != '\r') ++j;
      if (j > i) {
        inLine = true;
        size_t room = kMaximumLineTextBytes - std::min(kMaximumLineTextBytes, lineText.size());
        lineText.append(buffer.data() + i, std::min(room, j - i));
        for (size_t k = i; k < j; ++k) unscanned.push_back(LowerAscii(buffer[k]));
        if (unscanned.size() >= 65536 + query.size()) scan(false);
      }
      if (j < n) {
        afterCarriageReturn = buffer[j] == '\r';
        endLine();
        if (search.Full()) return;
      }
      i = j + 1;
    }
  }
  if (inLine) endLine();
}

TJson TFsTools::StatPath(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", ""), false);
  TWorkspaceFs fs = OpenWorkspace(root_);
  struct stat info;
  if (target.rel == ".") {
    if (fstat(fs.RootFd(), &info) != 0) RaiseFileError("Could not read metadata of", target.path, errno);
  } else {
    std::string name;
    TUniqueFd parent = fs.OpenParent(target.rel, &name);
    if (!parent.Valid() && errno == EXDEV) throw EscapeError(target.given);
    if (!parent.Valid() || fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("Path not found: " + target.path);
      RaiseFileError("Could not read metadata of", target.path, errno);
    }
  }
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["exists"] = true;
  result["is_directory"] = IsDirectoryEntry(fs, target.rel, info);
  result["size"] = EntrySize(info);
  result["modified"] = FormatModified(info.st_mtim);
  result["attributes"] = Attributes(fs, target.rel, LastName(target.path), info);
  return result;
}

TJson TFsTools::MakeDirectory(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", ""), true);
  TWorkspaceFs fs = OpenWorkspace(root_);
  int error = fs.MakeDirectories(target.rel);
  if (error == EXDEV) throw EscapeError(target.given);
  if (error != 0) throw std::runtime_error("Could not create directory: " + target.path);
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["created"] = true;
  return result;
}

TJson TFsTools::MovePath(const TJson& args) const {
  TTarget source = Resolve(JsonString(&args, "source", ""), false);
  TTarget target = Resolve(JsonString(&args, "target", ""), false);
  std::string failure = "Could not move " + source.path + " to " + target.path;
  if (source.rel == "." || target.rel == ".") throw std::runtime_error(failure);
  TWorkspaceFs fs = OpenWorkspace(root_);
  fs.MakeDirectories(ParentRel(target.rel));
  std::string sourceName;
  std::string targetName;
  TUniqueFd sourceParent = fs.OpenParent(source.rel, &sourceName);
  if (!sourceParent.Valid() && errno == EXDEV) throw EscapeError(source.given);
  TUniqueFd targetParent = fs.OpenParent(target.rel, &targetName);
  if (!targetParent.Valid() && errno == EXDEV) throw EscapeError(target.given);
  if (!sourceParent.Valid() || !targetParent.Valid()) throw std::runtime_error(failure);
  // A write to the source in progress finishes first: its rename would otherwise bring the old
  // name back beside the moved file.
  TFileLocks::TGuard guard = LockEntry(fs, source.rel, source.path);
  // An existing target is never replaced: a move must not destroy another file.
  if (renameat2(sourceParent.Get(), sourceName.c_str(), targetParent.Get(), targetName.c_str(),
                RENAME_NOREPLACE) != 0) {
    struct stat info;
    if (errno != EINVAL || fstatat(targetParent.Get(), targetName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
        renameat(sourceParent.Get(), sourceName.c_str(), targetParent.Get(), targetName.c_str()) != 0) {
      throw std::runtime_error(failure);
    }
  }
  TJson result = TJson::object();
  result["source"] = source.rel;
  result["target"] = target.rel;
  result["moved"] = true;
  return result;
}

TJson TFsTools::CopyFilePath(const TJson& args) const {
  TTarget source = Resolve(JsonString(&args, "source", ""), true);
  TTarget target = Resolve(JsonString(&args, "target", ""), true);
  TWorkspaceFs fs = OpenWorkspace(root_);
  struct stat sourceInfo;
  TUniqueFd in = OpenRegularFile(fs, source.rel, source.given, source.path, O_RDONLY, &sourceInfo);
  if (target.rel != ".") fs.MakeDirectories(ParentRel(target.rel));
  const int64_t copied = PutFile(
      fs, target.rel, target.given, target.path, true, [&](TFileReplacement& replacement, const struct stat* existing) {
        // Replacing the target would take the source's place when both are one file (same path,
        // hard or symbolic link); copying a file onto itself is refused instead.
        if (existing != nullptr && SameFile(sourceInfo, *existing)) {
          throw std::runtime_error("Source and target are the same file: " + target.path);
        }
        std::vector<char> buffer(65536);
        for (off_t offset = 0;;) {
          ssize_t got = pread(in.Get(), buffer.data(), buffer.size(), offset);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) RaiseFileError("Could not read file", source.path, errno);
          if (got == 0) break;
          replacement.Write(buffer.data(), static_cast<size_t>(got));
          offset += got;
        }
      });
  TJson result = TJson::object();
  result["source"] = source.rel;
  result["target"] = target.rel;
  result["bytes_copied"] = copied;
  return result;
}

TJson TFsTools::DeletePath(const TJson& args) const {
  TTarget target = Resolve(JsonString(&args, "path", ""), false);
  if (!allowDelete_) throw std::runtime_error("Delete operations are disabled by configuration");
  if (target.rel == ".") throw std::runtime_error("Workspace root cannot be deleted");
  TWorkspaceFs fs = OpenWorkspace(root_);
  std::string name;
  TUniqueFd parent = fs.OpenParent(target.rel, &name);
  if (!parent.Valid() && errno == EXDEV) throw EscapeError(target.given);
  // A write to the file in progress finishes first, so that its rename does not bring it back.
  TFileLocks::TGuard guard = parent.Valid() ? LockEntry(fs, target.rel, target.path) : TFileLocks::TGuard();
  struct stat info;
  if (!parent.Valid() || fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("Path not found: " + target.path);
    throw std::runtime_error("Could not delete path: " + target.path);
  }
  // The entry itself goes: a link is removed, never what it points to.
  if (unlinkat(parent.Get(), name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    throw std::runtime_error("Could not delete path: " + target.path);
  }
  TJson result = TJson::object();
  result["path"] = target.rel;
  result["deleted"] = true;
  return result;
}
