// Secret redaction: five fixed patterns (JSON Web Tokens, secret API keys,
// AWS access key ids, user:password in http(s) URLs, bearer credentials),
// applied in that order with leftmost-first, non-overlapping matching. The
// engine is RE2, so matching is linear in the input whatever it holds.
#ifndef QUILLMERE_REDACTION_H_
#define QUILLMERE_REDACTION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

struct RedactionResult {
  std::string text;      // valid UTF-8 always
  std::uint64_t count;   // replacements made by all patterns together
};

// Repairs invalid UTF-8 (U+FFFD per maximal invalid subsequence), then
// replaces every match of every pattern with its placeholder. Never fails.
RedactionResult redact_secrets(std::string_view payload);

// True when any of the patterns matches anywhere in `bytes` (read as text the
// same way). Never fails.
bool contains_secret(std::string_view bytes);

// Whether redact_secrets would change `payload`: it is not valid UTF-8, or
// a pattern matches in it. A payload it would leave as it is can be used
// where it stands, without the copy redact_secrets makes.
bool needs_redaction(std::string_view payload);

}  // namespace quillmere

#endif  // QUILLMERE_REDACTION_H_
