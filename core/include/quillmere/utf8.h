// UTF-8 validation and lossy decoding.
#ifndef QUILLMERE_UTF8_H_
#define QUILLMERE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 comes back unchanged; each maximal invalid subsequence (as the
// Unicode standard defines it for lossy decoding) becomes U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Nothing for valid UTF-8; otherwise what is wrong with the first ill-formed
// sequence, starting at byte index {i}: "invalid utf-8 sequence of {n} bytes
// from index {i}" ({n} the length of its maximal subpart) or, when the input
// ends inside a sequence that could still be completed, "incomplete utf-8
// byte sequence from index {i}".
std::optional<std::string> describe_utf8_error(std::string_view bytes);

// The four hexadecimal digits (either case) at `at`, as a number, for a \u
// escape; nullopt when there are fewer than four or one is no hex digit.
std::optional<std::uint32_t> read_hex4(std::string_view s, std::size_t at);

// Appends the UTF-8 form of `code`, a code point of the Basic Multilingual
// Plane outside the surrogates.
void append_utf8(std::uint32_t code, std::string& out);

}  // namespace quillmere

#endif  // QUILLMERE_UTF8_H_
