#include "quillmere/decode.h"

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

Result<std::string> decode_text(std::string_view payload, std::string_view what) {
  if (auto bad = describe_utf8_error(payload)) {
    return make_error(ErrorKind::kInvalidInput, std::string(what) + " is not valid UTF-8: " + *bad);
  }
  return unfold_log_fields(payload);
}

Result<std::string> decode_toon_value(const json::Value& value) {
  return decode_json_frame(json::write_compact(value));
}

Result<std::string> decode_toon_text(std::string_view payload) {
  if (auto bad = describe_utf8_error(payload)) {
    return make_error(ErrorKind::kInvalidInput, "TOON is not valid UTF-8: " + *bad);
  }
  auto value = decode_toon(payload);
  if (!value) return make_error(ErrorKind::kInvalidInput, "invalid TOON: " + value.error().message);
  return decode_toon_value(*value);
}

}  // namespace

Result<std::string> decode_json_frame(std::string_view json_text) {
  auto expanded = expand_value_dict_text(json_text);
  if (!expanded) {
    return make_error(ErrorKind::kInvalidInput,
                      "invalid Quillmere JSON frame: " + expanded.error().message);
  }
  auto unfolded = unfold_fields_text(*expanded);
  if (!unfolded) {
    return make_error(ErrorKind::kInvalidInput,
                      "invalid Quillmere JSON frame: " + unfolded.error().message);
  }
  return std::move(*unfolded);
}

Result<std::string> decode_payload(std::string_view payload, DecodeFormat format) {
  switch (format) {
    case DecodeFormat::kJson:
      return decode_json_frame(payload);
    case DecodeFormat::kToon:
      return decode_toon_text(payload);
    case DecodeFormat::kText:
      return decode_text(payload, "text");
    case DecodeFormat::kOpenAiJson:
    case DecodeFormat::kAnthropicJson: {
      if (auto parsed = json::parse(payload); !parsed) {
        return make_error(ErrorKind::kInvalidInput, "invalid JSON: " + parsed.error().message);
      }
      return restore_tool_results(payload, format == DecodeFormat::kOpenAiJson
                                               ? InputFormat::kOpenAiJson
                                               : InputFormat::kAnthropicJson);
    }
    case DecodeFormat::kAuto:
      break;
  }
  if (auto bad = describe_utf8_error(payload)) {
    return make_error(ErrorKind::kInvalidInput, "encoded input is not valid UTF-8: " + *bad);
  }
  if (payload.size() >= 16 && payload.starts_with(kLogFoldPrefix))
    return unfold_log_fields(payload);
  if (json::parses(payload)) return decode_json_frame(payload);
  if (auto value = decode_toon(payload)) return decode_toon_value(*value);
  return make_error(ErrorKind::kInvalidInput,
                    "cannot detect encoded input; pass --from json, toon, or text");
}

}  // namespace quillmere
