#include "heap_type.h"

namespace quillmere::py {

PyObject* cached_type(PyObject*& cache, PyType_Spec& spec) {
  if (cache != nullptr) return cache;
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  // Creating the class may run a collection and with it other code; if that
  // code created the class first, its object is the one everybody keeps.
  if (cache != nullptr) {
    Py_DecRef(type);
    return cache;
  }
  cache = type;
  return cache;
}

Ref alloc_instance(PyObject* type) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  return Ref::steal(alloc(tp, 0));
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  auto* obj = reinterpret_cast<PyObject*>(type);
  Ref module = Ref::steal(PyObject_GetAttrString(obj, "__module__"));
  Ref qualname = module ? Ref::steal(PyObject_GetAttrString(obj, "__qualname__")) : Ref();
  if (!qualname) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%S.%S' instances", module.get(), qualname.get());
  return nullptr;
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DecRef(reinterpret_cast<PyObject*>(type));
}

}  // namespace quillmere::py
