// The admission check of page commands. The program's capability table implements CommandGate; the
// IPC bridge asks it about every call before the command handler sees it.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/command.h"

namespace tolvenmark::shell {

class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // Whether the command may run for this caller. Called on the main thread; must not block.
  virtual bool admits(std::string_view command, const CommandOrigin& origin) const = 0;
};

// What a refused call's promise rejects with: "Command NAME not allowed by ACL".
std::string refusal_text(std::string_view command);
// What a call that no handler took rejects with.
std::string not_found_text(std::string_view command);

}  // namespace tolvenmark::shell
