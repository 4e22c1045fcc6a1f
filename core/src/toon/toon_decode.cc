// TOON decoder: a recursive reader over the document's lines, one function
// per construct (object body, field, array body, list item, keyed table).
// Recursion follows indentation scopes and is bounded by json::kMaxDepth.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/toon.h"
#include "quillmere/utf8.h"
#include "toon/toon_common.h"

namespace quillmere::toon {
namespace {

// Used both as the result of a failed search and as the failure return of parse_quoted.
constexpr std::size_t npos = std::string_view::npos;

// Only lines with content are kept. Blank lines leave a mark on the next kept line, and comment
// lines leave no mark at all.
struct Line {
  std::size_t number;        // 1-based, in the input as given
  std::size_t depth;         // indentation level
  std::string_view content;  // after the indentation, without trailing spaces or CR
  bool blank_before;         // a blank line lies between this and the previous kept line
};

// A field of a table header: a leaf, or a nested group with its sub-fields.
struct FieldSpec {
  std::string name;
  std::vector<FieldSpec> children;
  // Set when the name is followed by '{'. parse_fields refuses an empty list, so a group always
  // has at least one child.
  bool group = false;
};

// Filled in by try_header. keyed (a ':' inside the brackets) makes the value an object with one
// row per line, each under that line's key. delim is ',', '\t' or '|'.
struct Header {
  bool has_key = false;
  std::string key;
  std::uint64_t length = 0;  // as declared; only ever compared with what is read
  bool keyed = false;
  char delim = ',';
  bool has_fields = false;
  std::vector<FieldSpec> fields;
  // The number of cells each row must have in strict mode.
  std::size_t leaf_count = 0;
  std::size_t group_levels = 0;  // 1 for a flat field list, +1 per nested group level
  std::string_view rest;         // after the colon, trimmed
};

// kNone means the line is not a header and is read some other way. kError means error_ has already
// been set.
enum class HeaderParse { kNone, kHeader, kError };

// Trims spaces only; tabs stay.
std::string_view trim_spaces(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  std::size_t e = s.size();
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// Position of the first `ch` outside double quotes, or npos. Inside quotes a
// backslash protects the next character.
std::size_t find_unquoted(std::string_view s, char ch) {
  // An unclosed quote keeps the rest of the line quoted, so the result is npos. A backslash at the
  // very end steps past the last character.
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ch) {
      return i;
    }
  }
  return npos;
}

bool is_list_item(std::string_view content) {
  // A bare "-" is an item (an empty object in parse_list_item). "-x", with no space after the
  // hyphen, is not an item.
  return content == "-" || (content.size() >= 2 && content[0] == '-' && content[1] == ' ');
}

// split_lines first turns the text into Line records. A recursive descent over them then uses pos_
// as its cursor. Every method returns false after an error has been recorded, and the first
// recorded error is the one reported. A Parser keeps its state between calls, so it serves one
// decode.
class Parser {
 public:
  Parser(const DecodeOptions& options) : options_(options) {}

  Result<json::Value> run(std::string_view text) {
    if (!split_lines(text)) return std::unexpected(*error_);
    json::Value value;
    if (!parse_document(value)) return std::unexpected(*error_);
    return value;
  }

 private:
  bool strict() const { return options_.strict; }

  // Only the first message is kept. The innermost failure is recorded first, and the outer callers
  // that pass false on do not overwrite it.
  bool fail(std::size_t line, std::string what) {
    if (!error_) {
      error_ =
          CoreError{ErrorKind::kInvalidInput, std::move(what) + " at line " + std::to_string(line)};
    }
    return false;
  }

  // ---- lines -------------------------------------------------------------

  bool split_lines(std::string_view text) {
    std::size_t start = 0;
    std::size_t number = 0;
    bool blank_pending = false;
    // The <= lets the empty piece after a trailing newline be visited: "a\n" gives "a" and then a
    // blank piece. The two breaks on npos end the loop.
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      std::size_t end = nl == npos ? text.size() : nl;
      std::string_view raw = text.substr(start, end - start);
      ++number;
      start = end + 1;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      // Every line is checked, comment lines included, before the comment test.
      if (!is_valid_utf8(raw)) return fail(number, "invalid UTF-8");
      std::size_t spaces = 0;
      while (spaces < raw.size() && raw[spaces] == ' ') ++spaces;
      // Only a '#' after spaces alone starts a comment. After a tab, "#..." is kept as content.
      if (spaces < raw.size() && raw[spaces] == '#') {
        if (nl == npos) break;
        continue;  // comment line
      }
      std::size_t ws = spaces;
      std::size_t width = spaces;
      bool tab = false;
      // A tab counts as options_.indent columns. With indent 2, "  \tx" has width 4, which is
      // depth 2 when tabs are allowed.
      while (ws < raw.size() && (raw[ws] == ' ' || raw[ws] == '\t')) {
        if (raw[ws] == '\t') {
          tab = true;
          width += options_.indent;
        } else {
          ++width;
        }
        ++ws;
      }
      if (ws == raw.size()) {
        blank_pending = true;
      } else {
        if (strict()) {
          if (tab) return fail(number, "tab in indentation");
          // Only the leading spaces are checked. When this check is off, width / indent rounds
          // down: 3 spaces at indent 2 give depth 1.
          if (spaces % options_.indent != 0) {
            return fail(number, "indentation of " + std::to_string(spaces) +
                                    " spaces is not a multiple of " +
                                    std::to_string(options_.indent));
          }
        }
        std::string_view content = raw.substr(ws);
        while (!content.empty() && content.back() == ' ') content.remove_suffix(1);
        // lines_ is not changed after this, so pointers from peek stay valid for the whole parse.
        lines_.push_back(Line{number, width / options_.indent, content, blank_pending});
        blank_pending = false;
      }
      if (nl == npos) break;
    }
    return true;
  }

  const Line* peek() const { return pos_ < lines_.size() ? &lines_[pos_] : nullptr; }

  // Consumes the current line; inside an array span no blank line may
  // precede it in strict mode.
  bool advance() {
    const Line& line = lines_[pos_];
    // The line being consumed carries blank_before. The array parsers raise span_ only after their
    // first row or item, so a blank line before the first row passes, and one between rows fails.
    if (strict() && span_ > 0 && line.blank_before)
      return fail(line.number, "blank line inside an array");
    ++pos_;
    return true;
  }

  // ---- tokens ------------------------------------------------------------

  // Reads the quoted string that starts at s[start] into `out`; returns the
  // index after its closing quote, or npos after failing.
  std::size_t parse_quoted(std::string_view s, std::size_t start, std::size_t line,
                           std::string& out) {
    std::size_t i = start + 1;
    // run marks the start of a stretch that is copied unchanged, in one piece, when an escape or
    // the closing quote is reached.
    std::size_t run = i;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        out.append(s.substr(run, i - run));
        return i + 1;
      }
      if (c == '\\') {
        out.append(s.substr(run, i - run));
        if (i + 1 >= s.size()) {
          fail(line, "unterminated escape in quoted string");
          return npos;
        }
        char e = s[i + 1];
        switch (e) {
          case '\\':
            out.push_back('\\');
            break;
          case '"':
            out.push_back('"');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            const std::optional<std::uint32_t> code = read_hex4(s, i + 2);
            if (!code) {
              fail(line, "\\u escape needs four hexadecimal digits");
              return npos;
            }
            const std::uint32_t cp = *code;
            // A surrogate is refused on its own and pairs are not combined, so the output never
            // holds an encoded surrogate.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              fail(line, "surrogate code point in \\u escape");
              return npos;
            }
            append_utf8(cp, out);
            // Together with the i += 2 below, this skips all six characters of the escape.
            i += 4;
            break;
          }
          default:
            fail(line, "invalid escape sequence " + quote_string_literal(std::string("\\") + e));
            return npos;
        }
        i += 2;
        run = i;
        continue;
      }
      // Raw control characters are refused, except tab, which may stand as it is.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        fail(line, "control character in quoted string");
        return npos;
      }
      ++i;
    }
    fail(line, "unterminated quoted string");
    return npos;
  }

  bool parse_number(std::string_view token, json::Value& out) {
    bool fractional = token.find_first_of(".eE") != npos;
    const char* first = token.data();
    const char* last = first + token.size();
    // A whole number tries int64 first, then uint64 if it has no sign. A token past both ranges
    // falls through to the double parse below.
    if (!fractional) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) {
        out = i;
        return true;
      }
      if (token[0] != '-') {
        std::uint64_t u = 0;
        r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out = u;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // An integer beyond 64 bits, or a number out of double range, is kept as
    // written, as the JSON reader keeps it.
    if ((!fractional && r.ec == std::errc()) || r.ec == std::errc::result_out_of_range) {
      // The literal is json::kNumberLiteralMark followed by the token text, stored as a string.
      std::string literal(1, json::kNumberLiteralMark);
      literal.append(token);
      out = json::String(literal);
      return true;
    }
    if (r.ec != std::errc()) return false;
    if (!std::isfinite(d)) {
      out = nullptr;
    } else if (fractional && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
      out = static_cast<std::int64_t>(d);
    } else {
      out = d;
    }
    return true;
  }

  // A primitive token (already trimmed).
  bool parse_token(std::string_view token, std::size_t line, json::Value& out) {
    if (token.empty()) {
      out = json::String();
      return true;
    }
    if (token[0] == '"') {
      std::string s;
      std::size_t end = parse_quoted(token, 0, line, s);
      if (end == npos) return false;
      // For example, "\"a\"b" fails here.
      if (end != token.size()) return fail(line, "unexpected characters after a quoted string");
      out = json::String(s);
      return true;
    }
    if (token == "true") {
      out = true;
      return true;
    }
    if (token == "false") {
      out = false;
      return true;
    }
    if (token == "null") {
      out = nullptr;
      return true;
    }
    std::size_t i = token[0] == '-' ? 1 : 0;
    if (match_number_body(token, i)) {
      // A leading zero keeps the token a string: "05" and "-012" stay text, while "0", "-0" and
      // "0.5" are numbers. A number that parse_number refuses also ends up as a string.
      bool leading_zero = i + 1 < token.size() && token[i] == '0' && is_ascii_digit(token[i + 1]);
      if (!leading_zero && parse_number(token, out)) return true;
    }
    out = json::String(token.data(), token.size());
    return true;
  }

  // A key token: quoted keys are unescaped, any other token is taken as it is.
  bool parse_key(std::string_view raw, std::size_t line, std::string& key) {
    std::string_view token = trim_spaces(raw);
    if (!token.empty() && token[0] == '"') {
      std::size_t end = parse_quoted(token, 0, line, key);
      if (end == npos) return false;
      if (end != token.size()) return fail(line, "unexpected characters after a quoted key");
      return true;
    }
    // An unquoted key is taken as it is, spaces inside included, for example "a b".
    key.assign(token.data(), token.size());
    return true;
  }

  // Splits on the unquoted `delim`; tokens are trimmed. An empty text has no
  // tokens.
  void split(std::string_view s, char delim, std::vector<std::string_view>& tokens) {
    tokens.clear();
    if (s.empty()) return;
    bool quoted = false;
    std::size_t start = 0;
    // A delimiter inside quotes does not split, and the quotes stay in the token for parse_token
    // to unescape. "a,,b," gives "a", "", "b" and "".
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (quoted) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == delim) {
        tokens.push_back(trim_spaces(s.substr(start, i - start)));
        start = i + 1;
      }
    }
    tokens.push_back(trim_spaces(s.substr(start)));
  }

  // ---- headers -----------------------------------------------------------

  // A malformed header is an error in strict mode when the line has a colon;
  // otherwise the line is read by the other line classes.
  HeaderParse malformed(std::string_view content, std::size_t line, const char* what) {
    if (strict() && find_unquoted(content, ':') != npos) {
      fail(line, what);
      return HeaderParse::kError;
    }
    return HeaderParse::kNone;
  }

  // Enters with j on '{' and leaves j just past the matching '}'. levels records the deepest
  // nesting. For example, "{a,b{c,d}}" gives a and group b(c,d), with 3 leaves and 2 levels.
  bool parse_fields(std::string_view s, std::size_t& j, char delim, std::size_t line,
                    std::size_t nesting, std::vector<FieldSpec>& fields, std::size_t& leaves,
                    std::size_t& levels) {
    if (nesting > json::kMaxDepth) return fail(line, "field groups nested too deeply");
    levels = std::max(levels, nesting);
    ++j;  // '{'
    while (true) {
      FieldSpec field;
      if (j < s.size() && s[j] == '"') {
        std::size_t end = parse_quoted(s, j, line, field.name);
        if (end == npos) return false;
        j = end;
      } else {
        std::size_t b = j;
        while (j < s.size() && s[j] != delim && s[j] != '{' && s[j] != '}') ++j;
        std::string_view name = trim_spaces(s.substr(b, j - b));
        if (name.empty()) {
          // "{}" is reported as an empty list and "{a,}" as an empty name.
          return fail(line, j < s.size() && s[j] == '}' && b > 0 && s[b - 1] == '{'
                                ? "empty field list in header"
                                : "empty field name in header");
        }
        if (name.find_first_of(",|\t") != npos) return fail(line, "header delimiter mismatch");
        if (name.find_first_of(":[]\"") != npos)
          return fail(line, "malformed field list in header");
        field.name.assign(name.data(), name.size());
      }
      if (j < s.size() && s[j] == '{') {
        field.group = true;
        if (!parse_fields(s, j, delim, line, nesting + 1, field.children, leaves, levels))
          return false;
      } else {
        ++leaves;
      }
      // Only siblings at the same level are compared. When the check is off, both are kept and
      // insert later lets the last value win.
      if (strict()) {
        for (const FieldSpec& f : fields) {
          if (f.name == field.name)
            return fail(line, "duplicate field " + quote_string_literal(f.name));
        }
      }
      fields.push_back(std::move(field));
      if (j >= s.size()) return fail(line, "unmatched brace in header");
      if (s[j] == delim) {
        ++j;
        continue;
      }
      if (s[j] == '}') {
        ++j;
        return true;
      }
      return fail(line, "malformed field list in header");
    }
  }

  // Forms accepted: "\"key\"[...]", plain key[...], or "[..." with no key. kNone sends the line
  // back to be read as a field, item or row.
  HeaderParse try_header(std::string_view content, std::size_t line, Header& h) {
    std::size_t i = 0;
    if (content.empty()) return HeaderParse::kNone;
    if (content[0] == '"') {
      std::size_t k = 1;
      while (k < content.size() && content[k] != '"') k += content[k] == '\\' ? 2 : 1;
      if (k >= content.size() || k + 1 >= content.size() || content[k + 1] != '[') {
        return HeaderParse::kNone;
      }
      if (parse_quoted(content, 0, line, h.key) == npos) return HeaderParse::kError;
      h.has_key = true;
      i = k + 1;
    } else if (content[0] != '[') {
      std::size_t b = content.find('[');
      if (b == npos) return HeaderParse::kNone;
      std::size_t colon = find_unquoted(content, ':');
      // A colon before the bracket means a plain field whose value holds a bracket, for example
      // "a: [x]".
      if (colon != npos && colon < b) return HeaderParse::kNone;
      std::string_view key = content.substr(0, b);
      // A key that is not plain, like "a b[2]:", does not make a header.
      if (!is_plain_key(key)) return HeaderParse::kNone;
      h.key.assign(key.data(), key.size());
      h.has_key = true;
      i = b;
    }
    // Bracket segment: "[" length [":"] [delim] "]".
    std::size_t j = i + 1;
    std::size_t digits = j;
    while (j < content.size() && is_ascii_digit(content[j])) ++j;
    if (j == digits) return malformed(content, line, "malformed array length in header");
    // "[0]" is accepted; "[01]" is malformed.
    if (j - digits > 1 && content[digits] == '0') {
      return malformed(content, line, "malformed array length in header");
    }
    std::uint64_t length = 0;
    for (std::size_t k = digits; k < j; ++k) {
      std::uint64_t d = static_cast<std::uint64_t>(content[k] - '0');
      // Saturates instead of wrapping. The length is only compared with counts, so a huge declared
      // length simply fails to match.
      length = length > (UINT64_MAX - d) / 10 ? UINT64_MAX : length * 10 + d;
    }
    h.length = length;
    // For example, "m[2:]{a,b}:" is keyed.
    if (j < content.size() && content[j] == ':') {
      h.keyed = true;
      ++j;
    }
    if (j < content.size() && (content[j] == '\t' || content[j] == '|')) h.delim = content[j++];
    if (j >= content.size() || content[j] != ']') {
      return malformed(content, line, "malformed bracket segment in header");
    }
    ++j;
    if (j < content.size() && content[j] == '{') {
      h.has_fields = true;
      std::size_t saved = j;
      if (!parse_fields(content, j, h.delim, line, 1, h.fields, h.leaf_count, h.group_levels)) {
        // When strict is off, the error that parse_fields recorded is dropped, so the line can be
        // read as an ordinary field.
        if (strict()) return HeaderParse::kError;
        error_.reset();
        j = saved;
        return HeaderParse::kNone;
      }
    }
    if (j >= content.size()) {
      // Unlike the malformed cases, this fails with strict off too.
      fail(line, "missing colon after array header");
      return HeaderParse::kError;
    }
    if (content[j] != ':') return malformed(content, line, "unexpected text after array header");
    if (h.keyed && !h.has_fields)
      return malformed(content, line, "keyed header without a field list");
    h.rest = trim_spaces(content.substr(j + 1));
    // A table header ends at its colon and its rows follow on the lines below. Only a plain array
    // takes inline values, as in "xs[3]: 1,2,3".
    if (h.has_fields && !h.rest.empty())
      return malformed(content, line, "unexpected content after a table header");
    return HeaderParse::kHeader;
  }

  // ---- structure ---------------------------------------------------------
  //
  // `nesting` counts the containers from the root down to the value being
  // built (the root container is 1), as the JSON reader counts them, so
  // every document the reader accepts survives a TOON round trip.

  bool check_nesting(std::size_t nesting, std::size_t line) {
    if (nesting > json::kMaxDepth) {
      return fail(line, "nesting deeper than " + std::to_string(json::kMaxDepth) + " levels");
    }
    return true;
  }

  // With strict off, a repeated key takes the last value and keeps its first position.
  bool insert(json::Object& obj, std::string_view key, json::Value&& value, std::size_t line) {
    auto it = obj.find(key);
    if (it != obj.end()) {
      if (strict()) return fail(line, "duplicate key " + quote_string_literal(key));
      it->value() = std::move(value);
      return true;
    }
    obj.emplace(key, std::move(value));
    return true;
  }

  // The root forms: no lines gives {}, a keyless header gives a root array or keyed object, "[]"
  // gives an empty array, and a single line without an unquoted colon gives a primitive ("hello"
  // is a string). Anything else is an object.
  bool parse_document(json::Value& out) {
    if (lines_.empty()) {
      out = json::Object();
      return true;
    }
    const Line& first = lines_[0];
    Header h;
    HeaderParse hp = try_header(first.content, first.number, h);
    if (hp == HeaderParse::kError) return false;
    // Root rows lie one level below the header line, and the root container counts as nesting 1.
    if (hp == HeaderParse::kHeader && !h.has_key) {
      pos_ = 1;
      if (h.keyed) {
        if (!parse_keyed_body(h, first, first.depth + 1, 1, out)) return false;
      } else if (!parse_array_body(h, first, first.depth + 1, 1, out)) {
        return false;
      }
      return check_trailing();
    }
    if (first.content == "[]") {
      out = json::Array();
      pos_ = 1;
      return check_trailing();
    }
    // "hello" on one line is a primitive. A text with two such lines goes to the object path and
    // fails there with a missing colon.
    if (lines_.size() == 1 && hp == HeaderParse::kNone &&
        find_unquoted(first.content, ':') == npos) {
      pos_ = 1;
      return parse_token(first.content, first.number, out);
    }
    json::Object obj;
    if (!parse_object_body(obj, 0, 1)) return false;
    out = std::move(obj);
    return true;
  }

  bool check_trailing() {
    // With strict off, lines left over are ignored.
    if (pos_ < lines_.size() && strict()) {
      return fail(lines_[pos_].number, "unexpected content after the root value");
    }
    return true;
  }

  // Fields at exactly `depth` until a shallower line or the end.
  bool parse_object_body(json::Object& obj, std::size_t depth, std::size_t nesting) {
    while (const Line* line = peek()) {
      if (line->depth < depth) break;
      if (line->depth > depth) {
        if (strict()) return fail(line->number, "unexpected indentation");
        // With strict off, an over-indented line is skipped and its content dropped.
        ++pos_;
        continue;
      }
      // Consuming the line first lets nested bodies start at the next line.
      if (!advance()) return false;
      if (!parse_field(line->content, *line, depth, obj, nesting)) return false;
    }
    return true;
  }

  // One field whose line stands at `depth`; its scope's content lies at
  // depth + 1.
  bool parse_field(std::string_view content, const Line& line, std::size_t depth, json::Object& obj,
                   std::size_t nesting) {
    Header h;
    HeaderParse hp = try_header(content, line.number, h);
    if (hp == HeaderParse::kError) return false;
    if (hp == HeaderParse::kHeader) {
      if (h.has_key) {
        json::Value value;
        bool ok = h.keyed ? parse_keyed_body(h, line, depth + 1, nesting + 1, value)
                          : parse_array_body(h, line, depth + 1, nesting + 1, value);
        if (!ok) return false;
        return insert(obj, h.key, std::move(value), line.number);
      }
      // With strict off, a keyless header falls through to the colon split, so "[2]: a,b" gets the
      // key "[2]".
      if (strict()) return fail(line.number, "array header without a key outside the root");
    }
    std::size_t colon = find_unquoted(content, ':');
    if (colon == npos) return fail(line.number, "missing colon after key");
    std::string key;
    if (!parse_key(content.substr(0, colon), line.number, key)) return false;
    std::string_view rest = trim_spaces(content.substr(colon + 1));
    json::Value value;
    // Containers made on this line are checked here; the body parsers check their own. A primitive
    // adds no level.
    if ((rest.empty() || rest == "[]") && !check_nesting(nesting + 1, line.number)) return false;
    if (rest.empty()) {
      json::Object child;
      const Line* next = peek();
      if (next != nullptr && next->depth > depth) {
        // With strict off, any deeper indentation is accepted and the child body is read at that
        // line's depth.
        if (strict() && next->depth != depth + 1) {
          return fail(next->number, "indentation jumps more than one level");
        }
        if (!parse_object_body(child, next->depth, nesting + 1)) return false;
      }
      value = std::move(child);
    } else if (rest == "[]") {
      value = json::Array();
    } else if (!parse_token(rest, line.number, value)) {
      return false;
    }
    return insert(obj, key, std::move(value), line.number);
  }

  // Builds one row object from its cells by walking the field list.
  bool fill_row(const std::vector<FieldSpec>& fields, const std::vector<std::string_view>& cells,
                std::size_t& next, std::size_t line, json::Object& row) {
    for (const FieldSpec& f : fields) {
      json::Value value;
      if (f.group) {
        json::Object child;
        if (!fill_row(f.children, cells, next, line, child)) return false;
        value = std::move(child);
      } else {
        if (next >= cells.size()) continue;  // lenient mode: missing cells stay absent
        if (!parse_token(cells[next++], line, value)) return false;
      }
      // Every row repeats the header's names, so this is where the output can outgrow the input.
      // Each key is charged at its length plus 4.
      if (!charge_key(f.name, line)) return false;
      if (!insert(row, f.name, std::move(value), line)) return false;
    }
    return true;
  }

  // Counts a key that a table row adds to the output.
  bool charge_key(std::string_view key, std::size_t line) {
    const std::size_t cost = key.size() + 4;
    // Written as a subtraction because row_keys_ never exceeds max_output, so nothing underflows
    // or overflows. With max 20 and key "name" (cost 8), the third row fails because 8 > 20-16.
    if (cost > options_.max_output - row_keys_) {
      return fail(line,
                  "decoded output would exceed " + std::to_string(options_.max_output) + " bytes");
    }
    row_keys_ += cost;
    return true;
  }

  bool check_width(const Header& h, std::size_t cells, std::size_t line) {
    if (strict() && cells != h.leaf_count) {
      return fail(line, "row has " + std::to_string(cells) + " values but the header declares " +
                            std::to_string(h.leaf_count) + " fields");
    }
    return true;
  }

  bool check_count(const Header& h, std::size_t count, const Line& header_line, const char* what) {
    if (strict() && count != h.length) {
      return fail(header_line.number, std::string("array declares ") + std::to_string(h.length) +
                                          " " + what + " but has " + std::to_string(count));
    }
    return true;
  }

  // The value under an array header; rows or items lie at `item_depth`.
  bool parse_array_body(const Header& h, const Line& header_line, std::size_t item_depth,
                        std::size_t nesting, json::Value& out) {
    // group_levels covers the row objects and their groups. A flat table adds 1 (its rows), while
    // a plain array adds 0 and checks only itself.
    if (!check_nesting(nesting + h.group_levels, header_line.number)) return false;
    json::Array arr;
    if (h.has_fields) {
      std::size_t count = 0;
      bool in_span = false;
      while (const Line* line = peek()) {
        // Rows are the lines at item_depth with no unquoted colon before the first delimiter. With
        // ',' as delimiter, "a: 1" ends the rows, but "x,y:z" is a row.
        if (line->depth != item_depth) break;
        std::size_t colon = find_unquoted(line->content, ':');
        if (colon != npos) {
          std::size_t d = find_unquoted(line->content, h.delim);
          if (d == npos || colon < d) break;  // a key-value line ends the rows
        }
        if (!advance()) return false;
        if (!in_span) {
          in_span = true;
          ++span_;
        }
        split(line->content, h.delim, cells_);
        if (!check_width(h, cells_.size(), line->number)) return false;
        json::Object row;
        std::size_t next = 0;
        if (!fill_row(h.fields, cells_, next, line->number, row)) return false;
        arr.emplace_back(std::move(row));
        ++count;
      }
      if (in_span) --span_;
      if (!check_count(h, count, header_line, "rows")) return false;
      out = std::move(arr);
      return true;
    }
    // Inline values, for example "xs[3]: 1,2,3". A header such as "xs[0]:" with no items below
    // gives an empty array through the list loop.
    if (!h.rest.empty()) {
      split(h.rest, h.delim, cells_);
      if (!check_count(h, cells_.size(), header_line, "values")) return false;
      for (std::string_view cell : cells_) {
        json::Value v;
        if (!parse_token(cell, header_line.number, v)) return false;
        arr.emplace_back(std::move(v));
      }
      out = std::move(arr);
      return true;
    }
    std::size_t count = 0;
    bool in_span = false;
    while (const Line* line = peek()) {
      // Items end at the first line at another depth, or at a line that is not "-" or "- ...".
      if (line->depth != item_depth || !is_list_item(line->content)) break;
      if (!advance()) return false;
      if (!in_span) {
        in_span = true;
        ++span_;
      }
      json::Value item;
      if (!parse_list_item(*line, item_depth, nesting + 1, item)) return false;
      arr.emplace_back(std::move(item));
      ++count;
    }
    if (in_span) --span_;
    if (!check_count(h, count, header_line, "items")) return false;
    out = std::move(arr);
    return true;
  }

  // One list item whose hyphen stands at `depth`.
  bool parse_list_item(const Line& line, std::size_t depth, std::size_t nesting, json::Value& out) {
    if (line.content == "-") {
      if (!check_nesting(nesting, line.number)) return false;
      out = json::Object();
      return true;
    }
    std::string_view rest = trim_spaces(line.content.substr(2));
    if (rest == "[]") {
      if (!check_nesting(nesting, line.number)) return false;
      out = json::Array();
      return true;
    }
    Header h;
    HeaderParse hp = try_header(rest, line.number, h);
    if (hp == HeaderParse::kError) return false;
    if (hp == HeaderParse::kHeader && !h.has_key) {
      // "- [2]: a,b" is a nested array whose items lie one level below the hyphen.
      if (!h.has_fields && !h.keyed) return parse_array_body(h, line, depth + 1, nesting, out);
      if (strict()) return fail(line.number, "table header without a key in a list item");
    }
    // The first field is read as standing at depth+1, so its nested content lies at depth+2. The
    // item object itself is the container at `nesting`.
    if (hp == HeaderParse::kHeader || find_unquoted(rest, ':') != npos) {
      // An object: its fields stand at depth + 1, the first on the hyphen line.
      if (!check_nesting(nesting, line.number)) return false;
      json::Object obj;
      if (!parse_field(rest, line, depth + 1, obj, nesting)) return false;
      if (!parse_object_body(obj, depth + 1, nesting)) return false;
      out = std::move(obj);
      return true;
    }
    // Otherwise the item is a primitive, for example "- 5".
    return parse_token(rest, line.number, out);
  }

  // The object under a keyed header; entry rows lie at `entry_depth`.
  bool parse_keyed_body(const Header& h, const Line& header_line, std::size_t entry_depth,
                        std::size_t nesting, json::Value& out) {
    if (!check_nesting(nesting + h.group_levels, header_line.number)) return false;
    json::Object obj;
    std::size_t count = 0;
    bool in_span = false;
    while (const Line* line = peek()) {
      if (line->depth != entry_depth) break;
      std::size_t colon = find_unquoted(line->content, ':');
      if (colon == npos) {
        if (strict()) return fail(line->number, "entry row without a key");
        ++pos_;
        continue;
      }
      if (!advance()) return false;
      if (!in_span) {
        in_span = true;
        ++span_;
      }
      std::string key;
      if (!parse_key(line->content.substr(0, colon), line->number, key)) return false;
      split(trim_spaces(line->content.substr(colon + 1)), h.delim, cells_);
      if (!check_width(h, cells_.size(), line->number)) return false;
      json::Object row;
      std::size_t next = 0;
      if (!fill_row(h.fields, cells_, next, line->number, row)) return false;
      if (!insert(obj, key, std::move(row), line->number)) return false;
      ++count;
    }
    if (in_span) --span_;
    if (!check_count(h, count, header_line, "entries")) return false;
    out = std::move(obj);
    return true;
  }

  // Held by reference, so the options must outlive the parser; decode passes its own argument.
  const DecodeOptions& options_;
  std::vector<Line> lines_;
  std::size_t pos_ = 0;
  std::size_t span_ = 0;  // arrays whose span the reader is inside
  // A running total for the whole document, not for each table.
  std::size_t row_keys_ = 0;  // bytes of the keys that table rows added
  // A reused buffer of views into the input text, valid only while the parse runs.
  std::vector<std::string_view> cells_;
  std::optional<CoreError> error_;
};

}  // namespace

Result<json::Value> decode(std::string_view text, const DecodeOptions& options) {
  // Refused here, before split_lines divides by the indent.
  if (options.indent == 0) {
    return make_error(ErrorKind::kInvalidInput, "indentation size must be at least 1");
  }
  Parser parser(options);
  return parser.run(text);
}

}  // namespace quillmere::toon
