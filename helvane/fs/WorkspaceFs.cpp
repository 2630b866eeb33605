#include "helvane/fs/WorkspaceFs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

namespace {

// The real location of an open descriptor, "" when /proc cannot tell.
std::string DescriptorPath(int fd) {
  char path[PATH_MAX + 1];
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool Beneath(int rootFd, int fd) {
  std::string root = DescriptorPath(rootFd);
  std::string path = DescriptorPath(fd);
  if (root.empty() || path.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

int Fail(int error) {
  errno = error;
  return -1;
}

// The same open without help from the kernel: the folder holding the last component is opened and
// must really lie below the root; the last component is looked at without following it, a link is
// followed only to a place below the root, and only then is the entry opened with the asked flags
// (through /proc, so that nothing is looked up again). A new file is only ever created in the
// checked folder.
int OpenCheckedAfterwards(int rootFd, const std::string& rel, int flags, mode_t mode) {
  if (rel.empty() || rel[0] == '/') return Fail(EXDEV);
  std::string::size_type slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  TUniqueFd dir(openat(rootFd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return -1;
  if (!Beneath(rootFd, dir.Get())) return Fail(EXDEV);
  TUniqueFd entry(openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.Valid()) {
    if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
    return openat(dir.Get(), name.c_str(), flags | O_NOFOLLOW, mode);
  }
  struct stat info;
  if (fstat(entry.Get(), &info) != 0) return -1;
  if (S_ISLNK(info.st_mode)) {
    if ((flags & O_NOFOLLOW) != 0) {
      if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) return entry.Release();
      return Fail((flags & O_DIRECTORY) != 0 ? ENOTDIR : ELOOP);
    }
    entry = TUniqueFd(openat(dir.Get(), name.c_str(), O_PATH | O_CLOEXEC));
    if (!entry.Valid()) return -1;
  }
  if (!Beneath(rootFd, entry.Get())) return Fail(EXDEV);
  std::string again = "/proc/self/fd/" + std::to_string(entry.Get());
  return open(again.c_str(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
}

// Set once the kernel has answered ENOSYS (kernels before 5.6): from then on every open checks its
// steps itself (OpenCheckedAfterwards).
std::atomic<bool> gNoOpenat2{false};

int OpenBeneathOnce(int dirFd, const std::string& rel, int flags, mode_t mode) {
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
      // A sandbox may refuse the call itself with EPERM: the checked open then decides, and gives
      // the same EPERM when it is the file that refuses.
      if (errno == EPERM) break;
      if (errno != ENOSYS) return -1;
      gNoOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return OpenCheckedAfterwards(dirFd, rel, flags, mode);
}

// How often an open that would leave the folder is tried again: while another program renames a
// folder on the path, the kernel's lookup can end in EXDEV although the path stays inside.
constexpr int kEscapeAttempts = 5;

int OpenBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  for (int attempt = 1;; ++attempt) {
    const int fd = OpenBeneathOnce(dirFd, rel, flags, mode);
    if (fd >= 0 || errno != EXDEV || attempt >= kEscapeAttempts) return fd;
  }
}

}  // namespace

void TWorkspaceFs::UseKernelConfinement(bool enabled) { gNoOpenat2.store(!enabled); }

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

std::string TWorkspaceFs::LocationOf(int fd) const {
  std::string root = DescriptorPath(root_.Get());
  std::string path = DescriptorPath(fd);
  if (root.empty() || path.empty() || path[0] != '/') return "";
  if (path == root) return ".";
  if (root == "/") return path.substr(1);
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return "";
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
