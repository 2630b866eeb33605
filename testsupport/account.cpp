/*
 * Finds an unprivileged account, and runs code as that account in one of two ways. run_as runs a
 * function in a forked child that drops to the account. spawn_as rewrites a program and its
 * arguments so that setpriv starts the program as the account.
 */
#include "testsupport/account.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ambtest {

std::optional<Account> unprivileged_account() {
  // Not root: the test's own effective ids are used, with an empty name when there is no passwd
  // entry for them.
  if (::geteuid() != 0) {
    struct passwd* self = ::getpwuid(::geteuid());
    return Account{::geteuid(), ::getegid(), self != nullptr ? self->pw_name : std::string()};
  }
  struct passwd* nobody = ::getpwnam("nobody");
  // A "nobody" with uid 0 would drop nothing, so it counts as absent.
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  return Account{nobody->pw_uid, nobody->pw_gid, nobody->pw_name};
}

int run_as(const Account& account, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    // Groups are dropped before the gid, and the gid before the uid, because once the uid is
    // unprivileged the child can no longer change its groups or gid.
    if (::geteuid() != account.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(125);
    }
    ::_exit(fn());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Only an interrupted wait is tried again: one that cannot succeed (the child was taken by
    // someone else) must not spin for ever.
    if (errno != EINTR) return 125;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void spawn_as(const Account& account, std::string& program, SpawnOptions& options) {
  // With uid 1000 and gid 1000, "prog a b" becomes "/usr/bin/setpriv --reuid=1000 --regid=1000
  // --clear-groups -- prog a b".
  if (::geteuid() == account.uid) return;
  std::vector<std::string> args = {"--reuid=" + std::to_string(account.uid),
                                   "--regid=" + std::to_string(account.gid), "--clear-groups", "--", program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  program = "/usr/bin/setpriv";
}

}  // namespace ambtest
