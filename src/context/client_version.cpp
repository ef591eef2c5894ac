/*
 * Returns the version text that the build supplies as TOLVENMARK_CLIENT_VERSION.
 */
#include "src/context/client_version.h"

namespace tolvenmark::context {

std::string_view client_version() { return TOLVENMARK_CLIENT_VERSION; }

}  // namespace tolvenmark::context
