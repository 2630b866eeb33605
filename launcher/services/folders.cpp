// Folder locations, the folder tree, the writers and readers of secret files, and new secrets.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/services/services.h"
#include "launcher/text.h"

namespace amb {

namespace {

// Sub-folders of the data folder, the log folder and the cache folder, in creation order.
const char* const kDataFolders[] = {"",          "/config", "/db",   "/uploads", "/tmp",        "/artifacts",
                                    "/workspaces", "/models", "/rag", "/rag/indexes", "/certs", "/logs"};
const char* const kCacheFolders[] = {"",
                                     "/run",
                                     "/run/nginx",
                                     "/run/nginx/client_body_temp",
                                     "/run/nginx/fastcgi_temp",
                                     "/run/nginx/proxy_temp",
                                     "/run/nginx/scgi_temp",
                                     "/run/nginx/uwsgi_temp",
                                     "/run/php",
                                     "/run/php/sessions"};

}  // namespace

const std::string& Services::cached(std::optional<std::string>& slot, const std::function<std::string()>& compute) {
  if (!slot) slot = compute();
  return *slot;
}

const std::string& Services::contents() { return cached(contents_, [this] { return bundle_.contents(); }); }
const std::string& Services::resources() { return cached(resources_, [this] { return contents() + "/Resources"; }); }
const std::string& Services::helpers() { return cached(helpers_, [this] { return contents() + "/Helpers"; }); }
const std::string& Services::webroot() { return cached(webroot_, [this] { return resources() + "/www"; }); }
const std::string& Services::data() { return cached(data_, [this] { return folders_.data(); }); }
const std::string& Services::cache() { return cached(cache_, [this] { return folders_.cache(); }); }
const std::string& Services::logs() { return cached(logs_, [this] { return folders_.logs(); }); }
const std::string& Services::home() { return cached(home_, [this] { return folders_.home(); }); }

void Services::checkPaths() {
  // The home folder is written into the web workers' environment as well, and on this
  // platform it is not necessarily a prefix of the other folders.
  for (const std::string* path : {&data(), &cache(), &logs(), &webroot(), &home()}) {
    if (path->find_first_of("\n\r") != std::string::npos)
      throw LauncherError(2, "Unsupported newline in path: " + *path);
    if (hasControlCharacter(*path)) throw LauncherError(2, "Unsupported control character in path: " + *path);
  }
}

void Services::prepareDirectories() {
  checkPaths();
  for (const char* sub : kDataFolders) makePrivateFolder(data() + sub);
  makePrivateFolder(logs());
  for (const char* sub : kCacheFolders) makePrivateFolder(cache() + sub);

  if (!fsys::exists(configFile("initial-admin-password.txt"))) {
    std::string password;
    std::optional<std::string> devPassword = bundle_.infoString("AMBDevAdminPassword");
    if (bundle_.infoBoolean("AMBDevAdminLogin").value_or(false) && devPassword && !devPassword->empty()) {
      password = *devPassword;
    } else {
      password = randomSecret();
    }
    writeOnce(configFile("initial-admin-password.txt"), password + "\n", 0600);
  }
  if (!fsys::exists(configFile("mcp-token.txt"))) writeOnce(configFile("mcp-token.txt"), randomSecret() + "\n", 0600);
}

void Services::checkWayTo(const std::string& folder) {
  // Another account that can change a folder on the way could put a folder or a link of its own
  // in place of the one below it, and receive (or redirect) what the suite keeps there.
  const auto step = fsys::untrustedStep(folder, ::geteuid());
  if (!step) return;
  const std::string advice =
      ". Ambrevo keeps its files only below folders that no other account can change: choose another "
      "place for them, then start again.";
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(step->mode));
  switch (step->kind) {
    case fsys::UntrustedStep::kForeignFolder:
      throw LauncherError(2, "The folder " + step->path + " on the way to " + folder +
                                 " belongs to another account" + advice);
    case fsys::UntrustedStep::kWritableFolder:
      throw LauncherError(2, "The folder " + step->path + " on the way to " + folder +
                                 " can be changed by other accounts (mode " + octal + ")" + advice);
    case fsys::UntrustedStep::kForeignLink:
      throw LauncherError(2, "The link " + step->path + " on the way to " + folder +
                                 " belongs to another account and is not followed" + advice);
  }
}

void Services::makePrivateFolder(const std::string& folder) {
  checkWayTo(folder);
  fsys::makeFolders(folder);
  // Another account could read what the suite keeps there, or, where it can write, replace the
  // files the suite reads or put links in place of those it writes: such a folder is not used.
  // One that the user made by hand with a wider mode is only narrowed: nobody else could write it
  // (its group, when that can write, holds no other account).
  if (fsys::ownerOf(folder) != ::geteuid())
    throw LauncherError(2, "The folder " + folder +
                               " belongs to another account. Ambrevo keeps its files only in folders of its own "
                               "user: move that folder aside, then start again.");
  const mode_t mode = fsys::modeOf(folder);
  if (fsys::othersCanWrite(folder, ::geteuid())) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    throw LauncherError(2, "The folder " + folder + " can be changed by other accounts (mode " + octal +
                               "). Check what it holds and make it private (chmod 700), then start again.");
  }
  if (mode != 0700) fsys::setMode(folder, 0700);
}

void Services::writeOnce(const std::string& file, const std::string& text, unsigned perms) {
  if (fsys::exists(file)) return;
  fsys::writeFileAtomically(file, text);
  fsys::setMode(file, static_cast<mode_t>(perms));
}

void Services::writeAlways(const std::string& file, const std::string& text) {
  fsys::writeFileAtomically(file, text);
  fsys::setMode(file, 0600);
}

std::string Services::readSecret(const std::string& name) {
  std::string path = configFile(name);
  std::string text = fsys::readFile(path);
  if (!validUtf8(text)) throw PlatformError("Cannot read " + path + ": the file is not UTF-8 text", EILSEQ);
  return trimUnicodeSpace(text);
}

std::string Services::randomSecret() {
  uint8_t bytes[32];
  if (!random_(bytes, sizeof bytes)) throw LauncherError(1, "Secure random number generation failed");
  std::string out;
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace amb
