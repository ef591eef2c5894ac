/*
 * Case helpers that fold only ASCII A to Z and leave every other byte, UTF-8 included, untouched.
 */
#include "platform/url/text.h"

namespace tolvenmark::url {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Unequal lengths differ at once.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}


}  // namespace tolvenmark::url
