// Value equality of TOON round trips and the pipeline's TOON calls.

#include "quillmere/toon.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace quillmere::toon {

bool equal_by_value(const json::Value& a, const json::Value& b) {
  return json::deep_equal(a, b, json::NumberEquality::kByValue);
}

}  // namespace quillmere::toon

namespace quillmere {

Result<std::string> encode_toon(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) {
    return make_error(ErrorKind::kInvalidInput,
                      "invalid JSON for TOON encoding: " + parsed.error().message);
  }
  return encode_toon_document(*parsed);
}

Result<std::string> encode_toon_document(const json::Value& document) {
  auto text = toon::encode(document);
  if (!text)
    return make_error(ErrorKind::kInternal, "TOON encoding failed: " + text.error().message);
  auto decoded = decode_toon(*text);
  if (!decoded) {
    return make_error(ErrorKind::kInternal, "TOON verification failed: " + decoded.error().message);
  }
  // TOON writes every whole number as an integer (2.0 becomes 2), so the
  // check compares numbers by value rather than by kind.
  if (!toon::equal_by_value(*decoded, document)) {
    return make_error(ErrorKind::kInternal, "TOON round-trip verification mismatch");
  }
  return std::move(*text);
}

Result<json::Value> decode_toon(std::string_view toon_text, std::size_t max_output) {
  toon::DecodeOptions options;
  options.max_output = max_output;
  return toon::decode(toon_text, options);
}

}  // namespace quillmere
