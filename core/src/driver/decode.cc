#include "quillmere/decode.h"

#include <limits>
#include <string>
#include <utility>

#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/tool_results.h"
#include "quillmere/toon.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

constexpr std::string_view kLogFoldPrefix = "__qm_logfold1__\n";
constexpr std::string_view kLogFoldPrefix2 = "__qm_logfold2__\n";

CoreError limit_error(std::size_t max_output) {
  return CoreError{ErrorKind::kInvalidInput, "decoded output would exceed the limit of " +
                                                 std::to_string(max_output) + " bytes"};
}

Result<std::string> unfold_text(std::string_view payload, std::size_t max_output) {
  auto out = unfold_log_fields_bounded(payload, max_output);
  if (!out) return std::unexpected(limit_error(max_output));
  return out;
}

Result<std::string> decode_text(std::string_view payload, std::string_view what,
                                std::size_t max_output) {
  if (auto bad = describe_utf8_error(payload)) {
    return make_error(ErrorKind::kInvalidInput, std::string(what) + " is not valid UTF-8: " + *bad);
  }
  return unfold_text(payload, max_output);
}

InputFormat chat_format(DecodeFormat format) {
  switch (format) {
    case DecodeFormat::kAnthropicJson:
      return InputFormat::kAnthropicJson;
    case DecodeFormat::kOpenAiResponsesJson:
      return InputFormat::kOpenAiResponsesJson;
    case DecodeFormat::kGeminiJson:
      return InputFormat::kGeminiJson;
    default:
      return InputFormat::kOpenAiJson;
  }
}

Result<std::string> decode_toon_value(const json::Value& value, std::size_t max_output) {
  std::string json_text = json::write_compact(value);
  if (json_text.size() > max_output) return std::unexpected(limit_error(max_output));
  return decode_json_frame(json_text, max_output);
}

bool over_limit(const CoreError& toon_error) {
  return toon_error.message.starts_with("decoded output would exceed");
}

Result<json::Value> read_toon(std::string_view payload, std::size_t max_output) {
  auto value = decode_toon(payload, max_output);
  if (!value) {
    if (over_limit(value.error())) return std::unexpected(limit_error(max_output));
    return make_error(ErrorKind::kInvalidInput, "invalid TOON: " + value.error().message);
  }
  return value;
}

Result<std::string> decode_toon_text(std::string_view payload, std::size_t max_output,
                                     const CancelFlag* cancel) {
  if (auto bad = describe_utf8_error(payload)) {
    return make_error(ErrorKind::kInvalidInput, "TOON is not valid UTF-8: " + *bad);
  }
  auto value = read_toon(payload, max_output);
  if (!value) return std::unexpected(value.error());
  if (is_cancelled(cancel)) return cancelled_error();
  return decode_toon_value(*value, max_output);
}

}  // namespace

std::size_t default_decode_limit(std::size_t input_size) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (input_size > (kMax - kDecodeLimitFloor) / kDecodeLimitRatio) return kMax;
  return kDecodeLimitFloor + kDecodeLimitRatio * input_size;
}

Result<std::string> decode_json_frame(std::string_view json_text, std::size_t max_output) {
  // The expansions count what they add from an estimate of what they start
  // from, a little above the truth; they get the input's size as slack, and
  // the written output is held to the limit exactly.
  const std::size_t slack = json_text.size();
  const std::size_t rough_limit = max_output > std::numeric_limits<std::size_t>::max() - slack
                                      ? max_output
                                      : max_output + slack;
  auto expanded = expand_value_dict_text(json_text, rough_limit);
  if (!expanded) {
    if (json::parses(json_text)) return std::unexpected(limit_error(max_output));
    return make_error(ErrorKind::kInvalidInput,
                      "invalid Quillmere JSON frame: " + expanded.error().message);
  }
  auto unfolded = unfold_fields_text(*expanded, rough_limit);
  if (!unfolded) return std::unexpected(limit_error(max_output));
  if (unfolded->size() > max_output) return std::unexpected(limit_error(max_output));
  return std::move(*unfolded);
}

Result<std::string> decode_payload(std::string_view payload, DecodeFormat format,
                                   const DecodeOptions& options) {
  const std::size_t max_output = options.max_output.value_or(default_decode_limit(payload.size()));
  if (is_cancelled(options.cancel)) return cancelled_error();
  switch (format) {
    case DecodeFormat::kJson:
      return decode_json_frame(payload, max_output);
    case DecodeFormat::kToon:
      return decode_toon_text(payload, max_output, options.cancel);
    case DecodeFormat::kText:
      return decode_text(payload, "text", max_output);
    case DecodeFormat::kOpenAiJson:
    case DecodeFormat::kAnthropicJson:
    case DecodeFormat::kOpenAiResponsesJson:
    case DecodeFormat::kGeminiJson: {
      if (auto parsed = json::parse(payload); !parsed) {
        return make_error(ErrorKind::kInvalidInput, "invalid JSON: " + parsed.error().message);
      }
      return restore_tool_results(payload, chat_format(format), max_output);
    }
    case DecodeFormat::kAuto:
      break;
  }
  if (auto bad = describe_utf8_error(payload)) {
    return make_error(ErrorKind::kInvalidInput, "encoded input is not valid UTF-8: " + *bad);
  }
  if (payload.starts_with(kLogFoldPrefix) || payload.starts_with(kLogFoldPrefix2)) {
    return unfold_text(payload, max_output);
  }
  if (json::parses(payload)) return decode_json_frame(payload, max_output);
  if (is_cancelled(options.cancel)) return cancelled_error();
  auto value = decode_toon(payload, max_output);
  if (is_cancelled(options.cancel)) return cancelled_error();
  if (value) return decode_toon_value(*value, max_output);
  if (over_limit(value.error())) return std::unexpected(limit_error(max_output));
  return make_error(ErrorKind::kInvalidInput,
                    "cannot detect encoded input; pass --from json, toon, or text");
}

}  // namespace quillmere
