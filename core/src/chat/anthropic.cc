// Anthropic Messages: {"system": ..., "messages": [...]}. Tool results are
// the "tool_result" blocks of user messages, named through the "tool_use"
// blocks of the assistant messages before them, by id; a block may say
// "is_error". Protected: the top-level system (a string, or an array of
// blocks), and what a person last wrote: the last user message that holds
// content of its own (a string, or a block other than a tool result), without
// its tool results. An agent sends each new tool result in a user message of
// its own, so the user message that comes last is most often tool output.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/adapter.h"
#include "chat/slots.h"

namespace quillmere::chat {
namespace {

Role role_of(const std::optional<std::string>& role) {
  if (role == "user") return Role::kUser;
  if (role == "assistant") return Role::kAssistant;
  return Role::kOther;
}

bool is_tool_result(const json::Value& block) {
  if (!block.is_object()) return false;
  return has_string_member(block.get_object(), "type", "tool_result");
}

// The content a person wrote in a message: a string, or the blocks of an
// array that are no tool result; nullopt when there are none.
std::optional<std::string> own_content(const json::Object& msg) {
  auto content = msg.find("content");
  if (content == msg.end()) return std::nullopt;
  const json::Value& value = content->value();
  if (!value.is_array()) return render_content(value);
  const json::Array& blocks = value.get_array();
  std::size_t results = 0;
  for (const auto& block : blocks) results += is_tool_result(block) ? 1 : 0;
  if (results == blocks.size()) return std::nullopt;
  if (results == 0) return json::write_compact(value);
  json::Array own(value.storage());
  for (const auto& block : blocks) {
    if (!is_tool_result(block)) own.push_back(block);
  }
  return json::write_compact(json::Value(std::move(own)));
}

class AnthropicAdapter final : public Adapter {
 public:
  InputFormat format() const override { return InputFormat::kAnthropicJson; }

  // A tool result is never part of the protected text.
  RequestLayout scan(std::string_view t, const ScanOptions&) const override {
    RequestLayout layout;
    const json::Span root = json::root_span(t);
    if (json::first_byte(t, root) != '{') return layout;
    auto root_members = json::object_members(t, root);
    const json::SpanMember* messages_member = json::find_member(root_members, "messages");
    if (messages_member == nullptr || json::first_byte(t, messages_member->value) != '[') {
      return layout;
    }
    const std::vector<json::Span> elements = json::array_elements(t, messages_member->value);
    std::vector<std::vector<json::SpanMember>> fields(elements.size());
    std::vector<Role> roles(elements.size(), Role::kOther);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (json::first_byte(t, elements[i]) != '{') continue;
      fields[i] = json::object_members(t, elements[i]);
      roles[i] = role_of(json::string_member(t, json::find_member(fields[i], "role")));
    }
    layout.messages = number_messages(elements, roles);

    std::unordered_map<std::string, std::string> tool_names;  // tool_use id -> tool name
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const json::SpanMember* content = json::find_member(fields[i], "content");
      if (content == nullptr || json::first_byte(t, content->value) != '[') continue;
      std::size_t index = 0;
      for (json::Span block : json::array_elements(t, content->value)) {
        const std::size_t j = index++;
        if (json::first_byte(t, block) != '{') continue;
        auto block_fields = json::object_members(t, block);
        auto type = json::string_member(t, json::find_member(block_fields, "type"));
        if (roles[i] == Role::kAssistant && type == "tool_use") {
          auto id = json::string_member(t, json::find_member(block_fields, "id"));
          auto name = json::string_member(t, json::find_member(block_fields, "name"));
          if (id && name) tool_names[*id] = *name;
        } else if (roles[i] == Role::kUser && type == "tool_result") {
          Slot slot;
          slot.message = i;
          slot.role = Role::kUser;
          slot.turn = layout.messages[i].turn;
          const json::SpanMember* is_error = json::find_member(block_fields, "is_error");
          slot.is_error = is_error != nullptr && is_error->value.of(t).starts_with("true");
          if (auto id = json::string_member(t, json::find_member(block_fields, "tool_use_id"))) {
            if (auto it = tool_names.find(*id); it != tool_names.end()) {
              slot.tool_name = it->second;
            }
          }
          add_content_slots(t, json::find_member(block_fields, "content"), "text", slot,
                            pointer("messages", i) + "/content/" + std::to_string(j) + "/content",
                            layout);
        }
      }
    }
    return layout;
  }

  std::vector<std::string> protected_segments(const json::Value& root,
                                              const ScanOptions& options) const override {
    std::vector<std::string> out;
    if (!root.is_object()) return out;
    const auto& obj = root.get_object();
    if (auto system = obj.find("system"); system != obj.end()) {
      if (system->value().is_string()) {
        const auto& s = system->value().get_string();
        out.emplace_back(s.data(), s.size());
      } else if (system->value().is_array()) {
        out.push_back(json::write_compact(system->value()));
      }
    }
    if (!options.protect_last_user_message) return out;
    auto it = obj.find("messages");
    if (it == obj.end() || !it->value().is_array()) return out;
    const json::Array& messages = it->value().get_array();
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (!m->is_object()) continue;
      const auto& msg = m->get_object();
      if (!has_string_member(msg, "role", "user")) continue;
      if (auto own = own_content(msg)) {
        out.push_back(*std::move(own));
        break;
      }
    }
    return out;
  }
};

}  // namespace

const Adapter* anthropic_adapter() {
  static const AnthropicAdapter adapter;
  return &adapter;
}

}  // namespace quillmere::chat
