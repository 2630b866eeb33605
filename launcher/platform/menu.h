// Menus as plain data: the front end shows them and runs an item's action when it is picked.
// Items are enabled exactly as their owner sets them (no automatic enabling).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace amb {

struct Menu;

struct MenuItem {
  std::string title;
  std::string keyEquivalent;  // one lower-case letter, or empty
  bool enabled = true;
  bool separator = false;
  std::function<void()> action;  // none: the item does nothing when picked
  std::shared_ptr<Menu> submenu;

  static std::shared_ptr<MenuItem> make(std::string title, std::function<void()> action, std::string key) {
    auto item = std::make_shared<MenuItem>();
    item->title = std::move(title);
    item->action = std::move(action);
    item->keyEquivalent = std::move(key);
    return item;
  }
  static std::shared_ptr<MenuItem> makeSeparator() {
    auto item = std::make_shared<MenuItem>();
    item->separator = true;
    return item;
  }
};

struct Menu {
  std::vector<std::shared_ptr<MenuItem>> items;
  void add(std::shared_ptr<MenuItem> item) { items.push_back(std::move(item)); }
};

// The launcher's item in the status area: a title and its menu.
struct StatusItem {
  std::string title;
  std::shared_ptr<Menu> menu;
};

}  // namespace amb
