#include "helvane/fs/FileReplacement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

// A name no other writer picks: the target's name (so that a file left by a crash shows what it
// belonged to), hidden, with random digits; short enough for any name the target may have.
std::string TemporaryName(const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    value = (static_cast<uint64_t>(getpid()) << 32) ^ ++counter;  // O_EXCL still settles a clash
  }
  char digits[17];
  snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return "." + name.substr(0, 200) + "." + digits + ".tmp";
}

// The names of the extended attributes of an open file this process can see; a file system
// without extended attributes has none. False when they cannot be listed.
bool ListAttributes(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> buffer;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    buffer.resize(static_cast<size_t>(size));
    size = flistxattr(fd, buffer.data(), buffer.size());
    if (size < 0 && errno == ERANGE) continue;  // attributes were added in between
    if (size < 0) return false;
    for (size_t pos = 0; pos < static_cast<size_t>(size);) {
      std::string name(buffer.data() + pos);
      pos += name.size() + 1;
      if (!name.empty()) names->push_back(std::move(name));
    }
    return true;
  }
  return false;
}

// A file capability makes a program privileged; the kernel drops it on every write.
constexpr const char* kCapabilityAttribute = "security.capability";

// True where overwriting a file's bytes reuses the blocks that hold them, so that space reserved
// for a file covers an overwrite of it. Copy-on-write file systems (btrfs, XFS and bcachefs with
// shared extents, ZFS) and those this does not know write elsewhere.
bool OverwritesInPlace(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  // EXT4_SUPER_MAGIC is the one number of ext2, ext3 and ext4.
  return info.f_type == EXT4_SUPER_MAGIC || info.f_type == TMPFS_MAGIC;
}

// Copies `size` bytes from the start of one file to the start of another; 0, or the errno of the
// failure.
int CopyBytes(int from, int to, int64_t size) {
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(size, 65536)));
  for (int64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(buffer.size())));
    ssize_t got = pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the source is shorter than it was
    for (ssize_t put = 0; put < got;) {
      ssize_t n =
          pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), static_cast<off_t>(done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      put += n;
    }
    done += got;
  }
  return 0;
}

bool ReadAttribute(int fd, const std::string& name, std::string* value) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value->assign(static_cast<size_t>(size), '\0');
    size = fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (size < 0 && errno == ERANGE) continue;
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    return true;
  }
  return false;
}

}  // namespace

TFileReplacement::TFileReplacement(const TWorkspaceFs& fs, const std::string& rel, int target, bool created,
                                   const std::string& path)
    : path_(path), targetFd_(target), created_(created) {
  if (fstat(target, &target_) != 0) Fail("Could not write file", errno);
  // The rename must replace the file that was opened, in the folder that really holds it, and not
  // a link that led to it: the entry named by the path must be that file. Otherwise (the name is
  // a link) the folder is found by where the open file really lies.
  struct stat entry;
  folder_ = fs.OpenParent(rel, &name_);
  if (!folder_.Valid() || fstatat(folder_.Get(), name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(entry, target_)) {
    const std::string location = fs.LocationOf(target);
    if (location.empty() || location == ".") Fail("Could not write file", ENOENT);
    folder_ = fs.OpenParent(location, &name_);
    if (!folder_.Valid()) Fail("Could not write file", errno);
    if (fstatat(folder_.Get(), name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) Fail("Could not write file", errno);
    if (!SameFile(entry, target_)) Fail("Could not write file", ENOENT);
  }

  // Readable by the owner only until the content is complete and the target's mode is applied;
  // readable by this process too, for a copy into the target when it cannot be renamed over.
  if (!MakeTemporary(0600)) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      // The folder takes no new entry (no write permission, an immutable folder, a read-only file
      // system under a file mounted from elsewhere): the content waits in memory until it is
      // complete, and is then copied into the target.
      inPlaceReason_ = "its folder does not allow a new file";
      RequireSingleLink(inPlaceReason_);
      tempName_.clear();
      temp_ = MemoryFile("helvane-write");
      return;
    }
    FailWith("Could not create a temporary file beside " + path_ + ": " + ErrorText(errno));
  }
  // The owner comes first, while the file is still empty and private: when the server may not give
  // the new file the target's owner and group, the content is later copied into the target instead.
  struct stat made;
  if (fstat(temp_.Get(), &made) != 0) Fail("Could not write file", errno);
  if ((made.st_uid != target_.st_uid || made.st_gid != target_.st_gid) &&
      fchown(temp_.Get(), target_.st_uid, target_.st_gid) != 0) {
    inPlaceReason_ = "its owner or group cannot be kept";
    RequireSingleLink(inPlaceReason_);
  }
}

TFileReplacement::TFileReplacement(TUniqueFd folder, const std::string& name, const std::string& path)
    : path_(path), folder_(std::move(folder)), name_(name) {
  // The mode a plain create gives (the umask and a default ACL of the folder apply): the file is
  // made exactly as it will stay.
  if (!MakeTemporary(0666)) Fail("Could not create file", errno);
}

bool TFileReplacement::MakeTemporary(mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    tempName_ = TemporaryName(name_);
    temp_ = TUniqueFd(
        openat(folder_.Get(), tempName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (temp_.Valid()) return true;
    if (errno != EEXIST || attempt >= 100) return false;
  }
}

TFileReplacement::~TFileReplacement() { Discard(); }

int64_t TFileReplacement::Placed(int64_t size) {
  committed_ = true;
  temp_ = TUniqueFd();
  // The new name reaches the disk with the folder; a failure here changes nothing any more.
  TUniqueFd folder(openat(folder_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) fsync(folder.Get());
  return size;
}

TUniqueFd TFileReplacement::MemoryFile(const char* name) {
  TUniqueFd fd(memfd_create(name, MFD_CLOEXEC));
  if (!fd.Valid()) throw std::runtime_error(std::string("Could not make room for the new content: ") + ErrorText(errno));
  return fd;
}

void TFileReplacement::Discard() {
  if (committed_ || !folder_.Valid()) return;
  if (temp_.Valid()) {
    temp_ = TUniqueFd();
    if (!tempName_.empty()) unlinkat(folder_.Get(), tempName_.c_str(), 0);
  }
  // An empty file made only for this write goes again, unless someone has written to it since.
  struct stat entry;
  if (created_ && fstatat(folder_.Get(), name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(entry, target_) && entry.st_size == 0) {
    unlinkat(folder_.Get(), name_.c_str(), 0);
  }
  created_ = false;
}

void TFileReplacement::Fail(const std::string& action, int error) {
  FailWith(action + " " + path_ + ": " + ErrorText(error));
}

void TFileReplacement::FailUnchanged(int error) {
  FailWith("Could not write file " + path_ + ": " + ErrorText(error) + "; the file was left unchanged");
}

void TFileReplacement::FailWith(const std::string& message) {
  Discard();
  throw std::runtime_error(message);
}

void TFileReplacement::RequireSingleLink(const std::string& reason) {
  if (target_.st_nlink <= 1) return;
  FailWith("Could not write file " + path_ + ": it has " + std::to_string(target_.st_nlink) +
           " hard links and cannot be replaced, because " + reason +
           "; writing it in place would change the file under its other names too");
}

void TFileReplacement::Write(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(temp_.Get(), data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) Fail("Could not write file", errno);
    done += static_cast<size_t>(put);
  }
}

std::string TFileReplacement::MakeLikeTarget() {
  struct stat made;
  if (fstat(temp_.Get(), &made) != 0) return "the new file cannot be examined";
  // Never a set-ID bit on a file that has another owner or group than the target.
  if (made.st_uid != target_.st_uid || made.st_gid != target_.st_gid) return "its owner or group cannot be kept";

  // The attributes before the mode: an ACL also sets permission bits, which the mode then settles
  // to the target's (whose own ACL agrees with its mode).
  std::vector<std::string> names;
  if (!ListAttributes(targetFd_, &names)) return "its extended attributes cannot be read";
  for (const std::string& name : names) {
    if (name == kCapabilityAttribute) continue;  // dropped like a set-ID bit: see the header
    std::string value;
    if (!ReadAttribute(targetFd_, name, &value)) return "its extended attribute " + name + " cannot be read";
    std::string current;
    if (ReadAttribute(temp_.Get(), name, &current) && current == value) continue;  // a label the new file got anyway
    if (fsetxattr(temp_.Get(), name.c_str(), value.data(), value.size(), 0) != 0) {
      return "its extended attribute " + name + " cannot be copied";
    }
  }
  // Attributes the new file got on its own and the target lacks (an ACL inherited from the folder).
  std::vector<std::string> own;
  if (!ListAttributes(temp_.Get(), &own)) return "the new file's extended attributes cannot be read";
  for (const std::string& name : own) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (fremovexattr(temp_.Get(), name.c_str()) != 0 && errno != ENODATA) {
      return "the new file's extended attribute " + name + " cannot be removed";
    }
  }

  if (fchmod(temp_.Get(), target_.st_mode & 07777) != 0) return "its mode cannot be kept";
  // The kernel may drop a set-group-ID bit silently (a group the server is not a member of).
  if (fstat(temp_.Get(), &made) != 0 || (made.st_mode & 07777) != (target_.st_mode & 07777)) {
    return "its mode cannot be kept";
  }
  return "";
}

int64_t TFileReplacement::Commit() {
  struct stat written;
  if (fsync(temp_.Get()) != 0 || fstat(temp_.Get(), &written) != 0) Fail("Could not write file", errno);
  if (targetFd_ < 0) return LinkNewFile(static_cast<int64_t>(written.st_size));
  if (inPlaceReason_.empty()) inPlaceReason_ = MakeLikeTarget();
  if (inPlaceReason_.empty()) {
    if (renameat(folder_.Get(), tempName_.c_str(), folder_.Get(), name_.c_str()) == 0) {
      return Placed(static_cast<int64_t>(written.st_size));
    }
    // A file mounted on its own answers EBUSY; a sticky folder refuses to replace another
    // account's file with EPERM.
    if (errno == EBUSY) {
      inPlaceReason_ = "it is a mount point";
    } else if (errno == EPERM) {
      inPlaceReason_ = "its folder does not allow it to be replaced";
    } else {
      Fail("Could not write file", errno);
    }
  }
  return CopyIntoTarget(inPlaceReason_, static_cast<int64_t>(written.st_size));
}

int64_t TFileReplacement::CopyIntoTarget(const std::string& reason, int64_t size) {
  RequireSingleLink(reason);
  struct stat now;
  if (fstat(targetFd_, &now) != 0) Fail("Could not write file", errno);
  const int64_t oldSize = static_cast<int64_t>(now.st_size);
  // The space is claimed first where the file system can: on a full disk the write is then refused
  // before the old content is touched.
  const bool reserved = size == 0 || fallocate(targetFd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
  if (!reserved && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    FailUnchanged(errno);
  }
  // A reservation proves the copy has room only where an overwrite reuses the blocks it overwrites.
  // Where it cannot be made (ext2, NFS v3, FAT and others), and on a copy-on-write file system,
  // where every overwritten block needs a new one and a reservation over the file's own blocks
  // succeeds without setting any aside, the old content is kept aside, so that a copy that runs out
  // of space can put it back.
  const bool roomProven = reserved && OverwritesInPlace(targetFd_);
  TUniqueFd saved;
  if (!roomProven && oldSize > 0) {
    // The target was opened for writing only; reading it takes the same permission as a plain read.
    const std::string self = "/proc/self/fd/" + std::to_string(targetFd_);
    TUniqueFd reader(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    saved = MemoryFile("helvane-old-content");
    const int error = !reader.Valid() ? errno : CopyBytes(reader.Get(), saved.Get(), oldSize);
    if (error != 0) {
      FailWith("Could not write file " + path_ + ": its old content cannot be kept aside (" + ErrorText(error) +
               "), and the file system cannot promise room for the new one; the file was left unchanged");
    }
  }
  int error = CopyBytes(temp_.Get(), targetFd_, size);
  if (error == 0 && ftruncate(targetFd_, static_cast<off_t>(size)) != 0) error = errno;
  if (error == 0 && fsync(targetFd_) != 0) error = errno;
  if (error != 0) {
    if (roomProven) Fail("Could not write file", error);
    const int lost = PutBack(saved.Get(), oldSize, std::min(oldSize, size));
    if (lost == 0) FailUnchanged(error);
    FailWith("Could not write file " + path_ + ": " + ErrorText(error) +
             "; the file is left part written, as its old content could not be put back (" + ErrorText(lost) + ")");
  }
  // The content is in place: the temporary file goes, and the target stays even when it was new.
  created_ = false;
  Discard();
  committed_ = true;
  return size;
}

int TFileReplacement::PutBack(int saved, int64_t oldSize, int64_t overwritten) {
  // Where overwriting takes no new blocks the overwritten bytes go back over the new ones.
  if ((overwritten == 0 || CopyBytes(saved, targetFd_, overwritten) == 0) &&
      ftruncate(targetFd_, static_cast<off_t>(oldSize)) == 0 && fsync(targetFd_) == 0) {
    return 0;
  }
  // On a copy-on-write file system that takes as many new blocks as the failed copy could not get.
  // Emptying the file frees the blocks of both the old and the new content once the change is
  // committed, and the old content then fits again where it fitted before.
  if (ftruncate(targetFd_, 0) != 0 || fsync(targetFd_) != 0) return errno;
  syncfs(targetFd_);
  int error = oldSize == 0 ? 0 : CopyBytes(saved, targetFd_, oldSize);
  if (error == 0 && fsync(targetFd_) != 0) error = errno;
  return error;
}

int64_t TFileReplacement::LinkNewFile(int64_t size) {
  if (renameat2(folder_.Get(), tempName_.c_str(), folder_.Get(), name_.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the flag: a hard link replaces nothing either.
    if (errno == EINVAL && linkat(folder_.Get(), tempName_.c_str(), folder_.Get(), name_.c_str(), 0) == 0) {
      unlinkat(folder_.Get(), tempName_.c_str(), 0);
    } else if (errno == EEXIST) {
      Discard();
      return kNameTaken;
    } else {
      Fail("Could not write file", errno);
    }
  }
  return Placed(size);
}
