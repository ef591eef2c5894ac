/*
 * Menu nodes keep their text and enabled state under a per-node mutex; each setter changes the
 * value, releases the lock, then tells the node's observer, and MenuBar::find searches the built
 * model.
 */
#include "platform/shell/menu.h"

namespace tolvenmark::shell {

MenuNode::MenuNode(std::string text, bool enabled) : text_(std::move(text)), enabled_(enabled) {}

std::string MenuNode::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool MenuNode::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// The lock is released before changed(), which locks the same mutex to read the observer; holding
// it here would deadlock.
void MenuNode::set_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  changed();
}

void MenuNode::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  changed();
}

void MenuNode::set_observer(std::shared_ptr<const MenuObserver> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void MenuNode::changed() const {
  // The observer is copied under the lock, so a set_observer replacing it meanwhile cannot destroy
  // it while it runs.
  std::shared_ptr<const MenuObserver> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  // Called without the lock: the observer reads the node back.
  if (observer && *observer) (*observer)(*this);
}

MenuItem::MenuItem(std::string id, std::string text, bool enabled, std::optional<Accelerator> accelerator)
    : MenuNode(std::move(text), enabled), id_(std::move(id)), accelerator_(std::move(accelerator)) {}

Submenu::Submenu(std::string title, std::vector<std::shared_ptr<MenuItem>> items, bool enabled)
    : MenuNode(std::move(title), enabled), items_(std::move(items)) {}

// Searches submenus, then their items, in order; with duplicate ids the first wins, and submenus
// themselves are never matched.
std::shared_ptr<MenuItem> MenuBar::find(std::string_view id) const {
  for (const auto& submenu : submenus_) {
    for (const auto& item : submenu->items()) {
      if (item->id() == id) return item;
    }
  }
  return nullptr;
}

}  // namespace tolvenmark::shell
