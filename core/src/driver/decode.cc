#include "quillmere/decode.h"

#include <limits>
#include <string>
#include <utility>

#include "quillmere/formats.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/tool_results.h"
#include "quillmere/toon.h"
#include "quillmere/transforms.h"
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
  // Output asked for as TOON is JSON where TOON could not give the document
  // back as written. Read as TOON, JSON text would be misread without an
  // error (a line "{\"a\":1}" is a key and a value); a TOON encoder's own
  // output that parses as JSON (a number, true, a quoted string) means the
  // same value either way.
  if (json::parses(payload)) return decode_json_frame(payload, max_output);
  auto value = read_toon(payload, max_output);
  if (!value) return std::unexpected(value.error());
  if (is_cancelled(cancel)) return cancelled_error();
  return decode_toon_value(*value, max_output);
}

// The payload taken as what compress made of a payload whose format it
// detected. Compress keeps what detection reads (a chat request stays a chat
// request, JSON stays JSON, text stays text), so detecting again names the
// format it was compressed as; then only the module's own marks are undone.
// Text holds none unless it starts with a log-fold header, and comes back as
// it is otherwise, whatever it may also read as (TOON carries no mark).
Result<std::string> decode_detected(std::string_view payload, std::size_t max_output) {
  auto format = detect_input_format(payload);
  if (!format) return std::unexpected(std::move(format.error()));
  // Every chat format that detection names restores its tool results here.
  if (*format == InputFormat::kOpenAiJson || *format == InputFormat::kAnthropicJson) {
    return restore_tool_results(payload, *format, max_output);
  }
  if (*format == InputFormat::kJson) return decode_json_frame(payload, max_output);
  // A frame is always UTF-8: other bytes are text that holds none.
  if (describe_utf8_error(payload)) {
    if (payload.size() > max_output) return std::unexpected(limit_error(max_output));
    return std::string(payload);
  }
  return unfold_text(payload, max_output);
}

}  // namespace

std::size_t default_decode_limit(std::size_t input_size) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (input_size > (kMax - kDecodeLimitFloor) / kDecodeLimitRatio) return kMax;
  return kDecodeLimitFloor + kDecodeLimitRatio * input_size;
}

Result<std::string> decode_json_frame(std::string_view json_text, std::size_t max_output) {
  if (json_text.empty()) return std::string();
  // A document that holds no frame decodes to itself with its white space
  // removed, and nothing else changed: read and written anew it would keep
  // only the last value of a repeated key. A document that repeats a key
  // holds no frame of the compressor's (the folds, the dictionary and the
  // escapes all decline it), so it is taken as written as well.
  // Both are read in place, with no document built.
  bool as_written = false;
  if (json_text.find("__qm_") == std::string_view::npos) {
    as_written = json::parses(json_text);
  } else {
    json::ParseInfo info;
    as_written = json::check(json_text, &info) &&
                 (info.duplicate_keys || !holds_frame_text(json_text));
  }
  if (as_written) {
    std::string out = minify_parsed_json(json_text);
    if (out.size() > max_output) return std::unexpected(limit_error(max_output));
    return out;
  }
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
    case DecodeFormat::kDetect:
      return decode_detected(payload, max_output);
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
