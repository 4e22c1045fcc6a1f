#include "quillmere/retrieval_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere/pipeline.h"
#include "quillmere/tokens.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// "hello" and its digest.
constexpr std::string_view kHello = "hello";
constexpr std::string_view kHelloHash =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qm_store_XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every path under `dir`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

RetrievalStore filesystem_store(const fs::path& root) {
  return *open_retrieval_store("filesystem", "sha256", root);
}

// The store's clock. std::time() may read a coarser clock that lags it by a
// tick, so a stamp taken just after a second boundary could look later than a
// std::time() read after the put.
std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- Opening --------------------------------------------------------------

struct OpenCase {
  std::string backend;
  std::string algorithm;
  std::optional<RetrievalStore::Backend> backend_kind;  // absent: an error
  std::string message;
};

class OpenStoreTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenStoreTest, ChecksAlgorithmThenBackend) {
  const OpenCase& c = GetParam();
  TempDir dir;
  auto store = open_retrieval_store(c.backend, c.algorithm, dir.path() / "root");
  if (c.backend_kind) {
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_EQ(store->backend(), *c.backend_kind);
  } else {
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, ErrorKind::kConfig);
    EXPECT_EQ(store.error().message, c.message);
  }
  EXPECT_TRUE(tree(dir.path()).empty()) << "opening touched the disk";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenStoreTest,
    ::testing::Values(
        OpenCase{"filesystem", "sha256", RetrievalStore::Backend::kFilesystem, ""},
        OpenCase{"memory", "sha256", RetrievalStore::Backend::kMemory, ""},
        OpenCase{"sqlite", "sha256", std::nullopt,
                 "retrieval backend \"sqlite\" is not implemented yet in v0.2; use \"memory\" "
                 "or \"filesystem\""},
        OpenCase{"Filesystem", "sha256", std::nullopt,
                 "unknown retrieval backend \"Filesystem\"; expected \"memory\" or "
                 "\"filesystem\" (\"sqlite\" is a documented v0.2 scope cut)"},
        OpenCase{"me\"mo", "sha256", std::nullopt,
                 "unknown retrieval backend \"me\\\"mo\"; expected \"memory\" or "
                 "\"filesystem\" (\"sqlite\" is a documented v0.2 scope cut)"},
        OpenCase{"nonsense", "SHA256", std::nullopt,
                 "retrieval hash_algorithm \"SHA256\" is not implemented yet in v0.2; only "
                 "\"sha256\" is supported"},
        OpenCase{"memory", "md5", std::nullopt,
                 "retrieval hash_algorithm \"md5\" is not implemented yet in v0.2; only "
                 "\"sha256\" is supported"}));

TEST(OpenStoreTest, FilesystemWithoutRootUsesDefaultRoot) {
  ScopedEnv xdg("XDG_DATA_HOME", "/nonexistent/xdg");
  auto store = open_retrieval_store("filesystem", "sha256", std::nullopt);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->root(), fs::path("/nonexistent/xdg/quillmere/retrieve"));
}

struct DefaultRootCase {
  const char* xdg;
  const char* home;
  const char* userprofile;
  std::string expected;
};

class DefaultRootTest : public ::testing::TestWithParam<DefaultRootCase> {};

TEST_P(DefaultRootTest, FollowsEnvironment) {
  const DefaultRootCase& c = GetParam();
  ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
  ScopedEnv home("HOME", c.home);
  ScopedEnv profile("USERPROFILE", c.userprofile);
  EXPECT_EQ(default_store_root(), fs::path(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultRootTest,
    ::testing::Values(
        DefaultRootCase{"/x", "/h", "/u", "/x/quillmere/retrieve"},
        DefaultRootCase{"", "/h", nullptr, "quillmere/retrieve"},  // empty counts as present
        DefaultRootCase{nullptr, "/h", "/u", "/h/.local/share/quillmere/retrieve"},
        DefaultRootCase{nullptr, nullptr, "/u", "/u/.local/share/quillmere/retrieve"},
        DefaultRootCase{nullptr, nullptr, nullptr, "./.local/share/quillmere/retrieve"}));

// ---- Filesystem layout ----------------------------------------------------

TEST(FilesystemStoreTest, WritesTheExactLayoutAndMetadata) {
  TempDir dir;
  fs::path root = dir.path() / "a" / "b" / "root";
  RetrievalStore store = filesystem_store(root);
  std::uint64_t before = now();
  auto ref = put_original(store, PersistRequest{kHello, "default", 604800});
  std::uint64_t after = now();
  ASSERT_TRUE(ref.has_value()) << ref.error().message;
  EXPECT_EQ(*ref, (StoredRef{604800, std::string(kHelloHash), "default", "sha256", 5}));

  std::string hash(kHelloHash);
  EXPECT_EQ(tree(root), (std::vector<std::string>{".quillmere.lock", "default",
                                                  "default/" + hash + ".bin",
                                                  "default/" + hash + ".meta.json"}));
  EXPECT_EQ(read_file(root / ".quillmere.lock"), "");
  EXPECT_EQ(read_file(root / "default" / (hash + ".bin")), "hello");

  std::string meta = read_file(root / "default" / (hash + ".meta.json"));
  std::uint64_t stored_at = 0;
  ASSERT_EQ(std::sscanf(meta.c_str(), "{\n  \"stored_at_unix\": %lu", &stored_at), 1) << meta;
  EXPECT_GE(stored_at, before);
  EXPECT_LE(stored_at, after);
  EXPECT_EQ(meta, "{\n  \"stored_at_unix\": " + std::to_string(stored_at) +
                      ",\n  \"ttl_seconds\": 604800,\n  \"bytes\": 5\n}");

  LookupResult found = get_original(store, kHelloHash, "default");
  EXPECT_EQ(found.status, LookupStatus::kFound);
  EXPECT_EQ(found.bytes, "hello");
}

TEST(FilesystemStoreTest, AbsentTtlIsNullAndNeverExpires) {
  TempDir dir;
  RetrievalStore store = filesystem_store(dir.path());
  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "ns", std::nullopt}).has_value());
  std::string meta = read_file(dir.path() / "ns" / (std::string(kHelloHash) + ".meta.json"));
  EXPECT_NE(meta.find("\n  \"ttl_seconds\": null,\n"), std::string::npos) << meta;
  EXPECT_EQ(get_original(store, kHelloHash, "ns").status, LookupStatus::kFound);
}

TEST(FilesystemStoreTest, EmptyBatchCreatesRootAndLockOnly) {
  TempDir dir;
  RetrievalStore store = filesystem_store(dir.path() / "r");
  auto refs = put_originals(store, {});
  ASSERT_TRUE(refs.has_value());
  EXPECT_TRUE(refs->empty());
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"r", "r/.quillmere.lock"}));
}

TEST(FilesystemStoreTest, RePutRenewsTheEntry) {
  TempDir dir;
  RetrievalStore store = filesystem_store(dir.path());
  auto first = put_original(store, PersistRequest{kHello, "ns", 5});
  ASSERT_TRUE(first.has_value());
  // Age the entry so that it has expired.
  fs::path meta = dir.path() / "ns" / (std::string(kHelloHash) + ".meta.json");
  write_file(meta, "{\"stored_at_unix\": 1, \"ttl_seconds\": 5, \"bytes\": 5}");
  EXPECT_EQ(get_original(store, kHelloHash, "ns").status, LookupStatus::kExpired);

  auto second = put_original(store, PersistRequest{kHello, "ns", 100});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->hash, second->hash);
  LookupResult found = get_original(store, kHelloHash, "ns");
  EXPECT_EQ(found.status, LookupStatus::kFound);
  EXPECT_EQ(found.bytes, "hello");
  EXPECT_NE(read_file(meta).find("\"ttl_seconds\": 100,"), std::string::npos);
  EXPECT_EQ(tree(dir.path() / "ns").size(), 2u) << "one pair of files, no leftovers";
}

TEST(FilesystemStoreTest, NamespacesAreSeparateDirectories) {
  TempDir dir;
  RetrievalStore store = filesystem_store(dir.path());
  auto refs = put_originals(store, {PersistRequest{kHello, "one", 60},
                                    PersistRequest{kHello, "One", std::nullopt}});
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].store_namespace, "one");
  EXPECT_EQ((*refs)[1].store_namespace, "One");
  EXPECT_EQ((*refs)[1].ttl_seconds, std::nullopt);
  EXPECT_TRUE(fs::exists(dir.path() / "one" / (std::string(kHelloHash) + ".bin")));
  EXPECT_TRUE(fs::exists(dir.path() / "One" / (std::string(kHelloHash) + ".bin")));
  EXPECT_EQ(get_original(store, kHelloHash, "two").status, LookupStatus::kNotFound);
}

TEST(FilesystemStoreTest, HalfWrittenEntryIsNotFoundAndRewrittenByPut) {
  TempDir dir;
  RetrievalStore store = filesystem_store(dir.path());
  fs::create_directories(dir.path() / "ns");
  fs::path bin = dir.path() / "ns" / (std::string(kHelloHash) + ".bin");
  write_file(bin, "stale");
  EXPECT_EQ(get_original(store, kHelloHash, "ns").status, LookupStatus::kNotFound);
  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "ns", std::nullopt}).has_value());
  EXPECT_EQ(read_file(bin), "hello");
  EXPECT_EQ(get_original(store, kHelloHash, "ns").bytes, "hello");
}

// ---- Metadata on reading ---------------------------------------------------

struct MetaCase {
  std::string name;
  std::string meta;
  LookupStatus expected;
};

void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class MetadataReadingTest : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MetadataReadingTest, DecidesTheLookup) {
  TempDir dir;
  fs::create_directories(dir.path() / "ns");
  write_file(dir.path() / "ns" / (std::string(kHelloHash) + ".bin"), "hello");
  write_file(dir.path() / "ns" / (std::string(kHelloHash) + ".meta.json"), GetParam().meta);
  LookupResult result = get_original(filesystem_store(dir.path()), kHelloHash, "ns");
  EXPECT_EQ(result.status, GetParam().expected);
  EXPECT_EQ(result.bytes, result.status == LookupStatus::kFound ? "hello" : "");
}

const std::string kFar = std::to_string(now() + 1000000);

INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataReadingTest,
    ::testing::Values(
        MetaCase{"any_order_unknown_fields",
                 R"({"bytes": 99, "x": {"bytes": 1}, "stored_at_unix": 1, "ttl_seconds": null})",
                 LookupStatus::kFound},
        MetaCase{"ttl_absent", R"({"stored_at_unix": 1, "bytes": 5})", LookupStatus::kFound},
        MetaCase{"ttl_running",
                 R"({"stored_at_unix": )" + kFar + R"(, "ttl_seconds": 10, "bytes": 5})",
                 LookupStatus::kFound},
        MetaCase{"ttl_run_out", R"({"stored_at_unix": 1, "ttl_seconds": 10, "bytes": 5})",
                 LookupStatus::kExpired},
        MetaCase{"ttl_huge",
                 R"({"stored_at_unix": 1, "ttl_seconds": 18446744073709551615, "bytes": 5})",
                 LookupStatus::kFound},
        MetaCase{"duplicated_field", R"({"stored_at_unix": 1, "bytes": 5, "bytes": 5})",
                 LookupStatus::kNotFound},
        MetaCase{"duplicated_ttl",
                 R"({"stored_at_unix": 1, "ttl_seconds": 1, "bytes": 5, "ttl_seconds": null})",
                 LookupStatus::kNotFound},
        MetaCase{"duplicated_escaped_key", R"({"stored_at_unix": 1, "bytes": 5, "byt\u0065s": 5})",
                 LookupStatus::kNotFound},
        MetaCase{"missing_stored_at", R"({"bytes": 5})", LookupStatus::kNotFound},
        MetaCase{"missing_bytes", R"({"stored_at_unix": 1})", LookupStatus::kNotFound},
        MetaCase{"negative", R"({"stored_at_unix": -1, "bytes": 5})", LookupStatus::kNotFound},
        MetaCase{"double", R"({"stored_at_unix": 1.0, "bytes": 5})", LookupStatus::kNotFound},
        MetaCase{"string", R"({"stored_at_unix": 1, "bytes": "5"})", LookupStatus::kNotFound},
        MetaCase{"ttl_string", R"({"stored_at_unix": 1, "bytes": 5, "ttl_seconds": "1"})",
                 LookupStatus::kNotFound},
        MetaCase{"array", R"([1, 5])", LookupStatus::kNotFound},
        MetaCase{"not_json", R"({"stored_at_unix": 1, "bytes": 5)", LookupStatus::kNotFound},
        MetaCase{"empty", "", LookupStatus::kNotFound}),
    [](const auto& info) { return info.param.name; });

TEST(FilesystemStoreTest, SpecialFileAsMetadataReadsAsNotFound) {
  TempDir dir;
  fs::create_directories(dir.path() / "ns");
  write_file(dir.path() / "ns" / (std::string(kHelloHash) + ".bin"), "hello");
  // A FIFO would block a plain open for reading forever.
  fs::path meta = dir.path() / "ns" / (std::string(kHelloHash) + ".meta.json");
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
  EXPECT_EQ(get_original(filesystem_store(dir.path()), kHelloHash, "ns").status,
            LookupStatus::kNotFound);
}

// ---- Refusals before anything is written -----------------------------------

class InvalidNamespaceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidNamespaceTest, RefusesTheWholeBatch) {
  for (const char* backend : {"filesystem", "memory"}) {
    TempDir dir;
    fs::path root = dir.path() / "root";
    RetrievalStore store = *open_retrieval_store(backend, "sha256", root);
    auto refs = put_originals(store, {PersistRequest{"one", "ok", std::nullopt},
                                      PersistRequest{"two", "ok", std::nullopt},
                                      PersistRequest{"three", GetParam(), std::nullopt}});
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(refs.error().message,
              "invalid retrieval namespace: " + quote_string_literal(GetParam()));
    EXPECT_FALSE(fs::exists(root)) << backend;
    EXPECT_EQ(get_original(store, sha256_hex("one"), "ok").status, LookupStatus::kNotFound);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidNamespaceTest,
                         ::testing::Values("", ".", "..", "../a", "a/b", "a\\b", "/"));

TEST(PutOriginalsTest, RefusesSecretsBeforeWritingAnything) {
  for (const char* backend : {"filesystem", "memory"}) {
    TempDir dir;
    fs::path root = dir.path() / "root";
    RetrievalStore store = *open_retrieval_store(backend, "sha256", root);
    auto refs = put_originals(store, {PersistRequest{"plain", "ns", std::nullopt},
                                      PersistRequest{"key AKIAABCDEFGHIJKLMNOP", "ns", 1}});
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error(), (CoreError{ErrorKind::kSafety,
                                       "refusing to persist bytes that match a "
                                       "secret-redaction pattern"}));
    EXPECT_FALSE(fs::exists(root)) << backend;
    EXPECT_EQ(get_original(store, sha256_hex("plain"), "ns").status, LookupStatus::kNotFound);
  }
}

// ---- Lookups ----------------------------------------------------------------

struct BadLookupCase {
  std::string name;
  std::string hash;
  std::string store_namespace;
};

void PrintTo(const BadLookupCase& c, std::ostream* os) { *os << c.name; }

class BadLookupTest : public ::testing::TestWithParam<BadLookupCase> {};

TEST_P(BadLookupTest, IsNotFound) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  RetrievalStore store = filesystem_store(root);
  RetrievalStore memory = new_memory_store();
  // Something to find by escaping the namespace, were escaping possible.
  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "ns", std::nullopt}).has_value());
  ASSERT_TRUE(put_original(memory, PersistRequest{kHello, "ns", std::nullopt}).has_value());
  write_file(dir.path() / (std::string(kHelloHash) + ".meta.json"),
             R"({"stored_at_unix": 1, "bytes": 5})");
  write_file(dir.path() / (std::string(kHelloHash) + ".bin"), "outside");

  const BadLookupCase& c = GetParam();
  EXPECT_EQ(get_original(store, c.hash, c.store_namespace).status, LookupStatus::kNotFound);
  EXPECT_EQ(get_original(memory, c.hash, c.store_namespace).status, LookupStatus::kNotFound);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, BadLookupTest,
    ::testing::Values(BadLookupCase{"short_hash", "abc", "ns"},
                      BadLookupCase{"empty_hash", "", "ns"},
                      BadLookupCase{"dot_namespace", std::string(kHelloHash), "."},
                      BadLookupCase{"dotdot_namespace", std::string(kHelloHash), ".."},
                      BadLookupCase{"empty_namespace", std::string(kHelloHash), ""},
                      BadLookupCase{"slash_hash", "../" + std::string(kHelloHash), "ns"},
                      BadLookupCase{"backslash_namespace", std::string(kHelloHash), "ns\\x"},
                      BadLookupCase{"nul_namespace", std::string(kHelloHash), "..\0x"s},
                      BadLookupCase{"nul_hash", std::string(kHelloHash) + "\0x"s, "ns"},
                      BadLookupCase{"other_namespace", std::string(kHelloHash), "NS"}),
    [](const auto& info) { return info.param.name; });

TEST(FilesystemStoreTest, LookupInMissingRootCreatesNothing) {
  TempDir dir;
  fs::path root = dir.path() / "missing" / "root";
  EXPECT_EQ(get_original(filesystem_store(root), kHelloHash, "default").status,
            LookupStatus::kNotFound);
  EXPECT_TRUE(tree(dir.path()).empty());
}

TEST(FilesystemStoreTest, LookupInExistingRootCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(get_original(filesystem_store(dir.path()), kHelloHash, "default").status,
            LookupStatus::kNotFound);
  EXPECT_TRUE(tree(dir.path()).empty());
}

// ---- Lookups without write access ---------------------------------------------

// Runs a lookup of "hello" in a child process, as `uid` when that is not -1,
// and says whether the child found it.
bool found_in_child(const fs::path& root, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    auto got = get_original(filesystem_store(root), kHelloHash, "default");
    ::_exit(got.status == LookupStatus::kFound && got.bytes == kHello ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void make_read_only(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0555 : 0444);
  }
  ::chmod(root.c_str(), 0555);
}

struct ReadOnlyCase {
  std::string name;
  bool lock_readable;  // the lock file can be opened for reading
};

class ReadOnlyStoreTest : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyStoreTest, ServesLookupsWithoutWriteAccess) {
  // Root ignores file modes, so as root the lookup runs as nobody: a user
  // with read rights on a store it does not own.
  const ReadOnlyCase& c = GetParam();
  const bool as_root = ::geteuid() == 0;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path root = dir.path() / "store";
  RetrievalStore store = filesystem_store(root);
  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "default", std::nullopt}).has_value());
  make_read_only(root);
  if (!c.lock_readable) ::chmod((root / ".quillmere.lock").c_str(), 0);
  EXPECT_TRUE(found_in_child(root, as_root ? 65534 : static_cast<uid_t>(-1)));
  // Nothing was created or changed by the lookup.
  EXPECT_EQ(tree(root).size(), 4u);
  ::chmod(root.c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::chmod(entry.path().c_str(), 0755);
  }
}

INSTANTIATE_TEST_SUITE_P(Access, ReadOnlyStoreTest,
                         ::testing::Values(ReadOnlyCase{"lock_readable", true},
                                           ReadOnlyCase{"lock_unreadable", false}),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& info) {
                           return info.param.name;
                         });

// ---- Temporary files of writers that died ------------------------------------

TEST(FilesystemStoreTest, PutRemovesStaleTemporariesOfItsNamespaceOnly) {
  TempDir dir;
  const fs::path root = dir.path();
  RetrievalStore store = filesystem_store(root);
  ASSERT_TRUE(put_original(store, PersistRequest{"x", "default", std::nullopt}).has_value());
  ASSERT_TRUE(put_original(store, PersistRequest{"y", "other", std::nullopt}).has_value());
  const fs::path stale = root / "default" / ".abc.bin.4242.7.tmp";
  const fs::path fresh = root / "default" / ".abc.bin.4242.8.tmp";
  const fs::path elsewhere = root / "other" / ".abc.bin.4242.9.tmp";
  for (const fs::path& p : {stale, fresh, elsewhere}) write_file(p, "partial");
  const struct timespec old_times[2] = {{std::time(nullptr) - 7200, 0},
                                        {std::time(nullptr) - 7200, 0}};
  ::utimensat(AT_FDCWD, stale.c_str(), old_times, 0);
  ::utimensat(AT_FDCWD, elsewhere.c_str(), old_times, 0);

  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "default", std::nullopt}).has_value());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(elsewhere));
}

// ---- Names that must never reach the file system ----------------------------

TEST(FilesystemStoreTest, NulInNamespaceOrRootIsAnIoErrorAndWritesNothing) {
  TempDir dir;
  struct Case {
    fs::path root;
    std::string store_namespace;
  };
  for (const Case& c : {Case{dir.path() / "root", "..\0evil"s},
                        Case{dir.path() / "root", "ns\0"s},
                        Case{fs::path((dir.path() / "r").string() + "\0/x"s), "ns"}}) {
    RetrievalStore store = filesystem_store(c.root);
    auto ref = put_original(store, PersistRequest{kHello, c.store_namespace, std::nullopt});
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().kind, ErrorKind::kIo);
    EXPECT_EQ(get_original(store, kHelloHash, c.store_namespace).status, LookupStatus::kNotFound);
  }
  // The first two created the root and its lock, and nothing else anywhere.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"root", "root/.quillmere.lock"}));
}

TEST(FilesystemStoreTest, SymbolicLinksBelowTheRootAreNotFollowed) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path outside = dir.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "linked");
  write_file(outside / (std::string(kHelloHash) + ".bin"), "hello");
  write_file(outside / (std::string(kHelloHash) + ".meta.json"),
             R"({"stored_at_unix": 1, "bytes": 5})");

  RetrievalStore store = filesystem_store(root);
  EXPECT_EQ(get_original(store, kHelloHash, "linked").status, LookupStatus::kNotFound);
  auto ref = put_original(store, PersistRequest{"new bytes", "linked", std::nullopt});
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().kind, ErrorKind::kIo);
  EXPECT_EQ(tree(outside).size(), 2u) << "nothing was written through the link";

  // A linked file inside a real namespace directory is not read either.
  fs::create_directories(root / "ns");
  fs::create_symlink(outside / (std::string(kHelloHash) + ".bin"),
                     root / "ns" / (std::string(kHelloHash) + ".bin"));
  write_file(root / "ns" / (std::string(kHelloHash) + ".meta.json"),
             R"({"stored_at_unix": 1, "bytes": 5})");
  EXPECT_EQ(get_original(store, kHelloHash, "ns").status, LookupStatus::kNotFound);
}

// ---- Batches that fail part way ---------------------------------------------

TEST(FilesystemStoreTest, FailedBatchTakesBackItsNewEntries) {
  TempDir dir;
  fs::path root = dir.path();
  RetrievalStore store = filesystem_store(root);
  // Already stored before the batch: it must survive the rollback.
  ASSERT_TRUE(put_original(store, PersistRequest{"kept", "a", std::nullopt}).has_value());
  // A plain file stands where the second entry's namespace directory goes.
  write_file(root / "blocked", "");

  auto refs = put_originals(store, {PersistRequest{"fresh", "a", std::nullopt},
                                    PersistRequest{"kept", "a", 60},
                                    PersistRequest{"other", "blocked", std::nullopt},
                                    PersistRequest{"never", "c", std::nullopt}});
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().kind, ErrorKind::kIo);
  EXPECT_FALSE(refs.error().message.empty());

  std::string kept = sha256_hex("kept");
  EXPECT_EQ(tree(root / "a"), (std::vector<std::string>{kept + ".bin", kept + ".meta.json"}));
  EXPECT_EQ(get_original(store, kept, "a").bytes, "kept");
  EXPECT_EQ(get_original(store, sha256_hex("fresh"), "a").status, LookupStatus::kNotFound);
  EXPECT_FALSE(fs::exists(root / "c"));
}

TEST(FilesystemStoreTest, RootThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  RetrievalStore store = filesystem_store(dir.path() / "file" / "root");
  auto ref = put_original(store, PersistRequest{kHello, "ns", std::nullopt});
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().kind, ErrorKind::kIo);
  EXPECT_EQ(ref.error().message, "Not a directory (os error 20)");
}

// ---- Memory backend --------------------------------------------------------

TEST(MemoryStoreTest, StoresRenewsAndExpiresWithoutTouchingDisk) {
  TempDir dir;
  RetrievalStore store = *open_retrieval_store("memory", "sha256", dir.path() / "root");
  auto refs = put_originals(store, {PersistRequest{kHello, "ns", 0},
                                    PersistRequest{"other", "ns", std::nullopt}});
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ((*refs)[0], (StoredRef{0, std::string(kHelloHash), "ns", "sha256", 5}));
  EXPECT_EQ(get_original(store, kHelloHash, "ns").status, LookupStatus::kExpired);
  LookupResult other = get_original(store, sha256_hex("other"), "ns");
  EXPECT_EQ(other.status, LookupStatus::kFound);
  EXPECT_EQ(other.bytes, "other");

  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "ns", std::nullopt}).has_value());
  EXPECT_EQ(get_original(store, kHelloHash, "ns").bytes, "hello");
  EXPECT_EQ(get_original(store, kHelloHash, "NS").status, LookupStatus::kNotFound);
  EXPECT_TRUE(tree(dir.path()).empty());

  // Each memory store is its own map.
  EXPECT_EQ(get_original(new_memory_store(), kHelloHash, "ns").status, LookupStatus::kNotFound);
}

TEST(FilesystemStoreTest, TtlZeroIsExpiredAtOnceAndFilesStay) {
  TempDir dir;
  RetrievalStore store = filesystem_store(dir.path());
  ASSERT_TRUE(put_original(store, PersistRequest{kHello, "ns", 0}).has_value());
  EXPECT_EQ(get_original(store, kHelloHash, "ns").status, LookupStatus::kExpired);
  EXPECT_EQ(tree(dir.path() / "ns").size(), 2u);
}

// ---- Several processes on one root -----------------------------------------

// Payloads large enough that a torn write would show.
std::string payload(int index) {
  std::string out = "payload " + std::to_string(index) + " ";
  for (int i = 0; out.size() < 20000 + 997 * static_cast<std::size_t>(index % 23); ++i) {
    out += std::to_string(i * 7919 + index) + ",";
  }
  return out;
}

TEST(FilesystemStoreTest, ProcessesSharingARootNeverSeePartialEntries) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  constexpr int kProcesses = 4;
  constexpr int kShared = 6;
  std::vector<std::string> shared;
  for (int i = 0; i < kShared; ++i) shared.push_back(payload(i));

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      std::mt19937 rng(static_cast<unsigned>(p) * 7919u + 1u);
      RetrievalStore store = filesystem_store(root);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      int own = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        // A shared payload, in a shared or a per-process namespace, or a new one.
        int pick = static_cast<int>(rng() % (kShared + 1));
        std::string data = pick < kShared ? shared[pick] : payload(100 * (p + 1) + own++);
        std::string ns = rng() % 2 ? "shared" : "proc" + std::to_string(p);
        std::optional<std::uint64_t> ttl;
        if (rng() % 2) ttl = 3600;
        auto ref = put_original(store, PersistRequest{data, ns, ttl});
        if (!ref) {
          ++failures;
          continue;
        }
        LookupResult back = get_original(store, ref->hash, ns);
        if (back.status != LookupStatus::kFound || back.bytes != data) ++failures;
        // Whatever another process is doing to this entry, a reader sees it
        // whole or not at all.
        int other = static_cast<int>(rng() % kShared);
        LookupResult seen = get_original(store, sha256_hex(shared[other]), "shared");
        if (seen.status == LookupStatus::kExpired ||
            (seen.status == LookupStatus::kFound && seen.bytes != shared[other])) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }

  RetrievalStore store = filesystem_store(root);
  for (const std::string& data : shared) {
    LookupResult back = get_original(store, sha256_hex(data), "shared");
    EXPECT_TRUE(back.status == LookupStatus::kNotFound || back.bytes == data);
  }
  std::size_t entries = 0;
  for (const std::string& name : tree(root)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
    if (name.ends_with(".bin")) {
      ++entries;
      std::string meta = name.substr(0, name.size() - 4) + ".meta.json";
      EXPECT_TRUE(fs::exists(root / meta)) << name;
      std::string hash = fs::path(name).stem().string();
      std::string ns = fs::path(name).parent_path().string();
      LookupResult back = get_original(store, hash, ns);
      EXPECT_EQ(back.status, LookupStatus::kFound) << name;
      EXPECT_EQ(sha256_hex(back.bytes), hash) << name;
    }
  }
  EXPECT_GT(entries, 0u);
}

// ---- Raw capture ---------------------------------------------------------

TEST(RawCaptureTest, FilesThePayloadOrCountsItSkipped) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  struct Case {
    fs::path root;
    bool stored;
  };
  const std::string payload_text = R"({"a":[1,2,3]})";
  for (const Case& c : {Case{dir.path() / "root", true}, Case{dir.path() / "file" / "x", false}}) {
    CompressionRequest request;
    request.raw_capture = true;
    request.retrieval_store = c.root.string();
    request.retrieval_namespace = "cap";
    request.retrieval_ttl_seconds = 90000;
    auto outcome =
        compress_payload(payload_text, InputFormat::kJson, request, heuristic_estimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    ASSERT_TRUE(outcome->report.retrieval.has_value());
    const RetrievalReport& r = *outcome->report.retrieval;
    EXPECT_EQ(r.store_namespace, "cap");
    EXPECT_EQ(r.marker_count, 0u);  // the output holds no marker for it
    EXPECT_EQ(r.ttl_seconds, c.stored ? std::optional<std::uint64_t>(90000) : std::nullopt);
    EXPECT_EQ(r.persisted_original_bytes, c.stored ? payload_text.size() : 0u);
    EXPECT_EQ(r.skipped_original_bytes, c.stored ? 0u : payload_text.size());
    LookupResult back = get_original(filesystem_store(c.root), sha256_hex(payload_text), "cap");
    EXPECT_EQ(back.status, c.stored ? LookupStatus::kFound : LookupStatus::kNotFound);
    EXPECT_EQ(back.bytes, c.stored ? payload_text : "");
    // A capture that could not file the payload says so.
    std::size_t store_warnings = 0;
    for (const Warning& w : outcome->report.warnings) {
      if (w.code != WarningCode::kRetrievalStoreUnavailable) continue;
      ++store_warnings;
      EXPECT_EQ(w.severity, Severity::kWarn);
      EXPECT_TRUE(w.message.starts_with("raw capture could not file the payload: ")) << w.message;
    }
    EXPECT_EQ(store_warnings, c.stored ? 0u : 1u);
  }

  // A pruning policy alone files no copy of the payload.
  CompressionRequest pruning;
  pruning.lossy_path = LossyPath::kHeuristic;
  pruning.lossy_ratio = 0.5;
  pruning.retrieval_store = (dir.path() / "pruned").string();
  auto outcome = compress_payload(payload_text, InputFormat::kJson, pruning, heuristic_estimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->report.retrieval.has_value());
  EXPECT_EQ(get_original(filesystem_store(dir.path() / "pruned"), sha256_hex(payload_text),
                         "default")
                .status,
            LookupStatus::kNotFound);
}

}  // namespace
}  // namespace quillmere
