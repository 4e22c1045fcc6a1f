// The one place where the module lets other Python threads run: a scope that
// releases the interpreter lock for the length of a core call and takes it
// back when the scope ends, also when an exception leaves it.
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
  explicit AllowThreads(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }

 private:
  PyThreadState* state_;
};

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_ALLOW_THREADS_H_
