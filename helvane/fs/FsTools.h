// The workspace of the tool server: confinement of every path argument to one folder, and the file
// operations behind the filesystem tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "helvane/ToolArguments.h"
#include "runtime/JsonText.h"

class TWorkspaceFs;

class TFsTools {
 public:
  // The root is made absolute and normalised; the folder is created with its parents (failure ignored).
  TFsTools(const std::string& root, bool allowDelete);

  const std::string& Root() const { return root_; }
  bool AllowDelete() const { return allowDelete_; }

  // Only a leading "/" makes a path absolute; "\" is an ordinary character.
  static bool IsAbsolutePath(const std::string& path);
  // Folds "." and ".." segments and repeated separators of an absolute path; no trailing separator.
  static std::string NormalizePath(const std::string& absolutePath);

  // Textual test: the path, made absolute and normalised, is the root or lies below it.
  bool IsInsideWorkspace(const std::string& path) const;

  // The absolute, normalised path of a path argument ("" means the root). Raises "Path escapes
  // workspace: <argument>" when the path lies outside the root, or when the real location of its
  // deepest existing ancestor (symbolic links resolved; a dangling link by where it points) does not
  // lie below the root's real location.
  std::string ResolvePath(const std::string& path) const;

  // The path relative to the root, "." for the root itself.
  std::string RelativeToWorkspace(const std::string& path) const;

  // The operations of the filesystem tools: JSON arguments in, the structured result out. A refusal
  // or a failure of the file system raises an exception with a readable message. The calls that
  // change a file (write, replace, copy onto it, move or delete it) hold the server's lock on that
  // file (TFileLocks), so that they take effect one after another; fs_replace holds it from its
  // read to its write.
  TJson ListDirectory(const TJson& args) const;
  TJson ReadFile(const TJson& args) const;
  TJson WriteFile(const TJson& args) const;
  TJson ReplaceText(const TJson& args) const;
  TJson SearchFiles(const TJson& args) const;
  TJson StatPath(const TJson& args) const;
  TJson MakeDirectory(const TJson& args) const;
  TJson MovePath(const TJson& args) const;
  TJson CopyFilePath(const TJson& args) const;
  TJson DeletePath(const TJson& args) const;

  // The integer arguments of the operations; the tool schemas show the same entries. fs_read
  // refuses an offset or limit below its minimum and reads at most the limit's maximum; fs_search
  // keeps max_results within its bounds; expected_occurrences is compared as given.
  static constexpr TIntegerArgument kOffsetArgument{"offset", 0, 0, 2147483647};
  static constexpr TIntegerArgument kLimitArgument{"limit", 1048576, 1, 16777216};
  static constexpr TIntegerArgument kExpectedOccurrencesArgument{"expected_occurrences", 1, 1, 1000000};
  static constexpr TIntegerArgument kMaxResultsArgument{"max_results", 100, 1, 1000};

  // A file read stops after at most this many bytes, whatever limit is asked for.
  static constexpr int64_t kMaximumReadBytes = kLimitArgument.maximum;
  // fs_replace holds the whole file and its edited copy in memory; a larger file is refused rather
  // than letting one call exhaust the server's memory.
  static constexpr int64_t kMaximumReplaceBytes = 268435456;
  // Files larger than this are skipped when a folder is searched (not when the file is named).
  static constexpr int64_t kMaximumWalkFileBytes = 2097152;
  // The text of one search hit keeps at most this many bytes of its line.
  static constexpr size_t kMaximumLineTextBytes = 65536;

 private:
  // A resolved path argument: as given, absolute, and relative to the root ("." for the root).
  struct TTarget {
    std::string given;
    std::string path;
    std::string rel;
  };
  struct TSearch;

  // With followLast false, only the folder holding the last component must really lie inside; the
  // component itself (a link, say) is acted on as it is.
  TTarget Resolve(const std::string& given, bool followLast) const;
  void SearchDirectory(const TWorkspaceFs& fs, const std::string& rel, bool top, TSearch& search) const;
  void SearchSingleFile(int fd, const std::string& rel, TSearch& search) const;

  std::string root_;
  bool allowDelete_;
};
