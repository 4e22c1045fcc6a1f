// The core's one JSON value type and the operations every part shares: the
// reader, the compact and indented writers, and deep equality.
//
// The value type is boost::json::value. Objects keep insertion order. Numbers
// come in three kinds: non-negative integers (int64 >= 0, or uint64 above
// 2^63-1), negative integers (int64 < 0) and doubles (anything written with a
// fraction or an exponent, or outside the 64-bit integer range).
//
// Number literals. The reader keeps every number's spelling: a number whose
// text the compact writer would not give back as it was read (1.50, 1E2, -0,
// 1e400, 1e-400, 100000000000000000001) is stored as a number literal, a
// string value made of the byte kNumberLiteralMark followed by the number's
// text. No parsed string can hold that byte (strings must be valid UTF-8),
// so a literal is never mistaken for a string; the writers write its text as
// it stands, and deep_equal compares literals by their text. Numbers out of
// double range are therefore valid and kept, never rounded to 0 or infinity.
#ifndef QUILLMERE_JSON_H_
#define QUILLMERE_JSON_H_

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.h"

namespace quillmere::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// Deepest nesting of arrays and objects that the reader accepts. A deeper
// document is reported as invalid JSON. Every recursive walk in the core is
// bounded by this limit, so 512 levels keep the native stack well within
// limits while leaving real payloads (rarely deeper than 30) untouched.
inline constexpr std::size_t kMaxDepth = 512;

enum class NumberKind { kNotANumber, kNonNegativeInteger, kNegativeInteger, kDouble };

// The kind of a native number; kNotANumber for everything else, number
// literals included.
NumberKind number_kind(const Value& value);

inline constexpr char kNumberLiteralMark = '\xFF';

// True for a number literal; its text is the number as it was written.
bool is_number_literal(const Value& value);
std::string_view number_literal_text(const Value& value);

// True when a number's text has neither fraction nor exponent.
bool is_integer_literal(std::string_view number_text);

using StoragePtr = boost::json::storage_ptr;

// The memory that the JSON values of one call may hold at once. Arenas
// charge it for each block they take and credit it when they release them.
// Not shared between threads.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_; }

  // Takes `n` bytes; false (and nothing taken) when they exceed the limit.
  bool take(std::size_t n);
  void give_back(std::size_t n);

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

// Thrown by an arena's allocation when its budget is spent. The driver
// catches it at the edge of the call and reports invalid input.
class BudgetExceeded : public std::bad_alloc {
 public:
  const char* what() const noexcept override;
};

// An arena for one document: its values take memory in blocks that grow
// geometrically from `first_block` bytes, free nothing one by one, and go
// back all at once with the arena. Building a document is then a few large
// allocations instead of one per node, and dropping it walks nothing: values
// in an arena skip their destructors' walk. With a budget, every block is
// charged to it; a block beyond it throws BudgetExceeded.
//
// storage() does not own the arena: every value built with it must be gone
// before the arena is (declare the arena first, or hold it in a shared_ptr
// beside the values).
class Arena {
 public:
  explicit Arena(MemoryBudget* budget = nullptr, std::size_t first_block = 4096);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  StoragePtr storage();

 private:
  std::unique_ptr<boost::json::memory_resource> upstream_;  // the budgeted heap, or null
  std::unique_ptr<boost::json::monotonic_resource> blocks_;
};

// What the reader saw besides the value.
struct ParseInfo {
  bool duplicate_keys = false;  // some object, at any depth, repeats a key
};

// Parses exactly one JSON value; white space may surround it, nothing else may
// follow it. Strings must be valid UTF-8. Doubles are read with correct
// rounding. On failure the error (kind kInvalidInput) says what is wrong and
// where, as "{what} at line {l}, column {c}" (both 1-based, column in bytes).
// With `info`, also notes whether a key repeats (the last value wins, at the
// position of the first).
Result<Value> parse(std::string_view text, ParseInfo* info = nullptr);
// The same, building the value in `storage` (an arena, say). May throw
// BudgetExceeded from a budgeted arena.
Result<Value> parse(std::string_view text, ParseInfo* info, StoragePtr storage);

// True when `text` is one complete JSON value (same rules as parse). Builds
// nothing, as check.
bool parses(std::string_view text);

// What parse says of `text`, without building the value: the same errors,
// and with `info` whether a key repeats. Takes memory for the nesting and a
// key's hash per member of the open objects only.
Result<void> check(std::string_view text, ParseInfo* info = nullptr);

// The string `literal` holds, as parse reads it; nullopt when parse fails or
// reads no string. A bare literal with only the two-byte escapes is decoded
// without building a value.
std::optional<std::string> string_literal_text(std::string_view literal);

// Compact form: no white space, members in stored order. Strings escape only
// '"', '\\' and characters below U+0020 (\b \t \n \f \r, else \u00XX); every
// other character is written as it is. Integers are written in decimal;
// doubles always read back as doubles, with the fewest digits that round-trip
// (1.0, 1.5, 1e300, 5e-324). Non-finite doubles are written as null.
std::string write_compact(const Value& value);
void append_compact(const Value& value, std::string& out);

// Appends `text` as a JSON string literal with the compact writer's escapes.
void append_string_literal(std::string_view text, std::string& out);

// The size of what append_string_literal would append, without writing it.
std::size_t string_literal_size(std::string_view text);

// Two-space indented form: "{\n  \"key\": value,\n  ...\n}", arrays alike,
// empty containers as {} and [], no trailing line feed.
std::string write_indented(const Value& value);

// How deep_equal compares numbers: only within one kind (1 differs from 1.0),
// or by mathematical value (1 equals 1.0; an integer equals a double only when
// the double is exactly that integer).
enum class NumberEquality { kSameKind, kByValue };

// Deep equality: arrays in order, objects by member count and key lookup
// whatever their order, numbers as `numbers` says. Number literals compare
// by text under kSameKind; under kByValue with their value, except that two
// integers beyond 64 bits are equal only when spelled alike.
bool deep_equal(const Value& a, const Value& b,
                NumberEquality numbers = NumberEquality::kSameKind);

}  // namespace quillmere::json

#endif  // QUILLMERE_JSON_H_
