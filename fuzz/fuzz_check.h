// What every harness does when an invariant breaks: say which and abort, so
// that libFuzzer keeps the input as a crash.
#ifndef QUILLMERE_FUZZ_FUZZ_CHECK_H_
#define QUILLMERE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define QM_FUZZ_CHECK(condition)                                                               \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

#endif  // QUILLMERE_FUZZ_FUZZ_CHECK_H_
