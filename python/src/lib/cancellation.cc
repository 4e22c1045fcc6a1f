#include "cancellation.h"

#include <csignal>

#include "py_ref.h"

namespace quillmere::py {
namespace {

// The scope's flag and the handler it replaced. Only the main thread installs
// a scope, and it holds the interpreter lock while doing so, so at most one
// scope is active at a time.
std::atomic<CancelFlag*> active_flag{nullptr};
PyOS_sighandler_t chained = nullptr;

extern "C" void on_sigint(int signal_number) {
  if (CancelFlag* flag = active_flag.load()) flag->store(true);
  if (chained != nullptr && chained != SIG_DFL && chained != SIG_IGN) chained(signal_number);
}

// Python runs signal handlers on its main thread only; a call on another
// thread leaves SIGINT as it is.
bool on_main_thread() {
  static const unsigned long main_ident = [] {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                         : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return value;
  }();
  return main_ident != 0 && PyThread_get_thread_ident() == main_ident;
}

}  // namespace

CancellationScope::CancellationScope() {
  if (!on_main_thread() || active_flag.load() != nullptr) return;
  PyOS_sighandler_t current = PyOS_getsig(SIGINT);
  // Only a handler that Python installed is chained: with SIGINT ignored or
  // left to the default action, nothing is changed.
  if (current == SIG_DFL || current == SIG_IGN || current == nullptr) return;
  chained = current;
  active_flag.store(&flag_);
  previous_ = PyOS_setsig(SIGINT, on_sigint);
  installed_ = true;
}

CancellationScope::~CancellationScope() {
  if (!installed_) return;
  PyOS_setsig(SIGINT, previous_);
  active_flag.store(nullptr);
  chained = nullptr;
}

void raise_cancelled() {
  if (PyErr_CheckSignals() < 0) return;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace quillmere::py
