#include "launcher/platform/terminal_front_end.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <memory>
#include <vector>

#include "launcher/platform/application.h"
#include "launcher/platform/child_process.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/main_loop.h"

namespace amb {

namespace {

size_t displayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Words are kept whole (a path stays one piece to copy); a word longer than the width goes on a
// line of its own and the box widens to hold it. Line breaks in the text start new lines, and
// other control characters become blanks so that none moves the cursor inside the box.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string paragraph;
  auto flush = [&] {
    std::string line;
    size_t start = 0;
    while (start <= paragraph.size()) {
      size_t end = paragraph.find(' ', start);
      if (end == std::string::npos) end = paragraph.size();
      std::string word = paragraph.substr(start, end - start);
      if (!line.empty() && displayWidth(line) + 1 + displayWidth(word) > width) {
        lines.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      start = end + 1;
    }
    lines.push_back(line);
    paragraph.clear();
  };
  for (char c : text) {
    if (c == '\n') {
      flush();
    } else {
      paragraph += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
  }
  flush();
  return lines;
}

bool sameTerminal(int a, int b) {
  struct stat sa, sb;
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// Keyboard signals typed while a program runs in the foreground of the terminal are that
// program's: the launcher ignores them meanwhile, as a shell does.
class KeyboardSignalsIgnored {
 public:
  KeyboardSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~KeyboardSignalsIgnored() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  KeyboardSignalsIgnored(const KeyboardSignalsIgnored&) = delete;
  KeyboardSignalsIgnored& operator=(const KeyboardSignalsIgnored&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction quit_ {};
};

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(int inputFd, int outputFd, Workspace& desktop)
    : CommandFrontEnd(inputFd, outputFd), desktop_(desktop), sharesStandardError_(sameTerminal(outputFd, 2)) {}

void TerminalFrontEnd::attach(Application& app) {
  CommandFrontEnd::attach(app);
  write("Ambrevo - type help for the commands, q to quit.\n");
}

void TerminalFrontEnd::statusItemChanged(const StatusItem& item) {
  std::string text = item.menu && !item.menu->items.empty() ? item.menu->items[0]->title : "";
  std::string line = "[" + item.title + "] " + text;
  if (line == shown_) return;
  shown_ = line;
  write(line + "\n");
}

void TerminalFrontEnd::showAlert(const std::string& messageText, const std::string& informativeText) {
  std::vector<std::string> body = wrap("! " + messageText, 64);
  body.push_back("");
  for (auto& l : wrap(informativeText, 64)) body.push_back(l);
  body.push_back("");
  size_t width = 64;
  for (const auto& l : body) width = std::max(width, displayWidth(l));
  body.push_back(std::string(width - 6, ' ') + "[ OK ]");
  std::string out = "+" + std::string(width + 2, '-') + "+\n";
  for (auto& l : body) out += "| " + l + std::string(width - std::min(width, displayWidth(l)), ' ') + " |\n";
  out += "+" + std::string(width + 2, '-') + "+\n";
  out += "Press Enter for OK: ";
  write(out);
  std::string line;
  readLine(line);
  write("\n");
}

void TerminalFrontEnd::showMenu(const std::string& name, const Menu& menu) {
  std::string out = (name == "menu" ? "Status menu" : name == "app" ? "Application menu" : "Dock menu");
  out += ":\n";
  size_t number = 0;
  for (const auto& item : menu.items) {
    if (item->separator) {
      out += "     ----\n";
      continue;
    }
    ++number;
    out += (number < 10 ? "   " : "  ") + std::to_string(number) + ". " + item->title;
    if (!item->keyEquivalent.empty()) out += "  [" + item->keyEquivalent + "]";
    if (!item->enabled || !item->action) out += "  (disabled)";
    out += "\n";
  }
  write(out);
}

void TerminalFrontEnd::showMessage(const std::string& text) { write(text + "\n"); }

void TerminalFrontEnd::showDetail(const std::string& text) { write("  " + text + "\n"); }

void TerminalFrontEnd::inputEnded() {
  // The terminal is gone (or its input ended): quit as "q" does, so that no service is left
  // running without a way to stop it.
  if (app_) app_->terminate();
}

bool TerminalFrontEnd::openURL(const std::string& url) {
  if (desktop_.openURL(url)) return true;
  write("No browser could be opened here; the address is " + url + "\n");
  return false;
}

bool TerminalFrontEnd::openFile(const std::string& path) {
  if (desktop_.openFile(path)) return true;
  write("It could not be shown here; it is at " + path + "\n");
  return false;
}

void TerminalFrontEnd::editFile(const std::string& path) {
  std::string editor;
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      editor = value;
      break;
    }
  }
  // The variable may hold arguments ("vim -p"), so the shell reads it; the path reaches the
  // editor as an argument of its own and is never read by the shell. The shell replaces itself
  // with the editor, so that the process the launcher can end is the editor.
  std::unique_ptr<ChildProcess> child;
  if (editor.empty()) {
    editor = "/usr/bin/editor";
    child = std::make_unique<ChildProcess>(editor, std::vector<std::string>{path});
  } else {
    child = std::make_unique<ChildProcess>("/bin/sh",
                                           std::vector<std::string>{"-c", "exec " + editor + " \"$1\"", "sh", path});
  }
  child->setInput(inputFd());
  child->setOutput(outputFd());
  child->setOwnProcessGroup(false);
  write("Editing " + path + " with " + editor + "; Ambrevo continues when the editor ends.\n");
  int status;
  {
    KeyboardSignalsIgnored ignored;
    child->launch();
    // SIGTERM or SIGHUP to the launcher ends the editor, so that the launcher stops the services
    // at once, as on every other screen, rather than when the editor is closed.
    while (child->isRunning() && !MainLoop::signalPending())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (child->isRunning()) {
      child->signal(SIGTERM);
      for (int i = 0; i < 100 && child->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      child->signal(SIGKILL);
      child->waitForExit();
      write("\nThe editor was ended: Ambrevo is stopping.\n");
      return;
    }
    status = child->waitForExit();
  }
  if (status != 0) throw LauncherError(3, "Command failed: " + editor + " (exit " + std::to_string(status) + ")");
}

}  // namespace amb
