// Helpers shared by the core's tests.
#ifndef QUILLMERE_TESTS_TEST_SUPPORT_H_
#define QUILLMERE_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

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

}  // namespace quillmere::testing

#endif  // QUILLMERE_TESTS_TEST_SUPPORT_H_
