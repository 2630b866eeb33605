/*
 * Works out the user's home folder and the launcher's data, cache and log folders from a map of
 * environment variables. fromEnvironment fills that map from the process environment and falls
 * back to the password database for the home folder. A value counts only when it is non-empty and
 * starts with "/", and trailing slashes are dropped. The folder getters throw when no home is
 * known and a fallback needs it.
 */
#include "launcher/platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/platform/launcher_error.h"

namespace amb {

namespace {

// Stops at one character so the root stays "/": "///" gives "/", "/home/u//" gives "/home/u".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

UserFolders UserFolders::fromEnvironment() {
  std::map<std::string, std::string> vars;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    if (const char* value = std::getenv(name)) vars[name] = value;
  }
  UserFolders folders = fromVariables(vars);
  // Reached when HOME is unset, empty or relative, such as "u"; a password entry with a relative
  // folder is ignored too.
  if (!folders.home_) {
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
      folders.home_ = withoutTrailingSlashes(pw->pw_dir);
  }
  return folders;
}

UserFolders UserFolders::fromVariables(const std::map<std::string, std::string>& vars) {
  UserFolders folders;
  folders.vars_ = vars;
  auto it = vars.find("HOME");
  if (it != vars.end() && !it->second.empty() && it->second[0] == '/')
    folders.home_ = withoutTrailingSlashes(it->second);
  return folders;
}

std::string UserFolders::home() const {
  if (!home_) throw PlatformError("The home folder of the current user is unknown (set HOME)", ENOENT);
  return *home_;
}

// With XDG_CACHE_HOME unset and home "/home/u", cache() yields "/home/u/.cache/Ambrevo".
std::string UserFolders::base(const char* variable, const char* fallback) const {
  auto it = vars_.find(variable);
  if (it != vars_.end() && !it->second.empty() && it->second[0] == '/')
    return withoutTrailingSlashes(it->second);
  return home() + "/" + fallback;
}

std::string UserFolders::data() const { return base("XDG_DATA_HOME", ".local/share") + "/Ambrevo"; }
std::string UserFolders::cache() const { return base("XDG_CACHE_HOME", ".cache") + "/Ambrevo"; }
std::string UserFolders::logs() const { return base("XDG_STATE_HOME", ".local/state") + "/Ambrevo"; }

}  // namespace amb
