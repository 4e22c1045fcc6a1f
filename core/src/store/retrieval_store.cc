/*
 * This file stores original bytes keyed by namespace and SHA-256 digest, in an in-process map, a
 * directory tree or a Redis endpoint. Which backend is used depends on the RetrievalStore
 * constructor that built the store. open_retrieval_store checks the hash algorithm and picks a
 * backend from its name and location. put_originals first passes every request through prepare, so
 * a batch containing a rejected item writes nothing, and then dispatches on backend_. Lookups and
 * prefix searches validate their names and dispatch the same way, with the memory backend served
 * here under its mutex. The retrieval_internal helpers supply the clock, the expiry rule and the
 * metadata JSON that the filesystem backend keeps beside each entry.
 */
#include "quillmere/retrieval_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "quillmere/json.h"
#include "quillmere/redaction.h"
#include "store/retrieval_store_internal.h"

namespace quillmere {

namespace ri = retrieval_internal;

// The map is keyed by (namespace, digest), so entries sort by namespace and then digest, an order
// find_digests_by_prefix depends on. Every read and write of `entries` holds `mutex`.
struct RetrievalStore::MemoryMap {
  struct Entry {
    std::optional<std::uint64_t> ttl_seconds;
    std::uint64_t stored_at_unix = 0;
    std::uint64_t bytes = 0;
    std::string data;
  };
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Entry> entries;
};

// Only the default constructor allocates a MemoryMap. A moved-from store has null memory_ or
// redis_, which every operation below checks before use.
RetrievalStore::RetrievalStore()
    : backend_(Backend::kMemory), memory_(std::make_unique<MemoryMap>()) {}
RetrievalStore::RetrievalStore(std::filesystem::path root)
    : backend_(Backend::kFilesystem), root_(std::move(root)) {}
RetrievalStore::RetrievalStore(std::shared_ptr<retrieval_internal::RedisEndpoint> redis)
    : backend_(Backend::kRedis), redis_(std::move(redis)) {}
RetrievalStore::RetrievalStore(RetrievalStore&&) noexcept = default;
RetrievalStore& RetrievalStore::operator=(RetrievalStore&&) noexcept = default;
RetrievalStore::~RetrievalStore() = default;

RetrievalStore new_memory_store() { return RetrievalStore(); }

Result<RetrievalStore> open_retrieval_store(std::string_view backend,
                                            std::string_view hash_algorithm,
                                            std::optional<std::filesystem::path> root) {
  // The algorithm is checked before the backend name, so a bad algorithm is reported even when the
  // backend is unknown.
  if (hash_algorithm != kRetrievalHashAlgorithm) {
    return make_error(ErrorKind::kConfig, "retrieval hash_algorithm " +
                                              quote_string_literal(hash_algorithm) +
                                              " is not implemented yet in v0.2; only \"sha256\" "
                                              "is supported");
  }
  const bool redis_location = root && is_redis_location(root->native());
  if (backend == "redis" || (backend == "filesystem" && redis_location)) {
    if (!redis_location) {
      return make_error(ErrorKind::kConfig,
                        "retrieval backend \"redis\" needs a store location "
                        "redis://[user:password@]host:port/db");
    }
    auto endpoint = ri::redis_open(root->native());
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    return RetrievalStore(std::move(*endpoint));
  }
  if (backend == "filesystem") {
    // A filesystem store without a root falls back to default_store_root.
    return RetrievalStore(root ? std::move(*root) : default_store_root());
  }
  if (backend == "memory") return new_memory_store();
  if (backend == "sqlite") {
    return make_error(ErrorKind::kConfig,
                      "retrieval backend \"sqlite\" is not implemented yet in v0.2; use "
                      "\"memory\" or \"filesystem\"");
  }
  return make_error(ErrorKind::kConfig,
                    "unknown retrieval backend " + quote_string_literal(backend) +
                        "; expected \"memory\" or \"filesystem\" (\"sqlite\" is a documented "
                        "v0.2 scope cut)");
}

std::filesystem::path default_store_root() {
  // Any set XDG_DATA_HOME wins, then HOME, then USERPROFILE, then the current directory. With only
  // HOME=/home/u set, the result is /home/u/.local/share/quillmere/retrieve.
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    return std::filesystem::path(xdg) / "quillmere" / "retrieve";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) home = ".";
  return std::filesystem::path(home) / ".local" / "share" / "quillmere" / "retrieve";
}

bool is_redis_location(std::string_view location) {
  return location.starts_with("redis://") || location.starts_with("rediss://");
}

// The checks run in order (namespace shape, namespace length, then the parsed URL for redis
// locations). A non-redis location is not examined here.
Result<void> check_store_settings(std::optional<std::string_view> location,
                                  std::string_view store_namespace) {
  if (!is_valid_path_component(store_namespace)) {
    return make_error(ErrorKind::kConfig,
                      "invalid retrieval namespace: " + quote_string_literal(store_namespace));
  }
  if (store_namespace.size() > kMaxNamespaceBytes) {
    return make_error(ErrorKind::kConfig, "retrieval namespace is longer than " +
                                              std::to_string(kMaxNamespaceBytes) + " bytes");
  }
  if (location && is_redis_location(*location)) {
    auto parsed = ri::parse_usable_redis_location(*location);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  }
  return {};
}

// This rejects the empty name, ".", "..", and any name containing a slash or backslash, so the
// name stays a single path element when joined below a root.
bool is_valid_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; the digest
  // stays zeroed then, which no real content hashes to.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    length = 32;
    std::fill(digest, digest + length, 0);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

namespace {

// Every request is checked before anything is written, and the first rejected request fails the
// whole batch. The key is computed from the data, so the same bytes put twice in one namespace map
// to the same entry.
Result<std::vector<ri::PreparedEntry>> prepare(const std::vector<PersistRequest>& requests) {
  std::vector<ri::PreparedEntry> prepared;
  prepared.reserve(requests.size());
  for (const PersistRequest& request : requests) {
    if (contains_secret(request.data)) {
      return make_error(ErrorKind::kSafety,
                        "refusing to persist bytes that match a secret-redaction pattern");
    }
    if (!is_valid_path_component(request.store_namespace)) {
      return make_error(ErrorKind::kInvalidInput,
                        "invalid retrieval namespace: " +
                            quote_string_literal(request.store_namespace));
    }
    prepared.push_back(ri::PreparedEntry{request.data, request.store_namespace, request.ttl_seconds,
                                         ri::unix_now(), sha256_hex(request.data)});
  }
  return prepared;
}

}  // namespace

Result<std::vector<StoredRef>> put_originals(RetrievalStore& store,
                                             const std::vector<PersistRequest>& requests) {
  auto prepared = prepare(requests);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  if (store.backend_ == RetrievalStore::Backend::kMemory) {
    if (!store.memory_) return make_error(ErrorKind::kInternal, "retrieval store was moved from");
    std::lock_guard<std::mutex> lock(store.memory_->mutex);
    for (const ri::PreparedEntry& entry : *prepared) {
      // insert_or_assign replaces an existing entry's TTL and timestamp, so putting the same bytes
      // again restarts their expiry clock.
      store.memory_->entries.insert_or_assign(
          std::pair(entry.store_namespace, entry.hash),
          RetrievalStore::MemoryMap::Entry{entry.ttl_seconds, entry.stored_at_unix,
                                           entry.data.size(), std::string(entry.data)});
    }
  } else if (store.backend_ == RetrievalStore::Backend::kRedis) {
    if (!store.redis_) return make_error(ErrorKind::kInternal, "retrieval store was moved from");
    auto written = ri::redis_put(*store.redis_, *prepared);
    if (!written) return std::unexpected(std::move(written.error()));
  } else {
    auto written = ri::filesystem_put(store.root_, *prepared);
    if (!written) return std::unexpected(std::move(written.error()));
  }

  // One ref is built per request, in request order, and only after the backend write succeeded.
  // The hash and namespace are moved out because `prepared` is not used afterwards.
  std::vector<StoredRef> refs;
  refs.reserve(prepared->size());
  for (ri::PreparedEntry& entry : *prepared) {
    refs.push_back(StoredRef{entry.ttl_seconds, std::move(entry.hash),
                             std::move(entry.store_namespace), std::string(kRetrievalHashAlgorithm),
                             entry.data.size()});
  }
  return refs;
}

Result<StoredRef> put_original(RetrievalStore& store, const PersistRequest& request) {
  auto refs = put_originals(store, {request});
  if (!refs) return std::unexpected(std::move(refs.error()));
  // front() exists here because a successful batch of one request yields exactly one ref.
  return std::move(refs->front());
}

LookupResult get_original(const RetrievalStore& store, std::string_view hash,
                          std::string_view store_namespace) {
  auto found = lookup_original(store, hash, store_namespace);
  // A lookup error is turned into a default-constructed LookupResult, the same value returned for
  // invalid names.
  if (!found) return {};
  return std::move(*found);
}

Result<LookupResult> lookup_original(const RetrievalStore& store, std::string_view hash,
                                     std::string_view store_namespace) {
  // An unusable hash or namespace is reported as a default result rather than an error, so a bad
  // name never reaches a backend path.
  if (!is_valid_path_component(hash) || !is_valid_path_component(store_namespace)) {
    return LookupResult{};
  }
  if (store.backend_ == RetrievalStore::Backend::kFilesystem) {
    return ri::filesystem_get(store.root_, hash, store_namespace);
  }
  if (store.backend_ == RetrievalStore::Backend::kRedis) {
    if (!store.redis_) return LookupResult{};
    return ri::redis_get(*store.redis_, hash, store_namespace);
  }
  if (!store.memory_) return LookupResult{};
  std::lock_guard<std::mutex> lock(store.memory_->mutex);
  auto it = store.memory_->entries.find(std::pair(std::string(store_namespace), std::string(hash)));
  if (it == store.memory_->entries.end()) return {};
  // An expired entry is reported as kExpired but stays in the map.
  if (ri::has_expired(it->second.ttl_seconds, it->second.stored_at_unix, ri::unix_now())) {
    return LookupResult{LookupStatus::kExpired, {}};
  }
  return LookupResult{LookupStatus::kFound, it->second.data};
}

Result<std::vector<std::string>> find_digests_by_prefix(const RetrievalStore& store,
                                                        std::string_view prefix,
                                                        std::string_view store_namespace,
                                                        std::size_t limit) {
  // An empty prefix passes this check and matches every digest in the namespace, up to `limit`.
  const bool lower_hex = std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  std::vector<std::string> found;
  // A zero limit, a prefix longer than a digest, a prefix with upper-case or non-hex characters,
  // or an unusable namespace gives an empty list rather than an error.
  if (limit == 0 || prefix.size() > 64 || !lower_hex ||
      !is_valid_path_component(store_namespace)) {
    return found;
  }
  if (store.backend_ == RetrievalStore::Backend::kFilesystem) {
    return ri::filesystem_find(store.root_, prefix, store_namespace, limit);
  }
  if (store.backend_ == RetrievalStore::Backend::kRedis) {
    if (!store.redis_) return found;
    return ri::redis_find(*store.redis_, prefix, store_namespace, limit);
  }
  if (!store.memory_) return found;
  std::lock_guard<std::mutex> lock(store.memory_->mutex);
  // Keys sort by namespace, then digest: the matches are one run.
  const auto first = std::pair(std::string(store_namespace), std::string(prefix));
  for (auto it = store.memory_->entries.lower_bound(first);
       it != store.memory_->entries.end() && found.size() < limit; ++it) {
    if (it->first.first != store_namespace || !it->first.second.starts_with(prefix)) break;
    found.push_back(it->first.second);
  }
  return found;
}

namespace retrieval_internal {

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch is clamped to 0, so the unsigned age arithmetic in has_expired
  // never wraps.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool has_expired(std::optional<std::uint64_t> ttl_seconds, std::uint64_t stored_at_unix,
                 std::uint64_t now) {
  if (!ttl_seconds) return false;
  // A clock that moved behind the stored time gives age 0. With stored_at 1000 and a TTL of 60,
  // the entry is live at 1059 and expired at 1060, and a TTL of 0 expires at once.
  std::uint64_t age = now > stored_at_unix ? now - stored_at_unix : 0;
  return age >= *ttl_seconds;
}

std::string encode_entry_meta(const EntryMeta& meta) {
  json::Object object;
  // "ttl_seconds" is always written, as null when absent, so the metadata always has the same
  // three keys.
  object["stored_at_unix"] = meta.stored_at_unix;
  if (meta.ttl_seconds) {
    object["ttl_seconds"] = *meta.ttl_seconds;
  } else {
    object["ttl_seconds"] = nullptr;
  }
  object["bytes"] = meta.bytes;
  return json::write_indented(json::Value(std::move(object)));
}

namespace {

// Number of keys written directly inside the top-level object of `text`,
// which must be valid JSON whose top level is an object. The reader keeps
// only the last of duplicated keys, so comparing this count with the parsed
// object's size reveals duplicates.
std::size_t count_top_level_keys(std::string_view text) {
  std::size_t keys = 0;
  int depth = 0;
  // Depth 1 is inside the outermost object, and a string there followed by ":" is a key. Strings
  // are skipped whole, with each backslash skipping the next byte, so braces and quotes inside a
  // value are not counted. For {"a":1,"b":{"c":2},"a":3}, the count is 3 while the parsed object
  // holds 2.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      i = j;
      if (depth != 1) continue;
      std::size_t k = j + 1;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' ||
                                 text[k] == '\r')) {
        ++k;
      }
      if (k < text.size() && text[k] == ':') ++keys;
    }
  }
  return keys;
}

std::optional<std::uint64_t> as_unsigned(const json::Value& value) {
  if (value.is_uint64()) return value.get_uint64();
  // Negative integers are refused, so a timestamp, size or TTL is never wrapped into a huge
  // unsigned value.
  if (value.is_int64() && value.get_int64() >= 0) {
    return static_cast<std::uint64_t>(value.get_int64());
  }
  return std::nullopt;
}

}  // namespace

std::optional<EntryMeta> decode_entry_meta(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Object& object = parsed->get_object();
  // A metadata text with duplicated keys is rejected rather than read with whichever copy the
  // parser kept.
  if (count_top_level_keys(text) != object.size()) return std::nullopt;

  EntryMeta meta;
  const json::Value* stored_at = object.if_contains("stored_at_unix");
  const json::Value* bytes = object.if_contains("bytes");
  if (stored_at == nullptr || bytes == nullptr) return std::nullopt;
  auto stored_at_value = as_unsigned(*stored_at);
  auto bytes_value = as_unsigned(*bytes);
  if (!stored_at_value || !bytes_value) return std::nullopt;
  meta.stored_at_unix = *stored_at_value;
  meta.bytes = *bytes_value;
  // A missing or null TTL means no expiry, but a TTL present in any other non-integer form makes
  // the whole metadata invalid.
  if (const json::Value* ttl = object.if_contains("ttl_seconds"); ttl && !ttl->is_null()) {
    auto ttl_value = as_unsigned(*ttl);
    if (!ttl_value) return std::nullopt;
    meta.ttl_seconds = *ttl_value;
  }
  return meta;
}

CoreError io_error(int error_number) {
  // The error pairs the system's message for the number with the number itself, for example
  // ENOENT's text followed by its value in parentheses.
  return CoreError{ErrorKind::kIo, std::generic_category().message(error_number) + " (os error " +
                                       std::to_string(error_number) + ")"};
}

}  // namespace retrieval_internal

}  // namespace quillmere
