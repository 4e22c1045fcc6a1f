#include "cancellation.h"

#include <csignal>

#include "allow_threads.h"
#include "errors.h"

namespace quillmere::py {
namespace {

// The active scope's flag, for the signal handler, and the scope itself, for
// raise_cancelled. Only the main thread installs a scope, and it holds the
// interpreter lock while doing so, so at most one is active at a time.
std::atomic<const CancelFlag*> g_active_flag{nullptr};
CancellationScope* g_active_scope = nullptr;
// The C handler each wrapped signal had before. An entry is written before
// on_signal is installed for its signal and only read by on_signal.
PyOS_sighandler_t g_chained[NSIG] = {};

extern "C" void on_signal(int signal_number) {
  // Python's own handler first: once the flag is seen raised, the signal is
  // already recorded for PyErr_CheckSignals.
  if (signal_number > 0 && signal_number < NSIG) {
    PyOS_sighandler_t next = g_chained[signal_number];
    if (next != nullptr && next != SIG_DFL && next != SIG_IGN) next(signal_number);
  }
  if (const CancelFlag* flag = g_active_flag.load()) flag->raised.store(true);
}

// Python runs signal handlers on its main thread only; a call on another
// thread leaves every signal as it is.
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

// getsignal and the numbers of signal.valid_signals(), read once for the
// process (the set of signals never changes; their handlers do). The
// getsignal of _signal, where there is one, answers in C: the signal
// module's own wraps each answer in an enumeration lookup, which for every
// signal of every call would cost more than a small call itself.
struct SignalTable {
  Ref getsignal;
  std::vector<std::pair<int, Ref>> numbers;  // the number and its int object
};

const SignalTable* signal_table() {
  static SignalTable* table = [] {
    auto* t = new SignalTable();  // kept for the process
    Ref module = Ref::steal(PyImport_ImportModule("signal"));
    Ref valid = module ? Ref::steal(PyObject_CallMethod(module.get(), "valid_signals", nullptr))
                       : Ref();
    Ref iterator = valid ? Ref::steal(PyObject_GetIter(valid.get())) : Ref();
    Ref fast = Ref::steal(PyImport_ImportModule("_signal"));
    if (!fast) PyErr_Clear();
    PyObject* source = fast ? fast.get() : module.get();
    if (iterator) t->getsignal = Ref::steal(PyObject_GetAttrString(source, "getsignal"));
    while (t->getsignal) {
      Ref number = Ref::steal(PyIter_Next(iterator.get()));
      if (!number) break;
      long value = PyLong_AsLong(number.get());
      if (value > 0 && value < NSIG) t->numbers.emplace_back(static_cast<int>(value), number);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return t;
  }();
  return table->getsignal ? table : nullptr;
}

// Whether Python has a handler of its own for the signal: a callable, not
// SIG_DFL, SIG_IGN or None (a handler that Python did not install).
bool has_python_handler(const SignalTable& table, PyObject* number) {
  Ref handler =
      Ref::steal(PyObject_CallFunctionObjArgs(table.getsignal.get(), number, nullptr));
  if (!handler) {
    PyErr_Clear();
    return false;
  }
  return PyCallable_Check(handler.get()) == 1;
}

}  // namespace

CancellationScope::CancellationScope(bool watch) {
  flag_.confirm = &CancellationScope::confirm;
  flag_.context = this;
  if (!watch || !on_main_thread() || g_active_flag.load() != nullptr) return;
  const SignalTable* table = signal_table();
  if (table == nullptr) return;
  for (const auto& [number, object] : table->numbers) {
    if (!has_python_handler(*table, object.get())) continue;
    PyOS_sighandler_t current = PyOS_getsig(number);
    // A handler that Python installed is chained; one that something else
    // put in its place since, or none at all, is left alone.
    if (current == SIG_DFL || current == SIG_IGN || current == nullptr || current == on_signal) {
      continue;
    }
    g_chained[number] = current;
    wrapped_.push_back(Wrapped{number, current});
  }
  if (wrapped_.empty()) return;
  g_active_flag.store(&flag_);
  g_active_scope = this;
  installed_ = true;
  for (const Wrapped& w : wrapped_) PyOS_setsig(w.signal_number, on_signal);
}

CancellationScope::~CancellationScope() {
  if (!installed_) return;
  for (const Wrapped& w : wrapped_) {
    // A handler that a Python handler set during the call stays.
    if (PyOS_getsig(w.signal_number) == on_signal) PyOS_setsig(w.signal_number, w.previous);
  }
  g_active_flag.store(nullptr);
  g_active_scope = nullptr;
}

bool CancellationScope::confirm(const CancelFlag& flag, void* context) {
  auto* scope = static_cast<CancellationScope*>(context);
  AllowThreads::Reacquire held;
  // A signal from here on asks again at the next check.
  flag.raised.store(false);
  if (PyErr_CheckSignals() == 0) return false;
  scope->stop_ = fetch_exception();
  return true;
}

void raise_cancelled() {
  if (g_active_scope != nullptr && g_active_scope->stop_) {
    restore_exception(std::move(g_active_scope->stop_));
    return;
  }
  if (PyErr_CheckSignals() < 0) return;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace quillmere::py
