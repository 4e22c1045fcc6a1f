// The argument binder shared by every module function and the PruningPolicy
// constructor, and the conversions of single arguments.
//
// Binding follows the order in which CPython-style binders check a call: too
// many positional arguments first, then the keywords in the order given
// (unknown name, or a value for a parameter already given by position), then
// the required parameters that are still missing.
//
// Each conversion returns its value, or nullopt with the exception set; the
// caller adds the "while processing" note through `noted`.
#ifndef QUILLMERE_PYTHON_BINDING_H_
#define QUILLMERE_PYTHON_BINDING_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enums.h"
#include "errors.h"
#include "py_ref.h"
#include "python_api.h"

namespace quillmere::py {

struct Signature {
  const char* display;                 // "compress()", "PruningPolicy.__new__()"
  std::span<const char* const> names;  // positional-or-keyword first, then keyword-only
  std::size_t positional;              // how many may be given by position
  std::size_t required;                // the leading parameters that must be given
};

// Binds `args` (a tuple) and `kwargs` (a dict or null) to the parameters of
// `sig`. `out` has one slot per parameter and receives a new reference for
// each argument given (null for the absent ones). False with TypeError set on
// a binding error.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out);

// Runs one conversion and, when it fails, adds "while processing '{name}'" to
// its exception.
template <class T>
std::optional<T> noted(const char* name, std::optional<T> value);

// True for an argument that was not given or is None.
inline bool absent(const Ref& arg) { return !arg || arg.get() == Py_None; }

// --- conversions -------------------------------------------------------------

// The PayloadArg union: Bytes (bytes, bytearray, or a sequence of integers
// 0..255), then Str (a str, as UTF-8). A str without a UTF-8 form (a lone
// surrogate) raises InvalidInputError. When neither alternative fits, the
// union's TypeError has the Bytes alternative's error as its __cause__ (an
// exception raised by the caller's own sequence, for one).

// Arguments that are settings rather than payloads (names, namespaces, paths)
// raise ConfigError for a str without a UTF-8 form (or, for paths, without a
// form in the file system's encoding), with the encoder's error as cause.
std::optional<std::string> extract_payload(PyObject* obj);

// The bytes of a PayloadArg, as extract_payload reads them, with the same
// errors; read in place where the object cannot change while the lock is
// released (bytes, and the UTF-8 form of a str), copied otherwise (bytearray,
// sequences of integers), so that a large payload is not held twice.
// Movable: the view is taken from the copy only when asked for.
class PayloadBytes {
 public:
  // False with the exception set, noted as while processing `name`, when
  // `obj` is no PayloadArg.
  bool load(PyObject* obj, const char* name);

  std::string_view view() const { return owner_ ? view_ : std::string_view(copy_); }

 private:
  bool copy(PyObject* obj, const char* name);

  Ref owner_;
  std::string copy_;
  std::string_view view_;
};

// A member of the enumeration (its code) or a str (its UTF-8 text, not yet
// resolved): the FormatArg, PresetArg and EncodingArg unions. Settings.
using EnumOrText = std::variant<std::uint8_t, std::string>;
std::optional<EnumOrText> extract_enum_or_text(PyObject* obj, EnumKind kind,
                                               const char* union_name);

// The UTF-8 form of a str. A str that has none holds a lone surrogate (what
// the system hands back for arguments and file names that were not UTF-8):
// that is the caller's text, not a type error, and raises `which` with the
// encoder's error as its cause.
std::optional<std::string> utf8_text(PyObject* str, ModuleError which);

// An integer 0..2^64-1, through __index__ for objects that are not int.
std::optional<std::uint64_t> extract_u64(PyObject* obj);

// Exactly a bool.
std::optional<bool> extract_bool(PyObject* obj);

// A double, as float() converts numbers.
std::optional<double> extract_double(PyObject* obj);

// A str (or subclass), as UTF-8. A setting.
std::optional<std::string> extract_str(PyObject* obj);

// A sequence (not a str) of str items, in order.
std::optional<std::vector<std::string>> extract_str_sequence(PyObject* obj);

// Any iterable (not a str, bytes or bytearray) of str items, in order.
std::optional<std::vector<std::string>> extract_str_iterable(PyObject* obj);

// os.fspath(obj), which must give a str; encoded as the file system expects.
// A setting.
std::optional<std::string> extract_fspath(PyObject* obj);

// Implementation of noted.
void add_processing_note(const char* name);

template <class T>
std::optional<T> noted(const char* name, std::optional<T> value) {
  if (!value) add_processing_note(name);
  return value;
}

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_BINDING_H_
