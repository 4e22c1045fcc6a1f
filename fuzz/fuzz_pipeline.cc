// The whole pipeline, every input format and preset, both output encodings.
// Invariants: no internal error; no transform adds tokens; redaction of a
// JSON payload changes string values only (the same keys at the same paths,
// the same array lengths, so no chat message goes); decoding a chat
// request's output gives back as many messages as it had; and when only
// reversible transforms ran, decoding the output gives back the redacted
// input (the same JSON value, or the same text byte for byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quillmere/decode.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/request.h"

namespace {

using namespace quillmere;

bool is_reversible(const TransformReport& t) {
  if (t.status != TransformStatus::kApplied) return true;
  if (t.details && !t.details->reversible) return false;
  return t.id == "secret_redaction" || t.id == "json_minify" || t.id == "json_field_fold" ||
         t.id == "json_value_dict" || t.id == "log_field_fold" || t.id == "tool_result_compaction";
}

// The same document but for the text of string values: same kinds, the
// same keys in the same order, the same array lengths, equal numbers and
// literals.
bool same_shape(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_string()) {
    const bool literal = json::is_number_literal(a);
    return literal == json::is_number_literal(b) && (!literal || json::deep_equal(a, b));
  }
  if (a.is_array()) {
    const json::Array& x = a.get_array();
    const json::Array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_shape(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::Object& x = a.get_object();
    const json::Object& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !same_shape(i->value(), j->value())) return false;
    }
    return true;
  }
  return json::deep_equal(a, b);
}

// How many messages (or items, or contents) a chat request holds; 0 when it
// holds no list of them.
std::size_t message_count(const json::Value& request) {
  if (!request.is_object()) return 0;
  // Chat Completions and Messages keep "messages", Responses "input",
  // Gemini "contents".
  for (const char* key : {"messages", "input", "contents"}) {
    const json::Value* list = request.get_object().if_contains(key);
    if (list && list->is_array()) return list->get_array().size();
  }
  return 0;
}

void check_json(std::string_view payload, InputFormat format, const CompressionOutcome& outcome,
                bool toon) {
  const std::string redacted = redact_secrets(payload, SecretReading::kJson).text;
  auto original = json::parse(payload);
  QM_FUZZ_CHECK(original.has_value());  // compress_payload accepted it
  json::ParseInfo info;
  auto clean = json::parse(redacted, &info);
  QM_FUZZ_CHECK(clean.has_value() && same_shape(*original, *clean));
  if (toon) {
    QM_FUZZ_CHECK(decode_payload(outcome.output, DecodeFormat::kToon).has_value());
    return;
  }
  const bool chat = format != InputFormat::kJson;
  DecodeFormat decode_format = DecodeFormat::kJson;
  switch (format) {
    case InputFormat::kOpenAiJson: decode_format = DecodeFormat::kOpenAiJson; break;
    case InputFormat::kAnthropicJson: decode_format = DecodeFormat::kAnthropicJson; break;
    case InputFormat::kOpenAiResponsesJson:
      decode_format = DecodeFormat::kOpenAiResponsesJson;
      break;
    case InputFormat::kGeminiJson: decode_format = DecodeFormat::kGeminiJson; break;
    default: break;
  }
  auto decoded = decode_payload(outcome.output, decode_format);
  QM_FUZZ_CHECK(decoded.has_value());
  auto back = json::parse(*decoded);
  QM_FUZZ_CHECK(back.has_value());
  if (chat) QM_FUZZ_CHECK(message_count(*back) == message_count(*original));
  for (const TransformReport& t : outcome.report.transforms) {
    if (!is_reversible(t)) return;
  }
  if (info.duplicate_keys) return;  // repeated keys: the last value counts
  QM_FUZZ_CHECK(json::deep_equal(*back, *clean));
}

void check_text(std::string_view payload, const CompressionOutcome& outcome) {
  for (const TransformReport& t : outcome.report.transforms) {
    if (!is_reversible(t)) return;
  }
  auto decoded = decode_payload(outcome.output, DecodeFormat::kText);
  QM_FUZZ_CHECK(decoded.has_value() && *decoded == redact_secrets(payload).text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto format = static_cast<InputFormat>(selector % kInputFormatCount);
  CompressionRequest request;
  request.preset = static_cast<Preset>((selector / kInputFormatCount) % kPresetCount);
  const bool toon = format == InputFormat::kJson && (selector & 0x80) != 0;
  if (toon) request.encoding = OutputEncoding::kToon;

  auto outcome = compress_payload(payload, format, request);
  if (!outcome) {
    QM_FUZZ_CHECK(outcome.error().kind == ErrorKind::kInvalidInput);
    return 0;
  }
  for (const TransformReport& t : outcome->report.transforms) {
    if (t.id != "secret_redaction") QM_FUZZ_CHECK(t.tokens_after <= t.tokens_before);
  }
  if (is_json_format(format)) {
    check_json(payload, format, *outcome, toon);
  } else if (format == InputFormat::kPlainText || format == InputFormat::kCommandOutput) {
    check_text(payload, *outcome);
  }
  return 0;
}
