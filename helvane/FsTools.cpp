/*
 * Confines path arguments to one workspace folder. The constructor fixes an absolute, normalised
 * root and creates it, and NormalizePath folds segments as text only. ResolvePath joins that text
 * check with a realpath check on the deepest existing ancestor, so symbolic links cannot lead
 * outside. RelativeToWorkspace turns resolved paths back into root-relative text.
 */
#include "helvane/FsTools.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Starts at PATH_MAX and doubles the buffer while getcwd reports ERANGE; any other failure gives
// "/".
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
  // realpath with a null buffer allocates its result, which the unique_ptr releases with free.
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

bool IsBelow(const std::string& path, const std::string& root) {
  // "/" needs its own case, because the general test expects a separator after the root: "/a"
  // against "/" would check path[1], which is 'a'.
  if (root == "/") return !path.empty() && path[0] == '/';
  // The separator check keeps "/work2" from counting as inside "/work".
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string ParentOf(const std::string& absolutePath) {
  std::string::size_type slash = absolutePath.rfind('/');
  // Example: "/a/b" gives "/a", and "/a" gives "/" because its slash is at 0.
  return slash == 0 || slash == std::string::npos ? "/" : absolutePath.substr(0, slash);
}

void MakeFolderTree(const std::string& path) {
  std::string::size_type pos = 1;
  while (pos <= path.size()) {
    std::string::size_type slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    // Creates each prefix in turn, "/a", then "/a/b", then "/a/b/c"; mkdir errors, such as an
    // existing folder, are ignored.
    mkdir(path.substr(0, slash).c_str(), 0777);
    pos = slash + 1;
  }
}

}  // namespace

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
      // A ".." above the top is dropped, so "/../x" normalises to "/x".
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

std::string TFsTools::ResolvePath(const std::string& path) const {
  // realpath and lstat read a C string, so an embedded NUL would cut the path short.
  if (path.find('\0') != std::string::npos) throw std::runtime_error("Path must not contain a NUL byte");
  std::string given = path.empty() ? "." : path;
  std::string resolved = NormalizePath(IsAbsolutePath(given) ? given : root_ + "/" + given);
  if (!IsBelow(resolved, root_)) throw std::runtime_error("Path escapes workspace: " + path);

  std::string realRoot = RealPath(root_);
  if (realRoot.empty()) throw std::runtime_error("Workspace folder is not available: " + root_);
  // The deepest ancestor that exists (the path itself when it does, also as a dangling link) must
  // really lie below the root: a link inside the workspace must not lead out of it.
  std::string existing = resolved;
  struct stat info;
  while (lstat(existing.c_str(), &info) != 0 && existing != root_) existing = ParentOf(existing);
  std::string real = RealPath(existing);
  if (real.empty() || !IsBelow(real, realRoot)) throw std::runtime_error("Path escapes workspace: " + path);
  return resolved;
}

std::string TFsTools::RelativeToWorkspace(const std::string& path) const {
  if (path == root_) return ".";
  // For root "/", only the leading slash is cut, so "/a/b" becomes "a/b".
  if (IsBelow(path, root_)) return path.substr(root_ == "/" ? 1 : root_.size() + 1);
  return path;
}
