#include "tokenizer/pretokenize.h"

#include <array>

namespace quillmere::tokenizer {
namespace {

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// Not a letter, a number or white space: [^\s\p{L}\p{N}].
constexpr bool is_punct(std::uint8_t bits) { return (bits & (kSpace | kLetter | kNumber)) == 0; }

}  // namespace

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from `i`. The
// greedy star takes the whole upper-ish run; when no lower-ish character
// follows, backtracking ends the match right after the last lower-ish
// character inside that run.
std::size_t PreTokenizer::upper_then_lower(const unsigned char* s, std::size_t i,
                                           std::size_t end) const {
  std::size_t last_lower_end = kNoMatch;
  while (i < end) {
    Char ch = at(s, i);
    if (!(ch.bits & kUpperish)) break;
    i += ch.len;
    if (ch.bits & kLowerish) last_lower_end = i;
  }
  if (i < end && (at(s, i).bits & kLowerish)) {
    while (i < end) {
      Char ch = at(s, i);
      if (!(ch.bits & kLowerish)) break;
      i += ch.len;
    }
    return i;
  }
  return last_lower_end;
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from `i`.
std::size_t PreTokenizer::upper_run(const unsigned char* s, std::size_t i, std::size_t end) const {
  std::size_t start = i;
  while (i < end) {
    Char ch = at(s, i);
    if (!(ch.bits & kUpperish)) break;
    i += ch.len;
  }
  if (i == start) return kNoMatch;
  while (i < end) {
    Char ch = at(s, i);
    if (!(ch.bits & kLowerish)) break;
    i += ch.len;
  }
  return i;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? at `i`. Under simple case folding the only
// non-ASCII letter that matches is U+017F LATIN SMALL LETTER LONG S.
std::size_t PreTokenizer::contraction(const unsigned char* s, std::size_t i, std::size_t end) {
  if (i + 1 >= end || s[i] != '\'') return i;
  unsigned c = s[i + 1] | 0x20u;
  if (s[i + 1] >= 0x80) {
    if (s[i + 1] == 0xC5 && i + 2 < end && s[i + 2] == 0xBF) return i + 3;
    return i;
  }
  switch (c) {
    case 's':
    case 't':
    case 'm':
    case 'd':
      return i + 2;
    case 'r':
    case 'v':
      return (i + 2 < end && (s[i + 2] | 0x20u) == 'e') ? i + 3 : i;
    case 'l':
      return (i + 2 < end && (s[i + 2] | 0x20u) == 'l') ? i + 3 : i;
    default:
      return i;
  }
}

// \s*[\r\n]+ | \s+(?!\S) | \s+ at `pos`, which holds white space.
std::size_t PreTokenizer::white_space(const unsigned char* s, std::size_t pos,
                                      std::size_t end) const {
  std::size_t i = pos;
  std::size_t last_newline_end = kNoMatch;
  std::size_t last_start = pos;
  while (i < end) {
    Char ch = at(s, i);
    if (!(ch.bits & kSpace)) break;
    last_start = i;
    i += ch.len;
    if (s[last_start] == '\r' || s[last_start] == '\n') last_newline_end = i;
  }
  // The first alternative backtracks to the last line break of the run.
  if (last_newline_end != kNoMatch) return last_newline_end;
  // The run reaches the end of the text: nothing non-space follows it.
  if (i == end) return i;
  // A non-space follows: give back the run's last character, if that leaves
  // at least one; otherwise the plain \s+ takes the single character.
  return last_start > pos ? last_start : i;
}

// The pieces that start with ASCII and stay in ASCII as far as the pattern
// needs to look, or kNoMatch when the general path must decide.
std::size_t PreTokenizer::ascii_piece_end(const unsigned char* s, std::size_t pos,
                                          std::size_t end) {
  unsigned c = s[pos];
  std::uint8_t b = kAsciiClasses[c];
  bool newline = c == '\r' || c == '\n';
  // An optional prefix and letters, upper case then lower case: both letter
  // alternatives end where the ASCII letters end.
  std::size_t i = (b & (kLetter | kNumber)) || newline ? pos : pos + 1;
  std::size_t k = i;
  while (k < end && static_cast<unsigned>(s[k] - 'A') < 26u) ++k;
  while (k < end && static_cast<unsigned>(s[k] - 'a') < 26u) ++k;
  if (k > i) return k == end || s[k] < 0x80 ? contraction(s, k, end) : kNoMatch;
  if (b & kLetter) return kNoMatch;  // a letter followed by non-ASCII
  // From here the character after `pos` is neither an ASCII letter nor (if
  // ASCII) able to start a letter piece.
  bool next_ascii = pos + 1 == end || s[pos + 1] < 0x80;
  if (!next_ascii) return kNoMatch;
  if (b & kNumber) {
    k = pos + 1;
    while (k < end && k < pos + 3 && static_cast<unsigned>(s[k] - '0') < 10u) ++k;
    return k == pos + 3 || k == end || s[k] < 0x80 ? k : kNoMatch;
  }
  if (is_punct(b) || (c == ' ' && pos + 1 < end && is_punct(kAsciiClasses[s[pos + 1]]))) {
    k = c == ' ' ? pos + 1 : pos;
    while (k < end && s[k] < 0x80 && is_punct(kAsciiClasses[s[k]])) ++k;
    if (k < end && s[k] >= 0x80) return kNoMatch;
    while (k < end && (s[k] == '\r' || s[k] == '\n' || s[k] == '/')) ++k;
    return k;
  }
  // White space: the same rules as white_space(), for an ASCII run.
  std::size_t last_newline_end = kNoMatch;
  k = pos;
  while (k < end && s[k] < 0x80 && (kAsciiClasses[s[k]] & kSpace)) {
    if (s[k] == '\r' || s[k] == '\n') last_newline_end = k + 1;
    ++k;
  }
  if (k < end && s[k] >= 0x80) return kNoMatch;
  if (last_newline_end != kNoMatch) return last_newline_end;
  if (k == end) return k;
  return k - pos >= 2 ? k - 1 : k;
}

std::size_t PreTokenizer::piece_end(const unsigned char* s, std::size_t pos,
                                    std::size_t end) const {
  if (s[pos] < 0x80) {
    std::size_t e = ascii_piece_end(s, pos, end);
    if (e != kNoMatch) return e;
  }
  Char c0 = at(s, pos);
  std::size_t e;
  if (c0.bits & kLetter) {
    e = upper_then_lower(s, pos, end);
    if (e == kNoMatch) e = upper_run(s, pos, end);
    return contraction(s, e, end);
  }
  bool newline = s[pos] == '\r' || s[pos] == '\n';
  if (!(c0.bits & kNumber) && !newline) {
    // [^\r\n\p{L}\p{N}]? is greedy: first with the prefix, then without it
    // (which only matters for a mark, itself upper- and lower-ish).
    std::size_t after = pos + c0.len;
    e = upper_then_lower(s, after, end);
    if (e == kNoMatch && (c0.bits & kMark)) e = upper_then_lower(s, pos, end);
    if (e == kNoMatch) e = upper_run(s, after, end);
    if (e != kNoMatch) return contraction(s, e, end);
  }
  if (c0.bits & kNumber) {
    std::size_t i = pos + c0.len;
    for (int k = 1; k < 3 && i < end; ++k) {
      Char ch = at(s, i);
      if (!(ch.bits & kNumber)) break;
      i += ch.len;
    }
    return i;
  }
  std::size_t i = kNoMatch;
  if (is_punct(c0.bits)) {
    i = pos;
  } else if (s[pos] == ' ' && pos + 1 < end && is_punct(at(s, pos + 1).bits)) {
    i = pos + 1;
  }
  if (i != kNoMatch) {
    while (i < end) {
      Char ch = at(s, i);
      if (!is_punct(ch.bits)) break;
      i += ch.len;
    }
    while (i < end && (s[i] == '\r' || s[i] == '\n' || s[i] == '/')) ++i;
    return i;
  }
  return white_space(s, pos, end);
}

}  // namespace quillmere::tokenizer
