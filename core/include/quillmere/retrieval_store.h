// The retrieval store keeps the original bytes of content that lossy pruning
// removed, filed under the lower-case hex SHA-256 digest of the bytes inside a
// namespace, with an optional time to live. Reference markers name such an
// entry; parse_reference reads them and retrieve_original resolves them.
//
// Three backends:
//  - memory: a map owned by the store object, guarded by its own mutex; it
//    lives exactly as long as the object (the preview run of inspect);
//  - filesystem: a directory tree under a root directory, shared by every
//    process that uses the same root:
//
//      <root>/.quillmere.lock                 empty lock file, never removed
//      <root>/<namespace>/<hash>.bin          the original bytes, exactly
//      <root>/<namespace>/<hash>.meta.json    {"stored_at_unix", "ttl_seconds", "bytes"}
//      .<file name>.<pid>.<counter>.tmp/.bak  transient, beside their target
//
//    Every put and get on a root holds an exclusive flock on the lock file.
//    Files are only installed by renaming a complete file that was flushed to
//    stable storage, and the namespace directory is synced afterwards, so a
//    reader never sees a partial file and an entry whose put returned
//    survives a crash.
//
// Namespaces and looked-up hashes are single path components: never empty,
// ".", ".." or containing "/" or "\". Every file operation is made relative
// to the root and never follows a symbolic link below it, so nothing is
// created or read outside the root. A NUL byte in a root, namespace or hash
// never reaches a system call: a put refuses it with an I/O error, a get
// reads it as not found.
//
//  - redis: a Redis server shared by every process and host that names the
//    same location, redis://[user:password@]host[:port][/db]. An entry is
//    one Redis hash, so its bytes and metadata are written and read
//    together:
//
//      quillmere:<namespace, escaped>:<hash>  {"meta": <metadata JSON>, "data": <bytes>}
//
//    The namespace is escaped byte by byte (anything but ASCII letters,
//    digits, "_", "." and "-" becomes %XX), so no namespace reaches into
//    another's key prefix or carries a glob character. A batch is one
//    MULTI/EXEC transaction sent in one round trip; an entry with a TTL
//    carries the server's own expiry and vanishes when it runs out. See
//    open_retrieval_store for the location and its timeouts.
//
// Filesystem entries that have expired are never deleted; a get reports them
// as expired. Redis lets them go, and a get then reports them as not found.
// Reading never re-hashes the bytes.
#ifndef QUILLMERE_RETRIEVAL_STORE_H_
#define QUILLMERE_RETRIEVAL_STORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/json.h"

namespace quillmere {

namespace retrieval_internal {
struct RedisEndpoint;
}  // namespace retrieval_internal

inline constexpr std::string_view kRetrievalHashAlgorithm = "sha256";
inline constexpr std::string_view kDefaultRetrievalNamespace = "default";
// The longest namespace either backend takes (a file name's limit).
inline constexpr std::size_t kMaxNamespaceBytes = 255;

// One original to store. `data` is borrowed for the duration of the call.
struct PersistRequest {
  std::string_view data;
  std::string store_namespace;
  std::optional<std::uint64_t> ttl_seconds;  // absent: never expires
};

// What a put filed, one per request and in request order.
struct StoredRef {
  std::optional<std::uint64_t> ttl_seconds;
  std::string hash;  // 64 lower-case hex characters
  std::string store_namespace;
  std::string hash_algorithm;  // always "sha256"
  std::uint64_t bytes = 0;     // length of the data

  friend bool operator==(const StoredRef&, const StoredRef&) = default;
};

enum class LookupStatus { kFound, kNotFound, kExpired };

struct LookupResult {
  LookupStatus status = LookupStatus::kNotFound;
  std::string bytes;  // the stored original when status is kFound
};

class RetrievalStore {
 public:
  enum class Backend { kMemory, kFilesystem, kRedis };

  RetrievalStore(RetrievalStore&&) noexcept;
  RetrievalStore& operator=(RetrievalStore&&) noexcept;
  ~RetrievalStore();

  Backend backend() const { return backend_; }
  // Root directory of a filesystem store; empty for the other backends.
  const std::filesystem::path& root() const { return root_; }

 private:
  struct MemoryMap;
  explicit RetrievalStore(std::filesystem::path root);
  explicit RetrievalStore(std::shared_ptr<retrieval_internal::RedisEndpoint> redis);
  RetrievalStore();

  friend RetrievalStore new_memory_store();
  friend Result<RetrievalStore> open_retrieval_store(std::string_view, std::string_view,
                                                     std::optional<std::filesystem::path>);
  friend Result<std::vector<StoredRef>> put_originals(RetrievalStore&,
                                                      const std::vector<PersistRequest>&);
  friend Result<LookupResult> lookup_original(const RetrievalStore&, std::string_view,
                                              std::string_view);
  friend Result<std::vector<std::string>> find_digests_by_prefix(const RetrievalStore&,
                                                                 std::string_view,
                                                                 std::string_view, std::size_t);

  Backend backend_;
  std::filesystem::path root_;
  std::unique_ptr<MemoryMap> memory_;
  std::shared_ptr<retrieval_internal::RedisEndpoint> redis_;
};

// An empty memory store.
RetrievalStore new_memory_store();

// Opens a store by backend name ("filesystem", "memory" or "redis") and hash
// algorithm name ("sha256"), both compared exactly. The algorithm is checked
// first. A filesystem store without `root` uses default_store_root(); a
// memory store ignores `root`. Nothing is touched on disk.
//
// A `root` that is_redis_location() opens a Redis store instead, whether the
// backend is "filesystem" (every caller's default) or "redis"; the backend
// "redis" needs such a location. The location is
//
//   redis://[user:password@]host[:port][/db][?connect_timeout_ms=N&command_timeout_ms=N]
//
// with the port 6379 and the database 0 by default; user and password are
// percent-decoded; ":password@" alone authenticates as the default user. The
// connection is made within connect_timeout_ms (default 2000) and every
// command must be answered within command_timeout_ms (default 5000); host
// names are resolved by the system without a timeout of their own.
// Connections are pooled per process and location and reused across store
// objects; no lock is held while waiting on the server. Opening makes sure
// that a connection is up: a store that cannot be reached, or refuses the
// credentials or the database, is an error (kIo). Messages name the host and
// port, never the user or password. A malformed location is kConfig:
//   invalid Redis store location: {what is wrong}
// and so is "rediss://": the hiredis this is built with has no TLS.
//
// Other errors are kConfig:
//   retrieval hash_algorithm {name} is not implemented yet in v0.2; only "sha256" is supported
//   retrieval backend "sqlite" is not implemented yet in v0.2; use "memory" or "filesystem"
//   unknown retrieval backend {name}; expected "memory" or "filesystem"
//     ("sqlite" is a documented v0.2 scope cut)
//   retrieval backend "redis" needs a store location redis://[user:password@]host:port/db
Result<RetrievalStore> open_retrieval_store(std::string_view backend,
                                            std::string_view hash_algorithm,
                                            std::optional<std::filesystem::path> root);

// <XDG_DATA_HOME>/quillmere/retrieve when XDG_DATA_HOME is set (even empty),
// else <HOME, else USERPROFILE, else ".">/.local/share/quillmere/retrieve.
// Creates nothing.
std::filesystem::path default_store_root();

// Files every request, or none. All requests are checked before anything is
// written; the first failing one decides the error:
//   kSafety        "refusing to persist bytes that match a secret-redaction pattern"
//   kInvalidInput  "invalid retrieval namespace: {namespace}"
// A file-system failure is kIo with the system's text ("... (os error N)");
// every entry this call had newly written is then removed again. A filesystem
// put creates the root, its parents and the lock file even for an empty list.
// Re-putting the same bytes into the same namespace renews the entry's
// stored_at_unix and ttl_seconds.
Result<std::vector<StoredRef>> put_originals(RetrievalStore& store,
                                             const std::vector<PersistRequest>& requests);

// A Redis store refuses a namespace longer than 255 bytes (a file name's
// limit, so both backends take the same names) with kInvalidInput "retrieval
// namespace is longer than 255 bytes", and a batch the server does not take
// whole with kIo "Redis store at {host}:{port} ...". The transaction either
// filed every entry or none, unless the connection was lost after the batch
// was sent: the entries may then be filed although an error is returned.
// TTLs beyond 2^40 seconds are kept in the metadata but not given to the
// server, whose expiry cannot represent them.

// put_originals for one request.
Result<StoredRef> put_original(RetrievalStore& store, const PersistRequest& request);

// Looks (hash, namespace) up. Never fails: an invalid name, a missing root,
// lock or file, or unreadable metadata all read as not found. A lookup of a
// root that does not exist creates nothing.
LookupResult get_original(const RetrievalStore& store, std::string_view hash,
                          std::string_view store_namespace);

// get_original, telling a lookup that could not be made from an entry that is
// not there: a Redis store that cannot be reached, times out or answers with
// an error gives kIo. A reply of the wrong shape (another client's value under
// the key) reads as not found. The memory and filesystem backends never fail.
Result<LookupResult> lookup_original(const RetrievalStore& store, std::string_view hash,
                                     std::string_view store_namespace);

// True when `location` names a Redis store: it starts with "redis://" or
// "rediss://".
bool is_redis_location(std::string_view location);

// True for a usable namespace or hash: not empty, not "." or "..", and
// without "/" or "\".
bool is_valid_path_component(std::string_view name);

// Checks the store settings of a call that will write to a store, before it
// writes anything: the namespace (a valid path component of at most
// kMaxNamespaceBytes bytes) and, for a Redis location, its form. Errors are
// kConfig, the messages those of a put or of open_retrieval_store:
//   invalid retrieval namespace: {namespace}
//   retrieval namespace is longer than 255 bytes
//   invalid Redis store location: {what is wrong}
// Nothing is opened or touched; a directory is not looked at.
Result<void> check_store_settings(std::optional<std::string_view> location,
                                  std::string_view store_namespace);

// Lower-case hex SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

// ---- Short handles ------------------------------------------------------
//
// A stub that stands for an elided original names it by a handle instead of
// its 64-digit digest, which costs 33 tokens: "qm:" and 15 decimal digits,
// the first 48 bits of the digest (its first 12 hex digits) as a number,
// zero-padded. o200k_base reads digits in groups of three, so every handle
// is exactly 7 tokens. A handle stands for every entry of its namespace whose
// digest starts with those 12 hex digits; resolving one that matches several
// is refused rather than guessed.

inline constexpr std::string_view kHandleTag = "qm:";
inline constexpr std::size_t kHandleDigits = 15;
inline constexpr std::size_t kHandleHexDigits = 12;

// The handle of a 64-digit hex digest (either case); empty when `hex_digest`
// is not one.
std::string short_handle(std::string_view hex_digest);

// True when `text` is written as a handle is: it starts with "qm:". Whether
// it is a well-formed one is handle_hex_prefix's question.
bool looks_like_handle(std::string_view text);

// The 12 lower-case hex digits a well-formed handle stands for; nullopt
// unless `handle` is "qm:" and exactly 15 digits whose value is below 2^48.
std::optional<std::string> handle_hex_prefix(std::string_view handle);

// The digests of the entries of `store_namespace` that start with `prefix`
// (lower-case hex), at most `limit` of them, in no particular order. An
// expired filesystem entry still counts (a lookup then reports it as
// expired). An invalid namespace or a prefix that is not lower-case hex
// finds nothing. A Redis store walks its keys with SCAN, in steps of 1000;
// one that cannot be reached or answers with an error gives kIo.
Result<std::vector<std::string>> find_digests_by_prefix(const RetrievalStore& store,
                                                        std::string_view prefix,
                                                        std::string_view store_namespace,
                                                        std::size_t limit);

// ---- Reference markers --------------------------------------------------

// A parsed reference: the digest (lower-cased) and the namespace embedded in
// the marker, already checked to be a valid path component.
struct ParsedReference {
  std::string hash;
  std::optional<std::string> store_namespace;

  friend bool operator==(const ParsedReference&, const ParsedReference&) = default;
};

// The compact JSON marker written in place of a pruned item:
// {"$qm_ref":{"hash":"<hex>","alg":"sha256","namespace":"<namespace>"}}
std::string reference_marker_json(std::string_view hash, std::string_view store_namespace);
// The same marker as a JSON value.
json::Value reference_marker_value(std::string_view hash, std::string_view store_namespace);

// Reads a reference after trimming Unicode white space from both ends. Three
// forms, tried in order:
//  - text starting with "{": a JSON marker, with or without its "$qm_ref"
//    wrapper; "hash" is required, "alg" and "namespace" are optional (a
//    non-string "alg" reads as "sha256", a non-string "namespace" as none);
//  - text containing "quillmere:retrieve": the legacy text marker with
//    hash=, alg= and namespace= anywhere in the text, each value ending at
//    white space, "]" or the end;
//  - anything else: the digest itself.
// Errors are kInvalidInput:
//   invalid retrieval JSON marker: {reader error}
//   retrieval JSON marker has no string hash field
//   retrieval marker has no hash=<hex> field
//   unsupported retrieval hash algorithm {alg}; expected "sha256"
//   {hash} is not a valid SHA-256 hex hash          (hash as given)
//   invalid retrieval namespace: {namespace}
Result<ParsedReference> parse_reference(std::string_view reference);

// ---- Retrieval ------------------------------------------------------------

// Outcome of retrieve_original. `message` is the text of the retrieval
// failure (the Python layer raises it as RetrievalError) when status is not
// kFound:
//   no stored original found for hash {hash} in namespace {namespace}
//   stored original for hash {hash} in namespace {namespace} has expired
// with the lower-cased hash and the namespace actually used.
struct RetrieveOutcome {
  LookupStatus status = LookupStatus::kNotFound;
  std::string bytes;    // the stored original when found
  std::string message;  // empty when found
};

// The whole of `retrieve`: parses `reference` (its error is returned as it
// is; a reference that looks_like_handle is read as a handle instead, see
// below), chooses the namespace (`namespace_override` as given, unchecked; else
// the marker's; else "default"), opens the store at `store_root` (a
// directory, default_store_root() when absent, or a Redis location) and looks
// the digest up. Only ever reads the disk, apart from creating the lock file
// in an existing root. A Redis store that cannot be opened or read is the
// error of open_retrieval_store or lookup_original.
//
// A handle that is not well formed, or that matches no entry or several, is
// a retrieval failure (status kNotFound) with one of the messages
//   malformed handle {handle}: a handle is "qm:" and 15 digits
//   no stored original found for handle {handle} in namespace {namespace}
//   handle {handle} is ambiguous in namespace {namespace}: it matches several
//     stored originals ({digest}, {digest}); retrieve one by its full hash
// A handle that matches one entry is looked up by that entry's digest.
Result<RetrieveOutcome> retrieve_original(std::string_view reference,
                                          const std::optional<std::string>& namespace_override,
                                          const std::optional<std::filesystem::path>& store_root);

}  // namespace quillmere

#endif  // QUILLMERE_RETRIEVAL_STORE_H_
