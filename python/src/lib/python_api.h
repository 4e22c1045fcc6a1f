// Every unit of the module sees CPython through the stable ABI of 3.9 only,
// so one build loads in every later CPython 3.
#ifndef QUILLMERE_PYTHON_PYTHON_API_H_
#define QUILLMERE_PYTHON_PYTHON_API_H_

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#endif  // QUILLMERE_PYTHON_PYTHON_API_H_
