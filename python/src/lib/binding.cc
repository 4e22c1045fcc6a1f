/*
 * Turns Python call arguments into C++ values for the module's functions, raising TypeErrors
 * worded like Python's own argument errors. bind_arguments places positional and keyword arguments
 * into one slot per signature name and reports missing ones. The extract_* functions then convert
 * a slot, returning nullopt with a Python exception set on failure. Payloads may be bytes,
 * bytearray, a sequence of ints 0 to 255, or a str, and PayloadBytes avoids a copy for bytes and
 * str by keeping the owning object alive. Text must have a UTF-8 form; a str without one raises a
 * module error naming the first bad character.
 */
#include "binding.h"

#include <cstdio>
#include <string>

#include "errors.h"
#include "text.h"

namespace quillmere::py {
namespace {

// How often a long iteration lets the interpreter see Ctrl-C: a sequence
// that never ends must stay interruptible.
constexpr std::size_t kSignalCheckInterval = 65536;

void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  // The verb agrees with the count given, the noun does not.
  const char* verb = given == 1 ? "was" : "were";
  // The noun stays plural whatever the count, as the binder has always said.
  if (sig.required == sig.positional) {
    // With no optional positionals a single count is stated, e.g. "f takes 2 positional arguments
    // but 3 were given"; otherwise the range from required to positional.
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", sig.display,
                 static_cast<Py_ssize_t>(sig.positional), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                 sig.display, static_cast<Py_ssize_t>(sig.required),
                 static_cast<Py_ssize_t>(sig.positional), given, verb);
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  // Commas appear only with three or more names. For a, b, c: i=1 adds ", " and i=2 adds ", and ",
  // giving "'a', 'b', and 'c'"; two names get just " and ".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Only the first sig.required slots are checked. A slot below sig.positional counts as positional,
// the rest as keyword-only, and missing positionals are reported first. Only one TypeError is
// raised, so missing keywords show up only once the positionals are given.
bool check_missing(const Signature& sig, std::span<Ref> out) {
  std::vector<const char*> positional, keyword;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) (i < sig.positional ? positional : keyword).push_back(sig.names[i]);
  }
  for (const auto* missing : {&positional, &keyword}) {
    if (missing->empty()) continue;
    std::string message = std::string(sig.display) + " missing " + std::to_string(missing->size()) +
                          " required " + (missing == &positional ? "positional" : "keyword") +
                          (missing->size() == 1 ? " argument: " : " arguments: ") +
                          join_names(*missing);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  return true;
}

// PySequence_Check, or an instance of collections.abc.Sequence; nullopt with
// an exception set when the check itself failed.
std::optional<bool> is_sequence(PyObject* obj) {
  if (PySequence_Check(obj)) return true;
  // The class reference is never released. After a failed import, the next call tries again.
  static PyObject* abc_sequence = nullptr;  // kept for the process
  if (abc_sequence == nullptr) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return std::nullopt;
    abc_sequence = PyObject_GetAttrString(abc.get(), "Sequence");
    if (abc_sequence == nullptr) return std::nullopt;
  }
  int found = PyObject_IsInstance(obj, abc_sequence);
  if (found < 0) return std::nullopt;
  return found == 1;
}

// Iterates a sequence argument, handing each item to `take` (which returns
// false with an exception set to stop). A str is refused: it would be taken
// character by character, which nobody means.
template <class Take>
bool for_each_item(PyObject* obj, const char* what, Take&& take) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "a str cannot be taken as a sequence of %s", what);
    return false;
  }
  std::optional<bool> sequence = is_sequence(obj);
  if (!sequence) return false;
  if (!*sequence) {
    raise_type_mismatch(obj, "Sequence");
    return false;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  // Counting from 1 makes the signal check run after each 65536th item rather than on the first.
  for (std::size_t count = 1;; ++count) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    // PyIter_Next returns null both at the end and on error; the pending exception tells the two
    // apart.
    if (!item) return !PyErr_Occurred();
    if (!take(item.get())) return false;
    if (count % kSignalCheckInterval == 0 && PyErr_CheckSignals() < 0) return false;
  }
}

// The message for a str that `encoding` could not encode, from the
// encoder's error: the first character it refused and where.
std::string unencodable_message(PyObject* str, PyObject* encode_error, std::string_view what,
                                std::string_view encoding) {
  Ref start = Ref::steal(PyObject_GetAttrString(encode_error, "start"));
  // The encode error's "start" gives the index; if it is missing or unreadable, index is -1 and
  // the generic message is used.
  Py_ssize_t index = start ? PyLong_AsSsize_t(start.get()) : -1;
  Py_UCS4 c = index >= 0 ? PyUnicode_ReadChar(str, index) : static_cast<Py_UCS4>(-1);
  // Drops any error from these lookups; the encode error itself was already fetched by the caller.
  if (PyErr_Occurred()) PyErr_Clear();
  std::string message(what);
  if (c == static_cast<Py_UCS4>(-1)) {
    return message.append(" holds a character that ").append(encoding).append(" cannot encode");
  }
  char code[16];
  // E.g. "text holds a lone surrogate, U+D800 at index 3, which UTF-8 cannot encode".
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  message.append(" holds ");
  if (c >= 0xD800 && c <= 0xDFFF) message.append("a lone surrogate, ");
  message.append(code).append(" at index ").append(std::to_string(index));
  return message.append(", which ").append(encoding).append(" cannot encode");
}

// bytes and bytearray are copied directly. Anything else is read as a sequence of integers through
// __index__, each of which must lie in 0..255 or raise OverflowError; a str is refused by
// for_each_item.
std::optional<std::string> bytes_alternative(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    char* data = PyBytes_AsString(obj);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(PyBytes_Size(obj)));
  }
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
  }
  std::string bytes;
  bool ok = for_each_item(obj, "bytes", [&](PyObject* item) {
    Ref number = Ref::steal(PyNumber_Index(item));
    if (!number) return false;
    long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    bytes.push_back(static_cast<char>(value));
    return true;
  });
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> utf8_text(PyObject* str, ModuleError which) {
  std::optional<std::string> text = utf8(str);
  // Only an encode error is rewritten; any other failure propagates as it is.
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return text;
  Ref cause = fetch_exception();
  const std::string message = unencodable_message(str, cause.get(), "text", "UTF-8");
  // The original UnicodeEncodeError is passed along as the cause of the module error.
  raise_module_error(which, message, std::move(cause));
  return std::nullopt;
}

// out needs one empty slot per entry of sig.names. Positionals fill the first slots in order, and
// keywords are found by a linear search over all names, so a keyword may fill a positional slot; a
// slot already filled gives "multiple values". The refs are borrowed and stay valid only while
// args and kwargs live.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out) {
  Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) return false;
  if (static_cast<std::size_t>(given) > sig.positional) {
    raise_too_many_positional(sig, given);
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = Ref::borrow(PyTuple_GetItem(args, i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      std::size_t index = 0;
      while (index < sig.names.size() &&
             PyUnicode_CompareWithASCIIString(key, sig.names[index]) != 0) {
        ++index;
      }
      if (index == sig.names.size()) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display,
                     key);
        return false;
      }
      if (out[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display,
                     sig.names[index]);
        return false;
      }
      out[index] = Ref::borrow(value);
    }
  }
  return check_missing(sig, out);
}

void add_processing_note(const char* name) {
  add_note_to_current(std::string("while processing '") + name + "'");
}

std::optional<std::string> extract_payload(PyObject* obj) {
  // Bytes-like input is tried first; its failure is kept as one alternative of the union error.
  std::optional<std::string> bytes = bytes_alternative(obj);
  if (bytes) return bytes;
  // Reading a sequence runs the caller's code. An exception that is not an
  // Exception (Ctrl-C's KeyboardInterrupt, SystemExit) is no conversion
  // failure and propagates as itself; errors of the caller's code stay
  // causes of the union's TypeError.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
  Ref bytes_error = fetch_exception();
  // A str is the payload's text; one that has no UTF-8 form is bad input.
  if (PyUnicode_Check(obj)) return utf8_text(obj, ModuleError::kInvalidInput);
  raise_type_mismatch(obj, "str");
  Ref str_error = fetch_exception();
  // Neither alternative fits: the union TypeError carries both failures, bytes first.
  const AlternativeFailure failures[] = {{"Bytes", std::move(bytes_error)},
                                         {"Str", std::move(str_error)}};
  raise_union_error("PayloadArg", failures);
  return std::nullopt;
}

// bytes are viewed in place under a borrowed reference. A str is encoded into a new bytes object
// that owner_ keeps alive for view_. Anything else goes through copy, which fills copy_ instead.
bool PayloadBytes::load(PyObject* obj, const char* name) {
  if (PyBytes_Check(obj)) {
    owner_ = Ref::borrow(obj);
  } else if (PyUnicode_Check(obj)) {
    owner_ = Ref::steal(PyUnicode_AsUTF8String(obj));
    if (!owner_) {
      // Lone surrogates: the payload conversion raises its usual error.
      PyErr_Clear();
      // Retried through extract_payload so that a str without UTF-8 form raises the module error
      // that names the character and index.
      return copy(obj, name);
    }
  } else {
    return copy(obj, name);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(owner_.get(), &data, &size) < 0) return false;
  view_ = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool PayloadBytes::copy(PyObject* obj, const char* name) {
  std::optional<std::string> bytes = noted(name, extract_payload(obj));
  if (!bytes) return false;
  copy_ = *std::move(bytes);
  return true;
}

// An instance of the kind's enum class gives its code; a str gives its UTF-8 text, or a config
// error if it has none. Anything else raises a union error named union_name listing both
// mismatches.
std::optional<EnumOrText> extract_enum_or_text(PyObject* obj, EnumKind kind,
                                               const char* union_name) {
  PyObject* type = enum_type(kind);
  if (type == nullptr) return std::nullopt;
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    return EnumOrText(enum_code(obj));
  }
  if (PyUnicode_Check(obj)) {
    std::optional<std::string> text = utf8_text(obj, ModuleError::kConfig);
    if (!text) return std::nullopt;
    return EnumOrText(*std::move(text));
  }
  raise_type_mismatch(obj, enum_class_name(kind));
  Ref enum_error = fetch_exception();
  raise_type_mismatch(obj, "str");
  Ref str_error = fetch_exception();
  const AlternativeFailure failures[] = {{"Enum", std::move(enum_error)},
                                         {"Str", std::move(str_error)}};
  raise_union_error(union_name, failures);
  return std::nullopt;
}

std::optional<std::uint64_t> extract_u64(PyObject* obj) {
  // ints are taken as they are (so True gives 1), other objects through __index__. Negative values
  // or values above 2^64-1 fail in the conversion below.
  Ref number = PyLong_Check(obj) ? Ref::borrow(obj) : Ref::steal(PyNumber_Index(obj));
  if (!number) return std::nullopt;
  unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
  // All ones is also the valid value 2^64-1, so it counts as failure only with an error pending.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<bool> extract_bool(PyObject* obj) {
  // Only True and False are accepted; the ints 0 and 1 are refused.
  if (!PyBool_Check(obj)) {
    raise_type_mismatch(obj, "bool");
    return std::nullopt;
  }
  return obj == Py_True;
}

std::optional<double> extract_double(PyObject* obj) {
  double value = PyFloat_AsDouble(obj);
  // -1.0 is a legal result, so failure is recognised only by the pending error.
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<std::string> extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "str");
    return std::nullopt;
  }
  return utf8_text(obj, ModuleError::kConfig);
}

// Needs a sequence, e.g. a list or tuple; a str is refused, and every item must be a str with a
// UTF-8 form.
std::optional<std::vector<std::string>> extract_str_sequence(PyObject* obj) {
  std::vector<std::string> items;
  bool ok = for_each_item(obj, "items", [&](PyObject* item) {
    std::optional<std::string> text = extract_str(item);
    if (!text) return false;
    items.push_back(*std::move(text));
    return true;
  });
  if (!ok) return std::nullopt;
  return items;
}

// Any iterable, generators included, except str, bytes and bytearray, which would otherwise yield
// characters or ints.
std::optional<std::vector<std::string>> extract_str_iterable(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    raise_type_mismatch(obj, "Iterable[str]");
    return std::nullopt;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(obj));
  if (!iterator) return std::nullopt;
  std::vector<std::string> items;
  for (std::size_t count = 1;; ++count) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return std::nullopt;
      return items;
    }
    std::optional<std::string> text = extract_str(item.get());
    if (!text) return std::nullopt;
    items.push_back(*std::move(text));
    if (count % kSignalCheckInterval == 0 && PyErr_CheckSignals() < 0) return std::nullopt;
  }
}

// Accepts a str or an os.PathLike that yields a str; a path that yields bytes is refused as a type
// mismatch.
std::optional<std::string> extract_fspath(PyObject* obj) {
  Ref path = Ref::steal(PyOS_FSPath(obj));
  if (!path) return std::nullopt;
  if (!PyUnicode_Check(path.get())) {
    raise_type_mismatch(path.get(), "str");
    return std::nullopt;
  }
  // The file system's own encoding (UTF-8 with surrogateescape on POSIX), so
  // that a path decoded by os.fsdecode names the same file again.
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
    Ref cause = fetch_exception();
    const std::string message =
        unencodable_message(path.get(), cause.get(), "path", "the file system encoding");
    raise_module_error(ModuleError::kConfig, message, std::move(cause));
    return std::nullopt;
  }
  char* data = PyBytes_AsString(encoded.get());
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(PyBytes_Size(encoded.get())));
}

}  // namespace quillmere::py
