#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launcher/platform/launcher_error.h"
#include "launcher/tests/launcher_fixture.h"

namespace ambtest {
namespace {

const char kCnf[] =
    "[ req ]\ndefault_bits = 2048\nprompt = no\ndistinguished_name = dn\nx509_extensions = ext\n[ dn ]\n"
    "CN = localhost\n[ ext ]\nsubjectAltName = DNS:localhost,IP:127.0.0.1\nbasicConstraints = critical,CA:FALSE\n"
    "keyUsage = digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n";

std::string crt(const LauncherFixture& f) { return f.data() + "/certs/localhost.crt"; }
std::string key(const LauncherFixture& f) { return f.data() + "/certs/localhost.key"; }

TEST(LauncherTls, RealOpensslMakesALocalhostCertificate) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no /usr/bin/openssl";
  LauncherFixture f;
  f.settings.opensslPath = "/usr/bin/openssl";
  f.services().prepareDirectories();
  // Only a certificate present: both are made anew.
  f.dir.write("home/.local/share/Ambrevo/certs/localhost.crt", "stale");
  ASSERT_TRUE(f.services().ensureTLS());
  EXPECT_EQ(read_file(f.config("openssl-localhost.cnf")), kCnf);
  EXPECT_EQ(modeOf(f.config("openssl-localhost.cnf")), 0600u);
  EXPECT_EQ(modeOf(key(f)), 0600u);
  Ran r = runProgram("/usr/bin/openssl", {"x509", "-in", crt(f), "-noout", "-text"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("CN = localhost"), std::string::npos);
  EXPECT_NE(r.output.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos);
  EXPECT_NE(r.output.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(r.output.find("CA:FALSE"), std::string::npos);

  // Both present: kept as they are.
  std::string before = read_file(crt(f));
  EXPECT_TRUE(f.services().ensureTLS());
  EXPECT_EQ(read_file(crt(f)), before);
}

TEST(LauncherTls, FailingOpensslRemovesBothFilesAndKeepsAnExistingConfiguration) {
  LauncherFixture f;
  const std::string fake = f.dir.write("fake-openssl",
                                       "#!/bin/sh\n"
                                       "printf '%s\\n' \"$@\" > \"" + f.dir.path() + "/openssl-args\"\n"
                                       "echo half > \"${15}\"\n"
                                       "exit 2\n");
  ::chmod(fake.c_str(), 0755);
  f.settings.opensslPath = fake;
  f.services().prepareDirectories();
  f.services().writeAlways(f.config("openssl-localhost.cnf"), "custom\n");
  f.dir.write("home/.local/share/Ambrevo/certs/localhost.crt", "only the certificate");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.services().ensureTLS());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Ambrevo: TLS initialization failed: Command failed: " + fake + " (exit 2)"), std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(crt(f)));
  EXPECT_FALSE(std::filesystem::exists(key(f)));
  EXPECT_EQ(read_file(f.config("openssl-localhost.cnf")), "custom\n");
  EXPECT_EQ(read_file(f.dir.path() + "/openssl-args"),
            "req\n-new\n-x509\n-nodes\n-newkey\nrsa:2048\n-sha256\n-days\n825\n-config\n" +
                f.config("openssl-localhost.cnf") + "\n-extensions\next\n-keyout\n" + key(f) + "\n-out\n" + crt(f) +
                "\n");
}

TEST(LauncherTls, MissingOpensslIsNoCertificateAndNothingWritten) {
  LauncherFixture f;
  f.services().prepareDirectories();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.services().ensureTLS());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(f.config("openssl-localhost.cnf")));
}

TEST(LauncherTls, RunCommandReportsExitStatusAndLaunchErrors) {
  LauncherFixture f;
  try {
    f.services().runCommand("/bin/sh", {"-c", "exit 2"});
    FAIL();
  } catch (const amb::LauncherError& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "Command failed: /bin/sh (exit 2)");
  }
  EXPECT_NO_THROW(f.services().runCommand("/bin/sh", {"-c", "echo to the null device; exit 0"}));
  EXPECT_THROW(f.services().runCommand(f.dir.path() + "/missing", {}), amb::PlatformError);
}

}  // namespace
}  // namespace ambtest
