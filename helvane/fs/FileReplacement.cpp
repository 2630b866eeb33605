#include "helvane/fs/FileReplacement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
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

// How overwriting a file's bytes takes blocks on its file system. Where they are reused, space
// reserved for the file covers an overwrite of it. A copy-on-write file system writes overwritten
// blocks anew: btrfs every one of them, XFS those it shares with another file (a copy by reference,
// a snapshot). Elsewhere this is not known.
enum class EOverwrite { kReusesBlocks, kNewSharedBlocks, kNewBlocks, kUnknown };

EOverwrite OverwriteKind(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return EOverwrite::kUnknown;
  switch (info.f_type) {
    case EXT4_SUPER_MAGIC:  // the one number of ext2, ext3 and ext4
    case TMPFS_MAGIC:
      return EOverwrite::kReusesBlocks;
    case XFS_SUPER_MAGIC:
      return EOverwrite::kNewSharedBlocks;
    case BTRFS_SUPER_MAGIC:
      return EOverwrite::kNewBlocks;
    default:
      return EOverwrite::kUnknown;
  }
}

// True for a file system that keeps its files in memory.
bool InMemory(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return true;
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC || info.f_type == HUGETLBFS_MAGIC;
}

// The bytes of the first `length` bytes of a file that an overwrite writes to new blocks where
// only shared blocks are written anew: those in blocks the file shares with other files, and those
// in holes. -1 when the file system cannot tell.
int64_t BytesTakingNewBlocks(int fd, int64_t length) {
  constexpr unsigned kExtents = 256;
  std::vector<char> buffer(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  int64_t taking = 0;
  int64_t cursor = 0;  // every byte before it has been counted
  while (cursor < length) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    map->fm_start = static_cast<uint64_t>(cursor);
    map->fm_length = static_cast<uint64_t>(length - cursor);
    map->fm_flags = FIEMAP_FLAG_SYNC;  // blocks still waiting to be written show no sharing yet
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
    if (map->fm_mapped_extents == 0) break;
    const int64_t before = cursor;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      const int64_t begin = std::min(std::max<int64_t>(static_cast<int64_t>(extent.fe_logical), cursor), length);
      const int64_t end = std::min<int64_t>(static_cast<int64_t>(extent.fe_logical + extent.fe_length), length);
      taking += begin - cursor;  // a hole before the extent
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && end > begin) taking += end - begin;
      cursor = std::max(begin, end);
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last || cursor == before) break;
  }
  return taking + (length - cursor);  // a hole up to the end
}

// The space the file system that holds `fd` has free for this process, in bytes.
int64_t FreeBytes(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return 0;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_bsize);
}

// One stretch of a file written in place, for telling what it holds after a failure.
struct TStretch {
  int64_t begin;
  int64_t end;
  bool isNew;
};

// "the file now holds 20971520 bytes: new content in bytes 0 to 6291455, old content in bytes
// 6291456 to 20971519"; stretches beyond the length or empty are left out, and neighbours of one
// kind are joined.
std::string DescribeContent(int64_t length, const std::vector<TStretch>& stretches) {
  std::vector<TStretch> parts;
  for (TStretch part : stretches) {
    part.end = std::min(part.end, length);
    if (part.end <= part.begin) continue;
    if (!parts.empty() && parts.back().isNew == part.isNew && parts.back().end >= part.begin) {
      parts.back().end = std::max(parts.back().end, part.end);
    } else {
      parts.push_back(part);
    }
  }
  std::string text = "the file now holds " + std::to_string(length) + " bytes";
  for (size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? ": " : ", ") + std::string(parts[i].isNew ? "new" : "old") + " content in bytes " +
            std::to_string(parts[i].begin) + " to " + std::to_string(parts[i].end - 1);
  }
  return text;
}

// Copies `size` bytes from the start of one file to the start of another; 0, or the errno of the
// failure. *done counts the bytes that reached the other file, in order from its start.
int CopyBytes(int from, int to, int64_t size, int64_t* done) {
  *done = 0;
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(size, 65536)));
  while (*done < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - *done, static_cast<int64_t>(buffer.size())));
    ssize_t got = pread(from, buffer.data(), want, static_cast<off_t>(*done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the source is shorter than it was
    for (ssize_t put = 0; put < got;) {
      ssize_t n =
          pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), static_cast<off_t>(*done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *done += put;
        return errno;
      }
      put += n;
    }
    *done += got;
  }
  return 0;
}

int CopyBytes(int from, int to, int64_t size) {
  int64_t done = 0;
  return CopyBytes(from, to, size, &done);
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
    : path_(path), fs_(&fs), targetFd_(target), created_(created) {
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
      // system under a file mounted from elsewhere): the content waits on disk elsewhere until it
      // is complete, and is then copied into the target.
      inPlaceReason_ = "its folder does not allow a new file";
      RequireSingleLink(inPlaceReason_);
      tempName_.clear();
      int error = 0;
      for (const TUniqueFd& spillFolder : SpillFolders(false)) {
        temp_ = MakeSpill(spillFolder.Get(), &error);
        if (temp_.Valid()) return;
      }
      FailWith("Could not write file " + path_ + ": it must be written in place, as " + inPlaceReason_ +
               ", and no folder on disk takes its new content meanwhile (" + ErrorText(error) +
               "); the file was left unchanged");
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

std::vector<TUniqueFd> TFileReplacement::SpillFolders(bool beside) const {
  std::vector<TUniqueFd> folders;
  if (beside) {
    // The target's folder, then the folders above it on the same file system up to the workspace's
    // root: a copy by reference can be made only there.
    folders.emplace_back(openat(folder_.Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < 64 && folders.back().Valid(); ++depth) {
      const std::string where = fs_ != nullptr ? fs_->LocationOf(folders.back().Get()) : "";
      if (where.empty() || where == ".") break;
      TUniqueFd up(openat(folders.back().Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat info;
      if (!up.Valid() || fstat(up.Get(), &info) != 0 || info.st_dev != target_.st_dev) break;
      folders.push_back(std::move(up));
    }
  }
  if (fs_ != nullptr) folders.emplace_back(openat(fs_->RootFd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const char* tmpdir = getenv("TMPDIR");
  for (const char* path : {tmpdir, "/var/tmp", "/tmp"}) {
    if (path != nullptr && path[0] == '/') folders.emplace_back(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  std::vector<TUniqueFd> onDisk;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (TUniqueFd& folder : folders) {
    struct stat info;
    if (!folder.Valid() || fstat(folder.Get(), &info) != 0 || InMemory(folder.Get())) continue;
    if (std::find(seen.begin(), seen.end(), std::make_pair(info.st_dev, info.st_ino)) != seen.end()) continue;
    seen.emplace_back(info.st_dev, info.st_ino);
    onDisk.push_back(std::move(folder));
  }
  return onDisk;
}

TUniqueFd TFileReplacement::MakeSpill(int folder, int* error) {
  // Unnamed, and never to be given a name: nobody can open it by one, and it is gone with its last
  // descriptor, also after a kill.
  TUniqueFd fd(openat(folder, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.Valid()) *error = errno;
  return fd;
}

TUniqueFd TFileReplacement::KeepAside(int64_t size, bool byReference) {
  // The target was opened for writing only; reading it takes the same permission as a plain read.
  const std::string self = "/proc/self/fd/" + std::to_string(targetFd_);
  const TUniqueFd readerFd(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int error = readerFd.Valid() ? ENOENT : errno;
  const int reader = readerFd.Get();
  std::vector<dev_t> full;  // file systems that had no room for the copy
  // A target that cannot be read is kept aside nowhere.
  const std::vector<TUniqueFd> folders = readerFd.Valid() ? SpillFolders(true) : std::vector<TUniqueFd>{};
  // A copy of the bytes goes to another file system first, where it takes none of the room the
  // write needs.
  for (int pass = byReference ? 1 : 0; pass < 2; ++pass) {
    for (const TUniqueFd& folder : folders) {
      struct stat info;
      if (fstat(folder.Get(), &info) != 0 || std::find(full.begin(), full.end(), info.st_dev) != full.end()) continue;
      if (pass == 0 && info.st_dev == target_.st_dev) continue;
      if (pass == 1 && !byReference && info.st_dev != target_.st_dev) continue;
      TUniqueFd spill = MakeSpill(folder.Get(), &error);
      if (!spill.Valid()) continue;
      // On the target's own file system a copy by reference takes no room for the content, and
      // puts it back without taking room either.
      if (byReference && ioctl(spill.Get(), FICLONE, reader) == 0) return spill;
      error = CopyBytes(reader, spill.Get(), size);
      if (error == 0) return spill;
      if (error == ENOSPC || error == EDQUOT) full.push_back(info.st_dev);
    }
  }
  ReleaseReservation(size);
  FailWith("Could not write file " + path_ + ": its old content cannot be kept aside (" + ErrorText(error) +
           "), and the file system cannot promise room for the new one; the file was left unchanged");
}

void TFileReplacement::ReleaseReservation(int64_t oldSize) {
  if (reserved_ > oldSize) {
    fallocate(targetFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(oldSize),
              static_cast<off_t>(reserved_ - oldSize));
  }
}

void TFileReplacement::RequireRoomToOverwrite(bool everyBlock, int64_t overwritten, int64_t oldSize) {
  int64_t taking = overwritten;
  if (!everyBlock) {
    const int64_t counted = BytesTakingNewBlocks(targetFd_, overwritten);
    if (counted >= 0) taking = counted;
  }
  if (taking <= 0) return;
  const int64_t block = target_.st_blksize > 0 ? static_cast<int64_t>(target_.st_blksize) : 4096;
  // The file system's own records of the new blocks take room too.
  const int64_t needed = (taking + block - 1) / block * block + taking / kRecordShare + kRecordRoom;
  // The free space counts blocks written and freed of late only once the changes are on disk.
  syncfs(targetFd_);
  const int64_t free = FreeBytes(targetFd_);
  if (free >= needed) return;
  ReleaseReservation(oldSize);
  FailWith("Could not write file " + path_ + ": " + ErrorText(ENOSPC) +
           "; the file was left unchanged (writing it in place takes room for " + std::to_string(needed) +
           " bytes, as the blocks it overwrites cannot be reused on this file system, and " + std::to_string(free) +
           " bytes are free)");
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
    if (put < 0 && targetFd_ >= 0 && tempName_.empty()) {
      FailWith("Could not write file " + path_ + ": its new content cannot be kept on disk until it is written " +
               "in place (" + ErrorText(errno) + "); the file was left unchanged");
    }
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
  // before the old content is touched. XFS claims room for the whole range, also over the blocks
  // the file has, which an overwrite of unshared blocks reuses: there only what grows is claimed,
  // and what the overwrite takes is counted below.
  const EOverwrite overwrite = OverwriteKind(targetFd_);
  const int64_t claimFrom = overwrite == EOverwrite::kNewSharedBlocks ? std::min(oldSize, size) : 0;
  const bool reserved = size <= claimFrom || fallocate(targetFd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(claimFrom),
                                                       static_cast<off_t>(size - claimFrom)) == 0;
  if (!reserved && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    FailUnchanged(errno);
  }
  if (reserved) reserved_ = size;
  // A reservation proves the copy has room only where an overwrite reuses the blocks it overwrites.
  // Where it cannot be made (ext2, NFS v3, FAT and others), and on a copy-on-write file system,
  // where overwritten blocks need new ones and a reservation over the file's own blocks succeeds
  // without setting any aside, the old content is kept aside on disk, so that a copy that fails
  // can put it back.
  const bool roomProven = reserved && overwrite == EOverwrite::kReusesBlocks;
  TUniqueFd saved;
  if (!roomProven && oldSize > 0) {
    // Where only shared blocks are written anew, a copy by reference would share them all; a copy
    // of the bytes goes back over the blocks the write left unshared, without taking new ones.
    saved = KeepAside(oldSize, overwrite != EOverwrite::kNewSharedBlocks);
  }
  // The room the overwrite takes is counted after the old content was kept aside, which may have
  // taken room on the same file system.
  if (overwrite == EOverwrite::kNewBlocks || overwrite == EOverwrite::kNewSharedBlocks) {
    RequireRoomToOverwrite(overwrite == EOverwrite::kNewBlocks, std::min(oldSize, size), oldSize);
  }

  // The file never becomes shorter than it was until the new content is whole and on disk: a kill
  // at any moment leaves every byte not yet overwritten as it was.
  int64_t written = 0;
  bool cut = false;
  int error = CopyBytes(temp_.Get(), targetFd_, size, &written);
  if (error == 0 && fsync(targetFd_) != 0) error = errno;
  if (error == 0 && size < oldSize) {
    if (ftruncate(targetFd_, static_cast<off_t>(size)) != 0) {
      error = errno;
    } else {
      cut = true;
      if (fsync(targetFd_) != 0) error = errno;
    }
  }
  if (error != 0) {
    std::string lost = PutBack(saved.Valid() ? saved.Get() : -1, oldSize, written, cut);
    if (lost.empty()) FailUnchanged(error);
    FailWith("Could not write file " + path_ + ": " + ErrorText(error) + "; the file is left part written" + lost);
  }
  // The content is in place: the temporary file goes, and the target stays even when it was new.
  created_ = false;
  Discard();
  committed_ = true;
  return size;
}

std::string TFileReplacement::PutBack(int saved, int64_t oldSize, int64_t written, bool cut) {
  struct stat now;
  int64_t length = fstat(targetFd_, &now) == 0 ? static_cast<int64_t>(now.st_size) : std::max(oldSize, written);
  // What grew past the old end goes first; the file never becomes shorter than it was.
  int error = 0;
  if (length > oldSize) {
    if (ftruncate(targetFd_, static_cast<off_t>(oldSize)) == 0) {
      length = oldSize;
    } else {
      error = errno;
    }
  } else {
    ReleaseReservation(oldSize);
  }
  // Only what was overwritten goes back (all of it once the file was cut to a shorter new size).
  const int64_t changed = cut ? oldSize : std::min(written, oldSize);
  int64_t restored = 0;
  if (changed > 0 && saved < 0) {
    error = EIO;  // nothing was kept aside: the file system promised room for the write
  } else if (changed > 0) {
    // A copy by reference puts the old blocks back without taking new ones, on a full disk too; a
    // copy of the bytes takes new blocks on a copy-on-write file system.
    if (error == 0 && ioctl(targetFd_, FICLONE, saved) == 0) {
      restored = changed;
    } else {
      const int copyError = CopyBytes(saved, targetFd_, changed, &restored);
      if (error == 0) error = copyError;
    }
  }
  if (error == 0 && fsync(targetFd_) != 0) error = errno;
  if (error == 0) return "";
  if (fstat(targetFd_, &now) == 0) length = static_cast<int64_t>(now.st_size);
  const std::string why = saved < 0 ? "" : ", as its old content could not all be put back (" + ErrorText(error) + ")";
  return why + ": " +
         DescribeContent(length, {{0, restored, false}, {restored, changed, true}, {changed, oldSize, false},
                                  {oldSize, length, true}});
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
