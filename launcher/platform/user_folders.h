// The current user's home folder and the per-user data, cache and log folders of the launcher.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace amb {

// Locations follow the XDG base-directory rules: data in $XDG_DATA_HOME (else ~/.local/share),
// cache in $XDG_CACHE_HOME (else ~/.cache), logs in $XDG_STATE_HOME (else ~/.local/state),
// each in a folder "Ambrevo". Relative XDG values are ignored, as the rules require.
class UserFolders {
 public:
  // Reads the process environment (and the password database when HOME is unset).
  static UserFolders fromEnvironment();
  // For tests: the variables as given, nothing else consulted.
  static UserFolders fromVariables(const std::map<std::string, std::string>& vars);

  // Each throws a PlatformError when no home folder is known.
  std::string home() const;
  std::string data() const;
  std::string cache() const;
  std::string logs() const;

 private:
  std::string base(const char* variable, const char* fallback) const;
  std::map<std::string, std::string> vars_;
  std::optional<std::string> home_;
};

}  // namespace amb
