// Lexical rules shared by the TOON encoder and decoder.
#ifndef QUILLMERE_SRC_TOON_TOON_COMMON_H_
#define QUILLMERE_SRC_TOON_TOON_COMMON_H_

#include <cstddef>
#include <string_view>

namespace quillmere::toon {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A key that may stand unquoted: /^[A-Za-z_][A-Za-z0-9_.]*$/.
inline bool is_plain_key(std::string_view key) {
  // The loop checks key[0] again, which does no harm. "a.b_1" is plain; "1a", "a-b" and "" are
  // not.
  if (key.empty() || !(is_ascii_alpha(key[0]) || key[0] == '_')) return false;
  for (char c : key) {
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '.')) return false;
  }
  return true;
}

// Whether s[i..] is /[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?$/.
inline bool match_number_body(std::string_view s, std::size_t i) {
  // The caller has already stepped past any sign; i is where the digits should begin. "1.5e-3"
  // matches, while "1.", "1e", ".5" and "1x" fail.
  std::size_t start = i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  if (i == start) return false;
  if (i < s.size() && s[i] == '.') {
    std::size_t f = ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == f) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == e) return false;
  }
  // Anything left after the number, such as "12ab", fails the match.
  return i == s.size();
}

}  // namespace quillmere::toon

#endif  // QUILLMERE_SRC_TOON_TOON_COMMON_H_
