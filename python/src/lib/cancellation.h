// Signals during a long core call. While a watching CancellationScope lives
// on the main thread, every signal that has a Python-level handler (SIGINT's
// default_int_handler, a handler for SIGTERM or SIGALRM, ...) also raises the
// flag that the core reads, and is passed on to the C handler it replaced, so
// that Python records it as usual. At its next check the core asks the
// scope whether to stop: the scope takes the interpreter lock back (the call
// may have released it) and runs the pending handlers, as the interpreter
// would between two bytecodes. A handler that raises stops the call with its
// exception (KeyboardInterrupt for Ctrl-C); one that returns lets the call go
// on where it was.
//
// Only a call that releases the interpreter lock is watched: one short
// enough to keep it ends before a handler would be noticeably late, and the
// interpreter runs the handler as soon as it returns.
#ifndef QUILLMERE_PYTHON_CANCELLATION_H_
#define QUILLMERE_PYTHON_CANCELLATION_H_

#include <vector>

#include "py_ref.h"
#include "python_api.h"
#include "quillmere/cancel.h"

namespace quillmere::py {

class CancellationScope {
 public:
  // Watches the signals when `watch` is true (the call releases the
  // interpreter lock); otherwise the flag is never raised.
  explicit CancellationScope(bool watch);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // The flag to hand to the core.
  const CancelFlag* flag() const { return &flag_; }

 private:
  struct Wrapped {
    int signal_number;
    PyOS_sighandler_t previous;
  };
  static bool confirm(const CancelFlag& flag, void* context);
  friend void raise_cancelled();

  CancelFlag flag_;
  std::vector<Wrapped> wrapped_;
  bool installed_ = false;
  Ref stop_;  // what a handler raised, for raise_cancelled
};

// Raises the exception that stopped a call the core reports cancelled: what
// a signal handler raised, else what the pending handlers raise now, else
// KeyboardInterrupt.
void raise_cancelled();

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_CANCELLATION_H_
