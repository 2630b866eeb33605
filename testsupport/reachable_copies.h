// Copies of what a test runs as another account, in a folder that account can reach: the checkout
// (and the build in it) may lie where it cannot, such as a home folder of mode 0700.
#pragma once

#include <string>

#include "testsupport/tempdir.h"

namespace ambtest {

class ReachableCopies {
 public:
  // A fresh folder under /tmp that every account may read and search; it goes with the object.
  ReachableCopies();
  ReachableCopies(const ReachableCopies&) = delete;
  ReachableCopies& operator=(const ReachableCopies&) = delete;

  const std::string& path() const { return dir_.path(); }
  // Copies the file in under its own name, readable and runnable by all, and returns the copy's
  // path. Throws when it cannot.
  std::string copy(const std::string& file);

 private:
  TempDir dir_;
};

}  // namespace ambtest
