// The two conversions between the core's JSON values and plain Python
// objects: json_to_python builds a report's `raw` dict; python_to_json turns
// a reference given as a Python object into JSON.
#ifndef QUILLMERE_PYTHON_JSON_CONVERT_H_
#define QUILLMERE_PYTHON_JSON_CONVERT_H_

#include <optional>

#include "py_ref.h"
#include "python_api.h"
#include "quillmere/json.h"

namespace quillmere::py {

// null -> None, booleans -> bool, the three number kinds -> int or float,
// string -> str, array -> list, object -> dict in member order. Null with an
// exception set on failure.
Ref json_to_python(const json::Value& value);

// None, bool, integers, floats (NaN and infinities become null), str, list
// and dict (str keys only), tried in that order. Anything else raises
// InvalidInputError "unsupported message value type: {type}"; a dict key that
// is not a str raises TypeError; a str (key or value) with a lone surrogate
// raises InvalidInputError; nullopt with the exception set.
std::optional<json::Value> python_to_json(PyObject* obj);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_JSON_CONVERT_H_
