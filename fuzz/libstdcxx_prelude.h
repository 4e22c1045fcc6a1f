// Included before anything else in every unit of the fuzz build, and only
// when scripts/fuzz.sh finds it needed. libstdc++ 12's std::stable_sort
// (and the other algorithms with a temporary buffer) calls
// std::get_temporary_buffer, which it marks deprecated; clang 19 reports
// that inside the library's own header, where -Werror makes it fatal.
// Reading the header here, between these pragmas, silences that warning for
// the header's text alone: clang applies a pragma by where the warned-about
// code lies, so the project's own code keeps every warning as an error.
#ifndef QUILLMERE_FUZZ_LIBSTDCXX_PRELUDE_H_
#define QUILLMERE_FUZZ_LIBSTDCXX_PRELUDE_H_

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#include <memory>
#pragma clang diagnostic pop

#endif  // QUILLMERE_FUZZ_LIBSTDCXX_PRELUDE_H_
