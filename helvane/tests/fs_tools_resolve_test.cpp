// Confinement of path arguments to the workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "helvane/fs/FsTools.h"
#include "testsupport/tempdir.h"

namespace {

// Returns the message of any std::exception that ResolvePath throws, or "" when the path resolves,
// so the tests can compare the exact error text.
std::string ErrorOf(const TFsTools& tools, const std::string& path) {
  try {
    tools.ResolvePath(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A workspace "ws" next to a folder "outside" holding a secret, with links inside the workspace.
class FsResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.write("outside/secret.txt", "secret");
    temp.write("ws/sub/file.txt", "inside");
    // "ws2" sits next to "ws" and shares its name as a textual prefix, so a plain string-prefix
    // check would wrongly accept it.
    mkdir(temp.file("ws2").c_str(), 0755);
    root = temp.file("ws");
    symlink((temp.path() + "/outside").c_str(), (root + "/to_outside_dir").c_str());
    symlink((temp.path() + "/outside/secret.txt").c_str(), (root + "/to_outside_file").c_str());
    symlink((temp.path() + "/outside/missing.txt").c_str(), (root + "/dangling_outside").c_str());
    symlink("../outside", (root + "/relative_out").c_str());
    // A link to itself, so following links can never reach a real target.
    symlink("loop", (root + "/loop").c_str());
    symlink("sub", (root + "/to_sub").c_str());
    symlink(".", (root + "/self").c_str());
    // Links whose targets do not exist (yet).
    symlink("sub/missing.txt", (root + "/dangling_in").c_str());
    // A chain of two dangling links whose final target is still inside the workspace.
    symlink("dangling_in", (root + "/dangling_chain").c_str());
    symlink((root + "/ghost/dir/file").c_str(), (root + "/dangling_abs_in").c_str());
    // Dangling, but the path to its target runs through a link that leads outside.
    symlink("to_outside_dir/missing.txt", (root + "/dangling_via_out").c_str());
    symlink("../outside/missing.txt", (root + "/dangling_rel_out").c_str());
    // Dangling, with a ".." in its target.
    symlink("sub/../missing.txt", (root + "/dangling_dotdot").c_str());
  }
  ambtest::TempDir temp;
  std::string root;
};

// Each expected value is appended to the root, so an empty expected value means the root itself.
TEST_F(FsResolveTest, InsidePathsResolveToNormalisedAbsolutePaths) {
  TFsTools tools(root, false);
  const struct {
    std::string path;
    std::string expected;  // relative to the root
  } cases[] = {
      {"", ""},
      {".", ""},
      {"sub/file.txt", "/sub/file.txt"},
      {"a/../b", "/b"},
      {"./sub//./file.txt/", "/sub/file.txt"},
      {"new/dirs/not/there", "/new/dirs/not/there"},
      {"back\\slash", "/back\\slash"},  // "\" is an ordinary character
      {"C:/x", "/C:/x"},                // and so is a drive-like prefix
      {"to_sub/file.txt", "/to_sub/file.txt"},  // a link that stays inside
      {"self/self/sub", "/self/self/sub"},
      {"dangling_in", "/dangling_in"},  // dangling links judged by their targets
      {"dangling_chain", "/dangling_chain"},
      {"dangling_abs_in", "/dangling_abs_in"},
      {"sub/../dangling_in", "/dangling_in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools.ResolvePath(c.path), root + c.expected) << c.path;
  }
  // Absolute paths already under the root are accepted and come back unchanged.
  EXPECT_EQ(tools.ResolvePath(root + "/sub"), root + "/sub");
  EXPECT_EQ(tools.ResolvePath(root), root);
}

TEST_F(FsResolveTest, AttackPathsAreRefused) {
  TFsTools tools(root, false);
  const std::string outside = temp.path() + "/outside";
  const std::string cases[] = {
      "..",
      "../x",
      "a/../../x",
      "sub/../../outside/secret.txt",
      "../../../../../../../../etc/passwd",
      "/etc/passwd",
      outside + "/secret.txt",
      temp.path() + "/ws2/file",        // shares the root as a textual prefix
      root + "/../ws2",
      "to_outside_dir",                 // links leading out, and paths through them
      "to_outside_dir/secret.txt",
      "to_outside_dir/new/file.txt",
      "to_outside_file",
      "dangling_outside",               // would create the target outside
      "relative_out/secret.txt",
      "self/to_outside_dir/secret.txt",
      "loop",
      "loop/x",
      "dangling_via_out",
      "dangling_rel_out",
      "dangling_dotdot",                // a ".." in a dangling target is not guessed at
  };
  for (const std::string& path : cases) {
    // The message repeats the argument exactly as it was given, not its normalised form.
    EXPECT_EQ(ErrorOf(tools, path), "Path escapes workspace: " + path) << path;
  }
}

TEST_F(FsResolveTest, NulBytesAreRefused) {
  TFsTools tools(root, false);
  // The explicit length keeps the embedded NUL and the "../../x" after it; a plain C-string
  // constructor would stop at the NUL and leave a harmless path.
  EXPECT_EQ(ErrorOf(tools, std::string("sub/file.txt\0../../x", 21)), "Path must not contain a NUL byte");
  EXPECT_EQ(ErrorOf(tools, std::string("\0", 1)), "Path must not contain a NUL byte");
}

TEST_F(FsResolveTest, VeryLongNamesResolveOrFailCleanly) {
  TFsTools tools(root, false);
  // No file with this name exists, so only the path text is checked.
  std::string longName(300, 'n');
  EXPECT_EQ(tools.ResolvePath(longName), root + "/" + longName);
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "d/";
  // 2000 "d/" components make 4000 characters; the expected value drops only the final slash.
  EXPECT_EQ(tools.ResolvePath(deep), root + "/" + deep.substr(0, deep.size() - 1));
  // Half a million components (a request body's worth) resolve at once, not one walk step each.
  std::string huge;
  for (int i = 0; i < 500000; ++i) huge += "a/";
  // One million characters, which must resolve without a cost per walk step.
  EXPECT_EQ(tools.ResolvePath(huge), root + "/" + huge.substr(0, huge.size() - 1));
  std::string up;
  // Each "d/../../" goes one level up overall, so after the first repeat the path is already above
  // the root.
  for (int i = 0; i < 2000; ++i) up += "d/../../";
  EXPECT_EQ(ErrorOf(tools, up), "Path escapes workspace: " + up);
}

TEST_F(FsResolveTest, TextualTestUsesTheSeparator) {
  TFsTools tools(root, false);
  // IsInsideWorkspace only judges the text: links are not followed, and the root itself counts as
  // inside.
  EXPECT_TRUE(tools.IsInsideWorkspace(root));
  EXPECT_TRUE(tools.IsInsideWorkspace("to_outside_dir"));  // links are not looked at here
  EXPECT_FALSE(tools.IsInsideWorkspace(temp.path() + "/ws2/file"));
  EXPECT_FALSE(tools.IsInsideWorkspace("../ws2"));
}

TEST(FsToolsRoot, RootIsNormalisedCreatedAndRelativePathsFollowIt) {
  ambtest::TempDir temp;
  // With true the root is created; "a/./b/../ws/" normalises to "a/ws" with the trailing slash
  // dropped.
  TFsTools tools(temp.path() + "/a/./b/../ws/", true);
  EXPECT_EQ(tools.Root(), temp.path() + "/a/ws");
  struct stat info;
  ASSERT_EQ(stat(tools.Root().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The root itself maps to "." and never to an empty string.
  EXPECT_EQ(tools.RelativeToWorkspace(tools.Root()), ".");
  EXPECT_EQ(tools.RelativeToWorkspace(tools.Root() + "/x/y"), "x/y");
  EXPECT_TRUE(TFsTools::IsAbsolutePath("/x"));
  // Backslash and drive-letter forms are not absolute, matching how ResolvePath places them under
  // the root.
  EXPECT_FALSE(TFsTools::IsAbsolutePath("\\x"));
  EXPECT_FALSE(TFsTools::IsAbsolutePath("C:\\x"));
}

TEST(FsToolsRoot, RootBehindALinkStillConfines) {
  ambtest::TempDir temp;
  temp.write("real/ws/file.txt", "x");
  temp.write("real/other.txt", "x");
  symlink((temp.path() + "/real/ws").c_str(), temp.file("linked_ws").c_str());
  TFsTools tools(temp.file("linked_ws"), false);
  // Resolved paths keep the linked spelling of the root rather than the link's target.
  EXPECT_EQ(tools.ResolvePath("file.txt"), temp.file("linked_ws") + "/file.txt");
  // ".." is refused even though the link's real parent folder holds the target.
  EXPECT_EQ(ErrorOf(tools, "../real/other.txt"), "Path escapes workspace: ../real/other.txt");
}

}  // namespace
