/*
 * Converts between each input format value and its text name by position in one name table, and
 * tells which formats carry JSON.
 */
#include "quillmere/input_format.h"

#include <array>

namespace quillmere {
namespace {

// The order must match the enum's numeric values, because both lookups convert between index and
// value by a cast.
constexpr std::array<std::string_view, kInputFormatCount> kInputFormatNames = {
    "auto",     "openai_json",           "anthropic_json", "json",
    "plain_text", "command_output",      "git_diff",      "openai_responses_json",
    "gemini_json"};

}  // namespace

std::string_view input_format_name(InputFormat value) {
  return kInputFormatNames[static_cast<std::size_t>(value)];
}

std::optional<InputFormat> input_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kInputFormatNames.size(); ++i) {
    // Names must match exactly, with no case folding; an unknown name gives nullopt.
    if (kInputFormatNames[i] == name) return static_cast<InputFormat>(i);
  }
  return std::nullopt;
}

bool is_json_format(InputFormat format) {
  switch (format) {
    case InputFormat::kOpenAiJson:
    case InputFormat::kAnthropicJson:
    case InputFormat::kJson:
    case InputFormat::kOpenAiResponsesJson:
    case InputFormat::kGeminiJson:
      return true;
    default:
      return false;
  }
}

}  // namespace quillmere
