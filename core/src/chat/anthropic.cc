// Anthropic Messages: {"system": ..., "messages": [...]}. Tool results are
// the "tool_result" blocks of user messages, named through the "tool_use"
// blocks of the assistant messages before them, by id; a block may say
// "is_error". Protected: the top-level system (a string, or an array of
// blocks), and the last user message's content.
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

class AnthropicAdapter final : public Adapter {
 public:
  InputFormat format() const override { return InputFormat::kAnthropicJson; }

  RequestLayout scan(std::string_view t, const ScanOptions& options) const override {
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
    std::optional<std::size_t> last_user;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (json::first_byte(t, elements[i]) != '{') continue;
      fields[i] = json::object_members(t, elements[i]);
      roles[i] = role_of(json::string_member(t, json::find_member(fields[i], "role")));
      if (roles[i] == Role::kUser) last_user = i;
    }
    layout.messages = number_messages(elements, roles);

    std::unordered_map<std::string, std::string> tool_names;  // tool_use id -> tool name
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const json::SpanMember* content = json::find_member(fields[i], "content");
      if (content == nullptr || json::first_byte(t, content->value) != '[') continue;
      const bool is_protected = options.protect_last_user_message && last_user == i;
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
          slot.is_protected = is_protected;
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
      if (auto content = msg.find("content"); content != msg.end()) {
        out.push_back(render_content(content->value()));
      }
      break;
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
