// Pieces of the retrieval store shared by its two backends and its tests.
#ifndef QUILLMERE_SRC_STORE_RETRIEVAL_STORE_INTERNAL_H_
#define QUILLMERE_SRC_STORE_RETRIEVAL_STORE_INTERNAL_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/retrieval_store.h"

namespace quillmere::retrieval_internal {

// A request after its checks: everything a backend needs to file it.
struct PreparedEntry {
  std::string_view data;  // borrowed from the request
  std::string store_namespace;
  std::optional<std::uint64_t> ttl_seconds;
  std::uint64_t stored_at_unix = 0;
  std::string hash;
};

struct EntryMeta {
  std::uint64_t stored_at_unix = 0;
  std::optional<std::uint64_t> ttl_seconds;
  std::uint64_t bytes = 0;
};

// Wall-clock seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now();

// Age = now - stored_at (0 when the clock is behind); expired when a TTL is
// set and age >= TTL, so a TTL of 0 expires at once.
bool has_expired(std::optional<std::uint64_t> ttl_seconds, std::uint64_t stored_at_unix,
                 std::uint64_t now);

// The two-space indented metadata object, fields in their fixed order.
std::string encode_entry_meta(const EntryMeta& meta);

// Reads metadata written by any version: fields in any order, unknown fields
// ignored, "ttl_seconds" optional or null. A missing "stored_at_unix" or
// "bytes", a duplicated field, a value of the wrong type or text that is not
// a JSON object gives nullopt.
std::optional<EntryMeta> decode_entry_meta(std::string_view text);

// The system's text for an errno value, as "<description> (os error <n>)".
CoreError io_error(int error_number);

// Filesystem backend (POSIX).
Result<void> filesystem_put(const std::filesystem::path& root,
                            const std::vector<PreparedEntry>& entries);
LookupResult filesystem_get(const std::filesystem::path& root, std::string_view hash,
                            std::string_view store_namespace);

// Digests of the namespace's entries that start with `prefix`, at most
// `limit`; see find_digests_by_prefix.
std::vector<std::string> filesystem_find(const std::filesystem::path& root, std::string_view prefix,
                                         std::string_view store_namespace, std::size_t limit);

// retrieve_original for a reference that looks like a handle, in an open
// store and a chosen namespace.
Result<RetrieveOutcome> retrieve_by_handle(std::string_view handle,
                                           const std::string& store_namespace,
                                           const RetrievalStore& store);

// Redis backend (hiredis).

// A parsed Redis store location. `password` is a secret: it goes to the
// server in AUTH and nowhere else.
struct RedisLocation {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 6379;
  std::uint32_t database = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint32_t connect_timeout_ms = 2000;
  std::uint32_t command_timeout_ms = 5000;
};

// Reads redis://[user:password@]host[:port][/db][?option=value&...]; errors
// are kConfig "invalid Redis store location: ..." and never quote the user
// information.
Result<RedisLocation> parse_redis_location(std::string_view location);

// parse_redis_location, refusing a location this build cannot serve
// (rediss://: no TLS in its hiredis) with kConfig as well.
Result<RedisLocation> parse_usable_redis_location(std::string_view location);

// The key of an entry: "quillmere:" + escaped namespace + ":" + hash.
std::string redis_key(std::string_view store_namespace, std::string_view hash);

// The process-wide endpoint of a location (its connection pool), with one
// connection made sure to be up.
Result<std::shared_ptr<RedisEndpoint>> redis_open(std::string_view location);
Result<void> redis_put(RedisEndpoint& endpoint, const std::vector<PreparedEntry>& entries);
Result<LookupResult> redis_get(RedisEndpoint& endpoint, std::string_view hash,
                               std::string_view store_namespace);
Result<std::vector<std::string>> redis_find(RedisEndpoint& endpoint, std::string_view prefix,
                                            std::string_view store_namespace, std::size_t limit);

}  // namespace quillmere::retrieval_internal

#endif  // QUILLMERE_SRC_STORE_RETRIEVAL_STORE_INTERNAL_H_
