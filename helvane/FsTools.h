// The workspace of the tool server: confinement of every path argument to one folder, and the file
// operations behind the filesystem tools.
#pragma once

#include <string>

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
  // deepest existing ancestor (symbolic links resolved) does not lie below the root's real location.
  std::string ResolvePath(const std::string& path) const;

  // The path relative to the root, "." for the root itself.
  std::string RelativeToWorkspace(const std::string& path) const;

 private:
  std::string root_;
  bool allowDelete_;
};
