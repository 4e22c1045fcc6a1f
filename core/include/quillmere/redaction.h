// Secret redaction: fixed patterns for credentials people paste into prompts
// and logs (private-key blocks, JSON Web Tokens, OpenAI and Anthropic secret
// keys, GitHub and Slack tokens, AWS access key ids, user:password in URLs of
// any scheme, bearer credentials), applied in a fixed order with
// leftmost-first, non-overlapping matching. The engine is RE2, so matching
// is linear in the input whatever it holds.
//
// No pattern matches a double quote, so no match runs from one JSON string
// into the next; JSON payloads are nevertheless read string by string (see
// SecretReading), so that escapes cannot hide a credential and object keys
// never change.
#ifndef QUILLMERE_REDACTION_H_
#define QUILLMERE_REDACTION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

// How a text is read for secrets.
enum class SecretReading {
  // The whole text as it stands: plain text, logs, diffs.
  kText,
  // A JSON text: each string with its escapes decoded, keys included. What
  // lies between strings is read as it stands (nothing there can match in
  // JSON). Redaction rewrites string values only, each re-escaped when it
  // changes, so the document keeps its keys, its array lengths and every
  // byte outside the values it redacts.
  kJson,
};

struct RedactionResult {
  std::string text;      // valid UTF-8 always
  std::uint64_t count;   // replacements made by all patterns together
};

// Repairs invalid UTF-8 (U+FFFD per maximal invalid subsequence), then
// replaces every match of every pattern with its placeholder, in the text
// or in each JSON string value as `reading` says. Placeholders match no
// pattern: redacting a redacted text changes nothing. Never fails.
RedactionResult redact_secrets(std::string_view payload,
                               SecretReading reading = SecretReading::kText);

// True when a pattern matches in `bytes` read as `reading` says (after the
// same repair). Never fails.
bool contains_secret(std::string_view bytes, SecretReading reading);

// True when either reading finds a secret: what a store of untyped bytes
// refuses to keep. Never fails.
bool contains_secret(std::string_view bytes);

// What redact_secrets(payload, reading) would do, found without the copy it
// makes: a payload it would leave as it is can be used where it stands.
struct SecretScan {
  // Redaction would change the payload: it is not valid UTF-8, or a pattern
  // matches where that reading replaces it.
  bool needs_redaction = false;
  // A pattern matches where redaction leaves it (a JSON key). Known only
  // when needs_redaction is false.
  bool holds_unredacted = false;
};
SecretScan scan_secrets(std::string_view payload, SecretReading reading);

}  // namespace quillmere

#endif  // QUILLMERE_REDACTION_H_
