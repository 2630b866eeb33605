/*
 * Tests how the launcher prepares its folder tree and secret files below a user's home, and the
 * path checks it uses to refuse folders other accounts could change. Most tests build a
 * LauncherFixture with a temporary home, arrange folders, modes, owners or bundle info, call
 * prepareDirectories, then check modes, file contents and the error code and text of any
 * LauncherError. Other tests call the helpers directly: untrustedStep, othersCanWrite,
 * UserFolders::fromVariables, randomSecret, writeOnce, writeAlways and readSecret. Cases that
 * chown to the "nobody" account or bind-mount an account database run only as root and are skipped
 * otherwise.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/user_folders.h"
#include "launcher/tests/launcher_fixture.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/tempdir.h"

namespace ambtest {
namespace {

// Folders expected at exactly 0700, as suffixes of the fixture's home. They follow the default
// data, state and cache bases under HOME, so they hold only while no XDG variable moves those
// bases.
const char* const kTree[] = {
    "/.local/share/Ambrevo",
    "/.local/share/Ambrevo/config",
    "/.local/share/Ambrevo/db",
    "/.local/share/Ambrevo/uploads",
    "/.local/share/Ambrevo/tmp",
    "/.local/share/Ambrevo/artifacts",
    "/.local/share/Ambrevo/workspaces",
    "/.local/share/Ambrevo/models",
    "/.local/share/Ambrevo/rag",
    "/.local/share/Ambrevo/rag/indexes",
    "/.local/share/Ambrevo/certs",
    "/.local/share/Ambrevo/logs",
    "/.local/state/Ambrevo",
    "/.cache/Ambrevo",
    "/.cache/Ambrevo/run",
    "/.cache/Ambrevo/run/nginx",
    "/.cache/Ambrevo/run/nginx/client_body_temp",
    "/.cache/Ambrevo/run/nginx/fastcgi_temp",
    "/.cache/Ambrevo/run/nginx/proxy_temp",
    "/.cache/Ambrevo/run/nginx/scgi_temp",
    "/.cache/Ambrevo/run/nginx/uwsgi_temp",
    "/.cache/Ambrevo/run/php",
    "/.cache/Ambrevo/run/php/sessions",
};

// Sets the process-wide umask for its own lifetime and puts back the previous one when destroyed.
class UmaskGuard {
 public:
  // ::umask returns the mask it replaces, so this one call both sets the new mask and saves the
  // old one.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// With umask 022 a folder made with 0777 would come out 0755, and with umask 0 it would come out
// 0777. Exact 0700 and 0600 under all three masks show the modes are set outright rather than left
// to the mask.
TEST(LauncherFolders, TreeAndSecretsAreMadeWithExactModesWhateverTheUmask) {
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    SCOPED_TRACE(mask);
    // Declared before the guard, so the home folder gets the ambient mask and only
    // prepareDirectories runs under the tested one. The guard is also destroyed first, before the
    // fixture.
    LauncherFixture f;  // its home folder made under the usual umask
    UmaskGuard guard(mask);
    f.services().prepareDirectories();
    for (const char* folder : kTree) EXPECT_EQ(modeOf(f.home + folder), 0700u) << folder;
    for (const char* secret : {"initial-admin-password.txt", "mcp-token.txt"}) {
      EXPECT_EQ(modeOf(f.config(secret)), 0600u) << secret;
      std::string text = read_file(f.config(secret));
      // 65 bytes is 64 hex digits (32 random bytes) plus the trailing newline checked below.
      ASSERT_EQ(text.size(), 65u);
      EXPECT_TRUE(isHexSecret(text.substr(0, 64)));
      EXPECT_EQ(text.back(), '\n');
    }
    // The two secrets are drawn separately, so they differ.
    EXPECT_NE(read_file(f.config("initial-admin-password.txt")), read_file(f.config("mcp-token.txt")));
    // No temporary file is left behind.
    size_t entries = 0;
    // Only regular files are counted. Any file besides the two secrets, such as a leftover
    // temporary file, would raise the count above two.
    for (auto& e : std::filesystem::directory_iterator(f.data() + "/config")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 2u);
  }
}

// A second prepareDirectories keeps modes, both secrets and the token file itself.
TEST(LauncherFolders, SecondRunChangesNothing) {
  LauncherFixture f;
  f.services().prepareDirectories();
  std::string password = read_file(f.config("initial-admin-password.txt"));
  std::string token = read_file(f.config("mcp-token.txt"));
  struct stat before;
  ::stat(f.config("mcp-token.txt").c_str(), &before);

  f.services().prepareDirectories();
  for (const char* folder : kTree) EXPECT_EQ(modeOf(f.home + folder), 0700u) << folder;
  EXPECT_EQ(read_file(f.config("initial-admin-password.txt")), password);
  EXPECT_EQ(read_file(f.config("mcp-token.txt")), token);
  struct stat after;
  ::stat(f.config("mcp-token.txt").c_str(), &after);
  // The same inode shows the token file was left in place, not replaced by a new file holding the
  // same text.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A deleted token comes back as a new one; a deleted folder comes back too.
  std::filesystem::remove(f.config("mcp-token.txt"));
  // After these removals the next run writes a fresh token, since the old value is gone, and makes
  // the missing folder again at 0700.
  std::filesystem::remove(f.data() + "/models");
  f.services().prepareDirectories();
  EXPECT_NE(read_file(f.config("mcp-token.txt")), token);
  EXPECT_EQ(modeOf(f.data() + "/models"), 0700u);
}

// Folders made by hand before the first start, with a wider mode, become private; what they
// already hold stays as it is.
TEST(LauncherFolders, ExistingFoldersOfTheUserBecomePrivate) {
  // Set before the fixture, so the folders made by hand below come out 0755. That is wider than
  // the 0700 the test expects afterwards.
  UmaskGuard guard(022);
  LauncherFixture f;
  // create_directories also makes each missing parent, for example .local/share before the last
  // part, all at 0755 under this mask.
  for (const char* folder : {"/.local/share/Ambrevo/rag", "/.local/state/Ambrevo", "/.cache/Ambrevo/run/php"})
    std::filesystem::create_directories(f.home + folder);
  // A file already inside a widened folder, checked unchanged at the end.
  f.dir.write("home/.local/share/Ambrevo/rag/brastel.sqlite3", "database");
  ::chmod((f.data() + "/uploads").c_str(), 0500);
  f.services().prepareDirectories();
  for (const char* folder : kTree) EXPECT_EQ(modeOf(f.home + folder), 0700u) << folder;
  EXPECT_EQ(read_file(f.data() + "/rag/brastel.sqlite3"), "database");
}

// A folder of the tree that another account owns, or that others can write, is refused with its
// name before anything is written into the tree.
TEST(LauncherFolders, FoldersOfOtherAccountsOrWritableByThemAreRefused) {
  // May be null where no such account exists; cases that need it are then skipped at the loop.
  struct passwd* other = ::getpwnam("nobody");
  // One refused arrangement: the folder below home, how it is made, the message text after its
  // path, and whether root is needed.
  struct Case {
    const char* name;
    const char* folder;  // below the home folder
    std::function<void(const std::string&)> make;
    std::string message;  // after the folder's path
    bool needsRoot;
  };
  const std::string foreign =
      " belongs to another account. Ambrevo keeps its files only in folders of its own user: move that folder "
      "aside, then start again.";
  // Builds the message for a writable folder, with the mode as four octal digits, as the check
  // prints it.
  auto writable = [](const char* mode) {
    return std::string(" can be changed by other accounts (mode ") + mode +
           "). Check what it holds and make it private (chmod 700), then start again.";
  };
  auto withMode = [](mode_t mode) {
    return [mode](const std::string& path) {
      std::filesystem::create_directories(path);
      ::chmod(path.c_str(), mode);
    };
  };
  // Giving a folder to another account needs root, so every case using this sets needsRoot.
  auto ownedByOther = [other](const std::string& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    ASSERT_EQ(::chown(path.c_str(), other->pw_uid, other->pw_gid), 0);
  };
  // A group that holds another account (nobody's own).
  auto withSharedGroup = [other](mode_t mode) {
    return [mode, other](const std::string& path) {
      std::filesystem::create_directories(path);
      ::chmod(path.c_str(), mode);
      // A uid of -1 leaves the owner unchanged, so only the group moves to nobody's primary group.
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), other->pw_gid), 0);
    };
  };
  // 01777 is refused although it is sticky: the folder belongs to the tree itself, not to the way
  // above it. 0703 is refused for its others-write bit alone.
  const Case cases[] = {
      {"log folder writable by all", "/.local/state/Ambrevo", withMode(01777), writable("1777"), false},
      {"data folder writable by a group of another account", "/.local/share/Ambrevo", withSharedGroup(0775),
       writable("0775"), true},
      {"run folder writable by others", "/.cache/Ambrevo/run", withMode(0703), writable("0703"), false},
      {"log folder of another account", "/.local/state/Ambrevo", ownedByOther, foreign, true},
      {"config folder of another account", "/.local/share/Ambrevo/config", ownedByOther, foreign, true},
      {"a link to a folder of another account", "/.local/share/Ambrevo/config",
       [&](const std::string& path) {
         // The real folder lies beside the tree and belongs to nobody, while the tree's path
         // becomes a link to it. The error still names the tree's path.
         ownedByOther(path + "-elsewhere");
         // The link's parent must exist before the link can be made.
         std::filesystem::create_directories(amb::fsys::parentOf(path));
         std::filesystem::create_directory_symlink(path + "-elsewhere", path);
       },
       foreign, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root-only cases are skipped when not running as root or when the account lookup failed.
    if (c.needsRoot && (::geteuid() != 0 || other == nullptr)) continue;
    LauncherFixture f;
    const std::string folder = f.home + c.folder;
    // Only this one folder exists before prepareDirectories, so the rest of the tree has not been
    // made yet.
    c.make(folder);
    try {
      f.services().prepareDirectories();
      ADD_FAILURE() << "the folder was used";
    } catch (const amb::LauncherError& e) {
      // Code 2 marks a refused folder; random failure below uses code 1.
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(e.what(), "The folder " + folder + c.message);
    }
    // The refusal comes before any secret is written or any subfolder is made inside the refused
    // folder.
    EXPECT_FALSE(std::filesystem::exists(f.config("mcp-token.txt")));
    EXPECT_FALSE(std::filesystem::exists(folder + "/config"));
  }
}

// The way to a folder: every folder above it must belong to root or the user and, when others can
// write it, be sticky; a link on the way must belong to root or the user, and is followed.
TEST(LauncherFolders, TheWayToAFolderPassesOnlyWhatNoOtherAccountCanChange) {
  namespace fs = std::filesystem;
  // Cases that give folders or links to this account run only as root with the account present.
  struct passwd* nobody = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && nobody != nullptr;
  using Kind = amb::fsys::UntrustedStep::Kind;
  struct Case {
    const char* name;
    std::function<void(const std::string& top)> make;
    const char* path;  // below top
    std::optional<Kind> kind;
    const char* named;  // below top: the folder or link named
    bool needsRoot;
  };
  auto folder = [](const std::string& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
  };
  auto giveAway = [nobody](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0); };
  // Each case gives the path checked and either no step (the way is accepted) or the kind of step
  // and the folder or link it names. The path's last parts need not exist yet.
  const Case cases[] = {
      {"private folders", [&](const std::string& t) { folder(t + "/a/b", 0700); }, "a/b/Ambrevo", std::nullopt, "", false},
      {"a folder others can write", [&](const std::string& t) { folder(t + "/a", 0777); }, "a/Ambrevo",
       Kind::kWritableFolder, "a", false},
      {"a folder a group of another account can write",
       [&](const std::string& t) {
         // Group-writable only; the next line makes the group one that another account holds.
         folder(t + "/a/b", 0770);
         // The reported step is a/b, the first folder others can change; the c and last parts
         // below it do not exist yet.
         ASSERT_EQ(::chown((t + "/a/b").c_str(), static_cast<uid_t>(-1), nobody->pw_gid), 0);
       },
       "a/b/c/Ambrevo", Kind::kWritableFolder, "a/b", true},
      {"a sticky folder, the entry below the user's", [&](const std::string& t) { folder(t + "/tmp/mine", 0700); ::chmod((t + "/tmp").c_str(), 01777); },
       "tmp/mine/Ambrevo", std::nullopt, "", false},
      {"a sticky folder, the entry still to be made", [&](const std::string& t) { folder(t + "/tmp", 01777); }, "tmp/Ambrevo",
       std::nullopt, "", false},
      {"the folder itself is the caller's", [&](const std::string& t) { folder(t + "/a", 0777); }, "a", std::nullopt, "", false},
      {"a link of the user to a folder others can write",
       [&](const std::string& t) {
         // x is private but its parent open is writable by all.
         folder(t + "/open/x", 0700);
         ::chmod((t + "/open").c_str(), 0777);
         // The relative target goes through open, out and back in. The step reported is open, the
         // writable folder reached after the user's link is followed.
         fs::create_directory_symlink("./open/../open/x", t + "/a");
       },
       "a/Ambrevo", Kind::kWritableFolder, "open", false},
      {"a link of the user to a private folder, with ..",
       [&](const std::string& t) {
         // Every folder on this way is private at 0700.
         folder(t + "/p/q", 0700);
         // The target ends in "..", so a resolves to p and a/q reaches p/q. Every folder crossed
         // is private, so no step is reported.
         fs::create_directory_symlink(t + "/p/q/..", t + "/a");
       },
       "a/q/Ambrevo", std::nullopt, "", false},
      {"a sticky folder, the entry below another account's",
       [&](const std::string& t) {
         // tmp is sticky, but the entry below it belongs to nobody. Stickiness only keeps entries
         // that belong to root or the user, so tmp/theirs is reported as kForeignFolder.
         folder(t + "/tmp/theirs", 0755);
         ::chmod((t + "/tmp").c_str(), 01777);
         // Making theirs first at 0755 leaves it readable, so only ownership makes it foreign.
         giveAway(t + "/tmp/theirs");
       },
       "tmp/theirs/Ambrevo", Kind::kForeignFolder, "tmp/theirs", true},
      {"another account's link in a sticky folder",
       [&](const std::string& t) {
         // The link is made in a sticky folder that is writable by all.
         folder(t + "/tmp", 01777);
         folder(t + "/theirs", 0755);
         giveAway(t + "/theirs");
         // The link points to a folder of another account; the step names the link, which is not
         // followed.
         fs::create_directory_symlink(t + "/theirs", t + "/tmp/Ambrevo");
         // lchown changes the owner of the link itself rather than of its target.
         giveAway(t + "/tmp/Ambrevo");
       },
       "tmp/Ambrevo", Kind::kForeignLink, "tmp/Ambrevo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // Each case gets a fresh temporary folder.
    TempDir dir;
    c.make(dir.path());
    // Checks the way to the path as seen by the current effective user.
    const auto step = amb::fsys::untrustedStep(dir.path() + "/" + c.path, ::geteuid());
    // On a mismatch, the path of the unexpected step is printed.
    ASSERT_EQ(step.has_value(), c.kind.has_value()) << (step ? step->path : "");
    if (!step) continue;
    EXPECT_EQ(step->kind, *c.kind);
    EXPECT_EQ(step->path, dir.path() + "/" + c.named);
  }
}

// A folder that its group can write is the user's when that group holds no other account: the
// user's private group, which each user gets by default (as its primary group, or as its only
// member). A group that another account belongs to, in either way, or that the user is not in,
// could let that account change the folder. Each case has an account database of its own, seen only
// by this test's thread (a mount namespace of its own with the two files bound over the system's).
TEST(LauncherFolders, AFolderWritableOnlyByTheUsersOwnGroupIsTheUsers) {
  namespace fs = std::filesystem;
  // Binding files over /etc needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "the account database is replaced as root";
  // The uid of the "me" entry in the replacement passwd text below.
  const uid_t me = 60001;
  const char passwd[] =
      "root:x:0:0:root:/root:/bin/sh\n"
      "me:x:60001:60001::/home/me:/bin/sh\n";
  struct Case {
    const char* what;
    std::string groups;  // /etc/group
    std::string extraPasswd;
    gid_t group;  // of the folder
    mode_t mode;
    bool accepted;
  };
  // Accepted only when no other account can write. For example, 02775 on the private group is
  // accepted (others may read but not write), while 0772 is refused for its others-write bit even
  // on the private group.
  const Case cases[] = {
      {"the private group, 0770", "me:x:60001:\n", "", 60001, 0770, true},
      {"the private group, 2775", "me:x:60001:\n", "", 60001, 02775, true},
      {"the private group, the user also listed", "me:x:60001:me\n", "", 60001, 0770, true},
      {"a group whose only member is the user", "me:x:60001:\nmine:x:60002:me\n", "", 60002, 0770, true},
      {"another account as a member", "me:x:60001:other\n", "other:x:60003:60003::/:/bin/sh\n", 60001, 0770,
       false},
      {"another account's primary group too", "me:x:60001:\n", "other:x:60003:60001::/:/bin/sh\n", 60001, 0770,
       false},
      {"a member without an account", "me:x:60001:ghost\n", "", 60001, 0770, false},
      {"a group the user is not in", "me:x:60001:\nempty:x:60002:\n", "", 60002, 0770, false},
      {"a group that is not in the database", "me:x:60001:\n", "", 60009, 0770, false},
      {"the private group, but others can write", "me:x:60001:\n", "", 60001, 0772, false},
  };
  TempDir dir;
  // The lambda runs in a mount namespace of its own. A non-empty result is the reason it could not
  // run, and is turned into a skip below.
  const std::string skipped = ambtest::in_private_mount_namespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case rewrites both files; the group file always starts with root's group.
      const std::string passwdFile = dir.write("passwd", std::string(passwd) + c.extraPasswd);
      const std::string groupFile = dir.write("group", "root:x:0:\n" + c.groups);
      // The bind mount makes account and group lookups read the case's database instead of the
      // system's. The mounts are detached at the end of each case, so the next case can bind
      // afresh.
      ASSERT_EQ(::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      const std::string home = dir.path() + "/home";
      fs::create_directories(home);
      // The folder belongs to "me", with the case's group, which may be absent from the database.
      ASSERT_EQ(::chown(home.c_str(), me, c.group), 0);
      ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);

      // Both checks must agree: writable by others exactly when the folder is not accepted.
      EXPECT_EQ(amb::fsys::othersCanWrite(home, me), !c.accepted);
      // None of the parts below home exist, so home is the only folder on the way that can be
      // reported.
      const auto step = amb::fsys::untrustedStep(home + "/.local/share/Ambrevo", me);
      EXPECT_EQ(!step.has_value(), c.accepted);
      if (step) {
        EXPECT_EQ(step->kind, amb::fsys::UntrustedStep::kWritableFolder);
        EXPECT_EQ(step->path, home);
        // The reported mode keeps special bits, for example 02775.
        EXPECT_EQ(step->mode, c.mode);
      }
      ::umount2("/etc/group", MNT_DETACH);
      ::umount2("/etc/passwd", MNT_DETACH);
      // home is removed so the next case sets its owner and mode from scratch.
      fs::remove_all(home);
    }
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A cache folder in a folder that another account made for everyone (the launcher's run folder,
// php-fpm's socket and nginx's temporary files would lie there), or reached through another
// account's link, is refused with an alert naming it, and nothing is made in it.
TEST(LauncherFolders, ACacheFolderBelowWhatOthersCanChangeIsRefused) {
  namespace fs = std::filesystem;
  struct passwd* nobody = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && nobody != nullptr;
  // The first run uses a shared folder others can write; the second uses another account's link
  // inside a sticky folder.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "another account's link" : "another account's 0777 folder");
    // The link case hands a link to nobody, which needs root.
    if (link && !root) continue;
    LauncherFixture f;
    const std::string shared = f.dir.path() + "/shared";
    fs::create_directories(shared);
    std::string expected;
    if (!link) {
      ::chmod(shared.c_str(), 0777);
      // As root, shared belongs to nobody and ownership is the reason given. Otherwise the 0777
      // mode is the reason.
      if (root) {
        ASSERT_EQ(::chown(shared.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
      expected = "The folder " + shared + " on the way to " + shared + "/Ambrevo " +
                 (root ? std::string("belongs to another account") : "can be changed by other accounts (mode 0777)");
    } else {
      ::chmod(shared.c_str(), 01777);
      const std::string theirs = f.dir.path() + "/theirs";
      fs::create_directories(theirs);
      ::chmod(theirs.c_str(), 0777);
      fs::create_directory_symlink(theirs, shared + "/Ambrevo");
      // lchown makes the link itself another account's.
      ASSERT_EQ(::lchown((shared + "/Ambrevo").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      expected = "The link " + shared + "/Ambrevo on the way to " + shared +
                 "/Ambrevo belongs to another account and is not followed";
    }
    // Only the cache base moves into shared; data and state stay under home.
    f.variables = {{"HOME", f.home}, {"XDG_CACHE_HOME", shared}};
    try {
      f.services().prepareDirectories();
      ADD_FAILURE() << "the cache folder was used";
    } catch (const amb::LauncherError& e) {
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(std::string(e.what()),
                expected + ". Ambrevo keeps its files only below folders that no other account can change: choose "
                           "another place for them, then start again.");
    }
    // Nothing is made in the link's target or in the shared folder.
    EXPECT_FALSE(fs::exists(f.dir.path() + "/theirs/run"));
    EXPECT_FALSE(fs::exists(shared + "/Ambrevo/run"));
  }
}

// The development password is used only when AMBDevAdminLogin is the JSON boolean true and a
// password is given. A string, a number, a missing key or text that is not JSON all get a random
// secret.
TEST(LauncherFolders, DevelopmentPasswordOnlyForBooleanTrue) {
  struct Case {
    const char* info;
    bool development;
  };
  const Case cases[] = {
      {R"({"AMBDevAdminLogin": true, "AMBDevAdminPassword": "velto"})", true},
      {R"({"AMBDevAdminLogin": false, "AMBDevAdminPassword": "velto"})", false},
      {R"({"AMBDevAdminPassword": "velto"})", false},
      {R"({"AMBDevAdminLogin": "true", "AMBDevAdminPassword": "velto"})", false},
      {R"({"AMBDevAdminLogin": 1, "AMBDevAdminPassword": "velto"})", false},
      // Without a development password in the bundle, a random one is safer than none.
      {R"({"AMBDevAdminLogin": true})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    LauncherFixture f;
    // Written before prepareDirectories, which reads the bundle info when it makes the password
    // file.
    f.writeInfo(c.info);
    f.services().prepareDirectories();
    std::string text = read_file(f.config("initial-admin-password.txt"));
    if (c.development) {
      // The development password is written as given, followed by a newline.
      EXPECT_EQ(text, "velto\n");
    } else {
      EXPECT_TRUE(isHexSecret(text.substr(0, 64)) && text.size() == 65) << text;
    }
  }
}

// The password file is written only when it is missing, so a development key added later does not
// replace it.
TEST(LauncherFolders, ExistingPasswordSurvivesAChangedDevelopmentKey) {
  LauncherFixture f;
  f.services().prepareDirectories();
  std::string password = read_file(f.config("initial-admin-password.txt"));
  f.writeInfo(R"({"AMBDevAdminLogin": true, "AMBDevAdminPassword": "velto"})");
  f.services().prepareDirectories();
  EXPECT_EQ(read_file(f.config("initial-admin-password.txt")), password);
}

// When the random source fails, no secret file is written, not even a partial one.
TEST(LauncherFolders, RandomFailureIsCodeOneAndWritesNoSecret) {
  LauncherFixture f;
  // A source that reports failure for every request.
  f.random = [](uint8_t*, size_t) { return false; };
  try {
    f.services().prepareDirectories();
    FAIL() << "expected an error";
  } catch (const amb::LauncherError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "Secure random number generation failed");
  }
  EXPECT_FALSE(std::filesystem::exists(f.config("initial-admin-password.txt")));
  EXPECT_FALSE(std::filesystem::exists(f.config("mcp-token.txt")));
}

// Bytes 0, 8, 16 up to 248 cover small values that need a leading zero: 8 must appear as "08", not
// "8". The expected string covers 32 bytes, or 64 characters.
TEST(LauncherFolders, RandomSecretFormatsEveryByteAsTwoHexDigits) {
  LauncherFixture f;
  f.random = [](uint8_t* buf, size_t n) {
    // i * 8 stays below 256 for the 32 bytes compared, so the cast keeps each value.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(i * 8);
    return true;
  };
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += hexOf(std::string(1, static_cast<char>(i * 8)));
  EXPECT_EQ(f.services().randomSecret(), expected);
}

TEST(LauncherFolders, AControlCharacterInAPathFailsBeforeAnythingIsCreated) {
  // Newline, carriage return, tab, DEL and the UTF-8 encoding of U+0085 are each tried inside the
  // home path.
  for (const char* bad : {"/ho\nme", "/ho\rme", "/ho\tme", "/ho\x7fme", "/ho\u0085me"}) {
    SCOPED_TRACE(bad);
    // Only \n and \r count as newlines here; the other characters, U+0085 included, expect the
    // control-character message.
    const bool lineBreak = std::string(bad).find_first_of("\n\r") != std::string::npos;
    LauncherFixture f;
    std::string home = f.dir.path() + bad;
    amb::MainLoop loop;
    FakeFrontEnd fe;
    FakeWorkspace ws;
    // Built directly instead of through the fixture, so HOME can hold the bad character.
    amb::Application app(loop, fe, ws);
    auto services = std::make_shared<amb::Services>(app, amb::Bundle(f.bundle),
                                                    amb::UserFolders::fromVariables({{"HOME", home}}));
    try {
      services->prepareDirectories();
      FAIL() << "expected an error";
    } catch (const amb::LauncherError& e) {
      EXPECT_EQ(e.code(), 2);
      // The message names the data folder, the first path built from HOME.
      EXPECT_EQ(std::string(e.what()), std::string(lineBreak ? "Unsupported newline" : "Unsupported control character") +
                                           " in path: " + home + "/.local/share/Ambrevo");
    }
    // Not even the home folder is made, so the check runs before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(home));
  }
}

TEST(LauncherFolders, WritersAndReader) {
  LauncherFixture f;
  f.services().prepareDirectories();
  std::string file = f.config("x.txt");
  f.dir.write("home/.local/share/Ambrevo/config/x.txt", "old");
  ::chmod(file.c_str(), 0644);

  // writeOnce leaves an existing file alone, including its 0644 mode.
  f.services().writeOnce(file, "new", 0600);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(modeOf(file), 0644u);

  // writeAlways replaces the content and sets 0600 although the file existed at 0644.
  f.services().writeAlways(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(modeOf(file), 0600u);

  struct Case {
    std::string content;
    std::string secret;
  };
  // readSecret trims leading and trailing white space, including CR, no-break space, em space and
  // line separator, but keeps inner spaces. A lone newline gives an empty string.
  const Case cases[] = {
      {"abc\r\n", "abc"},
      {" \t a b \n\n", "a b"},
      {"\u00a0\u2003token\u2028", "token"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    f.services().writeAlways(file, c.content);
    // readSecret takes a file name inside the config folder.
    EXPECT_EQ(f.services().readSecret("x.txt"), c.secret);
  }
  // Bytes that are not valid UTF-8 make readSecret throw, and so does a missing file.
  f.services().writeAlways(file, "\xff\xfe");
  EXPECT_THROW(f.services().readSecret("x.txt"), std::exception);
  EXPECT_THROW(f.services().readSecret("missing.txt"), std::exception);
}

// XDG_* values are used only when absolute; a trailing slash is dropped ("/c/" gives "/c/..."),
// and relative or empty values fall back to the defaults under HOME.
TEST(LauncherFolders, UserFoldersFollowTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* data;
    const char* cache;
    const char* logs;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share/Ambrevo", "/h/.cache/Ambrevo", "/h/.local/state/Ambrevo"},
      {{{"HOME", "/h/"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c/"}, {"XDG_STATE_HOME", "/s"}},
       "/d/Ambrevo",
       "/c/Ambrevo",
       "/s/Ambrevo"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CACHE_HOME", ""}},
       "/h/.local/share/Ambrevo",
       "/h/.cache/Ambrevo",
       "/h/.local/state/Ambrevo"},
  };
  for (const auto& c : cases) {
    auto folders = amb::UserFolders::fromVariables(c.vars);
    EXPECT_EQ(folders.data(), c.data);
    EXPECT_EQ(folders.cache(), c.cache);
    EXPECT_EQ(folders.logs(), c.logs);
  }
  // With no variables at all, not even HOME, the data folder cannot be found and PlatformError is
  // thrown.
  EXPECT_THROW(amb::UserFolders::fromVariables({}).data(), amb::PlatformError);
}

// An executable inside X.app/Contents/MacOS gives the .app folder; any other executable gives the
// folder it lies in.
TEST(LauncherFolders, BundleIsFoundAboveContentsMacOS) {
  EXPECT_EQ(amb::Bundle::bundlePathForExecutable("/a/Ambrevo.app/Contents/MacOS/Ambrevo"), "/a/Ambrevo.app");
  EXPECT_EQ(amb::Bundle::bundlePathForExecutable("/a/bin/Ambrevo"), "/a/bin");
}

}  // namespace
}  // namespace ambtest
