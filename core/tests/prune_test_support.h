// Helpers shared by the pruning tests: a byte-counting estimator, a scratch
// directory, and the rebuild of a pruned document from a store.
#ifndef QUILLMERE_TESTS_PRUNE_TEST_SUPPORT_H_
#define QUILLMERE_TESTS_PRUNE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/tokens.h"

namespace quillmere::testing_support {

// One token per byte: additive, so the cheap bounds and the exact
// measurements of the pruner agree and a test can predict what fits.
class ByteEstimator final : public TokenEstimator {
 public:
  EstimatorInfo estimator_info() const override { return EstimatorInfo{"bytes", std::nullopt, true}; }
  std::uint64_t count_tokens(std::string_view bytes) const override { return bytes.size(); }
};

// A directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qm_prune_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Files under `root`, recursively (0 when it does not exist).
inline std::size_t count_files(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return 0;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file()) ++n;
  }
  return n;
}

// Replaces every reference marker in `value` by the original the store holds
// for it (not looking inside what it puts back). Fails the test for a marker
// the store does not resolve.
inline void restore_markers(json::Value& value, const RetrievalStore& store) {
  if (value.is_object()) {
    json::Object& obj = value.get_object();
    if (const json::Value* ref = obj.if_contains("$qm_ref")) {
      ASSERT_TRUE(ref->is_object());
      const json::Object& marker = ref->get_object();
      std::string hash(marker.at("hash").get_string().c_str());
      std::string ns(marker.at("namespace").get_string().c_str());
      LookupResult found = get_original(store, hash, ns);
      ASSERT_EQ(found.status, LookupStatus::kFound) << hash;
      EXPECT_EQ(sha256_hex(found.bytes), hash);
      auto original = json::parse(found.bytes);
      ASSERT_TRUE(original.has_value()) << original.error().message;
      value = std::move(*original);
      return;
    }
    for (auto& member : obj) restore_markers(member.value(), store);
  } else if (value.is_array()) {
    for (auto& item : value.get_array()) restore_markers(item, store);
  }
}

}  // namespace quillmere::testing_support

#endif  // QUILLMERE_TESTS_PRUNE_TEST_SUPPORT_H_
