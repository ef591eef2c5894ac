// The dictionary form of a URL pattern and the pattern's error type: what the public pattern
// (pattern.h) and the compiler's internals (pattern_internal.h) both speak, so that neither
// header includes the other.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace tolvenmark::url {

struct PatternError {
  enum class Kind { invalid, unsupported };
  Kind kind = Kind::invalid;
  std::string message;
};

template <typename T>
using PatternResult = std::expected<T, PatternError>;

enum class PatternComponent { protocol, username, password, hostname, port, pathname, search, hash };
inline constexpr std::size_t kPatternComponentCount = 8;

// The dictionary form of a pattern or of an input: absent members are std::nullopt.
struct UrlPatternInit {
  std::array<std::optional<std::string>, kPatternComponentCount> components;
  std::optional<std::string> base_url;

  std::optional<std::string>& operator[](PatternComponent c) {
    return components[static_cast<std::size_t>(c)];
  }
  const std::optional<std::string>& operator[](PatternComponent c) const {
    return components[static_cast<std::size_t>(c)];
  }
};

}  // namespace tolvenmark::url
