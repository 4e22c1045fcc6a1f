// What the adapters share: slotting a tool result's content, and naming the
// roles and turns of a request's messages.
#ifndef QUILLMERE_CHAT_SLOTS_H_
#define QUILLMERE_CHAT_SLOTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/adapter.h"
#include "json/spans.h"

namespace quillmere::chat {

// Adds the text slots of one tool result's content, each a copy of `slot`
// with its own value and path: the content itself when it is a string, else
// the "text" strings of its parts whose "type" is `text_type`. `path` is the
// content's JSON Pointer. A content that is neither a string nor an array
// holding such a part is counted in `results_without_text`; an absent one
// (null `content`) is not a result at all.
void add_content_slots(std::string_view text, const json::SpanMember* content,
                       std::string_view text_type, const Slot& slot, const std::string& path,
                       RequestLayout& layout);

// The messages at `elements`, whose roles are `roles` (one each), with their
// turns counted (see Message::turn).
std::vector<Message> number_messages(const std::vector<json::Span>& elements,
                                     const std::vector<Role>& roles);

// "/messages/3": the JSON Pointer of element `index` of the array at the
// top-level member `key` (a key that needs no escaping).
std::string pointer(std::string_view key, std::size_t index);

// A key as one reference token of a JSON Pointer: "~" written "~0", "/"
// written "~1".
std::string pointer_token(std::string_view key);

// Whether `obj` has the member `key` and it is the string `value`.
bool has_string_member(const json::Object& obj, std::string_view key, std::string_view value);

}  // namespace quillmere::chat

#endif  // QUILLMERE_CHAT_SLOTS_H_
