/*
 * Reads one process's accessibility tree over AT-SPI. Node holds a counted reference to one
 * accessible object and answers its role, name, states, children, text and first action, dropping
 * any read's error so that it reads as nothing there. find and find_all search depth first through
 * walk, which never enters web documents. application picks the process's object among the
 * desktop's children and clears its cache, so later reads see current states.
 */
#include "tests/contract/gtk/atspi_tree.h"

namespace tolvenmark::contract::atspi {

namespace {

// Errors of a single read are answered as "nothing there": the interface may be changing under us.
void drop(GError* error) {
  if (error) g_error_free(error);
}

// Copies the library's string, empty for null, and frees it, so no caller has to.
std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

AtspiRole Node::role() const {
  GError* error = nullptr;
  auto role = atspi_accessible_get_role(object_.get(), &error);
  drop(error);
  return role;
}

std::string Node::name() const {
  GError* error = nullptr;
  auto name = take(atspi_accessible_get_name(object_.get(), &error));
  drop(error);
  return name;
}

bool Node::has(AtspiStateType state) const {
  AtspiStateSet* states = atspi_accessible_get_state_set(object_.get());
  // Without a state set the state counts as not held.
  if (!states) return false;
  bool holds = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return holds;
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  GError* error = nullptr;
  // A count that comes back negative makes the loop run zero times.
  int count = atspi_accessible_get_child_count(object_.get(), &error);
  drop(error);
  for (int i = 0; i < count; ++i) {
    error = nullptr;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object_.get(), i, &error);
    drop(error);
    // The Node takes the child's reference; null children are skipped, so the result can be
    // shorter than count.
    if (child) out.emplace_back(child);
  }
  return out;
}

namespace {

void walk(const Node& node, const std::function<bool(const Node&)>& match, std::vector<Node>& found, bool all,
          int depth) {
  // In first-only mode, every call after the first match returns at once. In all mode a matching
  // node's children are still searched.
  if (!all && !found.empty()) return;
  if (match(node)) {
    found.push_back(node);
    if (!all) return;
  }
  // A node is tested before this check, so nodes at depth 25 and document nodes can still match;
  // only their children are not visited.
  const auto role = node.role();
  // The page's document is the web process's tree, large and not ours to read here.
  if (depth > 24 || role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME) return;
  for (const auto& child : node.children()) walk(child, match, found, all, depth + 1);
}

}  // namespace

Node Node::find(const std::function<bool(const Node&)>& match) const {
  std::vector<Node> found;
  walk(*this, match, found, false, 0);
  // An empty Node, which tests false, when nothing matched.
  return found.empty() ? Node() : found.front();
}

std::vector<Node> Node::find_all(const std::function<bool(const Node&)>& match) const {
  std::vector<Node> found;
  walk(*this, match, found, true, 0);
  return found;
}

bool Node::act() const {
  AtspiAction* action = atspi_accessible_get_action_iface(object_.get());
  if (!action) return false;
  GError* error = nullptr;
  bool done = atspi_action_do_action(action, 0, &error);
  drop(error);
  g_object_unref(action);
  return done;
}

bool Node::set_text(const std::string& text) const {
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(object_.get());
  if (!editable) return false;
  GError* error = nullptr;
  bool done = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
  drop(error);
  g_object_unref(editable);
  return done;
}

std::string Node::text() const {
  AtspiText* text = atspi_accessible_get_text_iface(object_.get());
  if (!text) return {};
  GError* error = nullptr;
  // From 0 to -1 reads the whole text.
  auto contents = take(atspi_text_get_text(text, 0, -1, &error));
  drop(error);
  g_object_unref(text);
  return contents;
}

Node application(int pid) {
  Node desktop(atspi_get_desktop(0));
  // Application objects are the desktop's direct children; the first whose process id equals pid
  // is returned.
  for (const auto& app : desktop.children()) {
    GError* error = nullptr;
    auto process = atspi_accessible_get_process_id(app.raw(), &error);
    drop(error);
    if (static_cast<int>(process) != pid) continue;
    // Read afresh each time: the cache would keep states that the program has changed since.
    atspi_accessible_clear_cache(app.raw());
    return app;
  }
  return Node();
}

}  // namespace tolvenmark::contract::atspi
