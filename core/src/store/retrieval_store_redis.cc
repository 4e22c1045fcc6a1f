// The Redis backend of the retrieval store, over the hiredis client.
//
// Connections live in one pool per location and process. A caller leases a
// connection for one exchange and gives it back; the pool's mutex is held
// only to take or return a connection, never while waiting on the server, so
// threads talk to the server in parallel, each on a connection of its own. A
// child made by fork() never uses a connection its parent made.
//
// Every command goes out as an argument vector, so no byte of a namespace,
// hash or item is ever read as protocol or as another command.
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "quillmere/utf8.h"
#include "store/retrieval_store_internal.h"

namespace quillmere::retrieval_internal {
namespace {

constexpr std::string_view kKeyPrefix = "quillmere:";
// Connections kept open per location once their exchange is over.
constexpr std::size_t kMaxIdleConnections = 8;
// Distinct locations whose pools are kept while nobody uses them.
constexpr std::size_t kMaxIdleEndpoints = 16;
// Redis keeps expiry times in milliseconds since the epoch in a signed 64-bit
// integer; TTLs above this many seconds are held by the metadata alone.
constexpr std::uint64_t kMaxServerTtlSeconds = std::uint64_t{1} << 40;
// A server's error text is quoted up to this many bytes.
constexpr std::size_t kMaxQuotedReply = 200;

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

CoreError location_error(std::string what) {
  return CoreError{ErrorKind::kConfig, "invalid Redis store location: " + std::move(what)};
}

// At most `limit` bytes of `text`, quoted.
std::string quote_short(std::string_view text, std::size_t limit = 64) {
  if (text.size() <= limit) return quote_string_literal(text);
  return quote_string_literal(text.substr(0, limit)) + "...";
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
  });
}

bool is_ipv6_literal(std::string_view host) {
  return !host.empty() && host.find(':') != std::string_view::npos &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; });
}

bool is_hex_digest(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

timeval to_timeval(std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// Printable ASCII only: a server's text is shown, never interpreted.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxQuotedReply)) {
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (text.size() > kMaxQuotedReply) out += "...";
  return out;
}

}  // namespace

struct RedisEndpoint {
  RedisLocation location;
  std::string label;  // host:port, the only part of the location in messages
  std::mutex mutex;   // guards owner and idle
  pid_t owner = 0;
  std::vector<ContextPtr> idle;
};

namespace {

CoreError io_failure(const RedisEndpoint& endpoint, std::string what) {
  return CoreError{ErrorKind::kIo, "Redis store at " + endpoint.label + " " + std::move(what)};
}

// The failure recorded on a context after a failed connect (`connecting`)
// or a lost or timed-out exchange, whose time limit was `timeout_ms`.
CoreError context_failure(const RedisEndpoint& endpoint, const redisContext& context,
                          bool connecting, std::uint32_t timeout_ms) {
  std::string text = context.errstr;
  bool timed_out = context.err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK ||
                                                   errno == ETIMEDOUT);
#ifdef REDIS_ERR_TIMEOUT
  timed_out = timed_out || context.err == REDIS_ERR_TIMEOUT;
#endif
  if (timed_out) text = "no answer within " + std::to_string(timeout_ms) + " ms";
  if (connecting) {
    return CoreError{ErrorKind::kIo,
                     "cannot reach Redis store at " + endpoint.label + ": " + printable(text)};
  }
  return io_failure(endpoint, "was lost: " + printable(text));
}

using Command = std::vector<std::string_view>;

bool append(redisContext& context, const Command& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(command.size());
  lengths.reserve(command.size());
  for (std::string_view part : command) {
    argv.push_back(part.data());
    lengths.push_back(part.size());
  }
  return redisAppendCommandArgv(&context, static_cast<int>(command.size()), argv.data(),
                                lengths.data()) == REDIS_OK;
}

// Sends every command in one write and reads one reply per command. On a
// failure the context keeps its error, so the connection is not pooled again.
Result<std::vector<ReplyPtr>> exchange(const RedisEndpoint& endpoint, redisContext& context,
                                       const std::vector<Command>& commands, bool connecting) {
  for (const Command& command : commands) {
    if (!append(context, command)) {
      if (context.err == 0) context.err = REDIS_ERR_OOM;
      return std::unexpected(io_failure(endpoint, "could not be sent a command: out of memory"));
    }
  }
  std::vector<ReplyPtr> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    errno = 0;
    if (redisGetReply(&context, &raw) != REDIS_OK || raw == nullptr) {
      if (context.err == 0) context.err = REDIS_ERR_OTHER;
      return std::unexpected(
          context_failure(endpoint, context, connecting, endpoint.location.command_timeout_ms));
    }
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

bool is_status(const redisReply& reply, std::string_view text) {
  return reply.type == REDIS_REPLY_STATUS && std::string_view(reply.str, reply.len) == text;
}

std::string_view reply_text(const redisReply& reply) {
  return reply.str ? std::string_view(reply.str, reply.len) : std::string_view();
}

// A fresh connection, authenticated, on its database and answering PING.
Result<ContextPtr> connect(const RedisEndpoint& endpoint) {
  const RedisLocation& location = endpoint.location;
  errno = 0;
  ContextPtr context(redisConnectWithTimeout(location.host.c_str(), location.port,
                                             to_timeval(location.connect_timeout_ms)));
  if (!context) {
    return make_error(ErrorKind::kIo, "cannot reach Redis store at " + endpoint.label +
                                          ": out of memory");
  }
  if (context->err) {
    return std::unexpected(
        context_failure(endpoint, *context, true, location.connect_timeout_ms));
  }
  if (redisSetTimeout(context.get(), to_timeval(location.command_timeout_ms)) != REDIS_OK) {
    return std::unexpected(
        context_failure(endpoint, *context, true, location.command_timeout_ms));
  }

  std::vector<Command> commands;
  if (location.password) {
    if (location.user) {
      commands.push_back({"AUTH", *location.user, *location.password});
    } else {
      commands.push_back({"AUTH", *location.password});
    }
  }
  const std::string database = std::to_string(location.database);
  if (location.database != 0) commands.push_back({"SELECT", database});
  commands.push_back({"PING"});
  auto replies = exchange(endpoint, *context, commands, true);
  if (!replies) return std::unexpected(std::move(replies.error()));
  std::size_t i = 0;
  if (location.password && !is_status(*(*replies)[i++], "OK")) {
    return std::unexpected(io_failure(
        endpoint, "refused the credentials: " + printable(reply_text(*(*replies)[i - 1]))));
  }
  if (location.database != 0 && !is_status(*(*replies)[i++], "OK")) {
    return std::unexpected(io_failure(endpoint, "refused database " + database + ": " +
                                                    printable(reply_text(*(*replies)[i - 1]))));
  }
  if (!is_status(*(*replies)[i], "PONG")) {
    return std::unexpected(io_failure(
        endpoint, "did not answer PING as Redis does: " + printable(reply_text(*(*replies)[i]))));
  }
  return context;
}

// One connection, on loan for one exchange. It goes back to the pool only
// when the exchange left it in a known state.
class Lease {
 public:
  Lease(RedisEndpoint& endpoint, ContextPtr context, bool reused)
      : endpoint_(&endpoint), context_(std::move(context)), reused_(reused) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (!context_ || !clean_ || context_->err != 0) return;
    std::lock_guard<std::mutex> lock(endpoint_->mutex);
    if (endpoint_->owner == ::getpid() && endpoint_->idle.size() < kMaxIdleConnections) {
      endpoint_->idle.push_back(std::move(context_));
    }
  }

  redisContext& context() { return *context_; }
  bool reused() const { return reused_; }
  // Every reply of the last exchange has been read.
  void mark_clean() { clean_ = true; }

 private:
  RedisEndpoint* endpoint_;
  ContextPtr context_;
  bool reused_;
  bool clean_ = false;
};

Result<Lease> lease(RedisEndpoint& endpoint, bool reuse) {
  if (reuse) {
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    if (endpoint.owner != ::getpid()) {
      // The parent's connections: closing the inherited descriptors leaves
      // the parent's sockets open.
      endpoint.idle.clear();
      endpoint.owner = ::getpid();
    }
    if (!endpoint.idle.empty()) {
      ContextPtr context = std::move(endpoint.idle.back());
      endpoint.idle.pop_back();
      return Lease(endpoint, std::move(context), true);
    }
  }
  auto context = connect(endpoint);
  if (!context) return std::unexpected(std::move(context.error()));
  {
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    if (endpoint.owner != ::getpid()) {
      endpoint.idle.clear();
      endpoint.owner = ::getpid();
    }
  }
  return Lease(endpoint, std::move(*context), false);
}

// Runs `commands` and hands their replies to `read`. A pooled connection that
// turns out to be dead (the server restarted, or closed it while idle) is
// replaced once by a new one; every command sent here may safely run twice.
template <typename Read>
auto run(RedisEndpoint& endpoint, const std::vector<Command>& commands, Read read)
    -> decltype(read(std::declval<std::vector<ReplyPtr>&>())) {
  for (bool reuse : {true, false}) {
    auto leased = lease(endpoint, reuse);
    if (!leased) return std::unexpected(std::move(leased.error()));
    auto replies = exchange(endpoint, leased->context(), commands, false);
    if (!replies) {
      if (leased->reused()) continue;
      return std::unexpected(std::move(replies.error()));
    }
    leased->mark_clean();
    return read(*replies);
  }
  return make_error(ErrorKind::kInternal, "unreachable");
}

std::mutex registry_mutex;

// Endpoints by their full location text (credentials included, held in
// memory only). Never destroyed, so no exit-time destructor races a thread
// that is still using a pool.
std::map<std::string, std::shared_ptr<RedisEndpoint>, std::less<>>& registry() {
  static auto* endpoints = new std::map<std::string, std::shared_ptr<RedisEndpoint>, std::less<>>();
  return *endpoints;
}

std::shared_ptr<RedisEndpoint> endpoint_for(std::string_view text, RedisLocation location) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto& endpoints = registry();
  if (auto it = endpoints.find(text); it != endpoints.end()) return it->second;
  if (endpoints.size() >= kMaxIdleEndpoints) {
    std::erase_if(endpoints, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto endpoint = std::make_shared<RedisEndpoint>();
  endpoint->label = location.host.find(':') != std::string::npos
                        ? "[" + location.host + "]:" + std::to_string(location.port)
                        : location.host + ":" + std::to_string(location.port);
  endpoint->location = std::move(location);
  endpoint->owner = ::getpid();
  endpoints.emplace(std::string(text), endpoint);
  return endpoint;
}

}  // namespace

Result<RedisLocation> parse_redis_location(std::string_view text) {
  RedisLocation location;
  std::string_view rest;
  if (text.starts_with("redis://")) {
    rest = text.substr(8);
  } else if (text.starts_with("rediss://")) {
    location.tls = true;
    rest = text.substr(9);
  } else {
    return std::unexpected(location_error("expected redis://[user:password@]host:port/db"));
  }

  // The user information ends at the last "@", so a password may hold any
  // character but is never looked at again here.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(location_error("a user needs a password (user:password@)"));
    }
    auto user = percent_decode(userinfo.substr(0, colon));
    auto password = percent_decode(userinfo.substr(colon + 1));
    if (!user || !password) {
      return std::unexpected(location_error("bad percent-encoding in the user information"));
    }
    if (password->empty()) return std::unexpected(location_error("the password is empty"));
    if (!user->empty()) location.user = std::move(*user);
    location.password = std::move(*password);
  }

  if (rest.find('#') != std::string_view::npos) {
    return std::unexpected(location_error("a fragment is not allowed"));
  }
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }

  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(location_error("unclosed [ in the host"));
    }
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(location_error("bad host " + quote_short(rest)));
      port = after.substr(1);
    }
    if (!is_ipv6_literal(host)) {
      return std::unexpected(location_error("bad host " + quote_short(host)));
    }
  } else {
    if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(location_error("missing host"));
    if (!is_host_name(host)) {
      return std::unexpected(location_error("bad host " + quote_short(host)));
    }
  }
  location.host = std::string(host);
  if (port) {
    auto value = parse_decimal<std::uint32_t>(*port, 65535);
    if (!value || *value == 0) {
      return std::unexpected(location_error("bad port " + quote_short(*port)));
    }
    location.port = static_cast<int>(*value);
  }

  if (!path.empty()) {
    auto value = parse_decimal<std::uint32_t>(path, 2147483647);
    if (!value) return std::unexpected(location_error("bad database " + quote_short(path)));
    location.database = *value;
  }

  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::uint32_t* target = key == "connect_timeout_ms"   ? &location.connect_timeout_ms
                            : key == "command_timeout_ms" ? &location.command_timeout_ms
                                                          : nullptr;
    if (target == nullptr) {
      return std::unexpected(location_error("unknown option " + quote_short(key)));
    }
    auto ms = parse_decimal<std::uint32_t>(value, 600000);
    if (!ms || *ms == 0) {
      return std::unexpected(location_error("bad " + std::string(key) + " " + quote_short(value) +
                                            " (1 to 600000)"));
    }
    *target = *ms;
  }
  return location;
}

std::string redis_key(std::string_view store_namespace, std::string_view hash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key(kKeyPrefix);
  key.reserve(kKeyPrefix.size() + store_namespace.size() * 3 + 1 + hash.size());
  for (char c : store_namespace) {
    auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-') {
      key.push_back(c);
    } else {
      key.push_back('%');
      key.push_back(kHex[byte >> 4]);
      key.push_back(kHex[byte & 0xf]);
    }
  }
  key.push_back(':');
  key.append(hash);
  return key;
}

Result<RedisLocation> parse_usable_redis_location(std::string_view text) {
  auto location = parse_redis_location(text);
  if (!location) return location;
  if (location->tls) {
    return make_error(ErrorKind::kConfig,
                      "Redis store at " + location->host + ":" + std::to_string(location->port) +
                          " asks for TLS (rediss://), which this build's hiredis does not support");
  }
  return location;
}

Result<std::shared_ptr<RedisEndpoint>> redis_open(std::string_view text) {
  auto location = parse_usable_redis_location(text);
  if (!location) return std::unexpected(std::move(location.error()));
  auto endpoint = endpoint_for(text, std::move(*location));
  // A pooled connection is taken on trust here; a dead one is replaced by
  // the first exchange.
  auto leased = lease(*endpoint, true);
  if (!leased) return std::unexpected(std::move(leased.error()));
  leased->mark_clean();
  return endpoint;
}

Result<void> redis_put(RedisEndpoint& endpoint, const std::vector<PreparedEntry>& entries) {
  for (const PreparedEntry& entry : entries) {
    if (entry.store_namespace.size() > kMaxNamespaceBytes) {
      return make_error(ErrorKind::kInvalidInput, "retrieval namespace is longer than 255 bytes");
    }
  }
  if (entries.empty()) return {};

  // Keys, metadata and TTL texts first, so the commands can borrow them.
  std::vector<std::string> keys, metas, ttls;
  keys.reserve(entries.size());
  metas.reserve(entries.size());
  ttls.reserve(entries.size());
  for (const PreparedEntry& entry : entries) {
    keys.push_back(redis_key(entry.store_namespace, entry.hash));
    metas.push_back(encode_entry_meta(
        EntryMeta{entry.stored_at_unix, entry.ttl_seconds, entry.data.size()}));
    ttls.push_back(entry.ttl_seconds ? std::to_string(*entry.ttl_seconds) : std::string());
  }

  // DEL first: a re-put starts from nothing (no old TTL, no foreign value of
  // another type), and a TTL of 0 has expired at once.
  std::vector<Command> commands;
  commands.reserve(2 + 3 * entries.size());
  commands.push_back({"MULTI"});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    commands.push_back({"DEL", keys[i]});
    const auto& ttl = entries[i].ttl_seconds;
    if (ttl && *ttl == 0) continue;
    commands.push_back({"HSET", keys[i], "meta", metas[i], "data", entries[i].data});
    if (ttl && *ttl <= kMaxServerTtlSeconds) commands.push_back({"EXPIRE", keys[i], ttls[i]});
  }
  commands.push_back({"EXEC"});
  const std::size_t queued = commands.size() - 2;

  return run(endpoint, commands, [&](std::vector<ReplyPtr>& replies) -> Result<void> {
    if (!is_status(*replies.front(), "OK")) {
      return std::unexpected(io_failure(
          endpoint, "refused MULTI: " + printable(reply_text(*replies.front()))));
    }
    for (std::size_t i = 1; i <= queued; ++i) {
      if (!is_status(*replies[i], "QUEUED")) {
        return std::unexpected(
            io_failure(endpoint, "refused the batch: " + printable(reply_text(*replies[i]))));
      }
    }
    const redisReply& exec = *replies.back();
    if (exec.type != REDIS_REPLY_ARRAY || exec.elements != queued) {
      return std::unexpected(
          io_failure(endpoint, "did not run the batch: " + printable(reply_text(exec))));
    }
    for (std::size_t i = 0; i < exec.elements; ++i) {
      if (exec.element[i]->type == REDIS_REPLY_ERROR) {
        return std::unexpected(io_failure(
            endpoint, "failed part of the batch: " + printable(reply_text(*exec.element[i]))));
      }
    }
    return {};
  });
}

Result<LookupResult> redis_get(RedisEndpoint& endpoint, std::string_view hash,
                               std::string_view store_namespace) {
  // Nothing else can have been filed, so nothing is asked.
  if (!is_hex_digest(hash) || store_namespace.size() > kMaxNamespaceBytes) return LookupResult{};
  const std::string key = redis_key(store_namespace, hash);
  std::vector<Command> commands{{"HMGET", key, "meta", "data"}};
  return run(endpoint, commands, [&](std::vector<ReplyPtr>& replies) -> Result<LookupResult> {
    const redisReply& reply = *replies.front();
    if (reply.type == REDIS_REPLY_ERROR) {
      // Another client's value of another type under the key.
      if (reply_text(reply).starts_with("WRONGTYPE")) return LookupResult{};
      return std::unexpected(
          io_failure(endpoint, "refused a lookup: " + printable(reply_text(reply))));
    }
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
        reply.element[0]->type != REDIS_REPLY_STRING ||
        reply.element[1]->type != REDIS_REPLY_STRING) {
      return LookupResult{};
    }
    auto meta = decode_entry_meta(reply_text(*reply.element[0]));
    std::string_view data = reply_text(*reply.element[1]);
    if (!meta || meta->bytes != data.size()) return LookupResult{};
    if (has_expired(meta->ttl_seconds, meta->stored_at_unix, unix_now())) {
      return LookupResult{LookupStatus::kExpired, {}};
    }
    return LookupResult{LookupStatus::kFound, std::string(data)};
  });
}

Result<std::vector<std::string>> redis_find(RedisEndpoint& endpoint, std::string_view prefix,
                                            std::string_view store_namespace, std::size_t limit) {
  std::vector<std::string> found;
  if (store_namespace.size() > kMaxNamespaceBytes) return found;
  // The escaped namespace and a hex prefix hold no glob character.
  const std::string pattern = redis_key(store_namespace, prefix) + "*";
  const std::string key_head = redis_key(store_namespace, "");
  std::string cursor = "0";
  do {
    std::vector<Command> commands{{"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}};
    auto step = run(endpoint, commands, [&](std::vector<ReplyPtr>& replies) -> Result<void> {
      const redisReply& reply = *replies.front();
      if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
          reply.element[0]->type != REDIS_REPLY_STRING ||
          reply.element[1]->type != REDIS_REPLY_ARRAY) {
        return std::unexpected(
            io_failure(endpoint, "refused a key scan: " + printable(reply_text(reply))));
      }
      cursor = std::string(reply_text(*reply.element[0]));
      const redisReply& keys = *reply.element[1];
      for (std::size_t i = 0; i < keys.elements && found.size() < limit; ++i) {
        std::string_view key = reply_text(*keys.element[i]);
        if (!key.starts_with(key_head)) continue;
        std::string_view digest = key.substr(key_head.size());
        if (is_hex_digest(digest) &&
            std::find(found.begin(), found.end(), digest) == found.end()) {
          found.emplace_back(digest);
        }
      }
      return {};
    });
    if (!step) return std::unexpected(std::move(step.error()));
  } while (cursor != "0" && found.size() < limit);
  return found;
}

}  // namespace quillmere::retrieval_internal
