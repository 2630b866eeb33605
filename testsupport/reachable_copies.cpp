/*
 * Opens the temporary folder to every account for reading and searching, throws at once when a
 * folder above it bars others from searching, and copies files in with read and run rights for
 * all.
 */
#include "testsupport/reachable_copies.h"

#include <filesystem>
#include <stdexcept>

namespace ambtest {

namespace fs = std::filesystem;

ReachableCopies::ReachableCopies() {
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // The folders above must be searchable too; a private TMPDIR is not.
  for (fs::path p = fs::path(dir_.path()).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
      throw std::runtime_error("other accounts cannot reach " + dir_.path() + " (" + p.string() + " is private)");
    }
  }
}

std::string ReachableCopies::copy(const std::string& file) {
  const std::string target = dir_.file(fs::path(file).filename().string());
  // A file of the same name copied earlier is replaced.
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

}  // namespace ambtest
