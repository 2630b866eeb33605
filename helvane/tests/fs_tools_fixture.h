// A temporary workspace "ws" beside a folder "outside" that no tool may touch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "helvane/fs/FsTools.h"
#include "testsupport/tempdir.h"

namespace fstest {

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest();

  // Runs the call and returns its exception's message, or "" when it succeeded.
  template <typename Call>
  static std::string ErrorOf(Call call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::string Ws(const std::string& rel) const { return root + "/" + rel; }
  std::string Read(const std::string& rel) const;
  void Link(const std::string& target, const std::string& rel) const;
  // Every entry below "outside" with its kind and content, to prove it unchanged.
  std::map<std::string, std::string> OutsideSnapshot() const;

  ambtest::TempDir temp;
  std::string root;
  std::string outside;
  TFsTools tools;
};

}  // namespace fstest
