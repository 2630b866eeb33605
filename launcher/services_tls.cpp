// The self-signed certificate for localhost, and running an outside command to completion.
#include "launcher/platform/child_process.h"
#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/system_log.h"
#include "launcher/services.h"

namespace amb {

// An existing crt and key pair is trusted without being checked; a missing openssl gives false.
bool Services::ensureTLS() {
  const std::string crt = data() + "/certs/localhost.crt";
  const std::string key = data() + "/certs/localhost.key";
  if (fsys::exists(crt) && fsys::exists(key)) return true;
  if (!fsys::isExecutableFile(settings_.opensslPath)) return false;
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
    // -nodes writes an unencrypted key that nginx can read without a passphrase.
    runCommand(settings_.opensslPath, {"req", "-new", "-x509", "-nodes", "-newkey", "rsa:2048", "-sha256", "-days",
                                       "825", "-config", cnf, "-extensions", "ext", "-keyout", key, "-out", crt});
    // Only the owner may read the private key.
    fsys::setMode(key, 0600);
    return true;
  } catch (const std::exception& e) {
    // Both files go, so a half-made pair does not pass the existence check on the next start.
    fsys::removeQuietly(crt);
    fsys::removeQuietly(key);
    systemLog(std::string("Ambrevo: TLS initialization failed: ") + e.what());
    return false;
  }
}

void Services::runCommand(const std::string& path, const std::vector<std::string>& args) {
  ChildProcess child(path, args);
  child.launch();
  int status = child.waitForExit();
  // Any nonzero exit status becomes LauncherError code 3.
  if (status != 0) throw LauncherError(3, "Command failed: " + path + " (exit " + std::to_string(status) + ")");
}

}  // namespace amb
