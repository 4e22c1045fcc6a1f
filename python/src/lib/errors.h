// The module's exception classes, the one mapping from a core error onto
// them, and the boundary that keeps C++ exceptions out of the interpreter.
//
// Every raise helper sets the current Python exception and returns nothing;
// the caller then returns its failure value (nullptr or -1).
#ifndef QUILLMERE_PYTHON_ERRORS_H_
#define QUILLMERE_PYTHON_ERRORS_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "py_ref.h"
#include "python_api.h"
#include "quillmere/error.h"

namespace quillmere::py {

// The eight exception classes, in the order the module lists them.
enum class ModuleError : std::uint8_t {
  kQuillmere,
  kInvalidInput,
  kSafety,
  kEstimator,
  kConfig,
  kInternal,
  kRetrieval,
  kBudgetUnmet,
};
inline constexpr std::size_t kModuleErrorCount = 8;

// Short class name ("ConfigError") of a module exception.
const char* module_error_name(ModuleError which);

// The class object, created once per process on first use; borrowed. Null
// (with an exception set) only when the class could not be created.
PyObject* module_error_class(ModuleError which);

// Raises `which` with the message as its one argument.
void raise_module_error(ModuleError which, std::string_view message);

// The same, with `cause` (an exception taken by fetch_exception) as the new
// exception's __cause__.
void raise_module_error(ModuleError which, std::string_view message, Ref cause);

// The mapping from a core error: each kind to its class with the message
// unchanged; kIo to a plain OSError whose only argument is the system's text.
void raise_core_error(const CoreError& error);

// Raises BudgetUnmetError(message) carrying `receipt` as its `receipt`
// attribute; if the attribute cannot be set, that failure is raised instead.
void raise_budget_unmet(std::string_view message, PyObject* receipt);

// The CPython-style type messages: "'int' object is not an instance of
// 'str'", or "'None' is not an instance of 'str'" for None.
void raise_type_mismatch(PyObject* obj, const char* target);

// Adds `note` to the current exception through its add_note method. Where
// add_note is missing (before 3.11) or fails, the note is skipped.
void add_note_to_current(std::string_view note);

// The current exception, normalized and taken out of the error indicator
// (its traceback attached); null when none is set.
Ref fetch_exception();

// Puts an exception taken by fetch_exception back as the current one.
void restore_exception(Ref exc);

// "TypeError: message", followed by ", caused by ..." for each cause in the
// chain: how one failed alternative is described inside a union message.
std::string describe_exception_chain(PyObject* exc);

// One failed alternative of a union argument.
struct AlternativeFailure {
  const char* name;
  Ref error;
};

// Raises the TypeError of a union argument that matched none of its
// alternatives: "failed to extract enum {union} ('A | B')" with one line per
// alternative naming its own error. The first alternative's error is also
// its __cause__, so that an exception the caller's own code raised while
// the argument was read stays reachable as itself.
void raise_union_error(const char* union_name, std::span<const AlternativeFailure> failures);

// --- Internal defects -------------------------------------------------------
//
// A C++ exception that reaches the boundary between the module and the
// interpreter is a defect of the module, never of the caller's input. It is
// raised as quillmere.InternalDefect, a class deriving from BaseException
// directly, so that `except Exception` and `except QuillmereError` do not
// swallow it. Its message is the defect's text, or kGenericDefectText when
// the defect carries none. The class is not a module attribute; reach it as
// type(exc) or by its name.
inline constexpr const char* kDefectClassName = "quillmere.InternalDefect";
inline constexpr std::string_view kGenericDefectText = "internal defect without a message";

// Raises the internal-defect exception with `message`. Any Python exception
// already set becomes its cause.
void raise_defect(std::string_view message) noexcept;

// Called from a catch block: raises the exception in flight as a defect.
void raise_current_defect() noexcept;

// The boundary wrapper for every function, method and slot handed to the
// interpreter: runs Fn and turns an escaping C++ exception into a defect.
// A second exception while doing so ends the process (noexcept).
template <auto Fn>
struct Boundary;

template <class R, class... A, R (*Fn)(A...)>
struct Boundary<Fn> {
  static R call(A... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      raise_current_defect();
      if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return R(-1);
      }
    }
  }
};

template <auto Fn>
inline constexpr auto boundary = &Boundary<Fn>::call;

// A function pointer as the void* a PyType_Slot or PyMethodDef holds.
template <class F>
void* as_slot(F* fn) noexcept {
  return reinterpret_cast<void*>(fn);
}
template <class F>
PyCFunction as_cfunction(F* fn) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_ERRORS_H_
