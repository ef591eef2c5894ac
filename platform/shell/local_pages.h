// The local page origin's content. The program's embedded pages implement LocalPageServer; the
// backend answers every request on kLocalPageOrigin with serve().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/types.h"

namespace tolvenmark::shell {

struct ServedPage {
  std::string content_type{};
  std::optional<std::string> content_security_policy{};  // sent as the Content-Security-Policy header
  Bytes body{};
};

class LocalPageServer {
 public:
  virtual ~LocalPageServer() = default;
  // Answers the URL path of a request (no query, no fragment). Every path yields a page. Callable
  // from any thread.
  virtual ServedPage serve(std::string_view path) const = 0;
};

}  // namespace tolvenmark::shell
