// OpenAI Responses: {"instructions": ..., "input": "text" or [items]}. Tool
// results are the "output" of "function_call_output" and
// "custom_tool_call_output" items (a string, or an array of "input_text"
// parts), named through the "call_id" of the "function_call" or
// "custom_tool_call" item before them (the nearest one, should two share an
// id). Protected: the instructions, the content of system and developer
// messages, and the last user message (all of "input" when it is a string).
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/adapter.h"
#include "chat/slots.h"

namespace quillmere::chat {
namespace {

// A missing role compares unequal to every name and gives kOther, as does any name other than
// these.
Role message_role(const std::optional<std::string>& role) {
  if (role == "user") return Role::kUser;
  if (role == "assistant") return Role::kAssistant;
  if (role == "system" || role == "developer") return Role::kSystem;
  return Role::kOther;
}

// A message item may leave out its "type" (`typed` false). Items the model
// produced (calls, reasoning) are the assistant's; the outputs of calls are
// the tools'.
Role item_role(bool typed, const std::optional<std::string>& type,
               const std::optional<std::string>& role) {
  // `typed` tells a missing "type" from one that is no string: the first takes the message role,
  // the second has type nullopt and gives kOther. By suffix, "function_call_output" gives kTool,
  // while "function_call", "custom_tool_call" or any other type ending in "_call" gives
  // kAssistant.
  if (!typed || type == "message") return message_role(role);
  if (!type) return Role::kOther;
  if (type->ends_with("_call_output")) return Role::kTool;
  if (type->ends_with("_call") || *type == "reasoning") return Role::kAssistant;
  return Role::kOther;
}

bool is_result_item(const std::optional<std::string>& type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

bool is_call_item(const std::optional<std::string>& type) {
  return type == "function_call" || type == "custom_tool_call";
}

// Used on parsed items when finding protected text: an item without "type" is a message only when
// it has a "role", and one with a "type" only when that type is the string "message".
bool is_message(const json::Object& item) {
  auto type = item.find("type");
  if (type == item.end()) return item.contains("role");
  return type->value().is_string() && type->value().get_string() == "message";
}

class OpenAiResponsesAdapter final : public Adapter {
 public:
  InputFormat format() const override { return InputFormat::kOpenAiResponsesJson; }

  RequestLayout scan(std::string_view t, const ScanOptions&) const override {
    RequestLayout layout;
    const json::Span root = json::root_span(t);
    if (json::first_byte(t, root) != '{') return layout;
    auto root_members = json::object_members(t, root);
    const json::SpanMember* input = json::find_member(root_members, "input");
    if (input == nullptr) return layout;
    // A string input is the whole conversation as one user message at turn 0; it holds no tool
    // results, so no slots are made.
    if (json::first_byte(t, input->value) == '"') {
      layout.messages.push_back({input->value, Role::kUser, 0});
      return layout;
    }
    if (json::first_byte(t, input->value) != '[') return layout;
    const std::vector<json::Span> elements = json::array_elements(t, input->value);
    std::vector<std::vector<json::SpanMember>> fields(elements.size());
    std::vector<std::optional<std::string>> types(elements.size());
    std::vector<Role> roles(elements.size(), Role::kOther);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (json::first_byte(t, elements[i]) != '{') continue;
      fields[i] = json::object_members(t, elements[i]);
      const json::SpanMember* type = json::find_member(fields[i], "type");
      types[i] = json::string_member(t, type);
      roles[i] = item_role(type != nullptr, types[i],
                           json::string_member(t, json::find_member(fields[i], "role")));
    }
    layout.messages = number_messages(elements, roles);

    std::unordered_map<std::string, std::string> tool_names;  // call_id -> tool name
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto& item = fields[i];
      // Call items record call_id to name in text order, so a result item is named only by a call
      // that stands before it.
      if (is_call_item(types[i])) {
        auto id = json::string_member(t, json::find_member(item, "call_id"));
        auto name = json::string_member(t, json::find_member(item, "name"));
        if (id && name) tool_names[*id] = *name;
      } else if (is_result_item(types[i])) {
        Slot slot;
        slot.message = i;
        slot.role = Role::kTool;
        slot.turn = layout.messages[i].turn;
        // A result item whose call_id is missing, or matches no earlier call, is slotted without a
        // tool name.
        if (auto id = json::string_member(t, json::find_member(item, "call_id"))) {
          if (auto it = tool_names.find(*id); it != tool_names.end()) slot.tool_name = it->second;
        }
        // The output is slotted with "input_text" as the part type for array outputs, under the
        // pointer of item i's "output".
        add_content_slots(t, json::find_member(item, "output"), "input_text", slot,
                          pointer("input", i) + "/output", layout);
      }
    }
    return layout;
  }

  // Instructions come first when present and not null. For an array input, system and developer
  // contents follow in request order, and the last user message's content is added after them all.
  std::vector<std::string> protected_segments(const json::Value& root,
                                              const ScanOptions& options) const override {
    std::vector<std::string> out;
    if (!root.is_object()) return out;
    const auto& obj = root.get_object();
    if (auto it = obj.find("instructions"); it != obj.end() && !it->value().is_null()) {
      out.push_back(render_content(it->value()));
    }
    auto it = obj.find("input");
    if (it == obj.end()) return out;
    if (it->value().is_string()) {
      if (options.protect_last_user_message) out.push_back(render_content(it->value()));
      return out;
    }
    if (!it->value().is_array()) return out;
    const json::Array& items = it->value().get_array();
    // Tracks the last user message item while the loop adds system and developer content. Because
    // it is set before the content check, a last user item without content protects nothing, and
    // no earlier one is taken instead.
    const json::Object* last_user = nullptr;
    for (const auto& value : items) {
      // Items that are no message, such as calls and their outputs, are skipped, so a call output
      // never counts as the last user message.
      if (!value.is_object() || !is_message(value.get_object())) continue;
      const auto& item = value.get_object();
      auto content = item.find("content");
      if (has_string_member(item, "role", "user")) last_user = &item;
      if (content == item.end()) continue;
      if (has_string_member(item, "role", "system") ||
          has_string_member(item, "role", "developer")) {
        out.push_back(render_content(content->value()));
      }
    }
    if (options.protect_last_user_message && last_user != nullptr) {
      if (auto content = last_user->find("content"); content != last_user->end()) {
        out.push_back(render_content(content->value()));
      }
    }
    return out;
  }
};

}  // namespace

// One adapter, built on the first call and returned by pointer on every call.
const Adapter* openai_responses_adapter() {
  static const OpenAiResponsesAdapter adapter;
  return &adapter;
}

}  // namespace quillmere::chat
