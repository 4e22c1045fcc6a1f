/*
 * Maps a chat input format to its adapter and holds the helpers the adapters share when laying out
 * a request. These helpers decide why a slot stays verbatim, render content as text, add slots for
 * a content member's text to a RequestLayout, number messages by assistant turn and build JSON
 * Pointer paths. Each new slot is a copy of the given template slot with only its value span and
 * path set, so callers fill in every other field first. add_content_slots counts results that have
 * no text, while add_observation_slots does not.
 */
#include "chat/adapter.h"

#include <algorithm>
#include <utility>

#include "chat/slots.h"

namespace quillmere::chat {

const Adapter* openai_chat_adapter();
const Adapter* anthropic_adapter();
const Adapter* openai_responses_adapter();
const Adapter* gemini_adapter();

// Every format other than these four chat formats has no adapter and gets nullptr.
const Adapter* adapter_for(InputFormat format) {
  switch (format) {
    case InputFormat::kOpenAiJson:
      return openai_chat_adapter();
    case InputFormat::kAnthropicJson:
      return anthropic_adapter();
    case InputFormat::kOpenAiResponsesJson:
      return openai_responses_adapter();
    case InputFormat::kGeminiJson:
      return gemini_adapter();
    default:
      return nullptr;
  }
}

// The order of the checks decides the reported reason: protected wins over error, and error over
// keep_tools. A slot with no tool name is never kept by name.
Verbatim verbatim_reason(const Slot& slot, const std::vector<std::string>& keep_tools) {
  if (slot.is_protected) return Verbatim::kProtected;
  if (slot.is_error) return Verbatim::kError;
  if (slot.tool_name &&
      std::find(keep_tools.begin(), keep_tools.end(), *slot.tool_name) != keep_tools.end()) {
    return Verbatim::kKeepTools;
  }
  return Verbatim::kNone;
}

// A string comes back as its raw bytes without quotes; any other value comes back as its compact
// JSON text.
std::string render_content(const json::Value& content) {
  if (content.is_string()) {
    const auto& s = content.get_string();
    return std::string(s.data(), s.size());
  }
  return json::write_compact(content);
}

namespace {

// Slots the text of a content value: a string whole, or each part of an array
// whose type is `text_type`. Returns whether there was such text; content
// that is absent is no result at all and counts as text.
bool add_text_parts(std::string_view t, const json::SpanMember* content, std::string_view text_type,
                    const Slot& slot, const std::string& path, RequestLayout& layout) {
  if (content == nullptr) return true;
  const char c = json::first_byte(t, content->value);
  if (c == '"') {
    Slot s = slot;
    s.value = content->value;
    s.path = path;
    layout.slots.push_back(std::move(s));
    return true;
  }
  if (c != '[') return false;
  bool any = false;
  std::size_t index = 0;
  for (json::Span part : json::array_elements(t, content->value)) {
    // The index is taken before any skip, so the path names the part's position in the whole
    // array: the third element gives "/2/text" even when earlier ones were skipped.
    const std::size_t k = index++;
    if (json::first_byte(t, part) != '{') continue;
    auto fields = json::object_members(t, part);
    const json::SpanMember* text = json::find_member(fields, "text");
    if (text == nullptr || json::first_byte(t, text->value) != '"') continue;
    if (json::string_member(t, json::find_member(fields, "type")) != text_type) continue;
    Slot s = slot;
    s.value = text->value;
    s.path = path + "/" + std::to_string(k) + "/text";
    layout.slots.push_back(std::move(s));
    any = true;
  }
  return any;
}

}  // namespace

void add_content_slots(std::string_view t, const json::SpanMember* content,
                       std::string_view text_type, const Slot& slot, const std::string& path,
                       RequestLayout& layout) {
  // Content that is neither a string nor an array, or an array with no part of `text_type`, counts
  // as a result without text.
  if (!add_text_parts(t, content, text_type, slot, path, layout)) ++layout.results_without_text;
}

void add_observation_slots(std::string_view t, const json::SpanMember* content, const Slot& slot,
                           const std::string& path, RequestLayout& layout) {
  // Observations always look for parts of type "text", and one without such text is not counted.
  add_text_parts(t, content, "text", slot, path, layout);
}

bool is_observation(const std::vector<Message>& messages, std::size_t i,
                    std::optional<std::size_t> first_user) {
  // i > *first_user also guarantees i >= 1, so messages[i - 1] stays in range.
  return messages[i].role == Role::kUser && first_user && i > *first_user &&
         messages[i - 1].role == Role::kAssistant;
}

std::vector<Message> number_messages(const std::vector<json::Span>& elements,
                                     const std::vector<Role>& roles) {
  std::vector<Message> out;
  out.reserve(elements.size());
  // The turn grows at the start of each run of assistant messages: user, assistant, assistant,
  // user, assistant get turns 0, 1, 1, 1, 2.
  std::size_t turn = 0;
  bool in_answer = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const bool answer = roles[i] == Role::kAssistant;
    if (answer && !in_answer) ++turn;
    in_answer = answer;
    out.push_back({elements[i], roles[i], turn});
  }
  return out;
}

// The key is written as given, without pointer_token escaping: ("messages", 3) gives
// "/messages/3".
std::string pointer(std::string_view key, std::size_t index) {
  std::string out = "/";
  out.append(key);
  out.push_back('/');
  out.append(std::to_string(index));
  return out;
}

// Escapes one reference token character by character: "a/b~" becomes "a~1b~0".
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// False when the key is absent or its value is not a string; the string is compared by bytes.
bool has_string_member(const json::Object& obj, std::string_view key, std::string_view value) {
  auto it = obj.find(key);
  return it != obj.end() && it->value().is_string() && it->value().get_string() == value;
}

}  // namespace quillmere::chat
