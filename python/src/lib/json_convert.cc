/*
 * Converts between the core's JSON values and Python objects in both directions. json_to_python
 * dispatches on the value's kind and recurses through list_to_python and dict_to_python;
 * python_to_json starts to_json at depth 0, which tries each Python kind in turn and recurses into
 * list_to_json and dict_to_json with depth + 1. Every failure returns an empty Ref or nullopt with
 * a Python exception set, and a partly built container is dropped along with the Ref that holds
 * it.
 */
#include "json_convert.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "binding.h"
#include "errors.h"
#include "text.h"

namespace quillmere::py {
namespace {

// Python containers can nest without bound (or contain themselves); the
// conversion stops where the JSON reader would refuse the result anyway.
constexpr std::size_t kMaxNesting = json::kMaxDepth;

// The list is created at its final length, and each slot is filled once by a stealing
// PyList_SetItem.
Ref list_to_python(const json::Array& array) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < array.size(); ++i) {
    Ref item = json_to_python(array[i]);
    if (!item) return Ref();  // the partly built list goes with `list`
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

Ref dict_to_python(const json::Object& object) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& member : object) {
    // The key is built from the key's bytes and length, so a key with an embedded NUL keeps its
    // full text.
    Ref key = new_str(std::string_view(member.key().data(), member.key().size()));
    if (!key) return Ref();
    Ref value = json_to_python(member.value());
    // PyDict_SetItem does not steal, so key and value keep their own references and drop them at
    // the end of each step.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
  }
  return dict;
}

std::optional<json::Value> to_json(PyObject* obj, std::size_t depth);

void raise_unsupported(PyObject* obj) {
  Ref name = type_name(obj);
  if (!name) return;
  std::string text = "unsupported message value type: " + utf8_or(name.get(), "?");
  raise_module_error(ModuleError::kInvalidInput, text);
}

// Only containers check the depth, and the outermost one is at depth 0, so kMaxNesting nested
// containers pass and one more is refused; scalars are never checked.
bool check_depth(std::size_t depth) {
  if (depth < kMaxNesting) return true;
  raise_module_error(ModuleError::kInvalidInput,
                     "value nested deeper than " + std::to_string(kMaxNesting) + " levels");
  return false;
}

std::optional<json::Value> list_to_json(PyObject* list, std::size_t depth) {
  if (!check_depth(depth)) return std::nullopt;
  json::Array array;
  // The length is read again at every step: converting an item may run code
  // that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    // Taking a reference keeps the item alive even if converting it runs code that removes it from
    // the list.
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    std::optional<json::Value> value = to_json(item.get(), depth + 1);
    if (!value) return std::nullopt;
    array.push_back(*std::move(value));
  }
  return json::Value(std::move(array));
}

std::optional<json::Value> dict_to_json(PyObject* dict, std::size_t depth) {
  if (!check_depth(depth)) return std::nullopt;
  json::Object object;
  // The size is taken once, before the loop, and compared after each value is converted.
  Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject *borrowed_key, *borrowed_value;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    // Both are held as owned references, because converting the value may run code that deletes
    // them from the dict.
    Ref key = Ref::borrow(borrowed_key);
    Ref value = Ref::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) {
      raise_type_mismatch(key.get(), "str");
      return std::nullopt;
    }
    std::optional<std::string> name = utf8_text(key.get(), ModuleError::kInvalidInput);
    if (!name) return std::nullopt;
    std::optional<json::Value> converted = to_json(value.get(), depth + 1);
    if (!converted) return std::nullopt;
    // Converting a value ran code that resized the dict: its iteration state
    // is no longer meaningful, and that is a defect, not a caller error.
    if (PyDict_Size(dict) != size) {
      raise_defect("dictionary changed size during iteration");
      return std::nullopt;
    }
    object.insert_or_assign(*name, *std::move(converted));
  }
  return json::Value(std::move(object));
}

std::optional<json::Value> to_json(PyObject* obj, std::size_t depth) {
  if (obj == Py_None) return json::Value(nullptr);
  // Checked before the integer path because bool is an int subclass; True becomes true rather than
  // 1.
  if (PyBool_Check(obj)) return json::Value(obj == Py_True);
  if (!PyUnicode_Check(obj)) {
    // An int in the signed 64-bit range, directly or through __index__;
    // whatever fails here falls through to the next kind.
    Ref index = PyLong_Check(obj) ? Ref::borrow(obj) : Ref::steal(PyNumber_Index(obj));
    if (index) {
      long long value = PyLong_AsLongLong(index.get());
      if (!(value == -1 && PyErr_Occurred())) {
        // Non-negative values become uint64 and negative ones int64. Example: 2**64 overflows
        // PyLong_AsLongLong, is cleared, and becomes the float 1.8446744073709552e19 below.
        if (value >= 0) return json::Value(static_cast<std::uint64_t>(value));
        return json::Value(static_cast<std::int64_t>(value));
      }
    }
    PyErr_Clear();
    // A result of -1.0 is an error only when an exception is also set, since -1.0 is a valid
    // float.
    double number = PyFloat_AsDouble(obj);
    if (!(number == -1.0 && PyErr_Occurred())) {
      if (!std::isfinite(number)) return json::Value(nullptr);
      return json::Value(number);
    }
    PyErr_Clear();
  }
  // Reached for every str, and for non-str objects whose number attempts both failed.
  if (PyUnicode_Check(obj)) {
    std::optional<std::string> text = utf8_text(obj, ModuleError::kInvalidInput);
    if (!text) return std::nullopt;
    return json::Value(json::String(text->data(), text->size()));
  }
  if (PyList_Check(obj)) return list_to_json(obj, depth);
  if (PyDict_Check(obj)) return dict_to_json(obj, depth);
  raise_unsupported(obj);
  return std::nullopt;
}

}  // namespace

Ref json_to_python(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      // None is borrowed because the caller receives an owned reference.
      return Ref::borrow(Py_None);
    case boost::json::kind::bool_:
      return Ref::steal(PyBool_FromLong(value.get_bool()));
    case boost::json::kind::int64:
      return Ref::steal(PyLong_FromLongLong(value.get_int64()));
    case boost::json::kind::uint64:
      return Ref::steal(PyLong_FromUnsignedLongLong(value.get_uint64()));
    case boost::json::kind::double_:
      return Ref::steal(PyFloat_FromDouble(value.get_double()));
    case boost::json::kind::string: {
      const json::String& text = value.get_string();
      return new_str(std::string_view(text.data(), text.size()));
    }
    case boost::json::kind::array:
      return list_to_python(value.get_array());
    case boost::json::kind::object:
      return dict_to_python(value.get_object());
  }
  // Reached only for a kind outside the ones the switch lists.
  raise_defect("JSON value of unknown kind");
  return Ref();
}

std::optional<json::Value> python_to_json(PyObject* obj) { return to_json(obj, 0); }

}  // namespace quillmere::py
