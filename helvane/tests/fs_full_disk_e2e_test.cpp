// The real helvane program writing into a small file system that fills up: a write that fails for
// want of space must leave the file that was there, bytes and mode, and nothing beside it; also
// where the content goes into the file itself (a folder that takes no new entry, another account's
// file), on a file system that cannot reserve space (ext2) and on one that writes every overwritten
// block anew (btrfs), with a file whose blocks another file shares, and under a quota that the free
// space does not show; and on XFS, where only shared blocks are written anew.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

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
    server = std::make_unique<THelvaneServer>(TJson{{"server", {{"maximum_request_bytes", 67108864}}}}, account);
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
  // Mounts a file system image of this type on the small folder, open to every account.
  std::string MountImage(const char* type, const std::string& image) {
    ambtest::SpawnOptions attach;
    attach.args = {"-t", type, "-o", "loop", image, small};
    ambtest::RunResult loop = ambtest::run("/usr/bin/mount", attach);
    if (loop.exit_code != 0) return "mount: " + loop.err;
    mounted = true;
    if (chmod(small.c_str(), 0777) != 0) return strerror(errno);
    return "";
  }

  // A 2 MiB ext2 image on a loop device, no blocks kept for the administrator.
  std::string MountExt2() {
    const std::string image = server->dir().file("small.ext2");
    ambtest::SpawnOptions format;
    format.args = {"-q", "-F", "-t", "ext2", "-m", "0", "-b", "1024", image, "2048"};
    ambtest::RunResult made = ambtest::run("/usr/sbin/mke2fs", format);
    if (made.exit_code != 0) return "mke2fs: " + made.err;
    return MountImage("ext2", image);
  }

  // A btrfs image on a loop device, by default as small as one with separate room for data and
  // metadata (as on a real disk) may be.
  std::string MountBtrfs(off_t size = 120 << 20) {
    const std::string image = server->dir().file("small.btrfs");
    if (truncate(image.c_str(), 0) != 0 && errno != ENOENT) return strerror(errno);
    if (FILE* made = fopen(image.c_str(), "w")) {
      fclose(made);
    }
    if (truncate(image.c_str(), size) != 0) return strerror(errno);
    ambtest::SpawnOptions format;
    format.args = {"-q", "-f", image};
    ambtest::RunResult made = ambtest::run("/usr/sbin/mkfs.btrfs", format);
    if (made.exit_code != 0) return "mkfs.btrfs: " + made.err;
    return MountImage("btrfs", image);
  }

  // An XFS image on a loop device, as small as XFS allows, whose files may share blocks.
  std::string MountXfs() {
    const std::string image = server->dir().file("small.xfs");
    if (FILE* made = fopen(image.c_str(), "w")) {
      fclose(made);
    }
    if (truncate(image.c_str(), 320 << 20) != 0) return strerror(errno);
    ambtest::SpawnOptions format;
    format.args = {"-q", "-f", "-m", "reflink=1", image};
    ambtest::RunResult made = ambtest::run("/usr/sbin/mkfs.xfs", format);
    if (made.exit_code != 0) return "mkfs.xfs: " + made.err;
    return MountImage("xfs", image);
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
      const std::string text = result["content"][0]["text"].get<std::string>();
      EXPECT_TRUE(
          StartsWith(text, "Could not write file " + file + ": No space left on device; the file was left unchanged"))
          << text;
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

namespace {

// Watches a file's size from another thread while a call runs, and keeps the least it saw.
class TSizeWatch {
 public:
  explicit TSizeWatch(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~TSizeWatch() { Stop(); }
  // Ends the watch; the least size seen (-1 when the file was missing at some moment).
  int64_t Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return least_;
  }

 private:
  void Run() {
    while (!stop_) {
      struct stat info;
      const int64_t size = stat(path_.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
      least_ = std::min(least_.load(), size);
    }
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> least_{INT64_MAX};
  std::thread thread_;
};

// The file at `copy` made a copy of `file` that shares its blocks, as cp does by default on btrfs.
std::string ShareBlocks(const std::string& file, const std::string& copy) {
  ambtest::SpawnOptions options;
  options.args = {"--reflink=always", file, copy};
  ambtest::RunResult made = ambtest::run("/usr/bin/cp", options);
  return made.exit_code == 0 ? "" : "cp: " + made.err;
}

// The two ways a write goes into the file itself: a folder the server account cannot add to,
// holding its own file (the new content waits elsewhere on disk), and a file of another account
// that the server's group may write (the new content waits beside it, and takes room there first).
struct TInPlaceFile {
  const char* rel;
  bool otherOwner;
  bool waitsBeside;
};
constexpr TInPlaceFile kInPlaceFiles[] = {{"small/locked/data.txt", false, false}, {"small/data.txt", true, true}};

}  // namespace

// On btrfs a file often shares its blocks with another (a copy by cp, a snapshot); writing over
// them in place takes a new block for every byte overwritten, which freeing nothing pays for.
// Without that room the write is refused before the file changes, on both in-place paths and for
// fs_copy; the file is never shorter than before at any moment, and the copy keeps its content.
TEST_F(FullDiskAsAccount, AnInPlaceWriteOverSharedBlocksWithoutRoomForThemLeavesTheFileWhole) {
  if (const std::string why = MountBtrfs(256 << 20); !why.empty()) {
    GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  }
  const std::string locked = small + "/locked";
  const std::string copy = small + "/copy.txt";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chown(locked.c_str(), account.uid, account.gid), 0);
  const std::string old = "MARKER\n" + Lines((20 << 20) - 7, 'a');
  server->dir().write("workspace/big.txt", Lines(20 << 20, 'b'));
  const struct {
    const char* tool;
    int64_t room;
    size_t newSize;
  } levels[] = {{"fs_write", 10 << 20, 20 << 20}, {"fs_write", 6 << 20, 12 << 20}, {"fs_copy", 10 << 20, 20 << 20}};
  for (const TInPlaceFile& f : kInPlaceFiles) {
    const std::string file = server->dir().file("workspace/" + std::string(f.rel));
    for (const auto& level : levels) {
      SCOPED_TRACE(std::string(f.rel) + " " + level.tool + " with " + std::to_string(level.room) + " bytes free");
      unlink((small + "/filler").c_str());
      unlink(copy.c_str());
      sync();
      ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
      MakeFile(file, old, f.otherOwner ? kOtherUid : account.uid, account.gid, f.otherOwner ? 0664 : 0644);
      ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
      ASSERT_EQ(ShareBlocks(file, copy), "");
      struct stat before;
      ASSERT_EQ(stat(file.c_str(), &before), 0);
      LeaveRoom(level.room + static_cast<int64_t>(f.waitsBeside ? level.newSize : 0));

      TJson args = std::string(level.tool) == "fs_write"
                       ? TJson{{"path", f.rel}, {"content", Lines(level.newSize, 'n')}}
                       : TJson{{"source", "big.txt"}, {"target", f.rel}};
      TSizeWatch watch(file);
      TJson result = server->CallTool(level.tool, args);
      const int64_t least = watch.Stop();
      const std::string text = result["content"][0]["text"].get<std::string>();
      EXPECT_TRUE(StartsWith(text, "Could not write file " + file +
                                       ": No space left on device; the file was left unchanged (writing it in place"))
          << text;
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(least, static_cast<int64_t>(old.size())) << "the file was shorter at some moment";
      const std::string now = ambtest::read_file(file);
      EXPECT_TRUE(now == old) << "the file has " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'a')
                              << " of them old";
      EXPECT_TRUE(ambtest::read_file(copy) == old);
      struct stat after;
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }

  // With room for the new blocks the write goes into the same file, and the copy keeps the old content.
  for (const TInPlaceFile& f : kInPlaceFiles) {
    const std::string file = server->dir().file("workspace/" + std::string(f.rel));
    unlink((small + "/filler").c_str());
    sync();
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    TJson fits = server->CallTool("fs_write", {{"path", f.rel}, {"content", Lines(12 << 20, 'n')}});
    EXPECT_EQ(fits["isError"], false) << fits.dump();
    EXPECT_TRUE(ambtest::read_file(file) == Lines(12 << 20, 'n')) << f.rel;
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << f.rel;
  }
  EXPECT_TRUE(ambtest::read_file(copy) == old);
}

namespace {

// The quota group of the file system's top volume: the bytes it refers to now.
int64_t ReferencedBytes(const std::string& mount) {
  ambtest::SpawnOptions options;
  options.args = {"qgroup", "show", "--raw", "-r", mount};
  ambtest::RunResult shown = ambtest::run("/usr/bin/btrfs", options);
  const std::string::size_type line = shown.out.find("0/5 ");
  if (line == std::string::npos) return -1;
  return std::atoll(shown.out.c_str() + line + 4);
}

std::string Btrfs(const std::vector<std::string>& args) {
  ambtest::SpawnOptions options;
  options.args = args;
  ambtest::RunResult done = ambtest::run("/usr/bin/btrfs", options);
  return done.exit_code == 0 ? "" : "btrfs " + args[0] + ": " + done.err;
}

// Checks what a failed write in place answered against what the file holds: either the file was
// left unchanged and holds `old`, or it is left part written and the answer names, for every byte,
// whether it holds the new content (`fresh`, from its start) or the old one; then the file has its
// old length. Returns whether it was left unchanged.
bool ExpectTrueAccount(const std::string& text, const std::string& file, const std::string& old,
                       const std::string& fresh, const std::string& error) {
  const std::string now = ambtest::read_file(file);
  const std::string failed = "Could not write file " + file + ": " + error + "; ";
  if (text == failed + "the file was left unchanged") {
    EXPECT_TRUE(now == old) << "the file has " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'a')
                            << " of them old";
    return true;
  }
  const std::string told = "the file is left part written, as its old content could not all be put back (";
  EXPECT_TRUE(StartsWith(text, failed + told)) << text;
  const std::string holds = "the file now holds " + std::to_string(old.size()) + " bytes: ";
  const std::string::size_type at = text.find(holds);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(now.size(), old.size());
  if (at == std::string::npos || now.size() != old.size()) return false;
  long long covered = 0;
  for (std::string::size_type pos = at + holds.size(); pos < text.size();) {
    const bool isNew = text.compare(pos, 3, "new") == 0;
    long long from = -1;
    long long to = -1;
    if (sscanf(text.c_str() + pos, "%*s content in bytes %lld to %lld", &from, &to) != 2 || from != covered ||
        to < from || to >= static_cast<long long>(old.size())) {
      ADD_FAILURE() << "not a stretch that follows byte " << covered << ": " << text.substr(pos);
      return false;
    }
    const std::string& expected = isNew ? fresh : old;
    EXPECT_TRUE(now.compare(from, to - from + 1, expected, from, to - from + 1) == 0)
        << "bytes " << from << " to " << to << " do not hold the " << (isNew ? "new" : "old") << " content";
    covered = to + 1;
    pos = text.find(", ", pos);
    pos = pos == std::string::npos ? text.size() : pos + 2;
  }
  EXPECT_EQ(covered, static_cast<long long>(old.size())) << text;
  return false;
}

}  // namespace

// A quota that the free space does not show lets a write in place over shared blocks start and run
// out midway; with the quota spent, nothing that would put the old content back can be done (a
// copy by reference needs room for its records too). The file never passes through a shorter
// length, and the error says exactly which bytes hold the new content and which the old.
TEST_F(FullDiskAsAccount, AnInPlaceWriteThatRunsOutOfQuotaMidwaySaysWhatTheFileHolds) {
  if (const std::string why = MountBtrfs(256 << 20); !why.empty()) {
    GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  }
  if (const std::string why = Btrfs({"quota", "enable", small}); !why.empty()) GTEST_SKIP() << why;
  const std::string locked = small + "/locked";
  const std::string copy = small + "/copy.txt";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chown(locked.c_str(), account.uid, account.gid), 0);
  const std::string old = Lines(20 << 20, 'a');
  server->dir().write("workspace/big.txt", Lines(20 << 20, 'b'));
  const struct {
    const char* tool;
    size_t newSize;
  } writes[] = {{"fs_write", 20 << 20}, {"fs_write", 12 << 20}, {"fs_copy", 20 << 20}};
  for (const TInPlaceFile& f : kInPlaceFiles) {
    const std::string file = server->dir().file("workspace/" + std::string(f.rel));
    for (const auto& w : writes) {
      SCOPED_TRACE(std::string(f.rel) + " " + w.tool + " of " + std::to_string(w.newSize) + " bytes");
      ASSERT_EQ(Btrfs({"qgroup", "limit", "none", small}), "");
      unlink(copy.c_str());
      ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
      MakeFile(file, old, f.otherOwner ? kOtherUid : account.uid, account.gid, f.otherOwner ? 0664 : 0644);
      ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
      ASSERT_EQ(ShareBlocks(file, copy), "");
      sync();
      // Room within the quota for a part of the overwrite (and the new content waiting beside the file).
      const int64_t referenced = ReferencedBytes(small);
      ASSERT_GT(referenced, 0);
      const int64_t limit = referenced + (6 << 20) + static_cast<int64_t>(f.waitsBeside ? w.newSize : 0);
      ASSERT_EQ(Btrfs({"qgroup", "limit", std::to_string(limit), small}), "");

      const bool isWrite = std::string(w.tool) == "fs_write";
      const std::string fresh = isWrite ? Lines(w.newSize, 'n') : Lines(20 << 20, 'b');
      TJson args =
          isWrite ? TJson{{"path", f.rel}, {"content", fresh}} : TJson{{"source", "big.txt"}, {"target", f.rel}};
      TSizeWatch watch(file);
      TJson result = server->CallTool(w.tool, args);
      const int64_t least = watch.Stop();
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(least, static_cast<int64_t>(old.size())) << "the file was shorter at some moment";
      EXPECT_FALSE(ExpectTrueAccount(result["content"][0]["text"], file, old, fresh, "Disk quota exceeded"));
      EXPECT_TRUE(ambtest::read_file(copy) == old);
    }
  }
  ASSERT_EQ(Btrfs({"qgroup", "limit", "none", small}), "");
}

// The disk fills up while a write in place over shared blocks runs, after its check for room:
// what the write overwrote goes back, and the file never passes through a shorter length. Where the
// server may make a file on the same file system (beside the target, or in a folder above it) the
// old content waits there as a copy by reference, which goes back without taking room; from
// another file system it goes back as bytes, which take room the disk may no longer have, and the
// error then says exactly what the file holds.
TEST_F(FullDiskAsAccount, AnInPlaceWriteThatRunsOutOfSpaceMidwayPutsBackWhatItOverwrote) {
  if (const std::string why = MountBtrfs(512 << 20); !why.empty()) {
    GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  }
  const std::string locked = small + "/locked";
  const std::string copy = small + "/copy.txt";
  const std::string filler = small + "/filler";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chown(locked.c_str(), account.uid, account.gid), 0);
  const std::string old = Lines(48 << 20, 'a');
  const std::string fresh = Lines(48 << 20, 'n');
  const struct {
    TInPlaceFile file;
    bool serverMayAddToDisk;  // anywhere on the small file system
  } rows[] = {{kInPlaceFiles[0], true}, {kInPlaceFiles[1], true}, {kInPlaceFiles[0], false}};
  for (const auto& row : rows) {
    const TInPlaceFile& f = row.file;
    SCOPED_TRACE(std::string(f.rel) + (row.serverMayAddToDisk ? "" : ", nowhere on its file system a new file"));
    const std::string file = server->dir().file("workspace/" + std::string(f.rel));
    bool failedMidway = false;
    // The filler must win a race with the write; a write that finished first is simply tried again.
    for (int attempt = 0; attempt < 8 && !failedMidway; ++attempt) {
      ASSERT_EQ(chmod(small.c_str(), 0777), 0);
      unlink(filler.c_str());
      unlink(copy.c_str());
      ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
      MakeFile(file, old, f.otherOwner ? kOtherUid : account.uid, account.gid, f.otherOwner ? 0664 : 0644);
      ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
      ASSERT_EQ(ShareBlocks(file, copy), "");
      if (!row.serverMayAddToDisk) {
        ASSERT_EQ(chmod(small.c_str(), 0755), 0);
      }
      sync();

      // Once the first new byte is in the file, every free block goes to the filler.
      std::atomic<bool> stop{false};
      std::thread fill([&] {
        const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        char first = 'a';
        while (!stop && first == 'a') {
          if (pread(in, &first, 1, 0) != 1) first = 'a';
        }
        off_t at = 0;
        for (off_t step = 1 << 20; step >= 4096; step /= 16) {
          while (!stop && fallocate(out, 0, at, step) == 0) at += step;
        }
        close(in);
        close(out);
      });
      TSizeWatch watch(file);
      TJson result = server->CallTool("fs_write", {{"path", f.rel}, {"content", fresh}});
      const int64_t least = watch.Stop();
      stop = true;
      fill.join();
      EXPECT_EQ(least, static_cast<int64_t>(old.size())) << "the file was shorter at some moment";
      EXPECT_TRUE(ambtest::read_file(copy) == old);
      if (result["isError"] == false) {
        EXPECT_TRUE(ambtest::read_file(file) == fresh);
        continue;
      }
      failedMidway = true;
      const std::string text = result["content"][0]["text"];
      std::printf("%s, attempt %d: %s\n", f.rel, attempt + 1, text.c_str());
      const bool unchanged = ExpectTrueAccount(text, file, old, fresh, "No space left on device");
      if (row.serverMayAddToDisk) {
        EXPECT_TRUE(unchanged) << "a copy by reference on the same file system goes back without room";
      }
    }
    EXPECT_TRUE(failedMidway) << "the disk never filled up while the write ran";
    ASSERT_EQ(chmod(small.c_str(), 0777), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    unlink(file.c_str());
  }
}

// A server killed at any moment of a write in place over shared blocks, or of putting the old
// content back when the disk fills up while it runs, leaves the file at its old length, with the
// new content from its start up to some byte and the old content after it; or the old content
// whole once put back, or the new content whole once the write has ended (a shorter new content
// cuts the file only when it is whole and on disk).
TEST_F(FullDiskAsAccount, AKillDuringAnInPlaceWriteOrItsUndoingLeavesEveryByteNotYetOverwritten) {
  if (const std::string why = MountBtrfs(512 << 20); !why.empty()) {
    GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  }
  const std::string copy = small + "/copy.txt";
  const std::string filler = small + "/filler";
  const std::string old = Lines(48 << 20, 'a');
  const std::string fresh = Lines(24 << 20, 'n');
  const TInPlaceFile& f = kInPlaceFiles[1];
  const std::string file = server->dir().file("workspace/" + std::string(f.rel));
  const TJson request = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params", {{"name", "fs_write"}, {"arguments", {{"path", f.rel}, {"content", fresh}}}}}};
  const std::string body = JsonToText(request);
  const struct {
    bool fillDisk;  // every free block goes to a filler once the first new byte is in the file
    int delay;      // microseconds from that byte (or from the full disk) to the kill
  } kills[] = {{false, 0},    {false, 1000},  {false, 5000},   {false, 20000}, {false, 200000}, {false, 1000000},
               {true, 0},     {true, 0},      {true, 1000},    {true, 5000},   {true, 20000},   {true, 100000}};
  for (const auto& kill : kills) {
    SCOPED_TRACE(std::string(kill.fillDisk ? "disk filled, " : "") + "killed " + std::to_string(kill.delay) +
                 " us after the first new byte");
    unlink(filler.c_str());
    unlink(copy.c_str());
    MakeFile(file, old, kOtherUid, account.gid, 0664);
    ASSERT_EQ(ShareBlocks(file, copy), "");
    sync();
    // A server of its own for each kill, on the same workspace.
    THelvaneServer victim(TJson{{"server", {{"maximum_request_bytes", 67108864}}},
                                {"filesystem", {{"workspace_root", server->dir().file("workspace")}}}},
                          account);
    ASSERT_TRUE(victim.started()) << victim.process().stderr_text();
    TSizeWatch watch(file);
    std::thread call([&] {
      try {
        victim.Post(body);
      } catch (const std::exception&) {
        // the connection ends with the server
      }
    });
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char first = 'a';
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first == 'a' && std::chrono::steady_clock::now() < give_up) {
      if (pread(in, &first, 1, 0) != 1) first = 'a';
    }
    close(in);
    if (kill.fillDisk) {
      const int out = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      off_t at = 0;
      for (off_t step = 1 << 20; step >= 4096; step /= 16) {
        while (fallocate(out, 0, at, step) == 0) at += step;
      }
      close(out);
    }
    if (kill.delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(kill.delay));
    victim.process().signal(SIGKILL);
    call.join();
    victim.process().wait(std::chrono::seconds(10));
    const int64_t least = watch.Stop();
    EXPECT_TRUE(ambtest::read_file(copy) == old);
    const std::string now = ambtest::read_file(file);
    // Only a write that ended made the file shorter, at its last step.
    EXPECT_EQ(least, static_cast<int64_t>(now == fresh ? fresh.size() : old.size()))
        << "the file was shorter at some moment";
    std::printf("%s, killed %d us after the first new byte: %s\n", kill.fillDisk ? "disk filled" : "room enough",
                kill.delay, now == fresh ? "written" : now == old ? "undone" : "part written");
    if (now == fresh || now == old) continue;  // the write had ended, or had been undone
    ASSERT_EQ(now.size(), old.size());
    size_t written = 0;
    while (written < fresh.size() && now[written] == fresh[written]) ++written;
    EXPECT_TRUE(now.compare(written, std::string::npos, old, written, std::string::npos) == 0)
        << "bytes from " << written << " on are not all old";
  }
}

// On XFS only the blocks a file shares with another are written anew when overwritten: a write in
// place over a shared file is refused unchanged without room for them, while the same write over a
// file that shares nothing goes through on the same nearly full disk.
TEST_F(FullDiskAsAccount, AnInPlaceWriteOnXfsNeedsRoomOnlyForTheBlocksItShares) {
  if (const std::string why = MountXfs(); !why.empty()) GTEST_SKIP() << "cannot mount an XFS image: " << why;
  const std::string locked = small + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chown(locked.c_str(), account.uid, account.gid), 0);
  const std::string shared = locked + "/shared.txt";
  const std::string own = locked + "/own.txt";
  const std::string copy = small + "/copy.txt";
  const std::string old = Lines(20 << 20, 'a');
  const std::string fresh = Lines(20 << 20, 'n');
  MakeFile(shared, old, account.uid, account.gid, 0644);
  MakeFile(own, old, account.uid, account.gid, 0644);
  ASSERT_EQ(ShareBlocks(shared, copy), "");
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  LeaveRoom(10 << 20);

  TSizeWatch watch(shared);
  TJson refused = server->CallTool("fs_write", {{"path", "small/locked/shared.txt"}, {"content", fresh}});
  EXPECT_EQ(watch.Stop(), static_cast<int64_t>(old.size())) << "the file was shorter at some moment";
  const std::string text = refused["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(StartsWith(text, "Could not write file " + shared +
                                   ": No space left on device; the file was left unchanged (writing it in place"))
      << text;
  EXPECT_TRUE(ambtest::read_file(shared) == old);
  EXPECT_TRUE(ambtest::read_file(copy) == old);

  struct stat before;
  ASSERT_EQ(stat(own.c_str(), &before), 0);
  TJson written = server->CallTool("fs_write", {{"path", "small/locked/own.txt"}, {"content", fresh}});
  EXPECT_EQ(written["isError"], false) << written.dump();
  EXPECT_TRUE(ambtest::read_file(own) == fresh);
  struct stat after;
  ASSERT_EQ(stat(own.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
}

namespace {

// The bytes of the files the process holds open that live in memory (memfd, tmpfs, ramfs): content
// kept there costs memory that its resident size does not show.
int64_t MemoryFileBytes(pid_t pid) {
  int64_t total = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const int fd = open(entry.path().c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    struct statfs where;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fstatfs(fd, &where) == 0 &&
        (where.f_type == 0x01021994 /* tmpfs */ || where.f_type == static_cast<decltype(where.f_type)>(0x858458f6))) {
      total += static_cast<int64_t>(info.st_blocks) * 512;
    }
    close(fd);
  }
  return total;
}

// The system's shared memory (tmpfs, memfd), in bytes.
int64_t SystemShmem() {
  const std::string info = ambtest::read_file("/proc/meminfo");
  const std::string::size_type at = info.find("\nShmem:");
  return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + 7) * 1024;
}

}  // namespace

// A copy of a large file onto one that must be written in place holds memory that does not grow with
// the file: neither the new content nor the old one is kept in memory or in a file kept in memory.
TEST_F(FullDiskAsAccount, ALargeInPlaceCopyHoldsLittleMemory) {
  constexpr int64_t kSize = 256 << 20;
  if (const std::string why = MountBtrfs(1 << 30); !why.empty()) {
    GTEST_SKIP() << "cannot mount a btrfs image: " << why;
  }
  const std::string locked = small + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chown(locked.c_str(), account.uid, account.gid), 0);
  const std::string file = locked + "/data.bin";
  const std::string line = Lines(1 << 20, 'a');
  {
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    for (int64_t i = 0; i < kSize; i += 1 << 20) fwrite(line.data(), 1, line.size(), out);
    fclose(out);
  }
  ASSERT_EQ(chown(file.c_str(), account.uid, account.gid), 0);
  ASSERT_EQ(ShareBlocks(file, small + "/copy.bin"), "");
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  {
    const std::string other = Lines(1 << 20, 'b');
    FILE* out = fopen(server->dir().file("workspace/big.bin").c_str(), "w");
    ASSERT_NE(out, nullptr);
    for (int64_t i = 0; i < kSize; i += 1 << 20) fwrite(other.data(), 1, other.size(), out);
    fclose(out);
  }
  sync();

  const pid_t pid = server->process().pid();
  const int64_t shmemBefore = SystemShmem();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peakFiles{0};
  std::atomic<int64_t> peakShmem{0};
  std::thread sampler([&] {
    while (!done) {
      peakFiles = std::max(peakFiles.load(), MemoryFileBytes(pid));
      peakShmem = std::max(peakShmem.load(), SystemShmem() - shmemBefore);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  TJson result = server->CallTool("fs_copy", {{"source", "big.bin"}, {"target", "small/locked/data.bin"}});
  done = true;
  sampler.join();
  const int64_t peakResident = static_cast<int64_t>(ambtest::peak_memory_bytes(pid));
  std::printf("in-place fs_copy of %lld MiB: server peak RSS %lld MiB, its files in memory at most %lld MiB, system "
              "Shmem at most %+lld MiB\n",
              static_cast<long long>(kSize >> 20), static_cast<long long>(peakResident >> 20),
              static_cast<long long>(peakFiles.load() >> 20), static_cast<long long>(peakShmem.load() >> 20));
  EXPECT_EQ(result["isError"], false) << result.dump();
  EXPECT_EQ(result["structuredContent"]["bytes_copied"], kSize);
  EXPECT_LT(peakFiles.load(), 16 << 20);
  EXPECT_LT(peakResident, 64 << 20);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kSize);
}
