// Cancellation: a caller that may want to stop a long call hands the core a
// flag and sets it from another thread or a signal handler. The core only
// reads it, between stages and within long loops, and then returns a
// kCancelled error; nothing it was writing is left half-written.
#ifndef QUILLMERE_CANCEL_H_
#define QUILLMERE_CANCEL_H_

#include <atomic>

#include "quillmere/error.h"

namespace quillmere {

using CancelFlag = std::atomic<bool>;

inline bool is_cancelled(const CancelFlag* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

inline std::unexpected<CoreError> cancelled_error() {
  return make_error(ErrorKind::kCancelled, "the call was cancelled");
}

}  // namespace quillmere

#endif  // QUILLMERE_CANCEL_H_
