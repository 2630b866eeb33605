/*
 * Turns each front-end event into one tab-separated line and hands it to the inherited write.
 * Status changes are compared with the last status line written, and alerts, URLs and files are
 * only reported.
 */
#include "launcher/platform/headless_front_end.h"

namespace amb {

namespace {

// Keeps every event on one line whatever the text holds.
std::string oneLine(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

}  // namespace

void HeadlessFrontEnd::statusItemChanged(const StatusItem& item) {
  // The status text is the title of the first menu item, whatever kind it is. It is empty when
  // there is no menu or the menu has no items.
  std::string text = item.menu && !item.menu->items.empty() ? item.menu->items[0]->title : "";
  std::string line = "STATUS\t" + oneLine(item.title) + "\t" + oneLine(text) + "\n";
  // shown_ holds the last STATUS line written, so re-sending an unchanged status writes nothing.
  if (line == shown_) return;
  shown_ = line;
  write(line);
}

void HeadlessFrontEnd::showAlert(const std::string&, const std::string& informativeText) {
  write("ALERT\t" + oneLine(informativeText) + "\n");
}

bool HeadlessFrontEnd::openURL(const std::string& url) {
  write("OPEN\t" + oneLine(url) + "\n");
  return true;
}

bool HeadlessFrontEnd::openFile(const std::string& path) {
  write("OPEN\t" + oneLine(path) + "\n");
  return true;
}

void HeadlessFrontEnd::showMenu(const std::string& name, const Menu& menu) {
  size_t number = 0;
  for (const auto& item : menu.items) {
    if (item->separator) continue;
    ++number;
    // Numbers count only non-separator items, so items A, separator, B are numbered 1 and 2. An
    // item is reported disabled when it is not enabled or has no action.
    write("MENU\t" + name + "\t" + std::to_string(number) + "\t" + oneLine(item->title) + "\t" +
          item->keyEquivalent + "\t" + (item->enabled && item->action ? "enabled" : "disabled") + "\n");
  }
}

void HeadlessFrontEnd::showMessage(const std::string& text) { write("INFO\t" + oneLine(text) + "\n"); }

}  // namespace amb
