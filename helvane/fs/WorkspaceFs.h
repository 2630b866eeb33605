// Race-free access to files below one folder: every open starts at a descriptor of the folder and the
// kernel refuses any step (a "..", an absolute symbolic link, a link pointing elsewhere) that would leave
// it, also when a link is swapped in between a check and the use. Where the kernel cannot do this, the
// real location of what was opened is checked before it is used.
#pragma once

#include <sys/types.h>

#include <string>

// A file descriptor that is closed when it goes out of scope.
class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fd_(fd) {}
  ~TUniqueFd();
  TUniqueFd(TUniqueFd&& other) noexcept : fd_(other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept;
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

class TWorkspaceFs {
 public:
  // Opens the folder itself; Valid() is false (and errno set) when that fails.
  explicit TWorkspaceFs(const std::string& root);

  bool Valid() const { return root_.Valid(); }
  int RootFd() const { return root_.Get(); }

  // Opens `rel` (relative to the folder, "." for the folder itself) with the open(2) flags; symbolic
  // links inside are followed only while they stay below the folder. Returns an invalid descriptor with
  // errno set on failure; errno is EXDEV when the path would leave the folder.
  TUniqueFd Open(const std::string& rel, int flags, mode_t mode = 0) const;

  // Opens the folder that holds the last component of `rel` and stores that component in `name`. The
  // last component itself is not looked at, so calls that take (folder, name) act on a link, not its target.
  // `rel` must not be ".".
  TUniqueFd OpenParent(const std::string& rel, std::string* name) const;

  // Kernels without openat2 get a slower open that checks each step's real location instead; tests
  // switch the kernel's confinement off to run their attacks against that open too.
  static void UseKernelConfinement(bool enabled);

  // Where an open descriptor really lies, relative to the folder ("." for the folder itself); "" when
  // it lies elsewhere, has been deleted, or /proc cannot tell.
  std::string LocationOf(int fd) const;

  // Creates `rel` and every missing folder above it. Returns 0 or an errno value (EEXIST when `rel`
  // exists but is no folder, EXDEV when it would leave the folder).
  int MakeDirectories(const std::string& rel) const;

 private:
  TUniqueFd root_;
};
