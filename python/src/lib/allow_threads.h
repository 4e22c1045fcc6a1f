// The one place where the module lets other Python threads run: a scope that
// releases the interpreter lock for the length of a core call and takes it
// back when the scope ends, also when an exception leaves it. The core's
// cancellation hook may take it back in between (Reacquire).
//
// Inside the scope no Python object may be touched: the call works on C++
// copies of its arguments (a bytes object, immutable, may be read in place).
// The core is safe to enter from many threads at once: the exact estimator is
// built once under a static initialiser, the tokenizer's piece cache is per
// thread, compiled RE2 patterns are shared read-only, and the retrieval store
// serialises writers on a lock file (the filesystem backend) or a mutex (the
// memory backend).
#ifndef QUILLMERE_PYTHON_ALLOW_THREADS_H_
#define QUILLMERE_PYTHON_ALLOW_THREADS_H_

#include <cstddef>

#include "python_api.h"

namespace quillmere::py {

// Below this many input bytes a call takes a few microseconds, less than
// handing the lock to another thread and waiting for it back would cost.
inline constexpr std::size_t kReleaseThreshold = 4096;

// Whether a call on `input_bytes` of input releases the lock.
inline bool worth_releasing(std::size_t input_bytes) { return input_bytes >= kReleaseThreshold; }

class AllowThreads {
 public:
  // Releases the lock when `release` is true; otherwise the scope does
  // nothing.
  explicit AllowThreads(bool release)
      : outer_(innermost_), state_(release ? PyEval_SaveThread() : nullptr) {
    innermost_ = this;
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() {
    innermost_ = outer_;
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }

  // Holds the lock again for its lifetime, on a thread inside the core call
  // of an AllowThreads scope: the one way back into Python from there (the
  // core's cancellation hook). Does nothing where the innermost scope of the
  // thread kept the lock, or where there is none.
  class Reacquire {
   public:
    Reacquire() : scope_(innermost_) {
      if (scope_ != nullptr && scope_->state_ != nullptr) PyEval_RestoreThread(scope_->state_);
    }
    Reacquire(const Reacquire&) = delete;
    Reacquire& operator=(const Reacquire&) = delete;
    ~Reacquire() {
      if (scope_ != nullptr && scope_->state_ != nullptr) scope_->state_ = PyEval_SaveThread();
    }

   private:
    AllowThreads* scope_;
  };

 private:
  static inline thread_local AllowThreads* innermost_ = nullptr;
  AllowThreads* outer_;
  PyThreadState* state_;
};

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_ALLOW_THREADS_H_
