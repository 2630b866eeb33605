#include "helvane/fs/FileReplacement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

}  // namespace

TFileReplacement::TFileReplacement(const TWorkspaceFs& fs, const std::string& rel, int target, bool created,
                                   const std::string& path)
    : path_(path), created_(created) {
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

  for (int attempt = 0;; ++attempt) {
    tempName_ = TemporaryName(name_);
    // Readable by the owner only until the content is complete and the target's mode is applied.
    temp_ = TUniqueFd(openat(folder_.Get(), tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (temp_.Valid()) break;
    if (errno != EEXIST || attempt >= 100) Fail("Could not create file", errno);
  }
}

TFileReplacement::~TFileReplacement() { Discard(); }

void TFileReplacement::Discard() {
  if (committed_ || !folder_.Valid()) return;
  if (temp_.Valid()) {
    temp_ = TUniqueFd();
    unlinkat(folder_.Get(), tempName_.c_str(), 0);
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
  Discard();
  throw std::runtime_error(action + " " + path_ + ": " + std::generic_category().message(error));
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

int64_t TFileReplacement::Commit() {
  struct stat written;
  if (fsync(temp_.Get()) != 0 || fstat(temp_.Get(), &written) != 0) Fail("Could not write file", errno);
  // The owner first: a change of owner may clear the set-user-ID and set-group-ID bits that the
  // mode then puts back. A server that may not give files away keeps its own.
  if ((written.st_uid != target_.st_uid || written.st_gid != target_.st_gid) &&
      fchown(temp_.Get(), target_.st_uid, target_.st_gid) != 0 && errno != EPERM) {
    Fail("Could not write file", errno);
  }
  if (fchmod(temp_.Get(), target_.st_mode & 07777) != 0) Fail("Could not write file", errno);
  if (renameat(folder_.Get(), tempName_.c_str(), folder_.Get(), name_.c_str()) != 0) {
    Fail("Could not write file", errno);
  }
  committed_ = true;
  temp_ = TUniqueFd();
  // The rename itself reaches the disk with the folder; a failure here changes nothing any more.
  TUniqueFd folder(openat(folder_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) fsync(folder.Get());
  return static_cast<int64_t>(written.st_size);
}
