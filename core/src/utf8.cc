/*
 * Validates, repairs and describes UTF-8 byte strings, and converts four hex digits or a code
 * point. All three UTF-8 routines step through the input with decode_one, which accepts one
 * well-formed sequence or reports how many bytes an ill-formed one spans. is_valid_utf8 skips
 * ASCII eight bytes at a time. repair_utf8 returns valid input unchanged and otherwise swaps each
 * ill-formed span for U+FFFD. describe_utf8_error reports only the first bad span.
 */
#include "quillmere/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillmere {
namespace {

// Length of the valid sequence starting at `i`, or 0 when invalid; `maximal`
// receives the length of the maximal subpart of an ill-formed sequence (at
// least 1), which is what one replacement character stands for.
std::size_t decode_one(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& maximal) {
  unsigned char c = s[i];
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the first continuation byte only; later ones always take 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 rejects overlong forms and ED rejects surrogates by narrowing the second byte.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 rejects overlong forms and F4 caps values at U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and lone continuation bytes fail with maximal left at 1.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of input also fails, but maximal keeps the bytes already matched: E2 82 at the
    // end gives 0 with maximal 2.
    if (i + k >= n) return 0;
    unsigned char b = s[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    std::uint64_t word;
    // memcpy reads the eight bytes without an aligned load; the mask result is zero only when
    // every byte is below 0x80.
    if (i + 8 <= n && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    std::size_t len = decode_one(s, n, i, maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::string out;
  // Extra room because one invalid byte grows into the three-byte U+FFFD.
  out.reserve(n + n / 2);
  std::size_t i = 0;
  while (i < n) {
    std::size_t maximal;
    std::size_t len = decode_one(s, n, i, maximal);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // One replacement per maximal subpart, so E2 82 41 becomes U+FFFD then "A".
      i += maximal;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::optional<std::string> describe_utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    std::size_t len = decode_one(s, n, i, maximal);
    if (len != 0) {
      i += len;
      continue;
    }
    bool lead = s[i] >= 0xC2 && s[i] <= 0xF4;
    // A well-formed prefix cut off by the end is called incomplete: bytes 61 62 E2 82 report index
    // 2.
    if (lead && i + maximal == n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(maximal) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_hex4(std::string_view s, std::size_t at) {
  // Needs four bytes from `at`; "00e9" builds 0, 0, 14, then 14*16+9 = 233.
  if (at > s.size() || s.size() - at < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char h = s[k];
    std::uint32_t digit;
    if (h >= '0' && h <= '9') {
      digit = static_cast<std::uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      digit = static_cast<std::uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      digit = static_cast<std::uint32_t>(h - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::uint32_t code, std::string& out) {
  // Emits one to three bytes by size; 0xE9 becomes C3 A9.
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace quillmere
