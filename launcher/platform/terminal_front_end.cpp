#include "launcher/platform/terminal_front_end.h"

#include <algorithm>
#include <vector>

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

}  // namespace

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

}  // namespace amb
