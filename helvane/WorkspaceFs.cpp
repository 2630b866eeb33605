#include "helvane/WorkspaceFs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// Set once the kernel has answered ENOSYS (kernels before 5.6): from then on plain openat is used, and
// confinement rests on the real-path check done before every operation.
std::atomic<bool> gNoOpenat2{false};

int OpenBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to try again.
      if ((errno == EINTR || errno == EAGAIN) && attempt < 100) continue;
      if (errno != ENOSYS) return -1;
      gNoOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  if (!rel.empty() && rel[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  return openat(dirFd, rel.c_str(), flags, mode);
}

}  // namespace

TUniqueFd::~TUniqueFd() {
  if (fd_ >= 0) close(fd_);
}

TUniqueFd& TUniqueFd::operator=(TUniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int TUniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

TWorkspaceFs::TWorkspaceFs(const std::string& root)
    : root_(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

TUniqueFd TWorkspaceFs::Open(const std::string& rel, int flags, mode_t mode) const {
  return TUniqueFd(OpenBeneath(root_.Get(), rel.empty() ? "." : rel, flags, mode));
}

TUniqueFd TWorkspaceFs::OpenParent(const std::string& rel, std::string* name) const {
  std::string::size_type slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return Open(parent, O_PATH | O_DIRECTORY);
}

int TWorkspaceFs::MakeDirectories(const std::string& rel) const {
  if (rel.empty() || rel == ".") return 0;
  // Fast path: the folder is already there.
  {
    TUniqueFd existing = Open(rel, O_PATH | O_DIRECTORY);
    if (existing.Valid()) return 0;
    if (errno != ENOENT) return errno == ENOTDIR ? EEXIST : errno;
  }
  std::string::size_type pos = 0;
  while (pos <= rel.size()) {
    std::string::size_type slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    std::string prefix = rel.substr(0, slash);
    std::string name;
    TUniqueFd parent = OpenParent(prefix, &name);
    if (!parent.Valid()) return errno;
    if (mkdirat(parent.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    // The name may exist as a file or as a link; it must open as a folder below the root.
    TUniqueFd made = Open(prefix, O_PATH | O_DIRECTORY);
    if (!made.Valid()) return errno == ENOTDIR ? EEXIST : errno;
    pos = slash + 1;
  }
  return 0;
}
