// Errors are values in the core: every fallible operation returns Result<T>,
// which holds either its value or a CoreError. Nothing in the public API of
// the core throws.
#ifndef QUILLMERE_ERROR_H_
#define QUILLMERE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>

namespace quillmere {

enum class ErrorKind {
  kInvalidInput,  // input that cannot be processed (bad JSON, bad marker, ...)
  kSafety,        // refusal to persist bytes that look like a secret
  kEstimator,     // the exact token estimator could not be built
  kConfig,        // request validation, unknown backend or hash algorithm
  kInternal,      // an invariant of the program broke
  kIo,            // file-system failure; the message is the system's text
  kCancelled,     // the caller's cancellation flag was set (see cancel.h)
};

// Lower-case name of an error kind, for diagnostics and tests.
std::string_view error_kind_name(ErrorKind kind);

struct CoreError {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

template <class T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<CoreError> make_error(ErrorKind kind, std::string message) {
  return std::unexpected<CoreError>(CoreError{kind, std::move(message)});
}

// A string inserted into a message is written as a quoted literal: double
// quotes around it, with quotes, backslashes and control characters escaped.
std::string quote_string_literal(std::string_view text);

// A double in plain decimal notation, never with an exponent, with the fewest
// digits that read back as the same double: 1.5, 2, 0.0001, and 1e300 written
// out in full. NaN is written "NaN", infinities "inf" and "-inf".
std::string format_plain_decimal(double value);

}  // namespace quillmere

#endif  // QUILLMERE_ERROR_H_
