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

#include <cstddef>

#include "tokenizer/unicode_classes.h"

namespace quillmere::tokenizer {

class PreTokenizer {
 public:
  explicit PreTokenizer(const UnicodeClasses& classes) : classes_(classes) {}

  // End of the piece that starts at `pos` (< end) in the valid UTF-8 text
  // s[0, end); the text is taken to end at `end` (for the lookahead too).
  std::size_t piece_end(const unsigned char* s, std::size_t pos, std::size_t end) const;

 private:
  struct Char {
    std::uint8_t bits;
    std::uint8_t len;
  };
  Char at(const unsigned char* s, std::size_t i) const;
  std::size_t upper_then_lower(const unsigned char* s, std::size_t i, std::size_t end) const;
  std::size_t upper_run(const unsigned char* s, std::size_t i, std::size_t end) const;
  static std::size_t contraction(const unsigned char* s, std::size_t i, std::size_t end);
  std::size_t white_space(const unsigned char* s, std::size_t pos, std::size_t end) const;

  const UnicodeClasses& classes_;
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_PRETOKENIZE_H_
