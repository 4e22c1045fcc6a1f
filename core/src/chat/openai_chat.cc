// OpenAI Chat Completions: {"messages": [...]}. Tool results are the
// content of "tool" messages (named through the "tool_calls" of the
// assistant messages before them, by id) and of legacy "function" messages
// (named by their own "name"). Protected: every system message's content,
// and the last user message's.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/adapter.h"
#include "chat/slots.h"

namespace quillmere::chat {
namespace {

// Maps a Chat Completions role name: "developer" counts as a system role, and the legacy
// "function" counts as a tool role like "tool"; a missing role or any other name gives kOther.
Role role_of(const std::optional<std::string>& role) {
  if (!role) return Role::kOther;
  if (*role == "user") return Role::kUser;
  if (*role == "assistant") return Role::kAssistant;
  if (*role == "tool" || *role == "function") return Role::kTool;
  if (*role == "system" || *role == "developer") return Role::kSystem;
  return Role::kOther;
}

class OpenAiChatAdapter final : public Adapter {
 public:
  InputFormat format() const override { return InputFormat::kOpenAiJson; }

  // Two passes over "messages". The first reads each message's members and role once and keeps
  // them by index. The second walks the same indices in text order, recording the call ids of
  // assistant messages and slotting the content of tool and function messages, so a result can
  // only be named by a call that stands before it.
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
    // The names are kept beside the roles because the second pass must tell "tool" from
    // "function", which role_of maps alike.
    std::vector<std::optional<std::string>> role_names(elements.size());
    std::vector<Role> roles(elements.size(), Role::kOther);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // An element that is no object keeps no members and role kOther, so the second pass finds
      // nothing in it.
      if (json::first_byte(t, elements[i]) != '{') continue;
      fields[i] = json::object_members(t, elements[i]);
      role_names[i] = json::string_member(t, json::find_member(fields[i], "role"));
      roles[i] = role_of(role_names[i]);
    }
    layout.messages = number_messages(elements, roles);

    std::unordered_map<std::string, std::string> tool_names;  // call id -> tool name
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto& msg = fields[i];
      if (role_names[i] == "assistant") {
        const json::SpanMember* calls = json::find_member(msg, "tool_calls");
        if (calls == nullptr || json::first_byte(t, calls->value) != '[') continue;
        for (json::Span call : json::array_elements(t, calls->value)) {
          if (json::first_byte(t, call) != '{') continue;
          auto call_fields = json::object_members(t, call);
          auto id = json::string_member(t, json::find_member(call_fields, "id"));
          const json::SpanMember* function = json::find_member(call_fields, "function");
          // A call without a string id, or whose "function" is no object, names nothing. Example:
          // {"id":"c1","function":{"name":"grep"}} maps c1 to grep, and a later tool message with
          // "tool_call_id":"c1" gets tool_name "grep"; a repeated id takes the later call's name.
          if (!id || function == nullptr || json::first_byte(t, function->value) != '{') continue;
          auto name = json::string_member(
              t, json::find_member(json::object_members(t, function->value), "name"));
          if (name) tool_names[*id] = *name;
        }
      } else if (role_names[i] == "tool" || role_names[i] == "function") {
        Slot slot;
        slot.message = i;
        slot.role = Role::kTool;
        slot.turn = layout.messages[i].turn;
        // A function message names itself; a tool message is named only when its tool_call_id
        // matches a call seen earlier, and otherwise stays without a name.
        if (role_names[i] == "function") {
          slot.tool_name = json::string_member(t, json::find_member(msg, "name"));
        } else if (auto id = json::string_member(t, json::find_member(msg, "tool_call_id"))) {
          if (auto it = tool_names.find(*id); it != tool_names.end()) slot.tool_name = it->second;
        }
        add_content_slots(t, json::find_member(msg, "content"), "text", slot,
                          pointer("messages", i) + "/content", layout);
      }
    }
    return layout;
  }

  // Reads the parsed request rather than spans. It renders the content of each message whose role
  // is exactly "system", in request order, then, when the option is set, the content of the last
  // message whose role is "user".
  std::vector<std::string> protected_segments(const json::Value& root,
                                              const ScanOptions& options) const override {
    std::vector<std::string> out;
    if (!root.is_object()) return out;
    const auto& obj = root.get_object();
    auto it = obj.find("messages");
    if (it == obj.end() || !it->value().is_array()) return out;
    const json::Array& messages = it->value().get_array();
    for (const auto& m : messages) {
      if (!m.is_object()) continue;
      const auto& msg = m.get_object();
      if (!has_string_member(msg, "role", "system")) continue;
      if (auto content = msg.find("content"); content != msg.end()) {
        out.push_back(render_content(content->value()));
      }
    }
    if (!options.protect_last_user_message) return out;
    // The last user message only; earlier ones are never considered.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (!m->is_object()) continue;
      const auto& msg = m->get_object();
      if (!has_string_member(msg, "role", "user")) continue;
      if (auto content = msg.find("content"); content != msg.end()) {
        out.push_back(render_content(content->value()));
      }
      // The loop stops at the last user message even when that message has no content, so no
      // earlier user message is protected in its place.
      break;
    }
    return out;
  }
};

}  // namespace

// A function-local static: built on the first call, which the language makes happen once, and the
// same pointer is returned on every call after.
const Adapter* openai_chat_adapter() {
  static const OpenAiChatAdapter adapter;
  return &adapter;
}

}  // namespace quillmere::chat
