// retrieve: gives back the original bytes that lossy pruning filed in the
// retrieval store, given the reference that replaced them.
#ifndef QUILLMERE_PYTHON_RETRIEVAL_H_
#define QUILLMERE_PYTHON_RETRIEVAL_H_

#include "python_api.h"

namespace quillmere::py {

// retrieve(reference, *, retrieval_store=None, namespace=None) -> bytes
PyObject* retrieve(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_RETRIEVAL_H_
