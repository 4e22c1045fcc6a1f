// Gemini generateContent: {"systemInstruction": ..., "contents": [...]}. A
// content has a "role" ("user" when it has none, "model" for the model's)
// and "parts". Tool results are the "response" objects of "functionResponse"
// parts, named by the part's own "name"; a response with an "error" member
// reports an error. The API reads every key in its lowerCamelCase and its
// snake_case spelling, and so does this adapter.
//
// The response must stay a JSON object: one of a single string member (the
// usual {"output": "..."} or {"result": "..."}) is slotted as that string,
// any other as the object itself (SlotForm::kObject), and so is the marked
// object of one member that a compressed form is written as.
//
// Protected: the system instruction, and what a person last wrote: the last
// user content with parts of its own (anything but a function response),
// without its function responses.
#include <string>
#include <utility>
#include <vector>

#include "chat/adapter.h"
#include "chat/slots.h"

namespace quillmere::chat {
namespace {

constexpr std::string_view kResponsePart[] = {"functionResponse", "function_response"};
constexpr std::string_view kSystem[] = {"systemInstruction", "system_instruction"};

const json::SpanMember* find_either(const std::vector<json::SpanMember>& members,
                                    const std::string_view (&keys)[2]) {
  if (const json::SpanMember* m = json::find_member(members, keys[0])) return m;
  return json::find_member(members, keys[1]);
}

const json::Value* find_either(const json::Object& obj, const std::string_view (&keys)[2]) {
  if (auto it = obj.find(keys[0]); it != obj.end()) return &it->value();
  if (auto it = obj.find(keys[1]); it != obj.end()) return &it->value();
  return nullptr;
}

Role role_of(const std::optional<std::string>& role, bool has_role) {
  if (!has_role || role == "user") return Role::kUser;
  if (role == "model") return Role::kAssistant;
  if (role == "function") return Role::kTool;
  if (role == "system") return Role::kSystem;
  return Role::kOther;
}

bool is_user(const json::Object& content) {
  auto role = content.find("role");
  return role == content.end() || (role->value().is_string() && role->value().get_string() == "user");
}

bool is_function_response(const json::Value& part) {
  return part.is_object() && find_either(part.get_object(), kResponsePart) != nullptr;
}

// The parts a person wrote in a user content, as compact JSON; nullopt when
// it has none.
std::optional<std::string> own_parts(const json::Object& content) {
  auto parts = content.find("parts");
  if (parts == content.end()) return std::nullopt;
  const json::Value& value = parts->value();
  if (!value.is_array()) return render_content(value);
  const json::Array& all = value.get_array();
  std::size_t results = 0;
  for (const auto& part : all) results += is_function_response(part) ? 1 : 0;
  if (results == all.size()) return std::nullopt;
  if (results == 0) return json::write_compact(value);
  json::Array own(value.storage());
  for (const auto& part : all) {
    if (!is_function_response(part)) own.push_back(part);
  }
  return json::write_compact(json::Value(std::move(own)));
}

// Slots the "response" of one function response.
void add_response_slot(std::string_view t, const json::SpanMember* response, Slot slot,
                       const std::string& path, RequestLayout& layout) {
  if (response == nullptr || json::first_byte(t, response->value) != '{') {
    ++layout.results_without_text;
    return;
  }
  auto members = json::object_members(t, response->value);
  const json::SpanMember* error = json::find_member(members, "error");
  slot.is_error = error != nullptr && json::first_byte(t, error->value) != 'n';
  if (members.size() == 1 && members[0].key != kMarkedResultKey &&
      json::first_byte(t, members[0].value) == '"') {
    slot.value = members[0].value;
    slot.path = path + "/" + pointer_token(members[0].key);
  } else {
    slot.value = response->value;
    slot.form = SlotForm::kObject;
    slot.path = path;
  }
  layout.slots.push_back(std::move(slot));
}

class GeminiAdapter final : public Adapter {
 public:
  InputFormat format() const override { return InputFormat::kGeminiJson; }

  RequestLayout scan(std::string_view t, const ScanOptions&) const override {
    RequestLayout layout;
    const json::Span root = json::root_span(t);
    if (json::first_byte(t, root) != '{') return layout;
    auto root_members = json::object_members(t, root);
    const json::SpanMember* contents = json::find_member(root_members, "contents");
    if (contents == nullptr || json::first_byte(t, contents->value) != '[') return layout;
    const std::vector<json::Span> elements = json::array_elements(t, contents->value);
    std::vector<std::vector<json::SpanMember>> fields(elements.size());
    std::vector<Role> roles(elements.size(), Role::kOther);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (json::first_byte(t, elements[i]) != '{') continue;
      fields[i] = json::object_members(t, elements[i]);
      const json::SpanMember* role = json::find_member(fields[i], "role");
      roles[i] = role_of(json::string_member(t, role), role != nullptr);
    }
    layout.messages = number_messages(elements, roles);

    for (std::size_t i = 0; i < elements.size(); ++i) {
      const json::SpanMember* parts = json::find_member(fields[i], "parts");
      if (parts == nullptr || json::first_byte(t, parts->value) != '[') continue;
      std::size_t index = 0;
      for (json::Span part : json::array_elements(t, parts->value)) {
        const std::size_t j = index++;
        if (json::first_byte(t, part) != '{') continue;
        auto part_fields = json::object_members(t, part);
        const json::SpanMember* call = find_either(part_fields, kResponsePart);
        if (call == nullptr || json::first_byte(t, call->value) != '{') continue;
        auto call_fields = json::object_members(t, call->value);
        Slot slot;
        slot.message = i;
        slot.role = roles[i];
        slot.turn = layout.messages[i].turn;
        slot.tool_name = json::string_member(t, json::find_member(call_fields, "name"));
        add_response_slot(t, json::find_member(call_fields, "response"), std::move(slot),
                          pointer("contents", i) + "/parts/" + std::to_string(j) + "/" +
                              call->key + "/response",
                          layout);
      }
    }
    return layout;
  }

  std::vector<std::string> protected_segments(const json::Value& root,
                                              const ScanOptions& options) const override {
    std::vector<std::string> out;
    if (!root.is_object()) return out;
    const auto& obj = root.get_object();
    if (const json::Value* system = find_either(obj, kSystem); system && !system->is_null()) {
      out.push_back(render_content(*system));
    }
    if (!options.protect_last_user_message) return out;
    auto it = obj.find("contents");
    if (it == obj.end() || !it->value().is_array()) return out;
    const json::Array& contents = it->value().get_array();
    for (auto c = contents.rbegin(); c != contents.rend(); ++c) {
      if (!c->is_object() || !is_user(c->get_object())) continue;
      if (auto own = own_parts(c->get_object())) {
        out.push_back(*std::move(own));
        break;
      }
    }
    return out;
  }
};

}  // namespace

const Adapter* gemini_adapter() {
  static const GeminiAdapter adapter;
  return &adapter;
}

}  // namespace quillmere::chat
