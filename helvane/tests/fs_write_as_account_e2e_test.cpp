// The real helvane program run as an ordinary account, writing files the way people share them:
// another account's file, a set-ID file, a file in a folder that takes no new entry, a file with
// extended attributes or other hard links, a file mounted on its own, and one file edited by many
// calls at once. What `echo text > file` may do, fs_write may do, and nothing ends up with another
// owner, a set-ID bit it should not have, or an edit missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "runtime/JsonText.h"
#include "testsupport/account.h"
#include "testsupport/tempdir.h"

namespace {

// Another account than the server's, which owns files the server is asked to write.
constexpr uid_t kOtherUid = 1234;
constexpr gid_t kOtherGid = 1234;
// What a file holds before it is written: "old" once, for fs_replace, and longer than what is
// written, so that a write in place must also cut it short.
const char* const kOld = "some old text, longer than the new one\n";

struct TFileState {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  nlink_t links = 0;
};

TFileState StateOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << strerror(errno);
  return TFileState{info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), info.st_ino, info.st_nlink};
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Attribute(const std::string& path, const std::string& name) {
  char value[4096];
  ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(size));
}

// Writes the content into the file (created when missing), keeping its inode when it exists.
void WriteInto(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file with content, owner and mode, made by the test (root, when the owner is another account).
void MakeFile(const std::string& path, const std::string& content, uid_t uid, gid_t gid, mode_t mode) {
  std::filesystem::remove(path);
  WriteInto(path, content);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path << ": " << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

class TServerCalls {
 protected:
  TJson Call(const std::string& tool, const TJson& args) { return server->CallTool(tool, args); }
  static std::string Text(const TJson& result) {
    return result.contains("content") ? result["content"][0]["text"].get<std::string>() : std::string();
  }
  static bool Failed(const TJson& result) { return !result.is_object() || result["isError"] != false; }
  // What a file that held `old` holds after the tool's call with `content` (see WriteCalls).
  static std::string After(const std::string& tool, std::string old, const std::string& content) {
    if (tool != "fs_replace") return content;
    return old.replace(old.find("old"), 3, content);
  }

  // The calls that give a file new content, each producing `content` in `rel`; fs_replace expects
  // the file to hold "old" once, and fs_copy copies from "source.txt".
  struct TWriteCall {
    const char* tool;
    std::function<TJson(TServerCalls&, const std::string& rel, const std::string& content)> run;
  };
  static std::vector<TWriteCall> WriteCalls() {
    return {
        {"fs_write",
         [](TServerCalls& s, const std::string& rel, const std::string& content) {
           return s.Call("fs_write", {{"path", rel}, {"content", content}});
         }},
        {"fs_replace",
         [](TServerCalls& s, const std::string& rel, const std::string& content) {
           return s.Call("fs_replace", {{"path", rel}, {"old_text", "old"}, {"new_text", content}});
         }},
        {"fs_copy",
         [](TServerCalls& s, const std::string& rel, const std::string& content) {
           WriteInto(s.workspace + "/source.txt", content);
           return s.Call("fs_copy", {{"source", "source.txt"}, {"target", rel}});
         }},
    };
  }

  std::unique_ptr<THelvaneServer> server;
  std::string workspace;
};

// A server running as the unprivileged account.
class FsWriteAsAccount : public ::testing::Test, public TServerCalls {
 protected:
  void SetUp() override {
    std::optional<ambtest::Account> found = ambtest::unprivileged_account();
    if (!found) GTEST_SKIP() << "no unprivileged account to run the server as";
    account = *found;
    server = std::make_unique<THelvaneServer>(TJson::object(), account);
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    workspace = server->dir().file("workspace");
  }
  // Cases with files of another account need root to make them.
  bool CanMakeOthersFiles() const { return geteuid() == 0; }

  ambtest::Account account;
};

TEST_F(FsWriteAsAccount, AnotherAccountsFileKeepsItsOwnerAndLosesItsSetIdBits) {
  if (!CanMakeOthersFiles()) GTEST_SKIP() << "making another account's file needs root";
  const struct {
    const char* name;
    gid_t gid;
    mode_t mode;
    mode_t after;
  } files[] = {
      // Writable through the group the server is in: the group could be kept, the owner not.
      {"shared.txt", account.gid, 0664, 0664},
      {"world.txt", kOtherGid, 0666, 0666},
      // A write by another account clears set-ID bits, as the kernel does for `echo >`.
      {"setuid.sh", kOtherGid, 04777, 0777},
      {"setgid.sh", kOtherGid, 02777, 0777},
      {"both.sh", account.gid, 06777, 0777},
  };
  for (const TWriteCall& call : WriteCalls()) {
    for (const auto& f : files) {
      const std::string path = workspace + "/shared/" + f.name;
      std::filesystem::create_directories(workspace + "/shared");
      ASSERT_EQ(chown((workspace + "/shared").c_str(), account.uid, account.gid), 0);
      MakeFile(path, kOld, kOtherUid, f.gid, f.mode);
      const TFileState before = StateOf(path);

      TJson result = call.run(*this, std::string("shared/") + f.name, "new\n");
      EXPECT_FALSE(Failed(result)) << call.tool << " " << f.name << ": " << Text(result);
      EXPECT_EQ(ambtest::read_file(path), After(call.tool, kOld, "new\n")) << call.tool << " " << f.name;
      const TFileState after = StateOf(path);
      EXPECT_EQ(after.uid, kOtherUid) << call.tool << " " << f.name;
      EXPECT_EQ(after.gid, f.gid) << call.tool << " " << f.name;
      EXPECT_EQ(after.mode, f.after) << call.tool << " " << f.name;
      EXPECT_EQ(after.inode, before.inode) << call.tool << " " << f.name << " was not written in place";
      EXPECT_EQ(Names(workspace + "/shared"), std::vector<std::string>{f.name}) << call.tool << " " << f.name;
      std::filesystem::remove(path);
    }
  }
}

// Sets a file attribute flag (immutable) for the life of the object; unset again at its end so
// that the temporary folder can be removed.
class TImmutable {
 public:
  explicit TImmutable(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~TImmutable() {
    int flags = 0;
    if (set_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool Set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(FsWriteAsAccount, AFileInAFolderThatTakesNoNewEntryIsWrittenInPlace) {
  if (!CanMakeOthersFiles()) GTEST_SKIP() << "making folders the server may not write needs root";
  const struct {
    const char* folder;
    mode_t folderMode;
    uid_t fileUid;
    gid_t fileGid;
    bool immutable;
  } cases[] = {
      // The server's own file in a folder it may not write.
      {"readonly", 0555, account.uid, account.gid, false},
      // Another account's world-writable file in a sticky folder that everyone may write.
      {"sticky", 01777, 0, 0, false},
      // The server's own file in a folder nobody may add to.
      {"immutable", 0777, account.uid, account.gid, true},
  };
  for (const TWriteCall& call : WriteCalls()) {
    for (const auto& c : cases) {
      const std::string folder = workspace + "/" + c.folder;
      const std::string path = folder + "/f.txt";
      const std::string rel = std::string(c.folder) + "/f.txt";
      std::filesystem::create_directories(folder);
      ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
      MakeFile(path, kOld, c.fileUid, c.fileGid, 0666);
      ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
      const TFileState before = StateOf(path);
      std::optional<TImmutable> immutable;
      if (c.immutable) {
        immutable.emplace(folder);
        if (!immutable->Set()) {
          std::cout << "[ SKIPPED  ] the file system here has no immutable folders" << std::endl;
          continue;
        }
      }

      TJson result = call.run(*this, rel, "new\n");
      EXPECT_FALSE(Failed(result)) << call.tool << " " << c.folder << ": " << Text(result);
      EXPECT_EQ(ambtest::read_file(path), After(call.tool, kOld, "new\n")) << call.tool << " " << c.folder;
      const TFileState after = StateOf(path);
      EXPECT_EQ(after.inode, before.inode) << call.tool << " " << c.folder;
      EXPECT_EQ(after.uid, c.fileUid) << call.tool << " " << c.folder;
      EXPECT_EQ(after.mode, 0666u) << call.tool << " " << c.folder;
      EXPECT_EQ(Names(folder), std::vector<std::string>{"f.txt"}) << call.tool << " " << c.folder;
      immutable.reset();
      ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    }
  }
}

TEST_F(FsWriteAsAccount, AFileWithOtherHardLinksThatCannotBeReplacedIsRefused) {
  if (!CanMakeOthersFiles()) GTEST_SKIP() << "making another account's file needs root";
  // Another account's world-writable file, linked from outside the workspace: writing it in place
  // would change the outside file, and renaming would give the name to the server's account.
  const std::string outside = server->dir().file("outside.txt");
  const std::string path = workspace + "/linked.txt";
  MakeFile(outside, "outside old\n", kOtherUid, kOtherGid, 0666);
  ASSERT_EQ(link(outside.c_str(), path.c_str()), 0) << strerror(errno);
  const TFileState before = StateOf(path);
  for (const TWriteCall& call : WriteCalls()) {
    TJson result = call.run(*this, "linked.txt", "inside new\n");
    EXPECT_TRUE(Failed(result)) << call.tool;
    EXPECT_EQ(Text(result), "Could not write file " + path +
                                ": it has 2 hard links and cannot be replaced, because its owner or group cannot be "
                                "kept; writing it in place would change the file under its other names too")
        << call.tool;
    EXPECT_EQ(ambtest::read_file(outside), "outside old\n") << call.tool;
    const TFileState after = StateOf(path);
    EXPECT_EQ(after.inode, before.inode) << call.tool;
    EXPECT_EQ(after.uid, kOtherUid) << call.tool;
    EXPECT_EQ(after.links, 2u) << call.tool;
  }
  EXPECT_EQ(Names(workspace), (std::vector<std::string>{"linked.txt", "source.txt"}));
}

// A POSIX access ACL as the kernel stores it in "system.posix_acl_access": the owner, the named
// user kOtherUid, the group, the mask and the others.
std::string AccessAcl() {
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  const uint32_t version = 2;
  const Entry entries[] = {
      {0x01, 6, UINT32_MAX}, {0x02, 6, kOtherUid}, {0x04, 4, UINT32_MAX}, {0x10, 6, UINT32_MAX}, {0x20, 4, UINT32_MAX},
  };
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

TEST_F(FsWriteAsAccount, ExtendedAttributesAndAclsStayWithTheFile) {
  const std::string path = workspace + "/tagged.txt";
  const std::string acl = AccessAcl();
  for (const TWriteCall& call : WriteCalls()) {
    MakeFile(path, "old\n", account.uid, account.gid, 0664);
    if (setxattr(path.c_str(), "user.tag", "blue", 4, 0) != 0) {
      GTEST_SKIP() << "the file system here refuses user attributes: " << strerror(errno);
    }
    const bool withAcl = setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const std::optional<std::string> aclBefore = Attribute(path, "system.posix_acl_access");

    TJson result = call.run(*this, "tagged.txt", "new\n");
    EXPECT_FALSE(Failed(result)) << call.tool << ": " << Text(result);
    EXPECT_EQ(ambtest::read_file(path), After(call.tool, "old\n", "new\n")) << call.tool;
    EXPECT_EQ(Attribute(path, "user.tag"), "blue") << call.tool;
    if (withAcl) {
      EXPECT_EQ(Attribute(path, "system.posix_acl_access"), aclBefore) << call.tool;
    }
    const TFileState after = StateOf(path);
    EXPECT_EQ(after.uid, account.uid) << call.tool;
    EXPECT_EQ(after.mode, 0664u) << call.tool;
  }

  // An attribute the server may not set (only an administrator may set "security." ones) keeps
  // the file where it is, written in place.
  if (!CanMakeOthersFiles()) return;
  MakeFile(path, "old\n", account.uid, account.gid, 0644);
  if (setxattr(path.c_str(), "security.helvane-test", "kept", 4, 0) != 0) {
    std::cout << "[ SKIPPED  ] no security attributes here: " << strerror(errno) << std::endl;
    return;
  }
  const TFileState before = StateOf(path);
  for (const TWriteCall& call : WriteCalls()) {
    TJson result = call.run(*this, "tagged.txt", "new\n");
    EXPECT_FALSE(Failed(result)) << call.tool << ": " << Text(result);
    EXPECT_EQ(ambtest::read_file(path), After(call.tool, "old\n", "new\n")) << call.tool;
    EXPECT_EQ(Attribute(path, "security.helvane-test"), "kept") << call.tool;
    EXPECT_EQ(StateOf(path).inode, before.inode) << call.tool;
    WriteInto(path, "old\n");
  }
}

// A server in a mount namespace of this test's own, where a file can be mounted on its own.
class FsWriteMountedFile : public ::testing::Test, public TServerCalls {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    server = std::make_unique<THelvaneServer>();
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    workspace = server->dir().file("workspace");
  }
  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    server.reset();
  }
  std::string mounted;
};

TEST_F(FsWriteMountedFile, AFileMountedOnItsOwnIsWrittenThroughTheMount) {
  const std::string source = server->dir().write("elsewhere/config.txt", "old\n");
  mounted = server->dir().write("workspace/config.txt", "");
  server->dir().write("workspace/source.txt", "");
  if (mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    const std::string reason = strerror(errno);
    mounted.clear();
    GTEST_SKIP() << "cannot bind-mount a file: " << reason;
  }
  for (const TWriteCall& call : WriteCalls()) {
    WriteInto(source, "old\n");
    const std::string content = "new from " + std::string(call.tool) + "\n";
    TJson result = call.run(*this, "config.txt", content);
    EXPECT_FALSE(Failed(result)) << call.tool << ": " << Text(result);
    EXPECT_EQ(ambtest::read_file(source), After(call.tool, "old\n", content)) << call.tool;
    EXPECT_EQ(ambtest::read_file(mounted), After(call.tool, "old\n", content)) << call.tool;
    EXPECT_EQ(Names(workspace), (std::vector<std::string>{"config.txt", "source.txt"})) << call.tool;
  }
}

// A server running as the test's own account (root where the tests run as root).
class FsWriteByServerAccount : public ::testing::Test, public TServerCalls {
 protected:
  void SetUp() override {
    server = std::make_unique<THelvaneServer>();
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    workspace = server->dir().file("workspace");
  }
};
using FsParallelEdits = FsWriteByServerAccount;

TEST_F(FsWriteByServerAccount, AFileCapabilityIsNeverCarriedOntoNewContent) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a file capability needs root";
  const std::string path = workspace + "/ping";
  // cap_net_raw+ep: revision 2 with the effective flag, CAP_NET_RAW (13) permitted.
  const uint32_t capability[5] = {0x02000001, 1u << 13, 0, 0, 0};
  for (const TWriteCall& call : WriteCalls()) {
    MakeFile(path, "old\n", 0, 0, 0755);
    if (setxattr(path.c_str(), "security.capability", capability, sizeof capability, 0) != 0) {
      GTEST_SKIP() << "the file system here refuses file capabilities: " << strerror(errno);
    }
    TJson result = call.run(*this, "ping", "new\n");
    EXPECT_FALSE(Failed(result)) << call.tool << ": " << Text(result);
    EXPECT_EQ(ambtest::read_file(path), After(call.tool, "old\n", "new\n")) << call.tool;
    EXPECT_EQ(Attribute(path, "security.capability"), std::nullopt) << call.tool;
    EXPECT_EQ(StateOf(path).mode, 0755u) << call.tool;
  }
}

TEST_F(FsWriteByServerAccount, ANewFileAppearsOnlyWithItsWholeContent) {
  constexpr int kFiles = 12;
  const std::string content(800000, 'n');
  WriteInto(workspace + "/source.txt", content);
  auto name = [](int i) { return "new" + std::to_string(i) + ".txt"; };
  // The size each new name has when a watcher first sees it.
  std::vector<int64_t> seen(kFiles, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread watcher([&] {
    for (int i = 0; i < kFiles && std::chrono::steady_clock::now() < deadline;) {
      struct stat info;
      if (stat((workspace + "/" + name(i)).c_str(), &info) == 0) seen[i++] = info.st_size;
    }
  });
  for (int i = 0; i < kFiles; ++i) {
    TJson result = i % 2 == 0 ? Call("fs_write", {{"path", name(i)}, {"content", content}})
                              : Call("fs_copy", {{"source", "source.txt"}, {"target", name(i)}});
    EXPECT_FALSE(Failed(result)) << name(i) << ": " << Text(result);
  }
  watcher.join();
  std::vector<std::string> expected = {"source.txt"};
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(seen[i], 800000) << name(i) << (i % 2 == 0 ? " (fs_write)" : " (fs_copy)");
    expected.push_back(name(i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(workspace), expected);
}

std::string Line(int line, int round) {
  return "line " + std::to_string(line) + " has been edited " + std::to_string(round) + " times";
}

TEST_F(FsParallelEdits, EveryEditOfOneFileThatReportsSuccessIsInTheFile) {
  constexpr int kEdits = 16;
  constexpr int kRounds = 3;
  std::string text;
  for (int line = 0; line < kEdits; ++line) text += Line(line, 0) + "\n";
  server->dir().write("workspace/edited.txt", text);

  for (int round = 0; round < kRounds; ++round) {
    std::vector<TJson> results(kEdits);
    std::vector<std::thread> editors;
    for (int line = 0; line < kEdits; ++line) {
      editors.emplace_back([&, line] {
        results[line] = Call("fs_replace", {{"path", "edited.txt"},
                                            {"old_text", Line(line, round) + "\n"},
                                            {"new_text", Line(line, round + 1) + "\n"}});
      });
    }
    for (std::thread& editor : editors) editor.join();
    std::string expected;
    for (int line = 0; line < kEdits; ++line) {
      EXPECT_EQ(Text(results[line]), "Text replacement completed.") << "round " << round << " line " << line;
      expected += Line(line, round + 1) + "\n";
    }
    ASSERT_EQ(ambtest::read_file(workspace + "/edited.txt"), expected) << "round " << round;
  }
  EXPECT_EQ(Names(workspace), std::vector<std::string>{"edited.txt"});
}

}  // namespace
