// Reference markers and their resolution against the filesystem store.
#include <cstdint>
#include <string>
#include <utility>

#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/utf8.h"
#include "store/retrieval_store_internal.h"

namespace quillmere {
namespace {

// Finding this tag anywhere in the trimmed reference makes parse_reference read it as a key=value
// text marker rather than as a bare hash.
constexpr std::string_view kTextMarkerTag = "quillmere:retrieve";

// This covers tab through carriage return, space, NEL, no-break space and the Unicode space and
// line/paragraph separators. Trimming and text-field scanning both rely on it, so a code point
// added here changes both.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence starting at `at`; nullopt for
// anything else. `length` receives its size in bytes.
std::optional<char32_t> decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  std::size_t n;
  char32_t c;
  // Lead bytes C0 and C1 are excluded because they could only begin overlong two-byte forms, and
  // F5 and above would exceed U+10FFFF. For example, E2 80 A8 starts with c = 2, becomes 0x80
  // after the second byte and 0x2028 after the third.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // This bound keeps byte() inside `text` for the continuation bytes. The caller must still ensure
  // that `at` itself is below text.size().
  if (at + n > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  length = n;
  return c;
}

// Length of the white-space character at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  auto c = decode_at(text, at, length);
  return c && is_white_space(*c) ? length : 0;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // This tries candidates of one, two and three bytes ending at `end`, and the first that decodes
  // to exactly that length decides the answer. Three bytes is enough because every code point
  // is_white_space accepts is at most U+3000. For "a\xC2\xA0" with end 3, the lone A0 fails to
  // decode, while C2 A0 decodes to U+00A0 and yields 2.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    std::size_t decoded = 0;
    auto c = decode_at(text, end - length, decoded);
    if (c && decoded == length) return is_white_space(*c) ? length : 0;
  }
  return 0;
}

// The front is stripped first, then the back, never moving past `begin`, so all-white-space input
// gives an empty view. Stepping by whole characters removes a multi-byte space as one unit and
// never cuts into another character.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// The value of "key=" at its first occurrence anywhere in `text`: up to the
// first white space or "]", or the end.
std::optional<std::string_view> text_marker_field(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + key.size();
  std::size_t end = begin;
  // A value stops at "]", so in "[quillmere:retrieve hash=ab]" the hash value is "ab" without the
  // bracket.
  while (end < text.size() && text[end] != ']' && white_space_at(text, end) == 0) {
    // Step over whole characters so a multi-byte one is never split.
    std::size_t length = 1;
    // When the byte does not begin a well-formed sequence, `length` stays 1 and the scan moves one
    // byte. Malformed bytes therefore land in the value, where read_text_marker's UTF-8 check
    // rejects them.
    decode_at(text, end, length);
    end += length;
  }
  return text.substr(begin, end - begin);
}

bool is_hex_digest(std::string_view hash) {
  // The hash must be exactly 64 hex digits, the 32 bytes of a SHA-256 digest, in either case.
  // parse_reference lowercases it only after this check.
  if (hash.size() != 64) return false;
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// These are the fields as read from a marker, before validation. `alg` starts as the store's
// algorithm, and store_namespace stays empty when the marker names none.
struct RawReference {
  std::string hash;
  std::string alg;
  std::optional<std::string> store_namespace;
};

Result<RawReference> read_json_marker(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return make_error(ErrorKind::kInvalidInput,
                      "invalid retrieval JSON marker: " + parsed.error().message);
  }
  const json::Value* marker = &*parsed;
  // When the top-level object holds "$qm_ref", the marker is taken from inside it and all other
  // outer keys are ignored. This is the shape reference_marker_json writes.
  if (const json::Value* wrapped = marker->get_object().if_contains("$qm_ref")) marker = wrapped;
  const json::Value* hash =
      marker->is_object() ? marker->get_object().if_contains("hash") : nullptr;
  if (hash == nullptr || !hash->is_string()) {
    return make_error(ErrorKind::kInvalidInput, "retrieval JSON marker has no string hash field");
  }
  // An "alg" or "namespace" that is missing or not a string is ignored rather than rejected,
  // leaving the default algorithm or no namespace.
  RawReference raw{std::string(hash->get_string()), std::string(kRetrievalHashAlgorithm), {}};
  const json::Object& object = marker->get_object();
  if (const json::Value* alg = object.if_contains("alg"); alg && alg->is_string()) {
    raw.alg = std::string(alg->get_string());
  }
  if (const json::Value* ns = object.if_contains("namespace"); ns && ns->is_string()) {
    raw.store_namespace = std::string(ns->get_string());
  }
  return raw;
}

Result<RawReference> read_text_marker(std::string_view text) {
  // Fields may appear in any order, since each is found independently. In "[quillmere:retrieve
  // namespace=docs hash=…]", the namespace is "docs".
  auto hash = text_marker_field(text, "hash=");
  if (!hash) {
    return make_error(ErrorKind::kInvalidInput, "retrieval marker has no hash=<hex> field");
  }
  auto alg = text_marker_field(text, "alg=");
  auto ns = text_marker_field(text, "namespace=");
  // A field is echoed in messages and written into JSON markers, so bytes
  // that are not UTF-8 make the whole marker invalid.
  for (auto [name, field] :
       {std::pair{"hash", hash}, std::pair{"alg", alg}, std::pair{"namespace", ns}}) {
    if (field && !is_valid_utf8(*field)) {
      return make_error(ErrorKind::kInvalidInput,
                        std::string("retrieval marker field ") + name + " is not valid UTF-8");
    }
  }
  RawReference raw{std::string(*hash), std::string(kRetrievalHashAlgorithm), {}};
  if (alg) raw.alg = std::string(*alg);
  if (ns) raw.store_namespace = std::string(*ns);
  return raw;
}

// This builds the user-facing message for a lookup that returned no bytes, telling an expired
// entry apart from any other status. Both values are quoted so that odd characters show plainly.
std::string retrieval_failure(std::string_view hash, std::string_view store_namespace,
                              bool expired) {
  if (expired) {
    return "stored original for hash " + quote_string_literal(hash) + " in namespace " +
           quote_string_literal(store_namespace) + " has expired";
  }
  return "no stored original found for hash " + quote_string_literal(hash) + " in namespace " +
         quote_string_literal(store_namespace);
}

}  // namespace

// The text is written directly with "alg" fixed to "sha256", and parse_reference reads it back
// through the "$qm_ref" branch. For hash h and namespace n, it gives
// {"$qm_ref":{"hash":"h","alg":"sha256","namespace":"n"}}.
std::string reference_marker_json(std::string_view hash, std::string_view store_namespace) {
  std::string out = "{\"$qm_ref\":{\"hash\":";
  json::append_string_literal(hash, out);
  out += ",\"alg\":\"sha256\",\"namespace\":";
  json::append_string_literal(store_namespace, out);
  out += "}}";
  return out;
}

// This is the same marker as a json::Value, with "alg" taken from kRetrievalHashAlgorithm rather
// than a literal.
json::Value reference_marker_value(std::string_view hash, std::string_view store_namespace) {
  json::Object inner;
  inner["hash"] = json::String(hash);
  inner["alg"] = json::String(kRetrievalHashAlgorithm);
  inner["namespace"] = json::String(store_namespace);
  json::Object marker;
  marker["$qm_ref"] = std::move(inner);
  return marker;
}

Result<ParsedReference> parse_reference(std::string_view reference) {
  std::string_view text = trim_white_space(reference);
  Result<RawReference> raw;
  // A leading "{" selects JSON, the tag selects the text form, and anything else is taken whole as
  // a bare hash. Empty input therefore becomes an empty hash and fails the digest check below.
  if (!text.empty() && text.front() == '{') {
    raw = read_json_marker(text);
  } else if (text.find(kTextMarkerTag) != std::string_view::npos) {
    raw = read_text_marker(text);
  } else {
    raw = RawReference{std::string(text), std::string(kRetrievalHashAlgorithm), {}};
  }
  if (!raw) return std::unexpected(std::move(raw.error()));

  // The checks run in order (algorithm, then digest shape, then namespace), and the first failure
  // is the one reported.
  if (raw->alg != kRetrievalHashAlgorithm) {
    return make_error(ErrorKind::kInvalidInput, "unsupported retrieval hash algorithm " +
                                                    quote_string_literal(raw->alg) +
                                                    "; expected \"sha256\"");
  }
  if (!is_hex_digest(raw->hash)) {
    return make_error(ErrorKind::kInvalidInput,
                      quote_string_literal(raw->hash) + " is not a valid SHA-256 hex hash");
  }
  // The namespace is checked only when the marker names one. The default is chosen later by
  // retrieve_original.
  if (raw->store_namespace && !is_valid_path_component(*raw->store_namespace)) {
    return make_error(ErrorKind::kInvalidInput, "invalid retrieval namespace: " +
                                                    quote_string_literal(*raw->store_namespace));
  }
  // Lowercasing after validation makes upper- and lower-case references reach the same entry,
  // since sha256_hex produces lowercase digests.
  for (char& c : raw->hash) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return ParsedReference{std::move(raw->hash), std::move(raw->store_namespace)};
}

Result<RetrieveOutcome> retrieve_original(std::string_view reference,
                                          const std::optional<std::string>& namespace_override,
                                          const std::optional<std::filesystem::path>& store_root) {
  // A reference that passes looks_like_handle is served by retrieve_by_handle and is never parsed
  // as a marker. Only the override or the default namespace applies to it.
  if (std::string_view handle = trim_white_space(reference); looks_like_handle(handle)) {
    std::string store_namespace =
        namespace_override ? *namespace_override : std::string(kDefaultRetrievalNamespace);
    auto store = open_retrieval_store("filesystem", kRetrievalHashAlgorithm, store_root);
    if (!store) return std::unexpected(std::move(store.error()));
    return retrieval_internal::retrieve_by_handle(handle, store_namespace, *store);
  }
  auto parsed = parse_reference(reference);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The namespace is chosen in order of precedence: the caller's override, then the marker's
  // namespace, then kDefaultRetrievalNamespace.
  std::string store_namespace = namespace_override    ? *namespace_override
                                : parsed->store_namespace ? *parsed->store_namespace
                                                          : std::string(kDefaultRetrievalNamespace);
  auto store = open_retrieval_store("filesystem", kRetrievalHashAlgorithm, store_root);
  if (!store) return std::unexpected(std::move(store.error()));

  auto found = lookup_original(*store, parsed->hash, store_namespace);
  if (!found) return std::unexpected(std::move(found.error()));
  LookupResult& lookup = *found;
  RetrieveOutcome outcome;
  outcome.status = lookup.status;
  // A missing or expired entry is not an error. It becomes an outcome carrying its status and a
  // message but no bytes, while only store failures propagate as errors.
  if (lookup.status == LookupStatus::kFound) {
    outcome.bytes = std::move(lookup.bytes);
  } else {
    outcome.message = retrieval_failure(parsed->hash, store_namespace,
                                        lookup.status == LookupStatus::kExpired);
  }
  return outcome;
}

}  // namespace quillmere
