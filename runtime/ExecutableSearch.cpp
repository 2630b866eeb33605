/*
 * Resolves a program name to the file an exec would run. It walks the PATH entries from left to
 * right and returns the first one holding an executable regular file.
 */
#include "runtime/ExecutableSearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

std::string LocateExecutable(const std::string& name, const std::string& cwd, const char* pathWhenUnset) {
  const auto fromCwd = [&cwd](const std::string& path) {
    return cwd.empty() || path.empty() || path[0] == '/' ? path : cwd + "/" + path;
  };
  if (name.find('/') != std::string::npos) return fromCwd(name);
  const char* pathEnv = std::getenv("PATH");
  const std::string dirs = pathEnv != nullptr ? pathEnv : pathWhenUnset;
  for (size_t start = 0; start < dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // An empty entry, as in "/a::/b", stands for the current folder, so "prog" is tried there as
    // "./prog" and is then taken from cwd when one is given.
    const std::string candidate = fromCwd((dir.empty() ? "." : dir) + "/" + name);
    struct stat info;
    // stat follows links; directories and files without execute permission are passed over.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}
