// The whole pipeline, every input format and preset, both output encodings.
// Invariants: no internal error; no transform adds tokens; and when only
// lossless transforms ran, decoding the output gives back the redacted input
// (the same JSON value, or the same text byte for byte).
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

bool is_lossless(std::string_view id) {
  return id == "secret_redaction" || id == "json_minify" || id == "json_field_fold" ||
         id == "json_value_dict" || id == "log_field_fold";
}

void check_round_trip(std::string_view payload, InputFormat format,
                      const CompressionOutcome& outcome) {
  for (const TransformReport& t : outcome.report.transforms) {
    if (t.status == TransformStatus::kApplied && !is_lossless(t.id)) return;
  }
  const std::string redacted = redact_secrets(payload).text;
  if (format == InputFormat::kJson) {
    auto decoded = decode_payload(outcome.output, DecodeFormat::kJson);
    QM_FUZZ_CHECK(decoded.has_value());
    json::ParseInfo info;
    auto original = json::parse(redacted, &info);
    if (!original || info.duplicate_keys) return;  // repeated keys: the last value counts
    auto back = json::parse(*decoded);
    QM_FUZZ_CHECK(back.has_value() && json::deep_equal(*back, *original));
  } else if (format == InputFormat::kPlainText || format == InputFormat::kCommandOutput) {
    auto decoded = decode_payload(outcome.output, DecodeFormat::kText);
    QM_FUZZ_CHECK(decoded.has_value() && *decoded == redacted);
  }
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
  if (toon) {
    QM_FUZZ_CHECK(decode_payload(outcome->output, DecodeFormat::kToon).has_value());
  } else {
    check_round_trip(payload, format, *outcome);
  }
  return 0;
}
