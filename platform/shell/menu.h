// The application menu as a model: a bar of submenus of items, each item with an id, a label, an
// enabled state and an optional accelerator. Code builds the model and hands it to App::set_menu; the
// backend shows it and follows every later change. Changes may be made from any thread; the backend
// applies them on the main thread.
//
//   auto fullscreen = std::make_shared<MenuItem>("fullscreen", "切换全屏", true, Accelerator{"F11"});
//   auto trainer = std::make_shared<Submenu>("训练器", std::vector{fullscreen});
//   auto bar = std::make_shared<MenuBar>();
//   bar->append(trainer);
//   TM_TRY_VOID(app.set_menu(bar));
//   fullscreen->set_enabled(false);   // the desktop's menu follows
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvenmark::shell {

// A key combination in text form: modifiers joined by "+" before the key, e.g. "F11", "Ctrl+R".
struct Accelerator {
  std::string keys;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

class MenuNode;

// Told about each change of a node of a menu that is set on the application.
using MenuObserver = std::function<void(const MenuNode&)>;

class MenuNode {
 public:
  virtual ~MenuNode() = default;
  std::string text() const;
  bool enabled() const;
  void set_text(std::string text);
  void set_enabled(bool enabled);

  // Used by backends: one observer for the node, replaced on each set_menu.
  void set_observer(std::shared_ptr<const MenuObserver> observer);

 protected:
  MenuNode(std::string text, bool enabled);
  void changed() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  std::shared_ptr<const MenuObserver> observer_;
};

class MenuItem final : public MenuNode {
 public:
  MenuItem(std::string id, std::string text, bool enabled = true, std::optional<Accelerator> accelerator = {});
  // The identity of the item's activation events; the label is display only.
  const std::string& id() const { return id_; }
  const std::optional<Accelerator>& accelerator() const { return accelerator_; }

 private:
  std::string id_;
  std::optional<Accelerator> accelerator_;
};

class Submenu final : public MenuNode {
 public:
  Submenu(std::string title, std::vector<std::shared_ptr<MenuItem>> items, bool enabled = true);
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

class MenuBar {
 public:
  void append(std::shared_ptr<Submenu> submenu) { submenus_.push_back(std::move(submenu)); }
  const std::vector<std::shared_ptr<Submenu>>& submenus() const { return submenus_; }
  // The item with this id, or null.
  std::shared_ptr<MenuItem> find(std::string_view id) const;

 private:
  std::vector<std::shared_ptr<Submenu>> submenus_;
};

}  // namespace tolvenmark::shell
