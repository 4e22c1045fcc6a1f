/*
 * Walks a checked JSON text by byte position instead of reading it into values. kind_at,
 * string_end and value_end find where a value starts and ends, string_content decodes a string
 * literal into a caller's scratch buffer, and append_compact, is_compact and keys_in_order_equal
 * build on these. Comparer tests two texts for deep equality in step and charges each value_end it
 * runs for unordered keys to a budget fixed at construction. Once that budget is spent, every
 * later equal call returns false. None of these functions checks syntax again, so every position
 * must be at the first byte of a value.
 */
#include "json/text_view.h"

#include <cstring>
#include <string>
#include <string_view>

#include "quillmere/json.h"
#include "quillmere/utf8.h"

namespace quillmere::json::text {

Kind kind_at(std::string_view t, std::size_t pos) {
  // Any byte not named here, which in a checked text is '-' or a digit, starts a number.
  switch (t[pos]) {
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case 'n':
      return Kind::kNull;
    case 'f':
      return Kind::kFalse;
    case 't':
      return Kind::kTrue;
    default:
      return Kind::kNumber;
  }
}

std::size_t string_end(std::string_view t, std::size_t pos) {
  const char* const begin = t.data();
  const char* const content = begin + pos + 1;
  const char* const end = begin + t.size();
  const char* p = content;
  while (true) {
    // The next quote ends the literal unless an odd run of backslashes
    // stands before it.
    const char* quote =
        static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    const char* run = quote;
    while (run > content && run[-1] == '\\') --run;
    // The run is counted back toward content and never reaches the opening quote. In "a\\" the
    // closing quote follows two backslashes, an even run, so it ends the literal; after "a\" the
    // run is one, odd, and the search goes on past that quote.
    if ((quote - run) % 2 == 0) return static_cast<std::size_t>(quote - begin) + 1;
    p = quote + 1;
  }
}

std::size_t value_end(std::string_view t, std::size_t pos) {
  switch (t[pos]) {
    case '"':
      return string_end(t, pos);
    case '[':
    case '{': {
      // Brackets balance outside strings, so a depth count finds the end.
      std::size_t depth = 0;
      while (true) {
        const char c = t[pos];
        if (c == '"') {
          pos = string_end(t, pos);
          continue;
        }
        if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          // The opening bracket lifts depth to one, so the closer that brings it back to zero is
          // the value's own; strings are jumped over whole, so brackets inside them never count.
          if (--depth == 0) return pos + 1;
        }
        ++pos;
      }
    }
    case 'n':
    case 't':
      // null and true take four bytes and false takes five, as a checked text spells them in full.
      return pos + 4;
    case 'f':
      return pos + 5;
    default:
      break;
  }
  ++pos;  // a sign or the first digit
  while (pos < t.size()) {
    const char c = t[pos];
    // Takes every byte that a number may hold, so -1.5e+3 runs to its last digit and stops at the
    // comma, bracket or space after it.
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

std::string_view string_content(std::string_view literal, std::string& scratch) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  const char* backslash = static_cast<const char*>(std::memchr(inner.data(), '\\', inner.size()));
  // Without an escape, the result views the literal's own bytes and scratch is untouched.
  // Otherwise the result views scratch and stays valid only until scratch is next changed.
  if (backslash == nullptr) return inner;
  scratch.clear();
  std::size_t i = 0;
  while (i < inner.size()) {
    const char* next =
        static_cast<const char*>(std::memchr(inner.data() + i, '\\', inner.size() - i));
    const std::size_t at =
        next == nullptr ? inner.size() : static_cast<std::size_t>(next - inner.data());
    scratch.append(inner.data() + i, at - i);
    if (at == inner.size()) break;
    const char e = inner[at + 1];
    i = at + 2;
    switch (e) {
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        std::uint32_t code = *read_hex4(inner, i);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          // The reader accepts a leading surrogate only with its trailing one.
          const std::uint32_t low = *read_hex4(inner, i + 2);
          // The low surrogate's hex digits start at i + 2, past its backslash and 'u', and i += 6
          // then moves past that whole escape.
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          scratch.push_back(static_cast<char>(0xF0 | (code >> 18)));
          scratch.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
          scratch.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          scratch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          append_utf8(code, scratch);
        }
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        scratch.push_back(e);
    }
  }
  return scratch;
}

bool literal_is_compact(std::string_view literal) {
  // Escaped literals are decoded and rewritten by the writer and must come back byte for byte, so
  // any escape spelled other than as the writer spells it makes the literal not compact.
  if (std::memchr(literal.data(), '\\', literal.size()) == nullptr) return true;
  std::string scratch;
  std::string written;
  append_string_literal(string_content(literal, scratch), written);
  return written == literal;
}

bool is_compact(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    // White space is tested only between tokens, because each string is jumped over whole and
    // spaces inside it are never seen.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
    if (c != '"') {
      ++i;
      continue;
    }
    const std::size_t end = string_end(t, i);
    if (!literal_is_compact(t.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

std::size_t append_compact(std::string_view t, std::size_t pos, std::string& out) {
  switch (kind_at(t, pos)) {
    case Kind::kString: {
      const std::size_t end = string_end(t, pos);
      const std::string_view literal = t.substr(pos, end - pos);
      if (std::memchr(literal.data(), '\\', literal.size()) == nullptr) {
        // No escape: the literal holds no byte that the writer escapes.
        out.append(literal);
      } else {
        // Decoding and rewriting makes the output spell each escape as the writer does, whatever
        // spelling the input used.
        std::string scratch;
        append_string_literal(string_content(literal, scratch), out);
      }
      return end;
    }
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      // The position the callback returns lets for_each_element find the comma or bracket that
      // follows each element.
      const std::size_t end = for_each_element(t, pos, [&](std::size_t at) {
        if (!first) out.push_back(',');
        first = false;
        return append_compact(t, at, out);
      });
      out.push_back(']');
      return end;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      const std::size_t end = for_each_member(t, pos, [&](std::string_view key, std::size_t at) {
        if (!first) out.push_back(',');
        first = false;
        // The key literal is passed as a text of its own, so position 0 lands in the string case
        // and gets the same rewriting as a string value.
        append_compact(key, 0, out);
        out.push_back(':');
        return append_compact(t, at, out);
      });
      out.push_back('}');
      return end;
    }
    default: {
      // Literals and numbers: the writer gives back the reader's spelling
      // of every number (a spelling it would change is kept as a number
      // literal), so the text is copied.
      const std::size_t end = value_end(t, pos);
      out.append(t.substr(pos, end - pos));
      return end;
    }
  }
}

namespace {

// The keys of a text in document order: every string literal followed by
// a colon is a key, and strings are passed over whole, so a scan from the
// start finds them in order.
class KeyCursor {
 public:
  explicit KeyCursor(std::string_view t) : t_(t) {}

  // The next key literal, or an empty view when there is none.
  std::string_view next() {
    while (true) {
      const char* quote =
          static_cast<const char*>(std::memchr(t_.data() + pos_, '"', t_.size() - pos_));
      if (quote == nullptr) return {};
      const std::size_t start = static_cast<std::size_t>(quote - t_.data());
      pos_ = string_end(t_, start);
      const std::size_t after = skip_space(t_, pos_);
      // Each string is passed over whole, so a colon inside a value string never makes a key. A
      // string counts as a key only when the next non-space byte is a colon, and because a key
      // literal has at least its two quotes, the empty view can mark the end.
      if (after < t_.size() && t_[after] == ':') return t_.substr(start, pos_ - start);
    }
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

bool keys_in_order_equal(std::string_view a, std::string_view b) {
  KeyCursor x(a);
  KeyCursor y(b);
  std::string sx;
  std::string sy;
  while (true) {
    const std::string_view kx = x.next();
    const std::string_view ky = y.next();
    // The walk stops when either text runs out of keys, and the answer is true only when both run
    // out together.
    if (kx.empty() || ky.empty()) return kx.empty() && ky.empty();
    // Equal spellings skip decoding, and sx and sy are separate buffers so both decoded views stay
    // alive for the comparison.
    if (kx != ky && string_content(kx, sx) != string_content(ky, sy)) return false;
  }
}

bool numbers_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return (a == "0.0" && b == "-0.0") || (a == "-0.0" && b == "0.0");
}

// The budget counts bytes that skip reads: for texts of 100 and 60 bytes it is 2 * 160 = 320.
Comparer::Comparer(std::string_view a, std::string_view b)
    : a_(a), b_(b), budget_(2 * (a.size() + b.size())) {}

std::size_t Comparer::skip(std::string_view t, std::size_t pos) {
  if (gave_up_) return std::string_view::npos;
  const std::size_t end = value_end(t, pos);
  // The cost is the length of the skipped value, so reading the same bytes twice is charged twice.
  const std::size_t cost = end - pos;
  if (gave_up_ || cost > budget_) {
    gave_up_ = true;
    return std::string_view::npos;
  }
  budget_ -= cost;
  return end;
}

bool Comparer::same_key(std::string_view x_literal, std::string_view y_literal) {
  if (x_literal == y_literal) return true;
  // Spelled apart, they may still hold the same text.
  const bool escapes = std::memchr(x_literal.data(), '\\', x_literal.size()) != nullptr ||
                       std::memchr(y_literal.data(), '\\', y_literal.size()) != nullptr;
  // Two literals without a backslash hold their bytes as they stand, so bytes that differ already
  // mean different text and nothing is decoded. The two scratch members keep both decoded views
  // alive at once.
  return escapes && string_content(x_literal, scratch_x_) == string_content(y_literal, scratch_y_);
}

bool Comparer::equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end) {
  if (gave_up_) return false;
  const Kind kx = kind_at(a_, x);
  const Kind ky = kind_at(b_, y);
  // Values of different kinds are unequal at once, leaving x_end and y_end unset, since these are
  // only promised on true.
  if (kx != ky) return false;
  switch (kx) {
    case Kind::kString: {
      x_end = string_end(a_, x);
      y_end = string_end(b_, y);
      // String values are compared the same way as keys, as decoded text.
      return same_key(a_.substr(x, x_end - x), b_.substr(y, y_end - y));
    }
    case Kind::kArray:
      // Each lambda sends element or member values back to equal, so nested values recurse through
      // this same comparer and share its budget and gave_up_ flag.
      return arrays_equal(x, y, x_end, y_end,
                          [this](std::size_t xv, std::size_t yv, std::size_t& xe,
                                 std::size_t& ye) { return equal(xv, yv, xe, ye); });
    case Kind::kObject:
      return objects_equal(x, y, x_end, y_end,
                           [this](std::size_t xv, std::size_t yv, std::size_t& xe,
                                  std::size_t& ye) { return equal(xv, yv, xe, ye); });
    case Kind::kNumber:
      x_end = value_end(a_, x);
      y_end = value_end(b_, y);
      return numbers_equal(a_.substr(x, x_end - x), b_.substr(y, y_end - y));
    default:  // null, false, true: the kind says it all
      x_end = value_end(a_, x);
      y_end = value_end(b_, y);
      return true;
  }
}

}  // namespace quillmere::json::text
