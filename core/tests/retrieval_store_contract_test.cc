// The contract every retrieval store backend keeps, run against each of them.
// The Redis cases need the server that scripts/test.sh starts and names in
// QM_TEST_REDIS_URL; every case writes only to namespaces of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class StoreContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& backend = GetParam();
    std::optional<fs::path> root;
    if (backend == "redis") {
      const char* url = std::getenv("QM_TEST_REDIS_URL");
      if (url == nullptr) {
        GTEST_SKIP() << "QM_TEST_REDIS_URL is not set, so there is no redis-server to test "
                        "against; scripts/test.sh starts one";
      }
      root = fs::path(url);
    } else {
      std::string pattern = (fs::temp_directory_path() / "qm_contract_XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      dir_ = pattern;
      root = *dir_ / "root";
    }
    auto store = open_retrieval_store(backend == "redis" ? "filesystem" : backend, "sha256", root);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    std::error_code ec;
    if (dir_) fs::remove_all(*dir_, ec);
  }

  // A namespace no other case or run uses on a shared server.
  static std::string unique(std::string_view base) {
    static std::atomic<int> counter{0};
    return std::string(base) + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter++) + "." + std::to_string(std::random_device()());
  }

  RetrievalStore& store() { return *store_; }
  LookupResult get(std::string_view hash, std::string_view ns) {
    return get_original(*store_, hash, ns);
  }

  std::optional<fs::path> dir_;
  std::optional<RetrievalStore> store_;
};

std::string big_item() {
  std::string out;
  for (int i = 0; out.size() < (3u << 20); ++i) out += std::to_string(i * 2654435761u) + ",";
  return out;
}

TEST_P(StoreContractTest, FilesABatchAndReadsEveryEntryBack) {
  const std::string ns = unique("batch");
  const std::vector<std::string> items = {"hello", "", "nul\0inside\r\n*?[]"s, big_item()};
  std::vector<PersistRequest> batch;
  for (const std::string& item : items) batch.push_back(PersistRequest{item, ns, 3600});
  auto refs = put_originals(store(), batch);
  ASSERT_TRUE(refs.has_value()) << refs.error().message;
  ASSERT_EQ(refs->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*refs)[i], (StoredRef{3600, sha256_hex(items[i]), ns, "sha256", items[i].size()}));
    LookupResult back = get((*refs)[i].hash, ns);
    EXPECT_EQ(back.status, LookupStatus::kFound) << i;
    EXPECT_EQ(back.bytes, items[i]) << i;
  }
}

TEST_P(StoreContractTest, IdenticalItemsShareOneEntry) {
  const std::string ns = unique("dedup");
  auto refs = put_originals(store(), {PersistRequest{"same", ns, std::nullopt},
                                      PersistRequest{"same", ns, std::nullopt}});
  ASSERT_TRUE(refs.has_value()) << refs.error().message;
  EXPECT_EQ((*refs)[0], (*refs)[1]);
  auto again = put_original(store(), PersistRequest{"same", ns, 60});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->hash, (*refs)[0].hash);
  EXPECT_EQ(get(again->hash, ns).bytes, "same");
}

TEST_P(StoreContractTest, NamespacesAreSeparate) {
  const std::string ns = unique("one");
  auto ref = put_original(store(), PersistRequest{"hello", ns, std::nullopt});
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(get(ref->hash, ns).status, LookupStatus::kFound);
  std::string upper = ns;
  upper[0] = 'O';
  EXPECT_EQ(get(ref->hash, upper).status, LookupStatus::kNotFound);
  EXPECT_EQ(get(ref->hash, unique("two")).status, LookupStatus::kNotFound);
}

// A TTL of 0 has run out at once. Memory and filesystem report the entry as
// expired; Redis has let it go and reports it missing. Either way it is not
// found, and a re-put without a TTL brings it back for good.
TEST_P(StoreContractTest, ExpiredEntryIsNotFoundUntilPutAgain) {
  const std::string ns = unique("ttl");
  auto ref = put_original(store(), PersistRequest{"short-lived", ns, 0});
  ASSERT_TRUE(ref.has_value()) << ref.error().message;
  EXPECT_EQ(ref->ttl_seconds, 0u);
  LookupResult gone = get(ref->hash, ns);
  EXPECT_EQ(gone.status,
            GetParam() == "redis" ? LookupStatus::kNotFound : LookupStatus::kExpired);
  EXPECT_EQ(gone.bytes, "");
  ASSERT_TRUE(put_original(store(), PersistRequest{"short-lived", ns, std::nullopt}).has_value());
  EXPECT_EQ(get(ref->hash, ns).bytes, "short-lived");
  // And a long TTL replaces no TTL.
  ASSERT_TRUE(
      put_original(store(), PersistRequest{"short-lived", ns, 18446744073709551615u}).has_value());
  EXPECT_EQ(get(ref->hash, ns).status, LookupStatus::kFound);
}

struct RefusalCase {
  std::string name;
  std::string bad_data;
  std::string bad_namespace;  // empty: the case's own namespace
  ErrorKind kind;
};

TEST_P(StoreContractTest, RefusedBatchWritesNothing) {
  const std::vector<RefusalCase> cases = {
      {"secret", "key AKIAABCDEFGHIJKLMNOP", "", ErrorKind::kSafety},
      {"dotdot_namespace", "three", "..", ErrorKind::kInvalidInput},
      {"slash_namespace", "three", "a/b", ErrorKind::kInvalidInput},
  };
  for (const RefusalCase& c : cases) {
    const std::string ns = unique("refused");
    auto refs = put_originals(
        store(), {PersistRequest{"one " + c.name, ns, std::nullopt},
                  PersistRequest{"two " + c.name, ns, 60},
                  PersistRequest{c.bad_data, c.bad_namespace.empty() ? ns : c.bad_namespace,
                                 std::nullopt}});
    ASSERT_FALSE(refs.has_value()) << c.name;
    EXPECT_EQ(refs.error().kind, c.kind) << c.name;
    EXPECT_EQ(get(sha256_hex("one " + c.name), ns).status, LookupStatus::kNotFound) << c.name;
    EXPECT_EQ(get(sha256_hex("two " + c.name), ns).status, LookupStatus::kNotFound) << c.name;
  }
}

TEST_P(StoreContractTest, HostileLookupsReadAsNotFound) {
  const std::string ns = unique("lookup");
  auto ref = put_original(store(), PersistRequest{"hello", ns, std::nullopt});
  ASSERT_TRUE(ref.has_value());
  std::string upper = ref->hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"*", ns},
      {ref->hash.substr(0, 10) + "*", ns},
      {ref->hash + "\r\nFLUSHALL\r\n", ns},
      {ref->hash + " ", ns},
      {"", ns},
      {ref->hash, ns + "*"},
      {ref->hash, "*"},
      {ref->hash, ns.substr(0, ns.size() - 1) + "?"},
      {ref->hash, ns + "\r\nDEL x"},
      {ref->hash, ".."},
      {ref->hash, std::string(10240, 'n')},
  };
  for (const auto& [hash, name] : lookups) {
    EXPECT_EQ(get(hash, name).status, LookupStatus::kNotFound) << hash.substr(0, 80) << " in "
                                                               << name.substr(0, 80);
  }
  if (GetParam() != "filesystem") {
    // The filesystem names files by the hash as given; the others want the
    // lower-case digest.
    EXPECT_EQ(get(upper, ns).status, LookupStatus::kNotFound);
  }
  EXPECT_EQ(get(ref->hash, ns).bytes, "hello") << "the entry survived the lookups";
}

// Digests are spread evenly, so among 48 entries every one-digit prefix is
// shared by several: each search must find exactly the entries of its
// namespace that start with it, and no more than asked for.
TEST_P(StoreContractTest, FindsDigestsByPrefix) {
  const std::string ns = unique("prefix");
  const std::string other = unique("prefix-other");
  std::vector<PersistRequest> batch;
  std::vector<std::string> items;
  for (int i = 0; i < 48; ++i) items.push_back("item " + std::to_string(i));
  for (const std::string& item : items) batch.push_back(PersistRequest{item, ns, 3600});
  batch.push_back(PersistRequest{"only in the other namespace", other, 3600});
  ASSERT_TRUE(put_originals(store(), batch).has_value());

  for (char digit : std::string("0123456789abcdef")) {
    const std::string prefix(1, digit);
    std::vector<std::string> expected;
    for (const std::string& item : items) {
      if (sha256_hex(item).starts_with(prefix)) expected.push_back(sha256_hex(item));
    }
    auto found = find_digests_by_prefix(store(), prefix, ns, 100);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    std::sort(found->begin(), found->end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*found, expected) << prefix;
    if (expected.size() > 1) {
      auto limited = find_digests_by_prefix(store(), prefix, ns, 1);
      ASSERT_TRUE(limited.has_value());
      ASSERT_EQ(limited->size(), 1u) << prefix;
      EXPECT_TRUE(limited->front().starts_with(prefix));
    }
  }
  const std::string whole = sha256_hex(items[0]);
  auto exact = find_digests_by_prefix(store(), whole, ns, 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, std::vector<std::string>{whole});
  // What can match nothing finds nothing: glob characters, upper case, a
  // namespace that is not one, a prefix longer than a digest.
  for (const auto& [prefix, name] : std::vector<std::pair<std::string, std::string>>{
           {"*", ns},
           {"[0-9]", ns},
           {whole.substr(0, 6) + "?", ns},
           {"ABC", ns},
           {whole + "0", ns},
           {"", ".."},
           {"", ns + "*"}}) {
    auto none = find_digests_by_prefix(store(), prefix, name, 100);
    ASSERT_TRUE(none.has_value()) << prefix;
    EXPECT_TRUE(none->empty()) << prefix << " in " << name;
  }
  auto all = find_digests_by_prefix(store(), "", ns, 100);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), items.size());
}

TEST_P(StoreContractTest, ThreadsShareOneStore) {
  const std::string ns = unique("threads");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(r % 5);
        auto ref = put_original(store(), PersistRequest{data, ns, 3600});
        if (!ref || get(ref->hash, ns).bytes != data) failures++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContractTest,
                         ::testing::Values("memory", "filesystem", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere
