// The program's user interface as an assistive technology reads it over AT-SPI: the accessible
// objects of one process, their roles, names and states, and their actions.
#pragma once

#include <atspi/atspi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenmark::contract::atspi {

// One accessible object (a counted reference).
class Node {
 public:
  Node() = default;
  explicit Node(AtspiAccessible* object) : object_(object, g_object_unref) {}  // takes the reference

  explicit operator bool() const { return object_ != nullptr; }
  AtspiRole role() const;
  std::string name() const;
  bool has(AtspiStateType state) const;
  std::vector<Node> children() const;
  // The first descendant (depth first, this one included) for which `match` holds; the web
  // content's own tree is not entered.
  Node find(const std::function<bool(const Node&)>& match) const;
  std::vector<Node> find_all(const std::function<bool(const Node&)>& match) const;
  // Performs the object's first action (a button's or menu item's "click").
  bool act() const;
  bool set_text(const std::string& text) const;
  // The text of a text object (an entry's contents); empty for other objects.
  std::string text() const;
  AtspiAccessible* raw() const { return object_.get(); }

 private:
  std::shared_ptr<AtspiAccessible> object_;
};

// The application object of the process, or an empty node while it has none on the bus.
Node application(int pid);

}  // namespace tolvenmark::contract::atspi
