// Cancellation: a caller that may want to stop a long call hands the core a
// flag and raises it from another thread or a signal handler. The core reads
// it between stages and transforms. When it finds the flag raised it asks the
// flag's `confirm` hook, on the core's own thread, whether to stop: a caller
// whose signal turns out not to ask for a stop (a handler that only takes
// note of it) lowers the flag there and the call goes on. A flag without a
// hook stops the call as soon as it is found raised. A stopped call returns
// a kCancelled error; nothing it was writing is left half-written.
//
// The hook is the one place where the core hands control back to its caller
// during a call. It runs only at those checks, never while the core holds a
// lock of its own (the store's lock file, a connection of its pool), so it
// may do anything a caller may do, a new call included.
#ifndef QUILLMERE_CANCEL_H_
#define QUILLMERE_CANCEL_H_

#include <atomic>

#include "quillmere/error.h"

namespace quillmere {

struct CancelFlag {
  // Set from any thread or a signal handler: a lock-free atomic store.
  // Mutable: the core holds the flag const, and only the hook lowers it.
  mutable std::atomic<bool> raised{false};
  // Asked each time the core finds `raised` set: true stops the call.
  bool (*confirm)(const CancelFlag& flag, void* context) = nullptr;
  void* context = nullptr;
};

inline bool is_cancelled(const CancelFlag* flag) {
  if (flag == nullptr || !flag->raised.load(std::memory_order_relaxed)) return false;
  return flag->confirm == nullptr || flag->confirm(*flag, flag->context);
}

inline std::unexpected<CoreError> cancelled_error() {
  return make_error(ErrorKind::kCancelled, "the call was cancelled");
}

}  // namespace quillmere

#endif  // QUILLMERE_CANCEL_H_
