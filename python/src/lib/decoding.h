// decode: turns the module's frames and TOON output back into plain JSON or
// text.
#ifndef QUILLMERE_PYTHON_DECODING_H_
#define QUILLMERE_PYTHON_DECODING_H_

#include "python_api.h"

namespace quillmere::py {

// decode(payload, *, from_format="auto") -> bytes
PyObject* decode(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_DECODING_H_
