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

const char kAlertPrompt[] = "Press Enter for OK: ";
// What the terminal keeps of the output held while the editor runs: its end.
const size_t kMaximumHeld = 64 * 1024;

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(int inputFd, int outputFd, Workspace& desktop)
    : CommandFrontEnd(inputFd, outputFd), desktop_(desktop), sharesStandardError_(sameTerminal(outputFd, 2)) {}

void TerminalFrontEnd::attach(Application& app) {
  CommandFrontEnd::attach(app);
  write("Ambrevo - type help for the commands, q to quit.\n");
}

void TerminalFrontEnd::show(const std::string& text) {
  if (editor_) {
    held_ += text;
    if (held_.size() > kMaximumHeld) held_.erase(0, held_.size() - kMaximumHeld);
    return;
  }
  // Below the alert's prompt, on a line of its own, and the prompt again after it.
  if (!alerts_.empty()) return write("\n" + text + kAlertPrompt);
  write(text);
}

void TerminalFrontEnd::statusItemChanged(const StatusItem& item) {
  std::string text = item.menu && !item.menu->items.empty() ? item.menu->items[0]->title : "";
  std::string line = "[" + item.title + "] " + text;
  if (line == shown_) return;
  shown_ = line;
  show(line + "\n");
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
  out += kAlertPrompt;
  // One alert on the screen at a time: a later one follows the OK of the one before, and one that
  // comes while the editor runs follows the editor.
  if (alerts_.empty() && !editor_) write(out);
  alerts_.push_back(out);
}

bool TerminalFrontEnd::answersPrompt(const std::string&) {
  if (alerts_.empty()) return false;
  alerts_.pop_front();
  write("\n");
  if (!alerts_.empty()) write(alerts_.front());
  return true;
}

void TerminalFrontEnd::finish(bool waitForAlerts) {
  // The services have stopped: an alert that came with the end (another launcher runs, say) is
  // read before the terminal goes back to the shell.
  std::string line;
  while (waitForAlerts && !alerts_.empty() && readLine(line)) answersPrompt(line);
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

void TerminalFrontEnd::showMessage(const std::string& text) { show(text + "\n"); }

void TerminalFrontEnd::showDetail(const std::string& text) { show("  " + text + "\n"); }

void TerminalFrontEnd::inputEnded() {
  // The terminal is gone (or its input ended): quit as "q" does, so that no service is left
  // running without a way to stop it.
  if (app_) app_->terminate();
}

bool TerminalFrontEnd::openURL(const std::string& url) {
  if (desktop_.openURL(url)) return true;
  show("No browser could be opened here; the address is " + url + "\n");
  return false;
}

bool TerminalFrontEnd::openFile(const std::string& path) {
  if (desktop_.openFile(path)) return true;
  show("It could not be shown here; it is at " + path + "\n");
  return false;
}

void TerminalFrontEnd::editFile(const std::string& path, std::function<void(const std::string&)> ended) {
  if (editor_) throw LauncherError(3, "An editor is open already (" + editorName_ + "): end it first");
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
  show("Editing " + path + " with " + editor + "; the commands are back when the editor ends.\n");
  // Keyboard signals typed while the editor runs in the foreground of the terminal are the
  // editor's: the launcher ignores them meanwhile, as a shell does.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &savedInterrupt_);
  ::sigaction(SIGQUIT, &ignore, &savedQuit_);
  try {
    child->launch();
  } catch (...) {
    ::sigaction(SIGINT, &savedInterrupt_, nullptr);
    ::sigaction(SIGQUIT, &savedQuit_, nullptr);
    throw;
  }
  editor_ = std::move(child);
  editorName_ = editor;
  editorDone_ = std::move(ended);
  // The editor reads the terminal alone; the loop goes on and notices its end as any child's.
  pauseInput();
  if (app_) editorTimer_ = app_->loop().addTimer(std::chrono::milliseconds(50), [this] { checkEditor(); });
}

void TerminalFrontEnd::checkEditor() {
  if (!editor_ || editor_->isRunning()) return;
  const int status = editor_->waitForExit();
  const std::string editor = editorName_;
  auto done = std::move(editorDone_);
  editorEnded();
  if (done) done(status == 0 ? "" : "Command failed: " + editor + " (exit " + std::to_string(status) + ")");
}

void TerminalFrontEnd::editorEnded() {
  if (app_ && editorTimer_ >= 0) app_->loop().removeTimer(editorTimer_);
  editorTimer_ = -1;
  editor_.reset();
  editorDone_ = nullptr;
  ::sigaction(SIGINT, &savedInterrupt_, nullptr);
  ::sigaction(SIGQUIT, &savedQuit_, nullptr);
  std::string held;
  held.swap(held_);
  write(held);
  if (!alerts_.empty()) write(alerts_.front());
  resumeInput();
}

void TerminalFrontEnd::applicationWillTerminate() {
  // SIGTERM or SIGHUP to the launcher, or its input gone, ends the editor, so that the services
  // stop at once, as on every other screen, rather than when the editor is closed.
  if (!editor_) return;
  editor_->signal(SIGTERM);
  for (int i = 0; i < 100 && editor_->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  editor_->signal(SIGKILL);
  editor_->waitForExit();
  editorEnded();
  write("\nThe editor was ended: Ambrevo is stopping.\n");
}

}  // namespace amb
