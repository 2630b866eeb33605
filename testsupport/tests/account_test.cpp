#include "testsupport/account.h"

#include <filesystem>

#include "testsupport/reachable_copies.h"
#include "testsupport/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Spawns `program`, an id(1), as the account and checks that it reports the account's uid.
void expect_runs_as(const ambtest::Account& account, std::string program) {
  ambtest::SpawnOptions options;
  options.args = {"-u"};
  ambtest::spawn_as(account, program, options);
  ambtest::RunResult r = ambtest::run(program, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(account.uid) + "\n");
}

TEST(Account, RunAsDropsToTheAccount) {
  auto account = ambtest::unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account";
  int rc = ambtest::run_as(*account, [&] {
    return ::getuid() == account->uid && ::geteuid() == account->uid && ::getgid() == account->gid ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ambtest::run_as(*account, [] { return 7; }), 7);
}

TEST(Account, SpawnAsRunsTheProgramAsTheAccount) {
  auto account = ambtest::unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account";
  expect_runs_as(*account, "/usr/bin/id");
}

// What the account runs is copied where it can reach it, whatever folder the original lies in:
// here one of mode 0700, as a home folder under which the checkout may lie.
TEST(Account, ReachableCopiesRunAsTheAccountFromAPrivateFolder) {
  auto account = ambtest::unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account";
  ambtest::TempDir home;  // mode 0700
  const std::string original = home.file("id");
  std::filesystem::copy_file("/usr/bin/id", original);
  ambtest::ReachableCopies copies;
  const std::string program = copies.copy(original);
  EXPECT_NE(program, original);
  expect_runs_as(*account, program);
}

}  // namespace
