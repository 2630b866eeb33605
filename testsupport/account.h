// Another account for tests of what an ordinary user meets: when the tests run as root, the
// unprivileged account "nobody"; when they already run unprivileged, the test's own account.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "testsupport/process.h"

namespace ambtest {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The account an unprivileged case runs as; nullopt only when the tests run as root and there is
// no "nobody" account to drop to (the caller then skips).
std::optional<Account> unprivileged_account();

// Runs fn in a forked child that has dropped to the account (supplementary groups cleared, then
// group, then user) and returns fn's result as the child's exit code; 128 + signal when the child
// died of a signal, 125 when it could not drop (or its end could not be waited for). Keep fn
// small: it runs in a copy of a threaded process.
int run_as(const Account& account, const std::function<int()>& fn);

// Rewrites a spawn so that the program runs as the account, through setpriv, when that is another
// account than the test's own; otherwise leaves both as they are. The spawned process is the
// program itself (setpriv replaces itself with it), so its pid is the program's.
void spawn_as(const Account& account, std::string& program, SpawnOptions& options);

}  // namespace ambtest
