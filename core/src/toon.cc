// Value equality of TOON round trips and the pipeline's TOON calls.

#include "quillmere/toon.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace quillmere::toon {
namespace {

namespace bj = boost::json;

// Whether an integer equals a double exactly, with no rounding on the way.
bool int_equals_double(std::int64_t i, double d) {
  // NaN fails the trunc test because NaN != NaN, and infinities fail the range test. The range
  // keeps the cast inside int64, where it is defined. For example, 3.5 is rejected by trunc and
  // 1e19 by the range.
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool uint_equals_double(std::uint64_t u, double d) {
  // The unsigned form rejects negatives and values past the uint64 range before casting.
  if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == u;
}

// Two doubles compare directly. A double on the left is swapped to the right, so `a` is the
// integer below. A signed and an unsigned integer match only when the signed one is non-negative:
// int64 5 equals uint64 5, and int64 -1 equals no uint64.
bool numbers_equal(const json::Value& a, const json::Value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double()) return numbers_equal(b, a);
  // a is an integer here.
  if (b.is_double()) {
    return a.is_int64() ? int_equals_double(a.get_int64(), b.get_double())
                        : uint_equals_double(a.get_uint64(), b.get_double());
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::Value& s = a.is_int64() ? a : b;  // the signed one
  const json::Value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

}  // namespace

bool equal_by_value(const json::Value& a, const json::Value& b) {
  // Numbers are compared before kinds, so integer 2 equals double 2.0.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal_by_value(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Members are looked up by key, so member order does not matter. The equal sizes make the
      // match go both ways.
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !equal_by_value(kv.value(), it->value())) return false;
      }
      return true;
    }
    // Number kinds never get here, since two numbers returned at the top.
    default:
      return false;
  }
}

}  // namespace quillmere::toon

namespace quillmere {

// Parse errors are the caller's (kInvalidInput). A TOON text that fails to decode, or decodes to a
// different value, is an internal error and is not returned.
Result<std::string> encode_toon(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) {
    return make_error(ErrorKind::kInvalidInput,
                      "invalid JSON for TOON encoding: " + parsed.error().message);
  }
  auto text = toon::encode(*parsed);
  if (!text)
    return make_error(ErrorKind::kInternal, "TOON encoding failed: " + text.error().message);
  auto decoded = decode_toon(*text);
  if (!decoded) {
    return make_error(ErrorKind::kInternal, "TOON verification failed: " + decoded.error().message);
  }
  // TOON writes every whole number as an integer (2.0 becomes 2), so the
  // check compares numbers by value rather than by kind.
  if (!toon::equal_by_value(*decoded, *parsed)) {
    return make_error(ErrorKind::kInternal, "TOON round-trip verification mismatch");
  }
  return std::move(*text);
}

Result<json::Value> decode_toon(std::string_view toon_text) { return toon::decode(toon_text); }

}  // namespace quillmere
