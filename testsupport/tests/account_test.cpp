#include "testsupport/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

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
  std::string program = "/usr/bin/id";
  ambtest::SpawnOptions options;
  options.args = {"-u"};
  ambtest::spawn_as(*account, program, options);
  ambtest::RunResult r = ambtest::run(program, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(account->uid) + "\n");
}

}  // namespace
