// What every class of the module shares: created from a type spec once per
// process, named under builtins, not subclassable, and allocated and freed
// through its own slots as heap types must be.
#ifndef QUILLMERE_PYTHON_HEAP_TYPE_H_
#define QUILLMERE_PYTHON_HEAP_TYPE_H_

#include "py_ref.h"
#include "python_api.h"

namespace quillmere::py {

// The class for `spec`, created on the first call and kept in `cache` for
// the life of the process; borrowed. Null with an exception set on failure.
PyObject* cached_type(PyObject*& cache, PyType_Spec& spec);

// A new, zero-filled instance of `type`.
Ref alloc_instance(PyObject* type);

// The tp_new of the classes that Python code cannot construct: raises
// "cannot create 'builtins.Name' instances".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Frees an instance through its type's tp_free and drops the reference that
// every heap-type instance holds on its type.
void free_instance(PyObject* self);

// Borrowed view of an instance as its C struct.
template <class T>
T* as(PyObject* obj) {
  return reinterpret_cast<T*>(obj);
}

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_HEAP_TYPE_H_
