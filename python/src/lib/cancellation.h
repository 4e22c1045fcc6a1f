// Ctrl-C during a long core call. While a CancellationScope lives on the
// main thread, a SIGINT also sets the flag that the core reads (so the call
// stops within one stage, even with the interpreter lock released), and is
// passed on to the handler it replaced, so Python still records the signal
// and raises KeyboardInterrupt (or whatever its handler raises) from
// PyErr_CheckSignals once the core has returned.
#ifndef QUILLMERE_PYTHON_CANCELLATION_H_
#define QUILLMERE_PYTHON_CANCELLATION_H_

#include "python_api.h"
#include "quillmere/cancel.h"

namespace quillmere::py {

class CancellationScope {
 public:
  CancellationScope();
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // The flag to hand to the core; set once SIGINT arrives.
  const CancelFlag* flag() const { return &flag_; }

 private:
  CancelFlag flag_{false};
  bool installed_ = false;
  PyOS_sighandler_t previous_ = nullptr;
};

// Raises the exception of the pending signal for a call that the core
// reports cancelled; KeyboardInterrupt when no handler raised anything.
void raise_cancelled();

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_CANCELLATION_H_
