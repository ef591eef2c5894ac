/*
 * Builds the page's rejection texts: a refused call gives "Command X not allowed by ACL", and a
 * call no handler took gives "command X not found".
 */
#include "platform/shell/admission.h"

namespace tolvenmark::shell {

std::string refusal_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

std::string not_found_text(std::string_view command) {
  std::string text = "command ";
  text += command;
  text += " not found";
  return text;
}

}  // namespace tolvenmark::shell
