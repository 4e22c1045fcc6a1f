// Helpers shared by the core's tests.
#ifndef QUILLMERE_TESTS_TEST_SUPPORT_H_
#define QUILLMERE_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "quillmere/json.h"
#include "quillmere/tokens.h"

namespace quillmere::testing {

// One token per byte: makes token arithmetic in tests easy to follow.
class ByteEstimator final : public TokenEstimator {
 public:
  EstimatorInfo estimator_info() const override { return {"bytes", "test", true}; }
  std::uint64_t count_tokens(std::string_view bytes) const override { return bytes.size(); }
};

// The exact o200k_base estimator the library shares; a test that cannot
// load it fails, and goes on with the heuristic one.
inline const TokenEstimator& exact() {
  const auto& slot = shared_estimator();
  EXPECT_TRUE(slot.has_value()) << (slot ? "" : slot.error().message);
  return slot ? **slot : static_cast<const TokenEstimator&>(heuristic_estimator());
}

inline std::filesystem::path shared_dir() { return std::filesystem::path(QM_SHARED_DIR); }

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The document with every string written as "" (number literals stay as
// written): what redaction may not change, the keys at their paths, array
// lengths and every other value. Text that is not JSON gives its error.
inline void append_shape(const json::Value& v, std::string& out) {
  if (v.is_string() && !json::is_number_literal(v)) {
    out += "\"\"";
  } else if (v.is_array()) {
    out += '[';
    for (const json::Value& item : v.get_array()) {
      append_shape(item, out);
      out += ',';
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    for (const auto& member : v.get_object()) {
      json::append_string_literal(member.key(), out);
      out += ':';
      append_shape(member.value(), out);
      out += ',';
    }
    out += '}';
  } else {
    json::append_compact(v, out);
  }
}

inline std::string shape_of(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "not JSON: " + parsed.error().message;
  std::string out;
  append_shape(*parsed, out);
  return out;
}

}  // namespace quillmere::testing

#endif  // QUILLMERE_TESTS_TEST_SUPPORT_H_
