/*
 * File-system helpers over POSIX calls that throw PlatformError with the path and errno when they
 * fail. groupIsPrivateTo decides whether a group's write bit lets anyone but the user write, and
 * othersCanWrite builds on it. untrustedStep uses both to walk a path component by component and
 * find the first folder or link that another account could change. New files start out at mode
 * 0600, either through mkostemp with a rename or through exclusive creation. Fd closes their
 * descriptors on every exit path.
 */
#include "launcher/platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "launcher/platform/launcher_error.h"
#include "launcher/text.h"

namespace amb::fsys {

namespace {

// Owns a descriptor and closes it when destroyed. release hands it over before an explicit close,
// so that close's error can be reported and the descriptor is not closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Retries short writes and EINTR until every byte is written. The error names the target path, not
// the descriptor.
void writeAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError("Cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Guards the process's one stream through the account database (setpwent, getpwent, endpwent):
// held for a whole walk through it.
std::mutex accountsLock;

}  // namespace

bool groupIsPrivateTo(gid_t group, uid_t user) {
  // The buffer starts at 16384 bytes and doubles while the lookup reports ERANGE. A group with no
  // entry is never private.
  std::vector<char> buffer(16384);
  struct group gr;
  struct group* found = nullptr;
  while (::getgrgid_r(group, &gr, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  std::lock_guard<std::mutex> guard(accountsLock);
  bool belongs = false;
  // A member is an account by name: every name must be the user's. A name without an account is
  // refused too: the account may be made later.
  for (char** member = gr.gr_mem; *member != nullptr; ++member) {
    std::vector<char> pwBuffer(16384);
    struct passwd pw;
    struct passwd* account = nullptr;
    while (::getpwnam_r(*member, &pw, pwBuffer.data(), pwBuffer.size(), &account) == ERANGE)
      pwBuffer.resize(pwBuffer.size() * 2);
    // A single member that is not the user, or a member name without an account, decides the
    // answer at once.
    if (account == nullptr || account->pw_uid != user) return false;
    belongs = true;
  }
  // Every account whose primary group it is must be the user.
  bool others = false;
  ::setpwent();
  // getpwent walks the one shared account stream, which is why accountsLock is held. The walk
  // stops at the first other account that uses this primary group.
  while (struct passwd* account = ::getpwent()) {
    if (account->pw_gid != group) continue;
    if (account->pw_uid != user) {
      others = true;
      break;
    }
    belongs = true;
  }
  ::endpwent();
  // A group with no members that is no account's primary group also gives false, because belongs
  // stays false.
  return belongs && !others;
}

// With a private group, 0775 gives false. With a shared group, 0770 gives true, and 0757 gives
// true whatever the group.
bool othersCanWrite(mode_t mode, gid_t group, uid_t user) {
  if ((mode & S_IWOTH) != 0) return true;
  return (mode & S_IWGRP) != 0 && !groupIsPrivateTo(group, user);
}

bool othersCanWrite(const std::string& path, uid_t user) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw PlatformError("Cannot inspect", path, errno);
  return othersCanWrite(st.st_mode & 07777, st.st_gid, user);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Trailing slashes are dropped and the walk climbs until it finds something that exists. For
// "/a/b/c/" with only "/a" present, it creates "/a/b" and then "/a/b/c". A relative path stops at
// ".".
void makeFolders(const std::string& path) {
  if (path.empty()) throw PlatformError("Cannot create folder", path, ENOENT);
  std::vector<std::string> missing;
  std::string current = path;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (!current.empty() && current != "/" && !exists(current)) {
    missing.push_back(current);
    current = parentOf(current);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      throw PlatformError("Cannot create folder", *it, errno);
    // The umask may have narrowed the mode; a new folder gets exactly 0700.
    if (::chmod(it->c_str(), 0700) != 0) throw PlatformError("Cannot set permissions of", *it, errno);
  }
  // This catches a path that already existed, or that was just found, as something other than a
  // folder.
  if (!isDirectory(path)) throw PlatformError("Cannot create folder", path, ENOTDIR);
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  // The temporary file sits in the target's folder so that rename stays within one file system.
  // mkostemp replaces the XXXXXX part.
  std::string tmpl = parentOf(path) + "/." + lastComponent(path) + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600 from the start
  if (fd.get() < 0) throw PlatformError("Cannot write", path, errno);
  std::string tmp(name.data());
  try {
    writeAll(fd.get(), bytes, path);
    // fsync makes the bytes reach the disk before rename lets the name point at them.
    if (::fsync(fd.get()) != 0) throw PlatformError("Cannot write", path, errno);
    if (::close(fd.release()) != 0) throw PlatformError("Cannot write", path, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw PlatformError("Cannot write", path, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

std::optional<UntrustedStep> untrustedStep(const std::string& path, uid_t user) {
  auto trusted = [user](uid_t owner) { return owner == 0 || owner == user; };
  const std::vector<std::string> names = splitNonEmpty(path, '/');
  // Link targets are pushed to the front of the queue, so "/h/u/l/x" with l pointing to "/d/y"
  // continues with d, y, x from "/".
  std::deque<std::string> pending(names.begin(), names.end());
  std::string current = "/";  // resolved: no link in it
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // current never contains a link, so the textual parent is also the real one.
      current = parentOf(current);
      continue;
    }
    // `current` holds the next entry: whoever can change it can replace that entry.
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    const mode_t mode = st.st_mode & 07777;
    if (!trusted(st.st_uid)) return UntrustedStep{UntrustedStep::kForeignFolder, current, mode};
    // A sticky folder that others can write still lets only an entry's owner replace that entry,
    // so the walk goes on and checks the entry next.
    if (othersCanWrite(mode, st.st_gid, user) && (mode & S_ISVTX) == 0)
      return UntrustedStep{UntrustedStep::kWritableFolder, current, mode};
    const std::string next = current == "/" ? "/" + name : current + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (!trusted(st.st_uid)) return UntrustedStep{UntrustedStep::kForeignLink, next, 0};
      // Counting every followed link makes a loop of links end with ELOOP.
      if (++links > 40) throw PlatformError("Cannot inspect", path, ELOOP);
      // The link size is taken from lstat, or 4095 bytes when lstat reports none. The extra byte
      // shows a truncated read: n filling the whole buffer is refused.
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) throw PlatformError("Cannot inspect", next, n < 0 ? errno : ENAMETOOLONG);
      const std::string to(target.data(), static_cast<size_t>(n));
      const std::vector<std::string> parts = splitNonEmpty(to, '/');
      pending.insert(pending.begin(), parts.begin(), parts.end());
      // One character, not the literal "/": GCC 12 at -O3 takes that copy for an overlapping one.
      if (!to.empty() && to[0] == '/') current.assign(1, '/');
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    // When the last component is a folder, the walk stops without checking that folder's owner or
    // mode.
    if (pending.empty()) break;  // the path's own folder: the caller's to check
    current = next;
  }
  return std::nullopt;
}

void setMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw PlatformError("Cannot set permissions of", path, errno);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw PlatformError("Cannot inspect", path, errno);
  return st.st_mode & 07777;
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw PlatformError("Cannot inspect", path, errno);
  return st.st_uid;
}

// Returns silently when the folder cannot be opened. fstatat does not follow links, so links are
// skipped. Only the owner's bits are kept (0644 becomes 0600), and failures of fchmodat are
// ignored.
void makeFilesPrivate(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) ::fchmodat(dirFd, entry->d_name, st.st_mode & 0700, 0);
  }
  ::closedir(dir);
}

// Reads in 64 KiB pieces until end of file and retries after EINTR.
std::string readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw PlatformError("Cannot read", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError("Cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The whole source is read into memory first. O_EXCL makes the copy fail, rather than overwrite,
// when something is already at the target.
void copyFile(const std::string& from, const std::string& to) {
  std::string bytes = readFile(from);
  Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw PlatformError("Cannot copy to", to, errno);
  writeAll(fd.get(), bytes, to);
  if (::close(fd.release()) != 0) throw PlatformError("Cannot copy to", to, errno);
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

void renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw PlatformError("Cannot replace", to, errno);
}

// "a" gives ".", "/a" gives "/", "/a/b" gives "/a", and "/a/" gives "/a", because only the last
// slash counts.
std::string parentOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// "/a/b" gives "b"; a path ending in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace amb::fsys
