#include "platform/shell/origins.h"

namespace tolvenmark::shell {

bool is_local_page_url(std::string_view url) {
  // Browsers hand over serialised URLs: scheme in lower case, the opaque host as written. Anything
  // that is not exactly this origin (another host, user information, a port) is not local.
  return url == kLocalPageOrigin || url.starts_with(kLocalPageRoot);
}

}  // namespace tolvenmark::shell
