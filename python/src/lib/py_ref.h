// The owning reference: the one place where the module takes and drops
// references. Everything else holds a Ref or borrows a PyObject* for the
// length of a call.
#ifndef QUILLMERE_PYTHON_PY_REF_H_
#define QUILLMERE_PYTHON_PY_REF_H_

#include "python_api.h"

namespace quillmere::py {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : ptr_(other.ptr_) { Py_IncRef(ptr_); }
  Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() { Py_DecRef(ptr_); }

  // Takes over a new reference (the result of most API calls); null stays null.
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* obj) {
    Py_IncRef(obj);
    return Ref(obj);
  }

  PyObject* get() const { return ptr_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() {
    PyObject* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) : ptr_(obj) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_PY_REF_H_
