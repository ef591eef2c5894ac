// Text forms of doubles shared by the writers and the reader's error texts. Internal to
// platform/json.
#pragma once

#include <string>

namespace tolvenmark::json::detail {

// The writers' form: the shortest digits that read back to the same double, laid out in
// plain decimal with ".0" on whole numbers for magnitudes from 1e-5 up to below 1e16 (60.0,
// 1.5, 0.00001, 1000000000000000.0), otherwise as a digit, optional fraction and "e" with the
// exponent without "+" or leading zeros (1e16, 1e-6, 1.5e-7, 1e20). NaN and infinities are
// "null".
std::string float_json_text(double value);

// The form used inside error texts ("floating point `1.0`"): the shortest digits written
// out in plain decimal, never with an exponent, and ".0" added when there is no point
// (1e20 reads "100000000000000000000.0").
std::string float_display_text(double value);

}  // namespace tolvenmark::json::detail
