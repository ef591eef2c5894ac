/*
 * Formats doubles from their shortest round-trip digits, which shortest_digits takes from
 * std::to_chars in scientific form and splits into a digit string and a power of ten.
 * float_json_text places those digits in plain decimal or exponent form by where the decimal point
 * falls; float_display_text always writes plain decimal. Both settle sign, zero and non-finite
 * values before asking for digits, since shortest_digits expects a finite non-zero magnitude.
 */
#include "platform/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tolvenmark::json::detail {
namespace {

// The shortest round-trip digits of a finite, non-zero magnitude: value = digits * 10^exponent.
struct Shortest {
  std::string digits;
  int exponent = 0;
};

// Traced: 1500 prints as 1.5e+03, giving digits 15 and exponent 3 - 1 = 2, since 15 × 10^2 = 1500;
// atoi accepts the explicit plus sign.
Shortest shortest_digits(double magnitude) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  Shortest result;
  const auto e_at = text.find('e');
  for (char c : text.substr(0, e_at)) {
    if (c != '.') result.digits.push_back(c);
  }
  const int scientific_exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  // d.ddd x 10^s == dddd x 10^(s - (n - 1))
  result.exponent = scientific_exponent - static_cast<int>(result.digits.size() - 1);
  return result;
}

}  // namespace

std::string float_json_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  const Shortest s = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(s.digits.size());
  const int k = s.exponent;
  const int kk = length + k;  // 10^(kk-1) <= value < 10^kk
  // Examples: 60 has digits 6, k = 1, kk = 2 and gives 60.0; 1.5 has k = -1, kk = 1 and splits as
  // 1.5; 0.00001 has kk = -4 and gives 0. then four zeros and 1; 1.5e-7 has kk = -6 and falls to
  // the exponent form, written as kk - 1 = -7.
  if (k >= 0 && kk <= 16) {
    out += s.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += s.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += s.digits;
  } else {
    out += s.digits[0];
    if (length > 1) {
      out += '.';
      out += s.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string float_display_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  const Shortest s = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(s.digits.size());
  if (s.exponent >= 0) {
    out += s.digits;
    out.append(static_cast<std::size_t>(s.exponent), '0');
    out += ".0";
  } else if (length + s.exponent > 0) {
    const auto point = static_cast<std::size_t>(length + s.exponent);
    out += s.digits.substr(0, point);
    out += '.';
    out += s.digits.substr(point);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-(length + s.exponent)), '0');
    out += s.digits;
  }
  return out;
}

}  // namespace tolvenmark::json::detail
