// The client's own version text. It is the one value of the context kept in a library of its own
// (one small file, from the project's version), so that a build of another version, such as the
// next release an update test installs, relinks the same objects instead of rebuilding them.
#pragma once

#include <string_view>

namespace tolvenmark::context {

std::string_view client_version();

}  // namespace tolvenmark::context
