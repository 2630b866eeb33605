#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "launcher/platform/launcher_error.h"
#include "launcher/tests/launcher_fixture.h"
#include "testsupport/mount_namespace.h"

namespace ambtest {
namespace {

const char kCnf[] =
    "[ req ]\ndefault_bits = 2048\nprompt = no\ndistinguished_name = dn\nx509_extensions = ext\n[ dn ]\n"
    "CN = localhost\n[ ext ]\nsubjectAltName = DNS:localhost,IP:127.0.0.1\nbasicConstraints = critical,CA:FALSE\n"
    "keyUsage = digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n";

std::string crt(const LauncherFixture& f) { return f.data() + "/certs/localhost.crt"; }
std::string key(const LauncherFixture& f) { return f.data() + "/certs/localhost.key"; }

// The names of the files in the folder, sorted.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  return files;
}

// An openssl for the launcher that finds every pair out of date and, asked for a new one, writes
// `written` to both files and ends with `status`; returns its path.
std::string useFakeOpenssl(LauncherFixture& f, const std::string& written, int status) {
  const std::string fake = f.dir.write("fake-openssl", "#!/bin/sh\n"
                                                       "[ \"$1\" = req ] || exit 1\n"
                                                       "printf '" + written + "' > \"${15}\"\n"
                                                       "printf '" + written + "' > \"${17}\"\n"
                                                       "exit " + std::to_string(status) + "\n");
  ::chmod(fake.c_str(), 0755);
  f.settings.opensslPath = fake;
  return fake;
}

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

// A certificate that has expired, expires within 30 days or is not made for the key is replaced
// by a new pair as at the first start; one that stays valid is kept (above).
TEST(LauncherTls, ExpiredExpiringOrMismatchedCertificateIsMadeAnew) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no /usr/bin/openssl";
  auto pair = [](const LauncherFixture& f, const std::vector<std::string>& days) {
    std::vector<std::string> args = {"req", "-new", "-x509", "-newkey", "rsa:2048", "-subj", "/CN=localhost",
                                     "-keyout", key(f), "-out", crt(f)};
    if (std::find(days.begin(), days.end(), "-passout") == days.end()) args.push_back("-nodes");
    args.insert(args.end(), days.begin(), days.end());
    Ran r = runProgram("/usr/bin/openssl", args);
    ASSERT_EQ(r.status, 0) << r.output;
  };
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&)> make;
    const char* why;  // what the log says
  };
  const Case cases[] = {
      {"expired",
       [](LauncherFixture& f) {
         Ran r = runProgram(AMB_TESTS_DIR "/make_expired_certificate.sh", {crt(f), key(f)});
         ASSERT_EQ(r.status, 0) << r.output;
       },
       "it expires within 30 days, has expired or cannot be read"},
      {"expires within 30 days", [&](LauncherFixture& f) { pair(f, {"-days", "29"}); },
       "it expires within 30 days, has expired or cannot be read"},
      {"made for another key",
       [&](LauncherFixture& f) {
         pair(f, {"-days", "825"});
         std::filesystem::rename(crt(f), f.dir.path() + "/kept.crt");
         pair(f, {"-days", "825"});
         std::filesystem::rename(f.dir.path() + "/kept.crt", crt(f));
       },
       "it does not match its key, or the key cannot be read"},
      {"not a certificate",
       [](LauncherFixture& f) {
         f.dir.write("home/.local/share/Ambrevo/certs/localhost.crt", "not a certificate\n");
         f.dir.write("home/.local/share/Ambrevo/certs/localhost.key", "not a key\n");
       },
       "it expires within 30 days, has expired or cannot be read"},
      // Nobody is there to type the passphrase, for openssl or for the web server.
      {"a key protected by a passphrase", [&](LauncherFixture& f) { pair(f, {"-days", "825", "-passout", "pass:secret"}); },
       "its key is protected by a passphrase, which the web server cannot be given"},
      {"a key in the older protected form",
       [&](LauncherFixture& f) {
         pair(f, {"-days", "825"});
         Ran r = runProgram("/usr/bin/openssl", {"rsa", "-in", key(f), "-aes128", "-traditional", "-passout",
                                                 "pass:secret", "-out", key(f) + ".old"});
         ASSERT_EQ(r.status, 0) << r.output;
         std::filesystem::rename(key(f) + ".old", key(f));
       },
       "its key is protected by a passphrase, which the web server cannot be given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture f;
    f.settings.opensslPath = "/usr/bin/openssl";
    f.services().prepareDirectories();
    c.make(f);
    const std::string before = read_file(crt(f));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.services().ensureTLS());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "Ambrevo: making a new TLS certificate for " + crt(f) + ": the old one cannot stay in use, as " +
                          c.why + "\n");
    EXPECT_NE(read_file(crt(f)), before);
    EXPECT_EQ(modeOf(key(f)), 0600u);
    Ran valid = runProgram("/usr/bin/openssl", {"x509", "-in", crt(f), "-noout", "-checkend", "71107200"});
    EXPECT_EQ(valid.status, 0) << valid.output;  // valid for more than 823 days
    Ran certKey = runProgram("/usr/bin/openssl", {"x509", "-in", crt(f), "-noout", "-pubkey"});
    Ran ownKey = runProgram("/usr/bin/openssl", {"pkey", "-in", key(f), "-pubout"});
    EXPECT_EQ(certKey.output, ownKey.output);
    // Nothing is left behind by the examination.
    EXPECT_EQ(filesIn(f.data() + "/certs"), (std::vector<std::string>{"localhost.crt", "localhost.key"}));
    // The new pair is kept at the next start.
    const std::string renewed = read_file(crt(f));
    EXPECT_TRUE(f.services().ensureTLS());
    EXPECT_EQ(read_file(crt(f)), renewed);
  }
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

  EXPECT_FALSE(f.services().ensureTLS());
  EXPECT_EQ(f.services().tlsProblem(), "TLS initialization failed: Command failed: " + fake +
                                           " (exit 2); https on port 8082 is off, http://127.0.0.1:8081 still answers. "
                                           "Make room on the disk, then restart the services.");
  EXPECT_FALSE(std::filesystem::exists(crt(f)));
  EXPECT_FALSE(std::filesystem::exists(key(f)));
  EXPECT_EQ(read_file(f.config("openssl-localhost.cnf")), "custom\n");
  EXPECT_EQ(read_file(f.dir.path() + "/openssl-args"),
            "req\n-new\n-x509\n-nodes\n-newkey\nrsa:2048\n-sha256\n-days\n825\n-config\n" +
                f.config("openssl-localhost.cnf") + "\n-extensions\next\n-keyout\n" + key(f) + "\n-out\n" + crt(f) +
                "\n");
}

// A pair that cannot be used (a corrupt certificate) is replaced; when no new one can be made (a
// full disk, say), the web server is set up without https rather than with a pair it cannot load,
// which would stop it and plain http with it. The old files are left for the next try.
TEST(LauncherTls, ARenewalThatFailsWithAnUnusableOldPairTurnsHttpsOff) {
  LauncherFixture f;
  // The examination finds the pair unusable; making the new one fails half way.
  const std::string fake = useFakeOpenssl(f, "half\\n", 2);
  f.services().prepareDirectories();
  f.dir.write("home/.local/share/Ambrevo/certs/localhost.crt", "old certificate");
  f.dir.write("home/.local/share/Ambrevo/certs/localhost.key", "old key");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.services().ensureTLS());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.services().tlsProblem(), "TLS initialization failed: Command failed: " + fake +
                                           " (exit 2) (and the old certificate cannot be used); https on port 8082 is "
                                           "off, http://127.0.0.1:8081 still answers. Make room on the disk, then "
                                           "restart the services.");
  EXPECT_EQ(read_file(crt(f)), "old certificate");
  EXPECT_EQ(read_file(key(f)), "old key");
  EXPECT_EQ(filesIn(f.data() + "/certs"), (std::vector<std::string>{"localhost.crt", "localhost.key"}));
}

// Fills the file system that holds `folder` to its last byte and, with `inodes`, takes every
// free inode as well, so that not even an empty file can be made.
void fillUp(const std::string& folder, bool inodes) {
  const std::string fill = folder + "/fill";
  ASSERT_EQ(::mkdir(fill.c_str(), 0700), 0) << std::strerror(errno);
  int fd = ::open((fill + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(65536, 'f');
  for (size_t size : {size_t{65536}, size_t{4096}, size_t{1}})
    while (::write(fd, block.data(), size) > 0) {
    }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  for (int i = 0; inodes; ++i) {
    fd = ::open((fill + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
}

// A renewal on a disk full to its last page (or without a free inode): openssl cannot write a new
// pair, and ends with status 0 or not. An expired pair that nginx can load stays in use, found so
// without writing anything beside it; a pair whose key is not the certificate's cannot be loaded
// and turns https off, although both its public keys come out empty alike on a full disk. With
// room again, the next start renews the pair. The data folder lies on a small file system that
// only this test's thread and its children see.
TEST(LauncherTls, ARenewalOnAFullDiskKeepsALoadableOldPair) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no /usr/bin/openssl";
  LauncherFixture f;
  f.settings.opensslPath = "/usr/bin/openssl";
  const std::string staged = f.dir.path() + "/staged";
  std::filesystem::create_directories(staged);
  for (const char* pair : {"/expired", "/other"}) {
    Ran made = runProgram(AMB_TESTS_DIR "/make_expired_certificate.sh", {staged + pair + ".crt", staged + pair + ".key"});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  struct Case {
    const char* what;
    const char* keyOf;  // the pair whose key is installed beside the expired certificate
    bool inodes;        // no free inode either
    bool kept;
  };
  const Case cases[] = {
      {"an expired pair, the last page taken", "/expired", false, true},
      {"an expired pair, no page and no inode left", "/expired", true, true},
      {"a certificate with another key, the last page taken", "/other", false, false},
      {"a certificate with another key, no page and no inode left", "/other", true, false},
  };
  std::filesystem::create_directories(f.data());
  std::string cannotMount;
  // The programs the cases start share their mount namespace.
  const std::string skipped = ambtest::in_private_mount_namespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (::mount("tmpfs", f.data().c_str(), "tmpfs", 0, "size=512k,nr_inodes=4096,mode=0700") != 0) {
        cannotMount = std::string("cannot mount a small file system: ") + std::strerror(errno);
        return;
      }
      f.services().prepareDirectories();
      f.services().writeAlways(f.config("openssl-localhost.cnf"), kCnf);
      std::filesystem::copy_file(staged + "/expired.crt", crt(f));
      std::filesystem::copy_file(staged + std::string(c.keyOf) + ".key", key(f));
      const std::string oldCrt = read_file(crt(f)), oldKey = read_file(key(f));
      fillUp(f.data(), c.inodes);

      testing::internal::CaptureStderr();
      EXPECT_EQ(f.services().ensureTLS(), c.kept);
      testing::internal::GetCapturedStderr();
      const std::string problem = f.services().tlsProblem();
      if (c.kept) {
        EXPECT_EQ(problem.rfind("TLS certificate renewal failed: ", 0), 0u) << problem;
        EXPECT_NE(problem.find("; the old certificate stays in use for https on port 8082, although it has expired"),
                  std::string::npos)
            << problem;
      } else {
        EXPECT_EQ(problem.rfind("TLS initialization failed: ", 0), 0u) << problem;
        EXPECT_NE(problem.find(" (and the old certificate cannot be used); https on port 8082 is off"),
                  std::string::npos)
            << problem;
      }
      EXPECT_EQ(read_file(crt(f)), oldCrt);
      EXPECT_EQ(read_file(key(f)), oldKey);
      EXPECT_EQ(filesIn(f.data() + "/certs"), (std::vector<std::string>{"localhost.crt", "localhost.key"}));

      // With room again, the next start renews the pair.
      std::filesystem::remove_all(f.data() + "/fill");
      testing::internal::CaptureStderr();
      EXPECT_TRUE(f.services().ensureTLS());
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(f.services().tlsProblem(), "");
      EXPECT_NE(read_file(crt(f)), oldCrt);
      Ran valid = runProgram("/usr/bin/openssl", {"x509", "-in", crt(f), "-noout", "-checkend", "71107200"});
      EXPECT_EQ(valid.status, 0) << valid.output;
      EXPECT_TRUE(f.services().pairIsUsable(crt(f), key(f)));
      ASSERT_EQ(::umount2(f.data().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  if (!cannotMount.empty()) GTEST_SKIP() << cannotMount;
}

// A first certificate that openssl reports as made but that cannot be used is no certificate:
// the web server is then set up for plain HTTP instead of failing to load it.
TEST(LauncherTls, AnUnusableNewPairIsRemoved) {
  LauncherFixture f;
  // Reports the new pair as made and leaves both files empty, as on a full disk.
  useFakeOpenssl(f, "", 0);
  f.services().prepareDirectories();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.services().ensureTLS());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.services().tlsProblem().rfind("TLS initialization failed: ", 0), 0u) << f.services().tlsProblem();
  EXPECT_EQ(filesIn(f.data() + "/certs"), std::vector<std::string>{});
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
