#include "quillmere/redaction.h"

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "quillmere/json.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

// RE2's \s is ASCII only; credentials end at any Unicode White_Space.
#define QM_WHITE_SPACE                                                                       \
  "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}" \
  "\\x{205F}\\x{3000}"

// A character of a bearer credential (RFC 6750's b64token, padding aside).
#define QM_TOKEN "[A-Za-z0-9\\-._~+/]"

// A run of credential characters at least eight long with a digit in it:
// the digit among the first seven, with enough after it, or later.
#define QM_TOKEN_WITH_DIGIT                                                                  \
  "(?:[0-9]" QM_TOKEN "{7,}|" QM_TOKEN "[0-9]" QM_TOKEN "{6,}|" QM_TOKEN "{2}[0-9]" QM_TOKEN \
  "{5,}|" QM_TOKEN "{3}[0-9]" QM_TOKEN "{4,}|" QM_TOKEN "{4}[0-9]" QM_TOKEN "{3,}|" QM_TOKEN  \
  "{5}[0-9]" QM_TOKEN "{2,}|" QM_TOKEN "{6}[0-9]" QM_TOKEN "+|" QM_TOKEN "{7,}[0-9]" QM_TOKEN "*)"

// What the user name and password of a URL never hold: the delimiters that
// end them (RFC 3986), quotes, brackets, backslashes and white space. So a
// match stays inside one URL, and inside one JSON string.
#define QM_NOT_USERINFO "/?#\\[\\]@\"\\\\{}<>" QM_WHITE_SPACE

struct Pattern {
  const char* expression;
  const char* rewrite;  // RE2 rewrite syntax: \1 is the first group
};

// Applied in this order; each one works on the text the previous ones left.
// No pattern matches a double quote. Keys and tokens start at a word
// boundary, so that ordinary words ("disk-", "monkeyJ") never start one.
constexpr std::array<Pattern, 9> kPatterns = {{
    // A PEM private-key block, header to footer. First, so that no other
    // pattern cuts into its base64 and leaves the rest unmatched. The body
    // is base64 lines and, in encrypted keys, "Name: value" header lines.
    {"-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----[A-Za-z0-9+/=:,.\\-" QM_WHITE_SPACE
     "]*?-----END (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----",
     "[REDACTED:private_key]"},
    // A JSON Web Token: three base64url runs joined by dots, the first
    // starting with the encoding of `{"`.
    {"\\beyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+", "[REDACTED:jwt]"},
    // OpenAI and Anthropic secret keys: a typed prefix ("sk-proj-",
    // "sk-ant-api03-", ...) followed by base64url, or the older untyped form.
    {"\\bsk-(?:(?:proj|svcacct|admin|ant-(?:api|admin|oat)[0-9]{2})-[A-Za-z0-9_-]{20,}|"
     "[A-Za-z0-9]{20,})",
     "[REDACTED:api_key]"},
    // GitHub tokens: classic (ghp_, gho_, ghu_, ghs_, ghr_) and fine-grained.
    {"\\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,})", "[REDACTED:github_token]"},
    // Slack tokens: bot, user, app and refresh forms start with numeric ids.
    {"\\bxox[abeprs]-[0-9]+-[A-Za-z0-9-]{8,}", "[REDACTED:slack_token]"},
    // An AWS access key id, long-term or temporary.
    {"\\b(?:AKIA|ASIA)[A-Z0-9]{16}", "[REDACTED:aws_key]"},
    // user:password@ in a URL of any scheme (redis://:password@ too); the
    // scheme is kept as written.
    {"([A-Za-z][A-Za-z0-9+.-]*://)[^:" QM_NOT_USERINFO "]*:[^" QM_NOT_USERINFO "]+@",
     "\\1[REDACTED-BASIC-AUTH]@"},
    // A bearer credential in an Authorization header: whatever follows the
    // word is the credential.
    {"(?i)(\\bAuthorization:[" QM_WHITE_SPACE "]*)Bearer[" QM_WHITE_SPACE "]+" QM_TOKEN "+=*",
     "\\1Bearer [REDACTED:bearer_token]"},
    // Elsewhere the word only introduces a credential that looks like one:
    // digits in it, or the length of a real one. "The bearer of bad news"
    // stays.
    {"(?i)\\bBearer[" QM_WHITE_SPACE "]+(?:" QM_TOKEN_WITH_DIGIT "|" QM_TOKEN "{20,})=*",
     "Bearer [REDACTED:bearer_token]"},
}};

#undef QM_NOT_USERINFO
#undef QM_TOKEN_WITH_DIGIT
#undef QM_TOKEN
#undef QM_WHITE_SPACE

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  // Large payloads: give the DFA room so it does not fall back to the
  // slower NFA; matching stays linear either way.
  options.set_max_mem(64 << 20);
  return options;
}

const RE2& compiled(std::size_t index) {
  // Each pattern is compiled once per process on first use; RE2 objects are
  // safe to share between threads for matching.
  static const std::array<const RE2*, kPatterns.size()> patterns = [] {
    std::array<const RE2*, kPatterns.size()> out{};
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      out[i] = new RE2(kPatterns[i].expression, pattern_options());
    }
    return out;
  }();
  return *patterns[index];
}

// Every pattern as one alternation, each in its own group so that its flags
// stay its own: a text holds a secret exactly when this matches somewhere,
// and one pass of the engine answers that instead of one pass per pattern.
const RE2& compiled_any() {
  static const RE2* any = [] {
    std::string expression;
    for (const Pattern& p : kPatterns) {
      if (!expression.empty()) expression += '|';
      expression += "(?:";
      expression += p.expression;
      expression += ')';
    }
    RE2::Options options = pattern_options();
    options.set_never_capture(true);
    return new RE2(expression, options);
  }();
  return *any;
}

bool matches_any(std::string_view text) { return RE2::PartialMatch(text, compiled_any()); }

// Replaces every match of every pattern in `text`, in table order; returns
// how many there were.
std::uint64_t redact_in_place(std::string& text) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    const int n = RE2::GlobalReplace(&text, compiled(i), kPatterns[i].rewrite);
    if (n > 0) count += static_cast<std::uint64_t>(n);
  }
  return count;
}

// The matches of all the patterns in a text, found left to right on demand.
class RawMatches {
 public:
  explicit RawMatches(std::string_view text) : text_(text) { seek(0); }

  bool found() const { return found_; }
  std::size_t begin() const { return begin_; }

  // Moves to the leftmost match that starts at or after `from`.
  void seek(std::size_t from) {
    re2::StringPiece match;
    found_ = from <= text_.size() &&
             compiled_any().Match(text_, from, text_.size(), RE2::UNANCHORED, &match, 1);
    if (found_) begin_ = static_cast<std::size_t>(match.data() - text_.data());
  }

 private:
  std::string_view text_;
  bool found_ = false;
  std::size_t begin_ = 0;
};

// One string of a JSON text, quotes included.
struct StringToken {
  std::size_t begin = 0;  // the opening quote
  std::size_t end = 0;    // one past the closing quote, or the text's end
  bool closed = false;    // the closing quote is there
  bool escaped = false;   // it holds a backslash
  bool key = false;       // a colon follows it, after white space
};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose content starts at `from` (just after its
// opening quote): one past its closing quote, or the text's end when it is
// not closed. A backslash always takes the byte after it along, so only an
// unescaped quote ends a string. Sets *closed, and *escaped when the string
// holds a backslash.
std::size_t string_end(std::string_view text, std::size_t from, bool* closed, bool* escaped) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  *closed = false;
  // The next quote is looked for again only when an escape takes it: a
  // string of many escapes is read once, not once per escape.
  auto next_quote = [&](std::size_t at) {
    const void* quote = std::memchr(data + at, '"', n - at);
    return quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - data) : n;
  };
  std::size_t q = from;
  if (q >= n) return n;
  std::size_t stop = next_quote(q);
  while (true) {
    const void* backslash = std::memchr(data + q, '\\', stop - q);
    if (backslash == nullptr) break;
    *escaped = true;
    q = static_cast<std::size_t>(static_cast<const char*>(backslash) - data) + 2;
    if (q > stop) {
      // The escape took the quote (or ran past the end).
      if (q >= n) return n;
      stop = next_quote(q);
    }
  }
  if (stop == n) return n;
  *closed = true;
  return stop + 1;
}

// Calls visit(token) for each string of `text`, left to right, until it
// returns false. Text that is not JSON is read the same way, string by
// string as its quotes pair up.
template <class Visit>
void for_each_string(std::string_view text, Visit&& visit) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    const void* open = std::memchr(data + p, '"', n - p);
    if (open == nullptr) return;
    StringToken t;
    t.begin = static_cast<std::size_t>(static_cast<const char*>(open) - data);
    t.end = string_end(text, t.begin + 1, &t.closed, &t.escaped);
    std::size_t k = t.end;
    while (k < n && is_json_white_space(data[k])) ++k;
    t.key = t.closed && k < n && data[k] == ':';
    if (!visit(t)) return;
    p = t.end;
  }
}

// The opening quote of the JSON string that holds the backslash at `at`:
// the nearest quote before it that no backslash escapes (inside a string
// every quote is escaped). npos when there is none.
std::size_t opening_quote(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0) {
    const std::size_t i = text.rfind('"', end - 1);
    if (i == std::string_view::npos) return i;
    std::size_t run = i;
    while (run > 0 && text[run - 1] == '\\') --run;
    if ((i - run) % 2 == 0) return i;
    end = i;
  }
  return std::string_view::npos;
}

// Finds the strings of a JSON text in which a pattern matches, read with
// their escapes decoded, and calls on_hit(token, decoded string) for each,
// left to right, until it returns false. A string that does not decode (the
// text is not JSON) is read as it stands. Returns whether a match lies
// outside every string, which only text that is not JSON allows; that is
// known only when on_hit never stopped the walk.
// Whether a JSON text holds a match, its strings read with their escapes
// decoded (keys included) and what lies between them as it stands. Only the
// strings that hold a backslash are decoded, each found from one of its
// backslashes, so a text with few escapes is read almost in place. What is
// read is cut after quotes, which no pattern matches: no match runs from one
// piece into the next, and a piece starts where a word boundary is.
bool json_text_matches(std::string_view text) {
  constexpr std::size_t kChunkBytes = 1 << 20;
  std::string chunk;  // decoded strings and short stretches between them
  auto flush = [&] {
    const bool hit = !chunk.empty() && matches_any(chunk);
    chunk.clear();
    return hit;
  };
  // Text that needs no decoding, from just after a closing quote through the
  // next opening quote (or to the end): read in place when it is long.
  auto read_as_it_stands = [&](std::string_view stretch) {
    if (stretch.size() < kChunkBytes) {
      chunk.append(stretch);
      return false;
    }
    return flush() || matches_any(stretch);
  };
  std::size_t copied = 0;  // what lies before this has been taken
  for (std::size_t at = text.find('\\'); at != std::string_view::npos;) {
    const std::size_t open = opening_quote(text, at);
    bool closed = false;
    bool escaped = false;
    const std::size_t end = open == std::string_view::npos
                                ? std::string_view::npos
                                : string_end(text, open + 1, &closed, &escaped);
    if (open == std::string_view::npos || open < copied || !closed) {
      at = text.find('\\', at + 2);  // no string of its own: read as it stands
      continue;
    }
    if (read_as_it_stands(text.substr(copied, open + 1 - copied))) return true;
    const std::string_view literal = text.substr(open, end - open);
    if (auto value = json::string_literal_text(literal)) {
      chunk += *value;
    } else {
      chunk.append(literal.substr(1, literal.size() - 2));
    }
    chunk += '"';
    copied = end;
    if (chunk.size() >= kChunkBytes && flush()) return true;
    at = text.find('\\', end);
  }
  return read_as_it_stands(text.substr(copied)) || flush();
}

template <class OnHit>
bool find_in_strings(std::string_view text, OnHit&& on_hit) {
  // Most texts hold no secret at all: one reading of the whole says so.
  if (!json_text_matches(text)) return false;
  // Strings without escapes read as they stand: one pass over the text finds
  // what they hold. Only strings with escapes are decoded and read again.
  RawMatches raw(text);
  const std::size_t last_escape = text.rfind('\\');
  bool outside = false;
  for_each_string(text, [&](const StringToken& t) {
    if (raw.found() && raw.begin() < t.begin) {
      outside = true;
      raw.seek(t.begin);
    }
    // No match spans a quote: one that starts in the string ends in it.
    const bool raw_hit = raw.found() && raw.begin() < t.end;
    if (raw_hit) raw.seek(t.end);
    // Whether a later string may hold a match still.
    const bool more = raw.found() || (last_escape != std::string_view::npos && t.end <= last_escape);
    const std::string_view literal = text.substr(t.begin, t.end - t.begin);
    std::optional<std::string> value;
    if (t.escaped && t.closed) value = json::string_literal_text(literal);
    if (value) {
      if (!matches_any(*value)) return more;
    } else {
      if (!raw_hit) return more;
      value = std::string(literal.substr(1, literal.size() - (t.closed ? 2 : 1)));
    }
    return on_hit(t, std::move(*value)) && more;
  });
  return outside || raw.found();
}

struct Readable {
  std::string repaired;
  std::string_view text;
};

// `bytes` as text: itself when it is valid UTF-8, else repaired.
Readable readable(std::string_view bytes) {
  Readable r;
  r.text = bytes;
  if (!is_valid_utf8(bytes)) {
    r.repaired = repair_utf8(bytes);
    r.text = r.repaired;
  }
  return r;
}

}  // namespace

RedactionResult redact_secrets(std::string_view payload, SecretReading reading) {
  if (reading == SecretReading::kText) {
    RedactionResult result{repair_utf8(payload), 0};
    // Most texts hold no secret: one pass of all the patterns at once says
    // so, and each pattern alone would replace nothing.
    if (matches_any(result.text)) result.count = redact_in_place(result.text);
    return result;
  }
  Readable in = readable(payload);
  const std::string_view text = in.text;
  RedactionResult result{std::string(), 0};
  std::size_t copied = 0;
  find_in_strings(text, [&](const StringToken& t, std::string value) {
    if (t.key) return true;  // keys never change
    const std::uint64_t n = redact_in_place(value);
    if (n == 0) return true;
    result.count += n;
    result.text.append(text.substr(copied, t.begin - copied));
    json::append_string_literal(value, result.text);
    copied = t.end;
    return true;
  });
  if (copied == 0) {
    result.text.assign(text);
  } else {
    result.text.append(text.substr(copied));
  }
  return result;
}

bool contains_secret(std::string_view bytes, SecretReading reading) {
  Readable in = readable(bytes);
  if (reading == SecretReading::kText) return matches_any(in.text);
  bool hit = false;
  const bool outside = find_in_strings(in.text, [&](const StringToken&, const std::string&) {
    hit = true;
    return false;
  });
  return hit || outside;
}

bool contains_secret(std::string_view bytes) {
  // The text as it stands covers every string without escapes; the strings
  // with escapes are read decoded as well.
  Readable in = readable(bytes);
  if (matches_any(in.text)) return true;
  if (in.text.find('\\') == std::string_view::npos) return false;
  return contains_secret(in.text, SecretReading::kJson);
}

SecretScan scan_secrets(std::string_view payload, SecretReading reading) {
  SecretScan scan;
  if (!is_valid_utf8(payload)) {
    scan.needs_redaction = true;
    return scan;
  }
  if (reading == SecretReading::kText) {
    scan.needs_redaction = matches_any(payload);
    return scan;
  }
  const bool outside = find_in_strings(payload, [&](const StringToken& t, const std::string&) {
    if (t.key) {
      scan.holds_unredacted = true;
      return true;
    }
    scan.needs_redaction = true;
    return false;
  });
  if (!scan.needs_redaction && outside) scan.holds_unredacted = true;
  return scan;
}

}  // namespace quillmere
