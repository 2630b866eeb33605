// Attack paths against every file operation: each is refused, and nothing outside the workspace is
// read, written, moved or deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "helvane/fs/WorkspaceFs.h"
#include "helvane/tests/fs_tools_fixture.h"
#include "testsupport/tempdir.h"

namespace fstest {
namespace {

// One tool call under attack: name labels failures, followsLastLink says whether the call resolves
// a link in the last path step, and call runs the tool with the attack path in one argument.
struct Operation {
  const char* name;
  bool followsLastLink;  // false: acts on a link itself (stat, delete, move)
  std::function<TJson(const TFsTools&, const std::string&)> call;
};

// Built once, on first use. Move and copy appear twice, so the attack path is tried as source and
// as target; the other side is inside.txt or the names moved and copied, which ResetWorkspace
// deletes before each attempt.
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"fs_list", true, [](const TFsTools& t, const std::string& p) { return t.ListDirectory({{"path", p}}); }},
      {"fs_read", true, [](const TFsTools& t, const std::string& p) { return t.ReadFile({{"path", p}}); }},
      {"fs_write", true,
       [](const TFsTools& t, const std::string& p) { return t.WriteFile({{"path", p}, {"content", "pwned"}}); }},
      {"fs_replace", true,
       [](const TFsTools& t, const std::string& p) {
         // old_text matches the text MakeTree puts in the outside files, so a replace that reached
         // outside would change them and show in the snapshot.
         return t.ReplaceText({{"path", p}, {"old_text", "secret"}, {"new_text", "pwned"}});
       }},
      {"fs_search", true,
       [](const TFsTools& t, const std::string& p) { return t.SearchFiles({{"path", p}, {"query", "hello"}}); }},
      {"fs_stat", false, [](const TFsTools& t, const std::string& p) { return t.StatPath({{"path", p}}); }},
      {"fs_create_directory", true,
       [](const TFsTools& t, const std::string& p) { return t.MakeDirectory({{"path", p}}); }},
      {"fs_move source", false,
       [](const TFsTools& t, const std::string& p) { return t.MovePath({{"source", p}, {"target", "moved"}}); }},
      {"fs_move target", false,
       [](const TFsTools& t, const std::string& p) { return t.MovePath({{"source", "inside.txt"}, {"target", p}}); }},
      {"fs_copy source", true,
       [](const TFsTools& t, const std::string& p) { return t.CopyFilePath({{"source", p}, {"target", "copied"}}); }},
      {"fs_copy target", true,
       [](const TFsTools& t, const std::string& p) { return t.CopyFilePath({{"source", "inside.txt"}, {"target", p}}); }},
      {"fs_delete", false, [](const TFsTools& t, const std::string& p) { return t.DeletePath({{"path", p}}); }},
  };
  return operations;
}

// Every attack runs twice: with the kernel keeping lookups below the workspace, and with the open
// that checks each step itself (kernels without openat2).
class FsAttackTest : public WorkspaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { TWorkspaceFs::UseKernelConfinement(GetParam()); }
  // UseKernelConfinement is called without an object, so the choice is shared by every test;
  // TearDown puts back the kernel-confined open so later tests do not inherit the checked one.
  void TearDown() override { TWorkspaceFs::UseKernelConfinement(true); }

  // The workspace's own files and links, put back before every attempt.
  void ResetWorkspace() {
    // Rewritten each time, so a move or edit from the previous attempt cannot change what the next
    // attempt finds.
    temp.write("ws/inside.txt", "inside hello\n");
    for (const char* gone : {"moved", "copied"}) {
      remove(Ws(gone).c_str());
    }
    // Each pair is link target, then link name: an absolute link to the outside folder, one to its
    // secret file, a dangling one whose write would create outside/new.txt, a relative one out, a
    // link to itself, and one to the workspace folder.
    const std::pair<std::string, std::string> links[] = {
        {outside, "to_outside_dir"},
        {outside + "/secret.txt", "to_outside_file"},
        {outside + "/new.txt", "dangling_outside"},
        {"../outside", "relative_out"},
        {"loop", "loop"},
        {".", "self"},
    };
    for (const auto& [target, name] : links) {
      // symlink refuses a name that exists and Link asserts success, so a link left over or moved
      // away by the previous attempt is removed first.
      unlink(Ws(name).c_str());
      Link(target, name);
    }
  }
};

TEST_P(FsAttackTest, EscapingPathsAreRefusedByEveryOperation) {
  // Dot-dot climbs, absolute paths outside, a sibling folder whose name begins with the
  // workspace's own name ws, walks through links out, a chain through the self link, and a link
  // loop.
  const std::string paths[] = {
      "..",
      "../outside/secret.txt",
      "a/../../outside/secret.txt",
      "../../../../../../../../../../../../etc/passwd",
      outside + "/secret.txt",
      outside,
      temp.path() + "/ws_sibling/x",
      "to_outside_dir/secret.txt",
      "to_outside_dir/deeper",
      "to_outside_dir/created.txt",
      "relative_out/secret.txt",
      "self/self/to_outside_dir/secret.txt",
      "loop/x",
  };
  const auto before = OutsideSnapshot();
  for (const Operation& op : Operations()) {
    for (const std::string& path : paths) {
      ResetWorkspace();
      // The refusal must repeat the path exactly as it was given.
      EXPECT_EQ(ErrorOf([&] { op.call(tools, path); }), "Path escapes workspace: " + path) << op.name << " " << path;
    }
    ResetWorkspace();
    // Length 36 keeps the NUL: 10 bytes of inside.txt, the NUL, then 25 bytes of climb. Read only
    // up to the NUL, it would name an inside file, so the whole string must be refused.
    EXPECT_EQ(ErrorOf([&] { op.call(tools, std::string("inside.txt\0/../../outside/secret.txt", 36)); }),
              "Path must not contain a NUL byte")
        << op.name;
  }
  // One snapshot covers all operations and paths: nothing outside may differ at the end.
  EXPECT_EQ(OutsideSnapshot(), before);
}

TEST_P(FsAttackTest, LinksLeadingOutAreNeverFollowed) {
  const std::string links[] = {"to_outside_dir", "to_outside_file", "dangling_outside", "loop"};
  const auto before = OutsideSnapshot();
  for (const Operation& op : Operations()) {
    for (const std::string& path : links) {
      ResetWorkspace();
      std::string error = ErrorOf([&] { op.call(tools, path); });
      // Stat, delete and move act on the link itself; everything else refuses it.
      if (op.followsLastLink) {
        EXPECT_EQ(error, "Path escapes workspace: " + path) << op.name << " " << path;
      }
      // Even where a call succeeds on the link itself, as deleting or moving it does, the outside
      // tree must stay unchanged.
      EXPECT_EQ(OutsideSnapshot(), before) << op.name << " " << path;
    }
  }
}

TEST_P(FsAttackTest, VeryLongNamesFailCleanly) {
  // A 300-byte name is longer than Linux allows for one name. The deep path is 1500 three-byte
  // steps plus f, 4501 bytes, which is longer than Linux allows for a whole path.
  const std::string paths[] = {std::string(300, 'n'), std::string(300, 'n') + "/x", [] {
                                 std::string deep;
                                 for (int i = 0; i < 1500; ++i) deep += "dd/";
                                 return deep + "f";
                               }()};
  const auto before = OutsideSnapshot();
  for (const Operation& op : Operations()) {
    for (const std::string& path : paths) {
      ResetWorkspace();
      // Any error will do; the failure message shows the path's length, not the path.
      EXPECT_NE(ErrorOf([&] { op.call(tools, path); }), "") << op.name << " " << path.size();
    }
  }
  EXPECT_EQ(OutsideSnapshot(), before);
}

// A folder is swapped for a link to the outside while the tools work through it: whatever passes the
// check before the swap must still not reach the outside.
TEST_P(FsAttackTest, LinkSwappedInBetweenCheckAndUseDoesNotEscape) {
  // flip starts as a real folder holding an inside secret.txt, and flip_other as a link to the
  // outside folder.
  temp.write("ws/flip/secret.txt", "inside\n");
  Link(outside, "flip_other");
  const auto before = OutsideSnapshot();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // One atomic exchange per step: "flip" is a folder or a link to the outside, turn about.
    while (!stop) renameat2(AT_FDCWD, Ws("flip").c_str(), AT_FDCWD, Ws("flip_other").c_str(), RENAME_EXCHANGE);
  });
  // Counts results that could only come from outside: a read that does not give the inside text, a
  // listing that shows deeper, which exists only outside, and any search hit, since no file under
  // the inside flip contains hello.
  int leaks = 0;
  // Errors from a swap in mid-call are expected and ignored; only leaks and the outside snapshot
  // decide the test.
  auto attempt = [](auto call) {
    try {
      call();
    } catch (const std::exception&) {
    }
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
    attempt([&] { tools.WriteFile({{"path", "flip/pwned.txt"}, {"content", "pwned"}}); });
    attempt([&] { tools.MakeDirectory({{"path", "flip/made/dir"}}); });
    attempt([&] { tools.CopyFilePath({{"source", "flip/secret.txt"}, {"target", "flip/copy.txt"}}); });
    attempt([&] { leaks += tools.ReadFile({{"path", "flip/secret.txt"}})["content"] != "inside\n"; });
    attempt([&] {
      TJson listed = tools.ListDirectory({{"path", "flip"}});
      for (const TJson& e : listed["entries"]) leaks += e["name"] == "deeper";
    });
    attempt([&] { leaks += tools.SearchFiles({{"path", "flip"}, {"query", "hello"}})["results"].size(); });
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(OutsideSnapshot(), before);
}

// A sandbox that refuses openat2 itself (EPERM) leaves the tools working and confined.
TEST(FsSandbox, RefusedOpenat2FallsBackToTheCheckedOpen) {
  ambtest::TempDir temp;
  temp.write("outside/secret.txt", "secret\n");
  temp.write("ws/inside.txt", "inside\n");
  ASSERT_EQ(symlink(temp.file("outside").c_str(), temp.file("ws/out").c_str()), 0);
  // Built before fork, so the child uses the same tools object. The filter then makes openat2 fail
  // with EPERM in the child only, which forces the fallback.
  TFsTools tools(temp.file("ws"), true);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the syscall number. On openat2 the jump falls through to return EPERM; every other
    // call skips one instruction and is allowed.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // NO_NEW_PRIVS lets an unprivileged process install the filter. Exit code 2 marks a failed
    // setup, kept apart from a failed check.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    // Checks in the child report through the exit code, because gtest failures recorded in the
    // child would not reach the parent.
    bool ok = true;
    try {
      ok &= tools.ReadFile({{"path", "inside.txt"}})["content"] == "inside\n";
      // new/ does not exist yet, so this also exercises the step that creates folders.
      ok &= tools.WriteFile({{"path", "new/file.txt"}, {"content", "x"}})["bytes_written"] == 1;
    } catch (const std::exception&) {
      ok = false;
    }
    try {
      tools.ReadFile({{"path", "out/secret.txt"}});
      ok = false;
    } catch (const std::exception& e) {
      // With openat2 refused, the link out must still be caught by the checked open.
      ok &= std::string(e.what()) == "Path escapes workspace: out/secret.txt";
    }
    // _exit skips the exit handlers and destructors that the child inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent reads the file the child wrote, so the write is known to have reached the disk
  // through the fallback.
  EXPECT_EQ(ambtest::read_file(temp.file("ws/new/file.txt")), "x");
}

INSTANTIATE_TEST_SUITE_P(Opens, FsAttackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Checked"; });

}  // namespace
}  // namespace fstest
