// The application menu on GTK: the menu bar built from the shell's menu model, accelerators on the
// window, and the items' labels and states kept in step with the model.
#include <map>
#include <string>

#include <fmt/format.h>

#include "platform/base/process_output.h"
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/main_thread.h"

namespace tolvenmark::shell::gtk {

namespace {

// Data of one item's activation closure: the app to call and the item's id. Each closure gets its
// own copy, which the closure's destroy notify deletes.
struct MenuActivation {
  GtkApp* app;
  std::string id;
};

// Lets a widget's destroy handler find its own entry in the node-to-widget multimap. One node may
// hold several widgets, for instance when the bar is built more than once.
struct MenuWidgetLink {
  std::multimap<const MenuNode*, GtkWidget*>* widgets;
  const MenuNode* node;
};

// Erases only the entry holding this widget, so other widgets of the same node stay linked. The
// loop stops right after the erase, so the erased iterator is never advanced.
void unlink_menu_widget(GtkWidget* widget, gpointer data) {
  auto* link = static_cast<MenuWidgetLink*>(data);
  auto [first, last] = link->widgets->equal_range(link->node);
  for (auto it = first; it != last; ++it) {
    if (it->second == widget) {
      link->widgets->erase(it);
      break;
    }
  }
}

}  // namespace

// On the main thread, replaces the model and forgets every widget linked to the old one. It then
// gives every submenu and item one shared observer. A null menu stops there, with no observer set.
Result<void> GtkApp::set_menu(std::shared_ptr<MenuBar> menu) {
  return post_to_main(*this, [this, menu = std::move(menu)]() mutable -> Result<void> {
    menu_ = std::move(menu);
    menu_widgets_.clear();
    if (!menu_) return {};
    // The observer passes on only the node's address. The change is applied later, on the main
    // thread, to whichever widgets are linked to that node at that point.
    auto observer = std::make_shared<const MenuObserver>([this](const MenuNode& node) {
      const MenuNode* changed = &node;
      (void)post_to_main(*this, [this, changed]() -> Result<void> {
        apply_menu_change(*changed);
        return {};
      });
    });
    for (const auto& submenu : menu_->submenus()) {
      submenu->set_observer(observer);
      for (const auto& item : submenu->items()) item->set_observer(observer);
    }
    return {};
  });
}

// Sets the label and sensitivity of each widget linked to the node. A node with no built widgets
// changes nothing.
void GtkApp::apply_menu_change(const MenuNode& node) {
  auto [first, last] = menu_widgets_.equal_range(&node);
  for (auto it = first; it != last; ++it) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), node.text().c_str());
    gtk_widget_set_sensitive(it->second, node.enabled());
  }
}

// Returns nullptr when no menu is set. Every submenu and item widget is linked to its node, so
// later model changes reach it, and it is unlinked when destroyed.
GtkWidget* GtkApp::build_menu_bar(GtkAccelGroup* accelerators) {
  if (!menu_) return nullptr;
  GtkWidget* bar = gtk_menu_bar_new();
  auto link = [this](GtkWidget* widget, const MenuNode* node) {
    menu_widgets_.emplace(node, widget);
    g_signal_connect_data(widget, "destroy", G_CALLBACK(unlink_menu_widget),
                          new MenuWidgetLink{&menu_widgets_, node},
                          [](gpointer data, GClosure*) { delete static_cast<MenuWidgetLink*>(data); },
                          GConnectFlags(0));
  };
  for (const auto& submenu : menu_->submenus()) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu->text().c_str());
    gtk_widget_set_sensitive(top, submenu->enabled());
    link(top, submenu.get());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& item : submenu->items()) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item->text().c_str());
      gtk_widget_set_sensitive(entry, item->enabled());
      link(entry, item.get());
      if (item->accelerator()) {
        // Key stays 0 when the text is empty or the parse fails. That case lands in the stderr
        // message below.
        guint key = 0;
        GdkModifierType modifiers{};
        auto text = gtk_accelerator_text(item->accelerator()->keys);
        if (!text.empty()) gtk_accelerator_parse(text.c_str(), &key, &modifiers);
        if (key != 0) {
          // On the window, not on the item: GTK does not activate an item's accelerator while the
          // menu bar is hidden (in fullscreen), and F11 must still leave fullscreen then.
          GClosure* closure = g_cclosure_new(
              G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                // Goes through activate_menu_item, which checks that the item and its submenu are
                // enabled. An insensitive item cannot do that check through GTK here.
                auto* activation = static_cast<MenuActivation*>(data);
                activation->app->activate_menu_item(activation->id);
                // TRUE tells GTK the key press was handled.
                return TRUE;
              }),
              new MenuActivation{this, item->id()},
              [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); });
          gtk_accel_group_connect(accelerators, key, modifiers, GTK_ACCEL_VISIBLE, closure);
          // The label only shows the keys; the key press itself is handled by the window's group
          // above.
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))), key, modifiers);
        } else {
          stderr_line(fmt::format("menu: the accelerator {} of {} is not understood", item->accelerator()->keys,
                                  item->id()));
        }
      }
      // A click calls the handler directly. GTK does not activate insensitive items, so no enabled
      // check is needed here.
      g_signal_connect_data(
          entry, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* activation = static_cast<MenuActivation*>(data);
            if (activation->app->on_menu_event_) activation->app->on_menu_event_(*activation->app, activation->id);
          }),
          new MenuActivation{this, item->id()},
          [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// The first item whose id matches decides, and the search stops there. An unknown id does nothing.
void GtkApp::activate_menu_item(const std::string& id) {
  if (!menu_ || !on_menu_event_) return;
  // The accelerator of a disabled item, or of an item in a disabled submenu, does nothing.
  for (const auto& submenu : menu_->submenus()) {
    for (const auto& item : submenu->items()) {
      if (item->id() == id) {
        if (submenu->enabled() && item->enabled()) on_menu_event_(*this, id);
        return;
      }
    }
  }
}

// Posted to the main thread like set_menu; whether the posting succeeded is not reported to the
// caller.
void GtkApp::on_menu_event(MenuEventHandler handler) {
  (void)post_to_main(*this, [this, handler = std::move(handler)]() mutable -> Result<void> {
    on_menu_event_ = std::move(handler);
    return {};
  });
}

}  // namespace tolvenmark::shell::gtk
