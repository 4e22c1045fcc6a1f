// The o200k_base pre-tokenizer: splits text into the pieces that the pattern
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}
//   | ?[^\s\p{L}\p{N}]+[\r\n/]*
//   |\s*[\r\n]+
//   |\s+(?!\S)
//   |\s+
//
// matches under leftmost-first, backtracking semantics, written out by hand
// for this one pattern. Every code point belongs to some alternative, so the
// pieces tile the text.
#ifndef QUILLMERE_TOKENIZER_PRETOKENIZE_H_
#define QUILLMERE_TOKENIZER_PRETOKENIZE_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "tokenizer/unicode_classes.h"

namespace quillmere::tokenizer {

inline constexpr std::array<std::uint8_t, 128> kAsciiClasses = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpperish | kLetter;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLowerish | kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNumber;
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = kSpace;
  t[' '] = kSpace;
  return t;
}();

class PreTokenizer {
 public:
  explicit PreTokenizer(const UnicodeClasses& classes) : classes_(classes) {}

  // End of the piece that starts at `pos` (< end) in the valid UTF-8 text
  // s[0, end); the text is taken to end at `end` (for the lookahead too).
  std::size_t piece_end(const unsigned char* s, std::size_t pos, std::size_t end) const;

  // Class bits of the character at s[i] of valid UTF-8; `len` receives its
  // length in bytes.
  std::uint8_t class_at(const unsigned char* s, std::size_t i, std::size_t& len) const {
    Char c = at(s, i);
    len = c.len;
    return c.bits;
  }

 private:
  struct Char {
    std::uint8_t bits;
    std::uint8_t len;
  };
  // Class bits and length of the character at s[i].
  [[gnu::always_inline]] Char at(const unsigned char* s, std::size_t i) const {
    unsigned c = s[i];
    if (c < 0x80) return {kAsciiClasses[c], 1};
    std::uint32_t cp;
    std::uint8_t len;
    if (c < 0xE0) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if (c < 0xF0) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      len = 4;
    }
    return {classes_.of(cp), len};
  }
  std::size_t upper_then_lower(const unsigned char* s, std::size_t i, std::size_t end) const;
  std::size_t upper_run(const unsigned char* s, std::size_t i, std::size_t end) const;
  static std::size_t ascii_piece_end(const unsigned char* s, std::size_t pos, std::size_t end);
  static std::size_t contraction(const unsigned char* s, std::size_t i, std::size_t end);
  std::size_t white_space(const unsigned char* s, std::size_t pos, std::size_t end) const;

  const UnicodeClasses& classes_;
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_PRETOKENIZE_H_
