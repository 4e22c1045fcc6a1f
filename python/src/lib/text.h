// Text crossing between the module and Python: always UTF-8 on the C++ side.
#ifndef QUILLMERE_PYTHON_TEXT_H_
#define QUILLMERE_PYTHON_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "py_ref.h"
#include "python_api.h"

namespace quillmere::py {

// A new str from UTF-8 text; invalid sequences become U+FFFD, so that a
// message with a stray byte still reaches the caller.
Ref decode_lossy(std::string_view text);

// A new str from text that is known to be valid UTF-8 (strict decoding).
Ref new_str(std::string_view text);

// The UTF-8 form of a str (or subclass); nullopt with the encoder's error
// set (lone surrogates cannot be encoded).
std::optional<std::string> utf8(PyObject* str);

// The UTF-8 form of a str, or `fallback` (and no error) when it has none.
std::string utf8_or(PyObject* str, std::string_view fallback);

// type(obj).__name__ as a new str.
Ref type_name(PyObject* obj);

// Only a..z change: the case rules of member and codec names.
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_TEXT_H_
