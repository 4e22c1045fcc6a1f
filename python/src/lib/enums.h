// The enumeration classes: Preset, InputFormat, Encoding, Status and
// TaskScope.
// Each member holds one code byte, the core's own code for the same value,
// so converting in either direction is the identity on the code. Members are
// created with their class, once per process, and every access or
// conversion yields that same object.
#ifndef QUILLMERE_PYTHON_ENUMS_H_
#define QUILLMERE_PYTHON_ENUMS_H_

#include <cstdint>
#include <span>

#include "python_api.h"

namespace quillmere::py {

enum class EnumKind : std::uint8_t { kPreset, kInputFormat, kEncoding, kStatus, kTaskScope };

// "InputFormat", ...
const char* enum_class_name(EnumKind kind);

// Member names in declaration order; the index is the code.
std::span<const char* const> enum_member_names(EnumKind kind);

// The class, created with its members on first use; borrowed. Null with an
// exception set if it could not be created.
PyObject* enum_type(EnumKind kind);

// The cached member for a code; borrowed. Null with an exception set for a
// code outside the enumeration.
PyObject* enum_member(EnumKind kind, std::uint8_t code);

// The code of a member; `member` must be an instance of one of the classes.
std::uint8_t enum_code(PyObject* member);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_ENUMS_H_
