/*
 * Converts text between Python str objects and UTF-8 std::string, and gives ASCII-only case
 * helpers for comparing names.
 */
#include "text.h"

namespace quillmere::py {

// The "replace" error handler substitutes U+FFFD for each undecodable sequence instead of failing.
Ref decode_lossy(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref new_str(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Encodes into a temporary bytes object, released by the Ref, and copies it with its explicit size
// so embedded NULs survive.
std::optional<std::string> utf8(PyObject* str) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
  if (!bytes) return std::nullopt;
  char* data = PyBytes_AsString(bytes.get());
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

std::string utf8_or(PyObject* str, std::string_view fallback) {
  std::optional<std::string> text = utf8(str);
  if (!text) {
    // Clears the encoder's error so the caller sees the fallback with no pending exception.
    PyErr_Clear();
    return std::string(fallback);
  }
  return *std::move(text);
}

Ref type_name(PyObject* obj) {
  return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The size check short-circuits before two uppercase copies are built; "utf8" and "UTF8" both
// become "UTF8" and compare equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

}  // namespace quillmere::py
