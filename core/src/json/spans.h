// Byte spans of the values of a JSON text, found without building a
// document: the members of an object, the elements of an array, where a
// value begins and ends. For code that must rewrite a few values of a large
// text and keep every other byte (tool results inside a chat request).
//
// The text should be JSON that parses; on any other text every function
// still returns, with spans that mean nothing. Containers are skipped by
// counting brackets outside strings, so no nesting depth costs stack.
#ifndef QUILLMERE_JSON_SPANS_H_
#define QUILLMERE_JSON_SPANS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::json {

// The bytes [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct SpanMember {
  std::string key;  // decoded
  Span value;
};

// The first byte at or after `p` that is not JSON white space.
std::size_t skip_space(std::string_view text, std::size_t p);

// The end of the string literal that opens at `p`.
std::size_t skip_string(std::string_view text, std::size_t p);

// The end of the value that starts at `p`.
std::size_t skip_value(std::string_view text, std::size_t p);

// The top-level value: from its first byte to the end of the text.
Span root_span(std::string_view text);

// The first byte of a span; '\0' for a span at the end of the text. It tells
// the kind of the value: '{', '[', '"', a digit or '-', 't', 'f', 'n'.
char first_byte(std::string_view text, Span span);

// The members of the object at `object`, in text order, duplicates included.
std::vector<SpanMember> object_members(std::string_view text, Span object);

// The elements of the array at `array`, in text order.
std::vector<Span> array_elements(std::string_view text, Span array);

// The last member with this key (the one a reader keeps); null when none.
const SpanMember* find_member(const std::vector<SpanMember>& members, std::string_view key);

// The decoded string of a member's value; nullopt when there is no member,
// or its value is not a string.
std::optional<std::string> string_member(std::string_view text, const SpanMember* member);

}  // namespace quillmere::json

#endif  // QUILLMERE_JSON_SPANS_H_
