/*
 * Turns error-related values into text: a fixed name for each error kind, a double-quoted escaped
 * form of a byte string, and a decimal spelling of a double that never uses an exponent. The three
 * functions share no state and can be called in any order.
 */
#include "quillmere/error.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace quillmere {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidInput:
      return "invalid_input";
    case ErrorKind::kSafety:
      return "safety";
    case ErrorKind::kEstimator:
      return "estimator";
    case ErrorKind::kConfig:
      return "config";
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kIo:
      return "io";
    case ErrorKind::kCancelled:
      return "cancelled";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "unknown";
}

std::string quote_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \xNN with two lowercase hex digits, so byte 0x01
        // gives \x01; bytes from 0x80 up pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits in scientific form, then moved into
  // positional notation by hand so that no exponent is ever shown.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    negative = true;
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(pos, e - pos);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // digits = d0 d1 d2 ..., value = 0.d0d1d2... * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  if (negative) out.push_back('-');
  // Point at or before the first digit: 0.0015 is 1.5e-03, so the digits are 15, the exponent is
  // -3 and the point is -2, giving 0., then two zeros, then 15.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace quillmere
