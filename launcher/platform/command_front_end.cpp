/*
 * Turns lines typed on an input descriptor into picks from the application's menus. attach has the
 * main loop call onReadable whenever input arrives. onReadable appends the bytes to buffer_, and
 * processBuffered then takes each complete line, offering it to answersPrompt first and otherwise
 * running it through handleCommand. pauseInput and resumeInput stop and restart that watching.
 * readLine instead waits on its own for an answer while a caller is busy. At end of input,
 * endInput stops watching once and posts inputEnded.
 */
#include "launcher/platform/command_front_end.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "launcher/platform/application.h"

namespace amb {

namespace {

// Moves both ends inward past whitespace, so " q \n" gives "q" and a line of spaces gives an empty
// string.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the first item in menu order that has an action. The title is compared without regard to
// case; the key equivalent is compared with the lowercased command.
std::shared_ptr<MenuItem> findIn(const std::shared_ptr<Menu>& menu, const std::string& command) {
  if (!menu) return nullptr;
  for (const auto& item : menu->items) {
    if (item->separator || !item->action) continue;
    if (lower(item->title) == lower(command) || (!item->keyEquivalent.empty() && item->keyEquivalent == lower(command)))
      return item;
  }
  return nullptr;
}

}  // namespace

// Every other method reaches the application through app_, so attach must run before input is
// handled.
void CommandFrontEnd::attach(Application& app) {
  app_ = &app;
  app.loop().watchReadable(inputFd_, [this] { onReadable(); });
}

// Writes the text in as many calls as needed and retries after EINTR; any other error drops the
// rest of the text without a report.
void CommandFrontEnd::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(outputFd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Removes the first complete line and its newline from the buffer, so "s\nq" yields "s" and leaves
// "q" until its newline arrives.
bool CommandFrontEnd::takeLine(std::string& line) {
  auto nl = buffer_.find('\n');
  if (nl == std::string::npos) return false;
  line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  return true;
}

void CommandFrontEnd::onReadable() {
  char buf[1024];
  ssize_t n = ::read(inputFd_, buf, sizeof buf);
  // A read interrupted, or one with nothing to read, waits for the next readiness instead of
  // ending input.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    endInput();
    return;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  processBuffered();
}

// inputClosed_ makes this run once. A paused input is already unwatched, so it is not unwatched a
// second time.
void CommandFrontEnd::endInput() {
  if (inputClosed_) return;
  inputClosed_ = true;
  if (!app_) return;
  if (!paused_) app_->loop().unwatch(inputFd_);
  // Posted: the caller may be in the middle of a menu action (an alert waiting for its answer).
  app_->loop().post([this] { inputEnded(); });
}

void CommandFrontEnd::processBuffered() {
  std::string line;
  // Stops at a pause (an action handed the terminal to another program) or when the loop is
  // quitting. Unread lines stay in the buffer.
  while (!paused_ && !app_->loop().quitting() && takeLine(line)) {
    if (!answersPrompt(line)) handleCommand(line);
  }
}

void CommandFrontEnd::pauseInput() {
  if (paused_) return;
  paused_ = true;
  if (app_ && !inputClosed_) app_->loop().unwatch(inputFd_);
}

void CommandFrontEnd::resumeInput() {
  if (!paused_) return;
  paused_ = false;
  if (!app_ || inputClosed_) return;
  app_->loop().watchReadable(inputFd_, [this] { onReadable(); });
  // Lines buffered during the pause are posted rather than run here, so they do not run inside the
  // caller of resumeInput.
  app_->loop().post([this] { processBuffered(); });
}

bool CommandFrontEnd::readLine(std::string& line) {
  for (;;) {
    if (takeLine(line)) {
      // Lines typed ahead of the answer are commands; run them once the caller has returned.
      if (app_ && buffer_.find('\n') != std::string::npos) app_->loop().post([this] { processBuffered(); });
      return true;
    }
    if (inputClosed_) return false;
    pollfd p{inputFd_, POLLIN, 0};
    // Waits in 200 ms steps so that a pending signal is noticed within that time, even while
    // nothing is typed.
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) {
      endInput();
      return false;
    }
    if (MainLoop::signalPending()) return false;
    if (r <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(inputFd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      endInput();
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Never returns null: an unknown name or an absent menu gives an empty menu. "app" is the submenu
// of the main menu's first item.
std::shared_ptr<Menu> CommandFrontEnd::menuNamed(const std::string& name) const {
  std::shared_ptr<Menu> menu;
  if (name == "menu" && app_->statusItem()) menu = app_->statusItem()->menu;
  if (name == "app" && app_->mainMenu() && !app_->mainMenu()->items.empty())
    menu = app_->mainMenu()->items[0]->submenu;
  if (name == "dock") menu = app_->dockMenu();  // built anew, with the enabled states of now
  return menu ? menu : std::make_shared<Menu>();
}

std::shared_ptr<MenuItem> CommandFrontEnd::findItem(const std::string& typed) const {
  // Short words for the items people use most.
  static const struct {
    const char* word;
    const char* title;
  } kWords[] = {{"open", "Open Ambrevo"}, {"restart", "Restart Services"}, {"r", "Restart Services"}};
  // "r" becomes "Restart Services" before the search. The status item's menu is searched first,
  // then the app menu.
  std::string command = typed;
  for (const auto& w : kWords)
    if (lower(typed) == w.word) command = w.title;
  if (auto item = findIn(menuNamed("menu"), command)) return item;
  return findIn(menuNamed("app"), command);
}

void CommandFrontEnd::pick(const std::shared_ptr<MenuItem>& item) {
  // pick runs nothing for a disabled item; an item without an action is ignored.
  if (!item->enabled) {
    showMessage(item->title + " (disabled)");
    return;
  }
  if (item->action) item->action();
}

void CommandFrontEnd::handleCommand(const std::string& raw) {
  std::string command = trimmed(raw);
  if (command.empty() || !app_) return;
  // The special words are checked before menu titles, so an item titled "help" or "menu" cannot be
  // picked by its title.
  std::string key = lower(command);
  if (key == "help" || key == "?") {
    showMessage(
        "Commands: an item's title or key (o open, s start, t stop, r restart, q quit), "
        "\"open\", \"restart\", \"menu\", \"app\" or \"dock\" to list a menu, a number to pick "
        "from the menu last listed, \"reopen\", \"help\".");
    return;
  }
  if (key == "menu" || key == "app" || key == "dock") {
    lastListed_ = key;
    showMenu(key, *menuNamed(key));
    return;
  }
  if (key == "reopen") {
    app_->reopen();
    return;
  }
  if (std::all_of(command.begin(), command.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Only the first six digits count, which keeps stoul in range: "12345678" is taken as 123456.
    // Every item except separators is numbered, so "3" picks the third one, disabled or not.
    size_t wanted = std::stoul(command.substr(0, 6));
    size_t number = 0;
    if (!lastListed_.empty()) {
      // The menu as it is now: an item enabled when it was listed may not be any more.
      auto menu = menuNamed(lastListed_);
      for (const auto& item : menu->items) {
        if (item->separator) continue;
        if (++number == wanted) {
          if (!item->action) {
            showMessage(item->title + " (disabled)");
          } else {
            pick(item);
          }
          return;
        }
      }
    }
    // Reached when no menu has been listed yet, or when the number is 0 or past the last item.
    showMessage("No item " + command + " in the last list (type menu, app or dock)");
    return;
  }
  if (auto item = findItem(command)) {
    pick(item);
    return;
  }
  showMessage("Unknown command: " + command + " (type help)");
}

}  // namespace amb
