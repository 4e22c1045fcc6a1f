// Reading the format of a payload off its bytes (InputFormat::kDetect).

#include <algorithm>
#include <array>
#include <optional>

#include "quillmere/formats.h"
#include "quillmere/json.h"

namespace quillmere {
namespace {

const json::Array* array_member(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}

bool holds_object_with(const json::Array* items, std::string_view key) {
  if (items == nullptr) return false;
  for (const auto& item : *items) {
    if (item.is_object() && item.get_object().contains(key)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 3> kAnthropicBlockTypes = {"tool_use", "tool_result",
                                                                  "thinking"};

bool is_anthropic_block(const json::Value& block) {
  if (!block.is_object()) return false;
  auto type = block.get_object().find("type");
  if (type == block.get_object().end() || !type->value().is_string()) return false;
  std::string_view name(type->value().get_string());
  return std::ranges::find(kAnthropicBlockTypes, name) != kAnthropicBlockTypes.end();
}

// What only Anthropic's Messages API has; OpenAI's Chat Completions has none
// of it.
bool looks_anthropic(const json::Object& request, const json::Array& messages) {
  if (request.contains("system")) return true;
  if (const json::Array* tools = array_member(request, "tools")) {
    for (const auto& tool : *tools) {
      if (tool.is_object() && tool.get_object().contains("input_schema")) return true;
    }
  }
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    const json::Array* content = array_member(message.get_object(), "content");
    if (content && std::ranges::any_of(*content, is_anthropic_block)) return true;
  }
  return false;
}

// The chat request shapes, one rule each, tried in order; the first that
// recognises the request names its format. A request shape of another API
// (one whose turns are under another key than "messages") gets its rule
// here, before the fallback to generic JSON in detect_json_format.
std::optional<InputFormat> detect_chat_request(const json::Object& request) {
  if (const json::Array* messages = array_member(request, "messages")) {
    return looks_anthropic(request, *messages) ? InputFormat::kAnthropicJson
                                               : InputFormat::kOpenAiJson;
  }
  // Responses: "input" holds items with a "type"; Gemini: "contents" holds
  // contents with "parts".
  if (holds_object_with(array_member(request, "input"), "type")) {
    return InputFormat::kOpenAiResponsesJson;
  }
  if (holds_object_with(array_member(request, "contents"), "parts")) {
    return InputFormat::kGeminiJson;
  }
  return std::nullopt;
}

bool starts_line(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at).starts_with(prefix);
}

// The position after the line feed that ends the line starting at `at`, or
// npos for the last line.
std::size_t next_line(std::string_view text, std::size_t at) {
  std::size_t feed = text.find('\n', at);
  return feed == std::string_view::npos ? feed : feed + 1;
}

}  // namespace

bool looks_binary(std::string_view payload) {
  return payload.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

bool may_be_json(std::string_view payload) {
  std::size_t first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  char c = payload[first];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

InputFormat detect_json_format(const json::Value& document) {
  if (document.is_object()) {
    if (auto chat = detect_chat_request(document.get_object())) return *chat;
  }
  return InputFormat::kJson;
}

InputFormat detect_text_format(std::string_view text) {
  if (text.starts_with("diff --git ")) return InputFormat::kGitDiff;
  // A "--- " line, a "+++ " line and a "@@ " hunk header, one after the other.
  for (std::size_t at = 0; at != std::string_view::npos; at = next_line(text, at)) {
    if (!starts_line(text, at, "--- ")) continue;
    std::size_t plus = next_line(text, at);
    if (plus == std::string_view::npos || !starts_line(text, plus, "+++ ")) continue;
    std::size_t hunk = next_line(text, plus);
    if (hunk != std::string_view::npos && starts_line(text, hunk, "@@ ")) {
      return InputFormat::kGitDiff;
    }
  }
  return InputFormat::kCommandOutput;
}

Result<InputFormat> detect_input_format(std::string_view payload) {
  if (looks_binary(payload)) {
    return make_error(ErrorKind::kInvalidInput, std::string(kBinaryInputMessage));
  }
  if (may_be_json(payload)) {
    if (auto document = json::parse(payload)) return detect_json_format(*document);
  }
  return detect_text_format(payload);
}

}  // namespace quillmere
