// Writes that replace a whole file: a failure keeps the old file, a success keeps its mode and owner,
// and the replacement lands where the file really lies. Cases about an ordinary account run the
// call in a child dropped to one when the tests run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helvane/fs/WorkspaceFs.h"
#include "helvane/tests/fs_tools_fixture.h"
#include "testsupport/account.h"
#include "testsupport/tempdir.h"

namespace fstest {
namespace {

class FsReplaceTest : public WorkspaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { TWorkspaceFs::UseKernelConfinement(GetParam()); }
  void TearDown() override { TWorkspaceFs::UseKernelConfinement(true); }

  mode_t ModeOf(const std::string& rel) const {
    struct stat info;
    EXPECT_EQ(lstat(Ws(rel).c_str(), &info), 0) << rel;
    return info.st_mode & 07777;
  }
  // Lets an unprivileged account reach the workspace (the temporary folder is its creator's only).
  void OpenToAccount() const { ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0); }

  // Runs the call as the account in a forked child and returns its exception's message, "" when it
  // succeeded.
  static std::string ErrorAs(const ambtest::Account& account, const std::function<void()>& call) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    const int rc = ambtest::run_as(account, [&] {
      close(fds[0]);
      const std::string error = ErrorOf(call);
      return write(fds[1], error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0 : 1;
    });
    close(fds[1]);
    std::string error;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    return rc == 0 ? error : "the call as " + account.name + " ended with " + std::to_string(rc);
  }

  // The names in a folder of the workspace, to prove that no temporary file was left behind.
  std::vector<std::string> Names(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Ws(rel))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Lowers the largest file size this process may write, so that a write fails part way as on a full
// disk; the signal the kernel sends for it is ignored, so the write reports the failure instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_;
  sighandler_t oldHandler_;
};

TEST_P(FsReplaceTest, AFailedWriteLeavesTheOldFileAsItWas) {
  const std::string old(3000, 'o');
  const std::string big(10000, 'n');
  temp.write("ws/big.txt", big);
  const struct {
    const char* tool;
    std::function<void(const TFsTools&)> run;
  } cases[] = {
      {"fs_write", [&](const TFsTools& t) { t.WriteFile({{"path", "dir/doc.sh"}, {"content", big}}); }},
      {"fs_replace",
       [&](const TFsTools& t) {
         t.ReplaceText(
             {{"path", "dir/doc.sh"}, {"old_text", "o"}, {"new_text", "oooo"}, {"expected_occurrences", 3000}});
       }},
      {"fs_copy", [&](const TFsTools& t) { t.CopyFilePath({{"source", "big.txt"}, {"target", "dir/doc.sh"}}); }},
  };
  for (const auto& c : cases) {
    temp.write("ws/dir/doc.sh", old);
    ASSERT_EQ(chmod(Ws("dir/doc.sh").c_str(), 0751), 0);
    std::string error;
    {
      FileSizeLimit limit(4096);
      error = ErrorOf([&] { c.run(tools); });
    }
    EXPECT_EQ(error, "Could not write file " + Ws("dir/doc.sh") + ": File too large") << c.tool;
    EXPECT_EQ(Read("dir/doc.sh"), old) << c.tool;
    EXPECT_EQ(ModeOf("dir/doc.sh"), 0751u) << c.tool;
    EXPECT_EQ(Names("dir"), std::vector<std::string>{"doc.sh"}) << c.tool;
  }
  // A file that did not exist before does not stay behind as an empty one.
  {
    FileSizeLimit limit(4096);
    EXPECT_EQ(ErrorOf([&] { tools.WriteFile({{"path", "dir/new.txt"}, {"content", big}}); }),
              "Could not write file " + Ws("dir/new.txt") + ": File too large");
  }
  EXPECT_EQ(Names("dir"), std::vector<std::string>{"doc.sh"});
}

TEST_P(FsReplaceTest, ASuccessfulWriteKeepsModeAndOwner) {
  temp.write("ws/run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(chmod(Ws("run.sh").c_str(), 0755), 0);
  temp.write("ws/secret.txt", "token=old\n");
  ASSERT_EQ(chmod(Ws("secret.txt").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Ws("run.sh").c_str(), 4321, 4322), 0);
  }

  tools.WriteFile({{"path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}});
  tools.ReplaceText({{"path", "secret.txt"}, {"old_text", "old"}, {"new_text", "new"}});
  tools.CopyFilePath({{"source", "secret.txt"}, {"target", "run.sh"}});
  EXPECT_EQ(Read("run.sh"), "token=new\n");
  EXPECT_EQ(ModeOf("run.sh"), 0755u);
  EXPECT_EQ(Read("secret.txt"), "token=new\n");
  EXPECT_EQ(ModeOf("secret.txt"), 0600u);
  if (root) {
    struct stat info;
    ASSERT_EQ(stat(Ws("run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }
  // A new file gets the mode any new file gets.
  tools.WriteFile({{"path", "fresh.txt"}, {"content", "x"}});
  temp.write("ws/reference.txt", "x");
  EXPECT_EQ(ModeOf("fresh.txt"), ModeOf("reference.txt"));
  EXPECT_EQ(Names("."), (std::vector<std::string>{"fresh.txt", "reference.txt", "run.sh", "secret.txt"}));
}

TEST_P(FsReplaceTest, TheFileIsReplacedWhereItReallyLies) {
  // A link inside the workspace stays a link; the file it leads to gets the new content.
  temp.write("ws/real/notes.txt", "old notes\n");
  ASSERT_EQ(chmod(Ws("real/notes.txt").c_str(), 0640), 0);
  Link("real/notes.txt", "notes");
  tools.WriteFile({{"path", "notes"}, {"content", "new notes\n"}});
  EXPECT_TRUE(std::filesystem::is_symlink(Ws("notes")));
  EXPECT_EQ(Read("real/notes.txt"), "new notes\n");
  EXPECT_EQ(ModeOf("real/notes.txt"), 0640u);
  EXPECT_EQ(Names("."), (std::vector<std::string>{"notes", "real"}));

  // A hard link to a file outside: the workspace name gets the new file, the outside one keeps its bytes.
  ASSERT_EQ(link((outside + "/secret.txt").c_str(), Ws("hard.txt").c_str()), 0);
  auto before = OutsideSnapshot();
  tools.WriteFile({{"path", "hard.txt"}, {"content", "pwned"}});
  tools.ReplaceText({{"path", "hard.txt"}, {"old_text", "pwned"}, {"new_text", "still inside"}});
  EXPECT_EQ(OutsideSnapshot(), before);
  EXPECT_EQ(Read("hard.txt"), "still inside");
  struct stat info;
  ASSERT_EQ(stat(Ws("hard.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 1u);
}

TEST_P(FsReplaceTest, AFileTheServerMayNotWriteIsRefusedAsBefore) {
  // Root may write a read-only file: the call runs as an ordinary account.
  std::optional<ambtest::Account> account = ambtest::unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account";
  OpenToAccount();
  temp.write("ws/locked.txt", "keep\n");
  ASSERT_EQ(chmod(Ws("locked.txt").c_str(), 0444), 0);
  EXPECT_EQ(ErrorAs(*account, [&] { tools.WriteFile({{"path", "locked.txt"}, {"content", "x"}}); }),
            "Could not create file " + Ws("locked.txt") + ": Permission denied");
  EXPECT_EQ(Read("locked.txt"), "keep\n");
}

TEST_P(FsReplaceTest, AFileWrittenInPlaceKeepsItsContentWhenTheNewOneCannotBeWritten) {
  std::optional<ambtest::Account> account = ambtest::unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account";
  if (geteuid() != 0) GTEST_SKIP() << "making another account's file needs root";
  OpenToAccount();
  // Another account's file that the server's account may write but not own: it is written in
  // place, yet only once the new content is complete beside it.
  const std::string old(3000, 'o');
  temp.write("ws/theirs.txt", old);
  ASSERT_EQ(chown(Ws("theirs.txt").c_str(), 1234, account->gid), 0);
  ASSERT_EQ(chmod(Ws("theirs.txt").c_str(), 0664), 0);
  ASSERT_EQ(chown(root.c_str(), account->uid, account->gid), 0);
  struct stat before;
  ASSERT_EQ(stat(Ws("theirs.txt").c_str(), &before), 0);

  const std::string tooLarge =
      ErrorAs(*account, [&] {
        struct rlimit limit = {4096, 4096};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        tools.WriteFile({{"path", "theirs.txt"}, {"content", std::string(10000, 'n')}});
      });
  EXPECT_EQ(tooLarge, "Could not write file " + Ws("theirs.txt") + ": File too large");
  EXPECT_EQ(Read("theirs.txt"), old);
  EXPECT_EQ(Names("."), std::vector<std::string>{"theirs.txt"});

  EXPECT_EQ(ErrorAs(*account, [&] { tools.WriteFile({{"path", "theirs.txt"}, {"content", "new\n"}}); }), "");
  EXPECT_EQ(Read("theirs.txt"), "new\n");
  struct stat after;
  ASSERT_EQ(stat(Ws("theirs.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(Names("."), std::vector<std::string>{"theirs.txt"});
}

INSTANTIATE_TEST_SUITE_P(Opens, FsReplaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Kernel" : "Checked"; });

}  // namespace
}  // namespace fstest
