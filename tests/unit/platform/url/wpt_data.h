// Loads the web-platform-tests JSON files kept in tests/data/wpt (their licence and source beside them).
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace tolvenmark::url::test {

// The files hold JavaScript strings, some with lone surrogates that JSON readers refuse. A
// browser turns them into U+FFFD before the URL parser sees them, so the loader does the same.
inline std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
    return a == 'd' && b >= lo && b <= hi;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out += text[i];
      out += text[++i];
      continue;
    }
    if (surrogate_at(i, '8', 'b')) {
      if (surrogate_at(i + 6, 'c', 'f')) {
        out.append(text, i, 12);
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
      continue;
    }
    if (surrogate_at(i, 'c', 'f')) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

inline nlohmann::json load_wpt(const std::string& name) {
  std::ifstream file(std::string(TOLVENMARK_SOURCE_DIR) + "/tests/data/wpt/" + name,
                     std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(content.str()));
}

}  // namespace tolvenmark::url::test
