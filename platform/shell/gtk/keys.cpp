/*
 * Translates key names and GDK key values for the shell's GTK side: one function maps a GDK key
 * value to a numeric key code, and the other turns a "Modifier+Key" string into GTK accelerator
 * text. Both return an empty value (0 or "") for anything they do not recognise.
 */
#include <gdk/gdkkeysyms.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/gtk/gtk_app.h"

namespace tolvenmark::shell::gtk {

// Ranges come first, then single keys; any unlisted key value yields 0. Example: GDK_KEY_F3 gives
// 0x70 + 2 = 0x72.
std::uint32_t virtual_key(guint keyval) {
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return 0x70 + (keyval - GDK_KEY_F1);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 0x41 + (keyval - GDK_KEY_A);
  // Lower-case letters get the same code as upper-case ones: GDK_KEY_c and GDK_KEY_C both give
  // 0x43.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 0x41 + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return 0x30 + (keyval - GDK_KEY_0);
  switch (keyval) {
    case GDK_KEY_Escape: return 0x1B;
    case GDK_KEY_Tab: return 0x09;
    case GDK_KEY_Return: return 0x0D;
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_space: return 0x20;
    case GDK_KEY_Page_Up: return 0x21;
    case GDK_KEY_Page_Down: return 0x22;
    case GDK_KEY_End: return 0x23;
    case GDK_KEY_Home: return 0x24;
    case GDK_KEY_Left: return 0x25;
    case GDK_KEY_Up: return 0x26;
    case GDK_KEY_Right: return 0x27;
    case GDK_KEY_Down: return 0x28;
    case GDK_KEY_Insert: return 0x2D;
    case GDK_KEY_Delete: return 0x2E;
    // Plus and equal share one code.
    case GDK_KEY_plus:
    case GDK_KEY_equal: return 0xBB;
    case GDK_KEY_minus: return 0xBD;
    default: return 0;
  }
}

std::string gtk_accelerator_text(std::string_view keys) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` lets a trailing '+' add an empty last part, so "Ctrl+" splits into "Ctrl" and "".
  while (start <= keys.size()) {
    auto end = keys.find('+', start);
    if (end == std::string_view::npos) end = keys.size();
    parts.emplace_back(keys.substr(start, end - start));
    start = end + 1;
  }
  // An empty string or a trailing '+' ("Ctrl++" included) yields no accelerator; a plus key must
  // be written as "Plus".
  if (parts.empty() || parts.back().empty()) return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string modifier = parts[i];
    for (auto& c : modifier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Modifiers match in any case, but one unknown modifier voids the whole accelerator.
    if (modifier == "ctrl" || modifier == "control" || modifier == "cmdorctrl" || modifier == "commandorcontrol") {
      out += "<Control>";
    } else if (modifier == "shift") {
      out += "<Shift>";
    } else if (modifier == "alt" || modifier == "option") {
      out += "<Alt>";
    } else if (modifier == "super" || modifier == "meta" || modifier == "cmd" || modifier == "command") {
      out += "<Super>";
    } else {
      return {};
    }
  }
  std::string key = parts.back();
  // Key names other than single characters match case-sensitively and otherwise pass through
  // unchanged.
  if (key.size() == 1) {
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  } else if (key == "Plus") {
    key = "plus";
  } else if (key == "Enter") {
    key = "Return";
  } else if (key == "Esc") {
    key = "Escape";
  }
  // Example: "CmdOrCtrl+Shift+S" gives "<Control><Shift>s".
  return out + key;
}

}  // namespace tolvenmark::shell::gtk
