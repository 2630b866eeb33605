// The real helvane program writing into a small file system that fills up: a write that fails for
// want of space must leave the file that was there, bytes and mode, and nothing beside it; also
// where the content goes into the file itself (a folder that takes no new entry, another account's
// file), on a file system that cannot reserve space (ext2) and on one that writes every overwritten
// block anew (btrfs).
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "runtime/JsonText.h"
#include "testsupport/account.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace {

class FullDisk : public ::testing::Test {
 protected:
  // Mounts a 1 MiB file system at workspace/small, seen only by this test and the server it starts.
  void SetUp() override {
    // The mount namespace is this thread's, and the server started from it shares it.
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    server = std::make_unique<THelvaneServer>(TJson{{"server", {{"maximum_request_bytes", 4194304}}}});
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    small = server->dir().file("workspace/small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a small file system: " << strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(small.c_str(), MNT_DETACH);
    server.reset();
  }

  TJson Call(const std::string& tool, const TJson& args) { return server->CallTool(tool, args); }
  std::string Text(const TJson& result) const { return result["content"][0]["text"].get<std::string>(); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(small)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t ModeOf(const std::string& path) const {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  std::unique_ptr<THelvaneServer> server;
  std::string small;
  bool mounted = false;
};

std::string Lines(size_t bytes, char fill) {
  std::string text;
  while (text.size() < bytes) text += std::string(63, fill) + "\n";
  text.resize(bytes);
  return text;
}

TEST_F(FullDisk, AWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  const std::string file = small + "/data.txt";
  const std::string old = "MARKER\n" + Lines(760000 - 7, 'a');
  TJson written = Call("fs_write", {{"path", "small/data.txt"}, {"content", old}});
  ASSERT_EQ(Text(written), "Wrote 760000 bytes to small/data.txt.");
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  EXPECT_EQ(Call("fs_read", {{"path", "small/data.txt"}})["structuredContent"]["content"], old);
  server->dir().write("workspace/big.txt", Lines(900000, 'b'));

  const std::string noSpace = "Could not write file " + file + ": No space left on device";
  const struct {
    const char* tool;
    TJson args;
  } failing[] = {
      {"fs_replace", {{"path", "small/data.txt"}, {"old_text", "MARKER"}, {"new_text", Lines(400000, 'r')}}},
      {"fs_write", {{"path", "small/data.txt"}, {"content", Lines(1000000, 'w')}}},
      {"fs_copy", {{"source", "big.txt"}, {"target", "small/data.txt"}}},
  };
  for (const auto& c : failing) {
    TJson result = Call(c.tool, c.args);
    EXPECT_EQ(Text(result), noSpace) << c.tool;
    EXPECT_EQ(result["isError"], true) << c.tool;
    EXPECT_EQ(ambtest::read_file(file), old) << c.tool;
    EXPECT_EQ(ModeOf(file), 0755u) << c.tool;
    EXPECT_EQ(Names(), std::vector<std::string>{"data.txt"}) << c.tool;
  }

  // What fits beside the old content replaces it, and the file keeps its mode.
  TJson fits = Call("fs_write", {{"path", "small/data.txt"}, {"content", "short\n"}});
  EXPECT_EQ(Text(fits), "Wrote 6 bytes to small/data.txt.");
  EXPECT_EQ(ambtest::read_file(file), "short\n");
  EXPECT_EQ(ModeOf(file), 0755u);

  // A file system the server may not write refuses the write before anything changes.
  ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  TJson refused = Call("fs_write", {{"path", "small/data.txt"}, {"content", "x"}});
  EXPECT_EQ(Text(refused), "Could not create file " + file + ": Read-only file system");
  EXPECT_EQ(ambtest::read_file(file), "short\n");
}

}  // namespace

TEST_F(FullDisk, AFolderWithoutRoomForTheTemporaryFileIsNamedAsTheCause) {
  // A file system with room for one file alone: the file is there, its replacement cannot be made.
  const std::string few = server->dir().file("workspace/few");
  ASSERT_EQ(mkdir(few.c_str(), 0755), 0);
  if (mount("tmpfs", few.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0) {
    GTEST_SKIP() << "cannot mount a file system with few files: " << strerror(errno);
  }
  const std::string file = few + "/data.txt";
  server->dir().write("workspace/few/data.txt", "old\n");
  TJson result = Call("fs_write", {{"path", "few/data.txt"}, {"content", "new\n"}});
  const std::string after = ambtest::read_file(file);
  umount2(few.c_str(), MNT_DETACH);
  EXPECT_EQ(Text(result), "Could not create a temporary file beside " + file + ": No space left on device");
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(after, "old\n");
}

namespace {

// Another account than the server's, owning a file the server may write but not give to itself.
constexpr uid_t kOtherUid = 1234;
constexpr gid_t kOtherGid = 1234;

// The server running as an ordinary account, with a small file system of its own at workspace/small.
class FullDiskAsAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::optional<ambtest::Account> found = ambtest::unprivileged_account();
    if (!found) GTEST_SKIP() << "no unprivileged account to run the server as";
    account = *found;
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    server = std::make_unique<THelvaneServer>(TJson{{"server", {{"maximum_request_bytes", 16777216}}}}, account);
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    small = server->dir().file("workspace/small");
    ASSERT_EQ(mkdir(small.c_str(), 0777), 0);
  }
  void TearDown() override {
    if (mounted) umount2(small.c_str(), MNT_DETACH);
    server.reset();
  }

  // Returns "" once mounted, else why not.
  std::string MountTmpfs() {
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) return strerror(errno);
    mounted = true;
    return "";
  }
  // A 2 MiB ext2 image on a loop device, no blocks kept for the administrator.
  std::string MountExt2() {
    const std::string image = server->dir().file("small.ext2");
    ambtest::SpawnOptions format;
    format.args = {"-q", "-F", "-t", "ext2", "-m", "0", "-b", "1024", image, "2048"};
    ambtest::RunResult made = ambtest::run("/usr/sbin/mke2fs", format);
    if (made.exit_code != 0) return "mke2fs: " + made.err;
    ambtest::SpawnOptions attach;
    attach.args = {"-t", "ext2", "-o", "loop", image, small};
    ambtest::RunResult loop = ambtest::run("/usr/bin/mount", attach);
    if (loop.exit_code != 0) return "mount: " + loop.err;
    mounted = true;
    if (chmod(small.c_str(), 0777) != 0) return strerror(errno);
    return "";
  }

  // A btrfs image on a loop device, as small as one with separate room for data and metadata (as on
  // a real disk) may be.
  std::string MountBtrfs() {
    const std::string image = server->dir().file("small.btrfs");
    if (truncate(image.c_str(), 0) != 0 && errno != ENOENT) return strerror(errno);
    if (FILE* made = fopen(image.c_str(), "w")) {
      fclose(made);
    }
    if (truncate(image.c_str(), 120 << 20) != 0) return strerror(errno);
    ambtest::SpawnOptions format;
    format.args = {"-q", "-f", image};
    ambtest::RunResult made = ambtest::run("/usr/sbin/mkfs.btrfs", format);
    if (made.exit_code != 0) return "mkfs.btrfs: " + made.err;
    ambtest::SpawnOptions attach;
    attach.args = {"-t", "btrfs", "-o", "loop", image, small};
    ambtest::RunResult loop = ambtest::run("/usr/bin/mount", attach);
    if (loop.exit_code != 0) return "mount: " + loop.err;
    mounted = true;
    if (chmod(small.c_str(), 0777) != 0) return strerror(errno);
    return "";
  }

  // Fills the file system with a file of the administrator's until `room` bytes are left.
  void LeaveRoom(int64_t room) {
    // Some file systems (btrfs) count freed and written blocks only once the changes are on disk.
    sync();
    struct statvfs info;
    ASSERT_EQ(statvfs(small.c_str(), &info), 0);
    const int64_t available = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    std::string filler(static_cast<size_t>(std::max<int64_t>(available - room, 0)), 'f');
    FILE* out = fopen((small + "/filler").c_str(), "w");
    ASSERT_NE(out, nullptr);
    fwrite(filler.data(), 1, filler.size(), out);  // a short write just fills the disk
    fflush(out);
    fsync(fileno(out));
    fclose(out);
    sync();
  }

  void MakeFile(const std::string& path, const std::string& content, uid_t uid, gid_t gid, mode_t mode) {
    server->dir().write(path.substr(server->dir().path().size() + 1), content);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << strerror(errno);
  }

  // Every tool that gives an existing file new content fails for want of space and leaves it as it was.
  void ExpectEveryWriteFailsUnchanged(const std::string& rel, const std::string& old) {
    const std::string file = server->dir().file("workspace/" + rel);
    server->dir().write("workspace/big.txt", Lines(600000, 'b'));
    const struct {
      const char* tool;
      TJson args;
    } failing[] = {
        {"fs_write", {{"path", rel}, {"content", Lines(600000, 'w')}}},
        {"fs_replace", {{"path", rel}, {"old_text", "MARKER"}, {"new_text", Lines(300000, 'r')}}},
        {"fs_copy", {{"source", "big.txt"}, {"target", rel}}},
    };
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    for (const auto& c : failing) {
      TJson result = server->CallTool(c.tool, c.args);
      EXPECT_EQ(result["content"][0]["text"], "Could not write file " + file +
                                                   ": No space left on device; the file was left unchanged")
          << c.tool;
      EXPECT_EQ(result["isError"], true) << c.tool;
      const std::string now = ambtest::read_file(file);
      EXPECT_TRUE(now == old) << c.tool << ": the file has " << now.size() << " bytes, not its old content";
      struct stat after;
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.tool;
      EXPECT_EQ(after.st_uid, before.st_uid) << c.tool;
    }
  }

  ambtest::Account account;
  std::unique_ptr<THelvaneServer> server;
  std::string small;
  bool mounted = false;
};

TEST_F(FullDiskAsAccount, AFileInAFolderThatTakesNoNewEntryKeepsItsContentOnAFullDisk) {
  if (const std::string why = MountTmpfs(); !why.empty()) GTEST_SKIP() << "cannot mount a small file system: " << why;
  const std::string folder = small + "/locked";
  const std::string file = folder + "/data.txt";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), account.uid, account.gid), 0);
  const std::string old = "MARKER\n" + Lines(300000 - 7, 'a');
  MakeFile(file, old, account.uid, account.gid, 0666);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  LeaveRoom(0);

  ExpectEveryWriteFailsUnchanged("small/locked/data.txt", old);

  // With room again the content goes into the same file.
  ASSERT_EQ(unlink((small + "/filler").c_str()), 0);
  TJson fits = server->CallTool("fs_write", {{"path", "small/locked/data.txt"}, {"content", Lines(600000, 'n')}});
  EXPECT_EQ(fits["isError"], false) << fits.dump();
  EXPECT_TRUE(ambtest::read_file(file) == Lines(600000, 'n'));
}

TEST_F(FullDiskAsAccount, AnotherAccountsFileKeepsItsContentOnAFileSystemWithoutReservation) {
  if (const std::string why = MountExt2(); !why.empty()) GTEST_SKIP() << "cannot mount an ext2 image: " << why;
  const std::string file = small + "/data.txt";
  const std::string old = "MARKER\n" + Lines(300000 - 7, 'a');
  MakeFile(file, old, kOtherUid, kOtherGid, 0666);
  // Room for the new content beside the file, not for the file grown to it as well.
  LeaveRoom(750000);

  ExpectEveryWriteFailsUnchanged("small/data.txt", old);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(small)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data.txt", "filler", "lost+found"}));

  // What fits is written into the file, which keeps its owner.
  TJson fits = server->CallTool("fs_write", {{"path", "small/data.txt"}, {"content", "short\n"}});
  EXPECT_EQ(fits["isError"], false) << fits.dump();
  EXPECT_EQ(ambtest::read_file(file), "short\n");
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOtherUid);
}

// On btrfs every overwritten block takes a new one, and reserving space over the file's own blocks
// succeeds without setting any aside: a write in place that runs out of space must still leave the
// old content whole, at its old length, in both cases where the server writes into the file itself.
TEST_F(FullDiskAsAccount, AnInPlaceWriteOnACopyOnWriteFileSystemKeepsTheOldContentOnAFullDisk) {
  if (const std::string why = MountBtrfs(); !why.empty()) GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  // A folder the server may not add to, holding its own file (the new content waits in memory);
  // and another account's file (the new content waits beside it, and takes room there first).
  const std::string locked = small + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chown(locked.c_str(), account.uid, account.gid), 0);
  const struct {
    const char* rel;
    uid_t uid;
    gid_t gid;
    bool waitsBeside;
  } files[] = {{"small/locked/data.txt", account.uid, account.gid, false},
               {"small/data.txt", kOtherUid, kOtherGid, true}};
  const std::string old = "MARKER\n" + Lines((4 << 20) - 7, 'a');
  server->dir().write("workspace/big.txt", Lines(4 << 20, 'b'));
  // Room left for the write into the file, and the size of the new content (longer, or shorter
  // than the old one).
  const struct {
    const char* tool;
    int64_t room;
    size_t newSize;
  } levels[] = {
      {"fs_write", 256 << 10, 4 << 20},   {"fs_write", 1 << 20, 4 << 20},   {"fs_write", 3 << 20, 4 << 20},
      {"fs_write", 1 << 20, 2500000},     {"fs_write", 2 << 20, 2500000},   {"fs_write", 3 << 20, 5 << 20},
      {"fs_copy", 2 << 20, 4 << 20},      {"fs_replace", 1 << 20, 7 << 20},
  };
  for (const auto& f : files) {
    const std::string file = server->dir().file("workspace/" + std::string(f.rel));
    for (const auto& level : levels) {
      SCOPED_TRACE(std::string(f.rel) + " " + level.tool + " with " + std::to_string(level.room) + " bytes free, " +
                   std::to_string(level.newSize) + " new");
      unlink((small + "/filler").c_str());
      sync();
      ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
      MakeFile(file, old, f.uid, f.gid, 0666);
      ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
      struct stat before;
      ASSERT_EQ(stat(file.c_str(), &before), 0);
      LeaveRoom(level.room + static_cast<int64_t>(f.waitsBeside ? level.newSize : 0));

      TJson args;
      if (std::string(level.tool) == "fs_write") {
        args = {{"path", f.rel}, {"content", Lines(level.newSize, 'n')}};
      } else if (std::string(level.tool) == "fs_copy") {
        args = {{"source", "big.txt"}, {"target", f.rel}};
      } else {
        args = {{"path", f.rel}, {"old_text", "MARKER"}, {"new_text", Lines(level.newSize - (old.size() - 6), 'r')}};
      }
      TJson result = server->CallTool(level.tool, args);
      EXPECT_EQ(result["content"][0]["text"],
                "Could not write file " + file + ": No space left on device; the file was left unchanged");
      EXPECT_EQ(result["isError"], true);
      const std::string now = ambtest::read_file(file);
      EXPECT_TRUE(now == old) << "the file has " << now.size() << " bytes, "
                              << std::count(now.begin(), now.end(), 'a') << " of them old";
      struct stat after;
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);

  // With room again the content goes into the same file.
  unlink((small + "/filler").c_str());
  sync();
  TJson fits = server->CallTool("fs_write", {{"path", "small/data.txt"}, {"content", Lines(5 << 20, 'n')}});
  EXPECT_EQ(fits["isError"], false) << fits.dump();
  EXPECT_TRUE(ambtest::read_file(small + "/data.txt") == Lines(5 << 20, 'n'));
}

}  // namespace
