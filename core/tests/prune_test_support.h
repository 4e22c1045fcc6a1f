// Helpers shared by the pruning tests: a byte-counting estimator, a scratch
// directory, and the rebuild of a pruned document from a store.
#ifndef QUILLMERE_TESTS_PRUNE_TEST_SUPPORT_H_
#define QUILLMERE_TESTS_PRUNE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/tokens.h"

namespace quillmere::testing_support {

// One token per byte: additive, so the cheap bounds and the exact
// measurements of the pruner agree and a test can predict what fits.
class ByteEstimator final : public TokenEstimator {
 public:
  EstimatorInfo estimator_info() const override {
    return EstimatorInfo{"bytes", std::nullopt, true};
  }
  std::uint64_t count_tokens(std::string_view bytes) const override { return bytes.size(); }
};

// A directory under the system's temporary directory, removed at the end.
// Memory-backed /dev/shm is preferred where it exists: the filesystem store
// flushes every file it writes to stable storage, which on a disk costs tens
// of milliseconds per stored item.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
            ? shm
            : std::filesystem::temp_directory_path();
    path_ =
        base / ("qm_prune_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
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

// Random JSON documents of API-like records: mixed shapes, nested arrays,
// numbers, strings with escapes and non-ASCII text, one-item arrays.
class RecordGenerator {
 public:
  explicit RecordGenerator(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  json::Value record(int depth) {
    json::Object obj;
    if (pick(4) > 0) obj["id"] = pick(100000);
    if (pick(2)) obj["status"] = std::array<int, 4>{200, 201, 404, 503}[pick(4)];
    if (pick(3) == 0) obj["ok"] = pick(5) > 0;
    if (pick(2)) obj["latency_ms"] = pick(10) == 0 ? 1e6 * pick(9) : pick(300) + 0.25;
    if (pick(2)) obj["name"] = text(pick(40));
    if (pick(4) == 0) obj["error_count"] = pick(3);
    if (depth < 3 && pick(3) == 0) obj["children"] = array(depth + 1, pick(4));
    if (pick(5) == 0) obj["note"] = nullptr;
    return json::Value(std::move(obj));
  }

  std::string text(int n) {
    static const char* const kPieces[] = {"a", "bc", "é", "~", "/", "\"", "\n", "日本", " "};
    std::string out;
    for (int i = 0; i < n; ++i) out += kPieces[pick(9)];
    return out;
  }

  json::Value item(int depth) {
    switch (pick(8)) {
      case 0:
        return json::Value(pick(1000));
      case 1:
        return json::Value(std::string(static_cast<std::size_t>(pick(300)), 'q'));
      case 2:
        return depth < 3 ? array(depth + 1, pick(5)) : json::Value(nullptr);
      default:
        return record(depth);
    }
  }

  json::Value array(int depth, int n) {
    json::Array arr;
    for (int i = 0; i < n; ++i) arr.push_back(item(depth));
    return json::Value(std::move(arr));
  }

  json::Value document() {
    if (pick(4) == 0) return array(0, pick(40));
    json::Object root;
    root["items"] = array(1, pick(40));
    root["data"] = json::Object{{"events", array(2, pick(30))}, {"total", pick(50)}};
    root["single"] = json::Array{json::Object{{"logs", array(2, pick(10))}}};
    return json::Value(std::move(root));
  }

 private:
  std::mt19937 rng_;
};

}  // namespace quillmere::testing_support

#endif  // QUILLMERE_TESTS_PRUNE_TEST_SUPPORT_H_
