#include "quillmere/redaction.h"

#include <re2/re2.h>

#include <array>
#include <string>

#include "quillmere/utf8.h"

namespace quillmere {
namespace {

// RE2's \s is ASCII only; credentials end at any Unicode White_Space.
#define QM_WHITE_SPACE                                                                       \
  "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}" \
  "\\x{205F}\\x{3000}"

struct Pattern {
  const char* expression;
  const char* rewrite;  // RE2 rewrite syntax: \1 is the first group
};

// Applied in this order; each one works on the text the previous ones left.
constexpr std::array<Pattern, 5> kPatterns = {{
    // A JSON Web Token: three base64url runs joined by dots, the first
    // starting with the encoding of `{"`.
    {"eyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+", "[REDACTED:jwt]"},
    // An OpenAI-style secret key.
    {"sk-[A-Za-z0-9]{20,}", "[REDACTED:api_key]"},
    // An AWS access key id.
    {"AKIA[A-Z0-9]{16}", "[REDACTED:aws_key]"},
    // user:password@ in an http(s) URL; the scheme is kept as written.
    {"(https?://)[^:/@" QM_WHITE_SPACE "]+:[^@/" QM_WHITE_SPACE "]+@",
     "\\1[REDACTED-BASIC-AUTH]@"},
    // A bearer credential, whatever the case of the word.
    {"(?i)Bearer[" QM_WHITE_SPACE "]+[A-Za-z0-9\\-._~+/]+=*", "Bearer [REDACTED:bearer_token]"},
}};

#undef QM_WHITE_SPACE

const RE2& compiled(std::size_t index) {
  // Each pattern is compiled once per process on first use; RE2 objects are
  // safe to share between threads for matching.
  static const std::array<const RE2*, kPatterns.size()> patterns = [] {
    std::array<const RE2*, kPatterns.size()> out{};
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    // Large payloads: give the DFA room so it does not fall back to the
    // slower NFA; matching stays linear either way.
    options.set_max_mem(64 << 20);
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      out[i] = new RE2(kPatterns[i].expression, options);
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
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_never_capture(true);
    options.set_max_mem(64 << 20);
    return new RE2(expression, options);
  }();
  return *any;
}

}  // namespace

RedactionResult redact_secrets(std::string_view payload) {
  RedactionResult result{repair_utf8(payload), 0};
  // Most texts hold no secret: one pass of all the patterns at once says so,
  // and each pattern alone would replace nothing.
  if (!RE2::PartialMatch(result.text, compiled_any())) return result;
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    int n = RE2::GlobalReplace(&result.text, compiled(i), kPatterns[i].rewrite);
    if (n > 0) result.count += static_cast<std::uint64_t>(n);
  }
  return result;
}

bool needs_redaction(std::string_view payload) {
  return !is_valid_utf8(payload) || RE2::PartialMatch(payload, compiled_any());
}

bool contains_secret(std::string_view bytes) {
  std::string repaired;
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) {
    repaired = repair_utf8(bytes);
    text = repaired;
  }
  return RE2::PartialMatch(text, compiled_any());
}

}  // namespace quillmere
