// The launcher's bundle: a folder with "Contents" (Helpers, Resources and the settings file
// Info.json), found from the launcher's own executable.
#pragma once

#include <optional>
#include <string>

namespace amb {

class Bundle {
 public:
  explicit Bundle(std::string path) : path_(std::move(path)) {}
  // The bundle of the running executable: with the executable in "<bundle>/Contents/MacOS", the
  // bundle is <bundle>; otherwise the executable's own folder.
  static Bundle main();
  static std::string bundlePathForExecutable(const std::string& executable);

  const std::string& path() const { return path_; }
  std::string contents() const { return path_ + "/Contents"; }

  // A top-level key of Contents/Info.json when it holds a JSON Boolean or string; an unreadable or
  // malformed file has no keys.
  std::optional<bool> infoBoolean(const std::string& key) const;
  std::optional<std::string> infoString(const std::string& key) const;

 private:
  std::string path_;
};

}  // namespace amb
