// The services' logs: made private before a start, never opened through a link, and bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/system_log.h"
#include "launcher/services/services.h"

namespace amb {

namespace {

// The size of the file at the path itself (a link is not followed); 0 when nothing is there.
off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// The bytes of an open file, read from its start.
std::string contentsOf(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformError("Cannot read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

int Services::openLog(const std::string& path) {
  // The logs hold what the services print, which may include an agent's work. A link in a log's
  // place is never followed: the lines would be appended to whatever file it names.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) throw LauncherError(6, "Cannot open log: " + path + " (it is a symbolic link)");
  if (fd < 0) throw LauncherError(6, "Cannot open log: " + path);
  return fd;
}

void Services::setAsideIfTooLarge(const std::string& log) {
  // Any account can make the services log (a request to the web server, a refused connection to
  // the daemon): a log that has grown too large is set aside before a service opens it.
  if (sizeOf(log) > settings_.maximumLogBytes) fsys::renameOver(log, log + ".bak");
}

void Services::prepareLogs() {
  // nginx would create its own logs readable by others: they are made here first, private, and it
  // appends to them.
  for (const auto& [log, service] : serverLogs()) {
    setAsideIfTooLarge(log);
    ::close(openLog(log));
  }
  // The tool server opens its own log as well (and rotates it), never through a link; one found in
  // its place is named here rather than left to a warning on the tool server's standard error.
  if (const std::string own = toolServerLogFile(); !own.empty() && fsys::isDirectory(fsys::parentOf(own)))
    ::close(openLog(own));
  // Logs made by an earlier version, or by a server before the step above, may be readable by
  // others; this covers the services' own logs too, which start() opens after this.
  fsys::makeFilesPrivate(logs());
}

void Services::boundLogs() {
  if (!started_) return;
  // Logs that a service opens itself: renamed, made anew, and the service told to reopen them
  // (SIGUSR1 to nginx's and php-fpm's main processes).
  std::set<std::string> reopen;
  for (const auto& [log, service] : serverLogs()) {
    if (sizeOf(log) <= settings_.maximumLogBytes) continue;
    try {
      fsys::renameOver(log, log + ".bak");
      ::close(openLog(log));
    } catch (const std::exception& e) {
      systemLog(std::string("Ambrevo: cannot rotate a log: ") + e.what());
    }
    reopen.insert(service);
  }
  for (const std::string& service : reopen) {
    auto it = processes_.find(service);
    if (it != processes_.end()) it->second->signal(SIGUSR1);
  }
  // Logs of a service's output, which the service holds open: copied to "<name>.bak", then emptied
  // where they are (the service appends, so its next line starts the file again). A line written
  // between the copy and the emptying is lost; a copy that cannot be written (a full disk) does
  // not keep the log from being emptied.
  for (const OutputLog& log : logHandles_) {
    struct stat st;
    if (::fstat(log.fd, &st) != 0 || st.st_size <= settings_.maximumLogBytes) continue;
    try {
      fsys::writeFileAtomically(log.path + ".bak", contentsOf(log.fd, log.path));
    } catch (const std::exception& e) {
      systemLog(std::string("Ambrevo: cannot keep the older copy of a log: ") + e.what());
    }
    if (::ftruncate(log.fd, 0) != 0) systemLog("Ambrevo: cannot empty the log " + log.path);
  }
}

}  // namespace amb
