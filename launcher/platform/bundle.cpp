/*
 * Finds the bundle folder from the executable's path and reads single keys from
 * Contents/Info.json. The file is read anew on every lookup.
 */
#include "launcher/platform/bundle.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "launcher/platform/file_system.h"

namespace amb {

namespace {

// A missing or unreadable file, malformed JSON, or a top level that is not an object all give an
// empty object, so every lookup then yields nullopt.
nlohmann::json readInfo(const std::string& contents) {
  try {
    nlohmann::json info = nlohmann::json::parse(fsys::readFile(contents + "/Info.json"));
    if (info.is_object()) return info;
  } catch (const std::exception&) {
  }
  return nlohmann::json::object();
}

}  // namespace

std::string Bundle::bundlePathForExecutable(const std::string& executable) {
  std::string dir = fsys::parentOf(executable);
  std::string contents = fsys::parentOf(dir);
  // "/opt/A.app/Contents/MacOS/amb" gives "/opt/A.app", and "/usr/bin/amb" gives "/usr/bin".
  if (fsys::lastComponent(dir) == "MacOS" && fsys::lastComponent(contents) == "Contents")
    return fsys::parentOf(contents);
  return dir;
}

Bundle Bundle::main() {
  char buf[4096];
  // readlink writes no terminating NUL, so the length it returns builds the string; on failure the
  // current folder "." stands for the executable.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
  return Bundle(bundlePathForExecutable(exe));
}

std::optional<bool> Bundle::infoBoolean(const std::string& key) const {
  nlohmann::json info = readInfo(contents());
  auto it = info.find(key);
  // A key that is present but of another JSON type counts as absent.
  if (it == info.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  nlohmann::json info = readInfo(contents());
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace amb
