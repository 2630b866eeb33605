// The self-signed certificate for localhost, and running an outside command to completion.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "launcher/platform/child_process.h"
#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/system_log.h"
#include "launcher/services/services.h"

namespace amb {

namespace {

// A certificate is made anew this long before it expires, so that the web server is not left with
// one that runs out between two starts.
const char kRenewalSeconds[] = "2592000";  // 30 days

// What a command writes until it ends; nullopt when it cannot be started or ends with a status
// other than 0. Its standard error comes with the output: a warning makes the text differ, which
// errs on the side of a pair found unusable.
std::optional<std::string> outputOf(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ChildProcess child(path, args);
  child.setNewSession(true);
  child.setOutput(fds[1]);
  try {
    child.launch();
  } catch (const std::exception&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (child.waitForExit() != 0) return std::nullopt;
  return out;
}

// Whether the key file holds a key protected by a passphrase (PKCS #8 or the older PEM form), which
// the web server would have to be given: nobody is there to type it.
bool keyIsProtected(const std::string& key) {
  std::string text;
  try {
    text = fsys::readFile(key);
  } catch (const std::exception&) {
    return false;
  }
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

const char kProtectedKey[] = "its key is protected by a passphrase, which the web server cannot be given";

}  // namespace

bool Services::pairIsUsable(const std::string& crt, const std::string& key) {
  if (keyIsProtected(key)) return false;
  // nginx does not start with a certificate it cannot read, or whose public key is not the key's.
  // The two public keys come through pipes: the pair is often examined because the disk is full,
  // where nothing could be written beside it.
  const std::optional<std::string> crtPublic =
      outputOf(settings_.opensslPath, {"x509", "-in", crt, "-noout", "-pubkey"});
  if (!crtPublic || crtPublic->empty()) return false;
  const std::optional<std::string> keyPublic = outputOf(settings_.opensslPath, {"pkey", "-in", key, "-pubout"});
  return keyPublic && *keyPublic == *crtPublic;
}

bool Services::certificateIsCurrent(const std::string& crt, const std::string& key) {
  return whyNotCurrent(crt, key).empty();
}

std::string Services::whyNotCurrent(const std::string& crt, const std::string& key) {
  if (keyIsProtected(key)) return kProtectedKey;
  try {
    // openssl ends with status 1 for a certificate that expires within the time, and for one it
    // cannot read.
    runCommand(settings_.opensslPath, {"x509", "-in", crt, "-noout", "-checkend", kRenewalSeconds});
  } catch (const std::exception&) {
    return "it expires within 30 days, has expired or cannot be read";
  }
  if (!pairIsUsable(crt, key)) return "it does not match its key, or the key cannot be read";
  return "";
}

bool Services::ensureTLS() {
  tlsProblem_.clear();
  tlsNote_.clear();
  const std::string crt = data() + "/certs/localhost.crt";
  const std::string key = data() + "/certs/localhost.key";
  const bool openssl = fsys::isExecutableFile(settings_.opensslPath);
  const bool renewing = fsys::exists(crt) && fsys::exists(key);
  if (renewing) {
    // Without openssl the pair can be neither examined nor replaced: it stays in use.
    if (!openssl) return true;
    const std::string why = whyNotCurrent(crt, key);
    if (why.empty()) return true;
    systemLog("Ambrevo: making a new TLS certificate for " + crt + ": the old one cannot stay in use, as " + why);
  }
  if (!openssl) return false;
  // A renewal makes the new pair beside the old one, which stays in use when no new pair can be
  // made (a full disk, say) rather than leaving the web server without any.
  const std::string newCrt = renewing ? crt + ".new" : crt;
  const std::string newKey = renewing ? key + ".new" : key;
  try {
    const std::string cnf = configFile("openssl-localhost.cnf");
    writeOnce(cnf,
              "[ req ]\n"
              "default_bits = 2048\n"
              "prompt = no\n"
              "distinguished_name = dn\n"
              "x509_extensions = ext\n"
              "[ dn ]\n"
              "CN = localhost\n"
              "[ ext ]\n"
              "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
              "basicConstraints = critical,CA:FALSE\n"
              "keyUsage = digitalSignature,keyEncipherment\n"
              "extendedKeyUsage = serverAuth\n",
              0600);
    runCommand(settings_.opensslPath, {"req", "-new", "-x509", "-nodes", "-newkey", "rsa:2048", "-sha256", "-days",
                                       "825", "-config", cnf, "-extensions", "ext", "-keyout", newKey, "-out", newCrt});
    fsys::setMode(newKey, 0600);
    // openssl can end with status 0 although it could not write the pair (a full disk leaves an
    // empty certificate), and nginx does not start with a pair it cannot load: the new pair is
    // checked as an old one is before it is put in use.
    if (!certificateIsCurrent(newCrt, newKey))
      throw std::runtime_error("the certificate or key that openssl made cannot be used (is the disk full?)");
    if (renewing) {
      fsys::renameOver(newKey, key);
      fsys::renameOver(newCrt, crt);
    }
    return true;
  } catch (const std::exception& e) {
    fsys::removeQuietly(newCrt);
    fsys::removeQuietly(newKey);
    // An old pair that nginx can load (expired, or expiring soon) keeps https going; one it cannot
    // load (corrupt, or not made for its key) would stop nginx, and plain http with it: the web
    // server then runs without its https server.
    if (renewing && pairIsUsable(crt, key)) {
      tlsProblem_ = std::string("TLS certificate renewal failed: ") + e.what() +
                    "; the old certificate stays in use for https on port 8082, although it has expired or "
                    "expires within 30 days. Make room on the disk, then restart the services.";
      tlsNote_ = "certificate not renewed";
      return true;
    }
    tlsProblem_ = std::string("TLS initialization failed: ") + e.what() +
                  (renewing ? " (and the old certificate cannot be used)" : "") +
                  "; https on port 8082 is off, http://127.0.0.1:8081 still answers. Make room on the disk, then "
                  "restart the services.";
    tlsNote_ = "https off";
    return false;
  }
}

void Services::runCommand(const std::string& path, const std::vector<std::string>& args) {
  ChildProcess child(path, args);
  // What the launcher runs never asks on its terminal (openssl would ask for a key's passphrase).
  child.setNewSession(true);
  child.launch();
  int status = child.waitForExit();
  if (status != 0) throw LauncherError(3, "Command failed: " + path + " (exit " + std::to_string(status) + ")");
}

}  // namespace amb
