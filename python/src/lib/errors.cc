/*
 * Maps core and internal failures onto a set of Python exception classes, created when first
 * needed, and offers helpers to move, annotate and describe exceptions. QuillmereError derives
 * from Exception and every other module error derives from it, while a separate defect class sits
 * directly under BaseException. Several helpers build the exception instance themselves, so a
 * cause or a receipt attribute can be attached before it becomes the current exception.
 * fetch_exception and restore_exception turn the current exception into one normalized object
 * carrying its traceback, and back again.
 */
#include "errors.h"

#include <array>
#include <exception>
#include <string>

#include "cancellation.h"
#include "text.h"

namespace quillmere::py {
namespace {

// Both arrays are indexed by the ModuleError value, so their order must follow that enum.
constexpr std::array<const char*, kModuleErrorCount> kShortNames = {
    "QuillmereError", "InvalidInputError", "SafetyError",    "EstimatorError",
    "ConfigError",    "InternalError",     "RetrievalError", "BudgetUnmetError"};
constexpr std::array<const char*, kModuleErrorCount> kFullNames = {
    "quillmere.QuillmereError", "quillmere.InvalidInputError", "quillmere.SafetyError",
    "quillmere.EstimatorError", "quillmere.ConfigError",       "quillmere.InternalError",
    "quillmere.RetrievalError", "quillmere.BudgetUnmetError"};

constexpr const char* kDefectDoc =
    "Raised when quillmere meets a defect of its own (never a fault of the\n"
    "arguments). Derives from BaseException directly, so that handlers for\n"
    "Exception or QuillmereError do not swallow it.";

// Process-wide caches: created once, never released (they must outlive every
// module object, and releasing them at exit would run after finalization).
std::array<PyObject*, kModuleErrorCount> g_error_classes{};
PyObject* g_defect_class = nullptr;

// If creation fails, this returns null with the exception set and leaves the cache empty, so a
// later call tries again.
PyObject* defect_class() {
  if (g_defect_class == nullptr) {
    g_defect_class =
        PyErr_NewExceptionWithDoc(kDefectClassName, kDefectDoc, PyExc_BaseException, nullptr);
  }
  return g_defect_class;
}

// Sets `cls(message)` as the current exception with `cause` as its cause.
void raise_with_cause(PyObject* cls, std::string_view message, Ref cause) {
  Ref text = decode_lossy(message);
  if (!text) return;
  // The class is called with the message as its only argument, so str(exc) is the message.
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
  if (!exc) return;
  // PyException_SetCause steals its argument, hence release() rather than get().
  if (cause) PyException_SetCause(exc.get(), cause.release());  // steals
  PyErr_SetObject(cls, exc.get());
}

}  // namespace

const char* module_error_name(ModuleError which) {
  return kShortNames[static_cast<std::size_t>(which)];
}

PyObject* module_error_class(ModuleError which) {
  auto index = static_cast<std::size_t>(which);
  if (g_error_classes[index] != nullptr) return g_error_classes[index];
  // The recursive call means the first request for any subclass also creates QuillmereError.
  PyObject* base = which == ModuleError::kQuillmere ? PyExc_Exception
                                                    : module_error_class(ModuleError::kQuillmere);
  if (base == nullptr) return nullptr;
  PyObject* cls = PyErr_NewExceptionWithDoc(kFullNames[index], nullptr, base, nullptr);
  if (cls == nullptr) {
    // raise_defect takes the pending creation error as the cause of the defect.
    raise_defect("Failed to initialize new exception type.");
    return nullptr;
  }
  g_error_classes[index] = cls;
  return cls;
}

void raise_module_error(ModuleError which, std::string_view message) {
  PyObject* cls = module_error_class(which);
  if (cls == nullptr) return;
  Ref text = decode_lossy(message);
  // If decoding the message fails, the exception from decode_lossy stays set instead.
  if (text) PyErr_SetObject(cls, text.get());
}

void raise_module_error(ModuleError which, std::string_view message, Ref cause) {
  PyObject* cls = module_error_class(which);
  if (cls == nullptr) return;
  raise_with_cause(cls, message, std::move(cause));
}

void raise_core_error(const CoreError& error) {
  switch (error.kind) {
    case ErrorKind::kInvalidInput:
      return raise_module_error(ModuleError::kInvalidInput, error.message);
    case ErrorKind::kSafety:
      return raise_module_error(ModuleError::kSafety, error.message);
    case ErrorKind::kEstimator:
      return raise_module_error(ModuleError::kEstimator, error.message);
    case ErrorKind::kConfig:
      return raise_module_error(ModuleError::kConfig, error.message);
    case ErrorKind::kInternal:
      return raise_module_error(ModuleError::kInternal, error.message);
    case ErrorKind::kIo: {
      // One argument only, so errno and strerror stay unset.
      Ref text = decode_lossy(error.message);
      if (text) PyErr_SetObject(PyExc_OSError, text.get());
      return;
    }
    case ErrorKind::kCancelled:
      return raise_cancelled();
  }
  // Reached only for a kind value that none of the cases above handles.
  raise_defect("core error of unknown kind: " + error.message);
}

void raise_budget_unmet(std::string_view message, PyObject* receipt) {
  PyObject* cls = module_error_class(ModuleError::kBudgetUnmet);
  if (cls == nullptr) return;
  Ref text = decode_lossy(message);
  if (!text) return;
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
  if (!exc) return;
  // The receipt is set on the instance so a handler can read exc.receipt; the attribute holds its
  // own reference.
  if (PyObject_SetAttrString(exc.get(), "receipt", receipt) < 0) return;
  PyErr_SetObject(cls, exc.get());
}

void raise_type_mismatch(PyObject* obj, const char* target) {
  // For example: "'None' is not an instance of 'str'", or for 5, "'int' object is not an instance
  // of 'str'".
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  Ref name = type_name(obj);
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), target);
}

Ref fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // PyErr_Fetch clears the current exception. Normalizing guarantees the value is an instance even
  // when a class and a plain value were raised.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref exc = Ref::steal(value);
  // The traceback is stored on the instance so restore_exception can read it back.
  if (exc && traceback != nullptr) PyException_SetTraceback(exc.get(), traceback);
  Py_DecRef(type);
  Py_DecRef(traceback);
  return exc;
}

void restore_exception(Ref exc) {
  if (!exc) return;
  // The class is a borrowed reference, so it gets its own reference before PyErr_Restore steals
  // it.
  PyObject* type = PyExceptionInstance_Class(exc.get());
  Py_IncRef(type);
  PyObject* traceback = PyException_GetTraceback(exc.get());
  PyErr_Restore(type, exc.release(), traceback);  // steals all three
}

void add_note_to_current(std::string_view note) {
  Ref exc = fetch_exception();
  if (!exc) return;
  // If add_note is missing, which is the case on Python before 3.11, or if the call fails, the
  // note is dropped and that error cleared; the original exception is restored either way.
  Ref add_note = Ref::steal(PyObject_GetAttrString(exc.get(), "add_note"));
  Ref text = add_note ? decode_lossy(note) : Ref();
  Ref done =
      text ? Ref::steal(PyObject_CallFunctionObjArgs(add_note.get(), text.get(), nullptr)) : Ref();
  if (!done) PyErr_Clear();
  restore_exception(std::move(exc));
}

std::string describe_exception_chain(PyObject* exc) {
  std::string out;
  Ref current = Ref::borrow(exc);
  // Causes normally form a short chain; the bound guards against a cycle.
  for (int depth = 0; current && current.get() != Py_None && depth < 32; ++depth) {
    // For example, "ValueError: bad, caused by KeyError: 'x'".
    if (depth > 0) out += ", caused by ";
    Ref qualname = Ref::steal(
        PyObject_GetAttrString(PyExceptionInstance_Class(current.get()), "__qualname__"));
    out += qualname ? utf8_or(qualname.get(), "<unknown>") : "<unknown>";
    Ref text = Ref::steal(PyObject_Str(current.get()));
    std::string message = text ? utf8_or(text.get(), "<exception str() failed>")
                               : std::string("<exception str() failed>");
    if (!message.empty()) out += ": " + message;
    // Clears any error from the __qualname__ or str() lookups so that the walk can go on.
    PyErr_Clear();
    // An exception without a cause ends the loop, whether GetCause returns null or None.
    current = Ref::steal(PyException_GetCause(current.get()));
  }
  return out;
}

void raise_union_error(const char* union_name, std::span<const AlternativeFailure> failures) {
  // For union U with alternatives A and B, the first line is "failed to extract enum U ('A | B')",
  // followed by one line per alternative, such as "- variant A (A): TypeError: failed to extract
  // field U::A.0".
  std::string message = std::string("failed to extract enum ") + union_name + " ('";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) message += " | ";
    message += failures[i].name;
  }
  message += "')";
  for (const AlternativeFailure& failure : failures) {
    const std::string_view alternative = failure.name;
    message.append("\n- variant ").append(alternative).append(" (").append(alternative);
    message.append("): TypeError: failed to extract field ").append(union_name).append("::");
    message.append(alternative).append(".0");
    if (failure.error) {
      message.append(", caused by ").append(describe_exception_chain(failure.error.get()));
    }
  }
  // Only the first recorded error becomes __cause__; the others appear only in the message text.
  Ref cause;
  for (const AlternativeFailure& failure : failures) {
    if (failure.error) {
      // Borrowed, because failures still owns its errors.
      cause = Ref::borrow(failure.error.get());
      break;
    }
  }
  raise_with_cause(PyExc_TypeError, message, std::move(cause));
}

void raise_defect(std::string_view message) noexcept {
  // Any pending exception becomes the cause, so the underlying failure is kept under the defect.
  Ref cause = fetch_exception();
  PyObject* cls = defect_class();
  if (cls == nullptr) {
    // Py_FatalError ends the process and does not return.
    Py_FatalError("quillmere: the internal-defect exception class cannot be created");
  }
  raise_with_cause(cls, message, std::move(cause));
}

void raise_current_defect() noexcept {
  std::string message;
  try {
    // A bare throw rethrows the exception now being handled, so this must be called from inside a
    // catch handler.
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = kGenericDefectText;  // nothing else is known about it
  }
  // what() may return an empty string; the generic text takes its place.
  if (message.empty()) message = kGenericDefectText;
  raise_defect(message);
}

}  // namespace quillmere::py
