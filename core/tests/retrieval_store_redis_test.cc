// The Redis backend's own behaviour: its location, its key layout and what it
// does with a server that is missing or holds something unexpected. Cases
// that talk to a server use the one scripts/test.sh names in
// QM_TEST_REDIS_URL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillmere/retrieval_store.h"
#include "store/retrieval_store_internal.h"

namespace quillmere {
namespace {

namespace ri = retrieval_internal;
using namespace std::string_literals;

constexpr std::string_view kSkipReason =
    "QM_TEST_REDIS_URL is not set, so there is no redis-server to test against; "
    "scripts/test.sh starts one";

// ---- Locations ----------------------------------------------------------------

struct LocationCase {
  std::string name;
  std::string text;
  std::optional<ri::RedisLocation> expected;  // absent: an error
  std::string message;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

ri::RedisLocation location(std::string host, int port, std::uint32_t database,
                           std::optional<std::string> user = std::nullopt,
                           std::optional<std::string> password = std::nullopt) {
  ri::RedisLocation l;
  l.host = std::move(host);
  l.port = port;
  l.database = database;
  l.user = std::move(user);
  l.password = std::move(password);
  return l;
}

class RedisLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(RedisLocationTest, ParsesOrNamesWhatIsWrong) {
  const LocationCase& c = GetParam();
  auto parsed = ri::parse_redis_location(c.text);
  if (c.expected) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->tls, c.expected->tls);
    EXPECT_EQ(parsed->host, c.expected->host);
    EXPECT_EQ(parsed->port, c.expected->port);
    EXPECT_EQ(parsed->database, c.expected->database);
    EXPECT_EQ(parsed->user, c.expected->user);
    EXPECT_EQ(parsed->password, c.expected->password);
    EXPECT_EQ(parsed->connect_timeout_ms, c.expected->connect_timeout_ms);
    EXPECT_EQ(parsed->command_timeout_ms, c.expected->command_timeout_ms);
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, ErrorKind::kConfig);
    EXPECT_EQ(parsed.error().message, "invalid Redis store location: " + c.message);
    EXPECT_EQ(parsed.error().message.find("hunter2"), std::string::npos);
  }
}

ri::RedisLocation with_timeouts(ri::RedisLocation l, std::uint32_t connect,
                                std::uint32_t command) {
  l.connect_timeout_ms = connect;
  l.command_timeout_ms = command;
  return l;
}

ri::RedisLocation with_tls(ri::RedisLocation l) {
  l.tls = true;
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedisLocationTest,
    ::testing::Values(
        LocationCase{"full", "redis://app:hunter2@cache.internal:6380/3",
                     location("cache.internal", 6380, 3, "app", "hunter2"), ""},
        LocationCase{"defaults", "redis://127.0.0.1", location("127.0.0.1", 6379, 0), ""},
        LocationCase{"trailing_slash", "redis://h:1/", location("h", 1, 0), ""},
        LocationCase{"password_only", "redis://:hunter2@h:7000/0",
                     location("h", 7000, 0, std::nullopt, "hunter2"), ""},
        LocationCase{"password_with_at_and_slash", "redis://u:hun@ter/2@h/1",
                     location("h", 6379, 1, "u", "hun@ter/2"), ""},
        LocationCase{"percent_encoded", "redis://u%3Ax:p%40ss%2F@h:1/2",
                     location("h", 1, 2, "u:x", "p@ss/"), ""},
        LocationCase{"ipv6", "redis://[::1]:7001/2", location("::1", 7001, 2), ""},
        LocationCase{"timeouts", "redis://h:1/0?connect_timeout_ms=150&command_timeout_ms=9000",
                     with_timeouts(location("h", 1, 0), 150, 9000), ""},
        LocationCase{"tls", "rediss://h:6390/0", with_tls(location("h", 6390, 0)), ""},
        LocationCase{"other_scheme", "http://h:1/0", std::nullopt,
                     "expected redis://[user:password@]host:port/db"},
        LocationCase{"port_text", "redis://h:port/0", std::nullopt, "bad port \"port\""},
        LocationCase{"port_zero", "redis://h:0/0", std::nullopt, "bad port \"0\""},
        LocationCase{"port_too_big", "redis://h:65536/0", std::nullopt, "bad port \"65536\""},
        LocationCase{"port_negative", "redis://h:-1/0", std::nullopt, "bad port \"-1\""},
        LocationCase{"port_empty", "redis://h:/0", std::nullopt, "bad port \"\""},
        LocationCase{"database_text", "redis://h:1/db", std::nullopt, "bad database \"db\""},
        LocationCase{"database_negative", "redis://h:1/-1", std::nullopt,
                     "bad database \"-1\""},
        LocationCase{"database_huge", "redis://h:1/99999999999", std::nullopt,
                     "bad database \"99999999999\""},
        LocationCase{"database_path", "redis://h:1/0/x", std::nullopt, "bad database \"0/x\""},
        LocationCase{"missing_host", "redis://:1/0", std::nullopt, "missing host"},
        LocationCase{"host_with_space", "redis://a b:1/0", std::nullopt, "bad host \"a b\""},
        LocationCase{"host_with_crlf", "redis://a\r\nb:1/0", std::nullopt,
                     "bad host \"a\\r\\nb\""},
        LocationCase{"user_without_password", "redis://hunter2@h:1/0", std::nullopt,
                     "a user needs a password (user:password@)"},
        LocationCase{"empty_password", "redis://hunter2:@h:1/0", std::nullopt,
                     "the password is empty"},
        LocationCase{"bad_percent", "redis://u:hunter2%zz@h:1/0", std::nullopt,
                     "bad percent-encoding in the user information"},
        LocationCase{"fragment", "redis://u:hunter2@h:1/0#x", std::nullopt,
                     "a fragment is not allowed"},
        LocationCase{"unknown_option", "redis://u:hunter2@h:1/0?timeout=5", std::nullopt,
                     "unknown option \"timeout\""},
        LocationCase{"timeout_zero", "redis://h:1/0?command_timeout_ms=0", std::nullopt,
                     "bad command_timeout_ms \"0\" (1 to 600000)"}),
    [](const auto& info) { return info.param.name; });

TEST(RedisStoreTest, TlsIsAClearConfigError) {
  auto store = open_retrieval_store("filesystem", "sha256",
                                    std::filesystem::path("rediss://u:hunter2@127.0.0.1:6390/0"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, ErrorKind::kConfig);
  EXPECT_EQ(store.error().message,
            "Redis store at 127.0.0.1:6390 asks for TLS (rediss://), which this build's hiredis "
            "does not support");
}

TEST(RedisStoreTest, RedisBackendNeedsARedisLocation) {
  auto store = open_retrieval_store("redis", "sha256", std::filesystem::path("/tmp/x"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, ErrorKind::kConfig);
  EXPECT_EQ(store.error().message,
            "retrieval backend \"redis\" needs a store location "
            "redis://[user:password@]host:port/db");
}

// ---- Keys -------------------------------------------------------------------------

TEST(RedisStoreTest, KeysEscapeEveryByteThatCouldLeaveThePrefix) {
  const std::string hash(64, 'a');
  EXPECT_EQ(ri::redis_key("default", hash), "quillmere:default:" + hash);
  EXPECT_EQ(ri::redis_key("a:b", hash), "quillmere:a%3Ab:" + hash);
  EXPECT_EQ(ri::redis_key("a b\r\n*?[]%\0"s, hash),
            "quillmere:a%20b%0D%0A%2A%3F%5B%5D%25%00:" + hash);
  EXPECT_EQ(ri::redis_key("caf\xc3\xa9", hash), "quillmere:caf%C3%A9:" + hash);
  // Escaping is one-to-one: "%3A" itself is escaped, so it cannot pose as ":".
  EXPECT_NE(ri::redis_key("a%3Ab", hash), ri::redis_key("a:b", hash));
}

// ---- Against the test server --------------------------------------------------------

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A plain client on the test server, for looking behind the store's back.
class RawClient {
 public:
  explicit RawClient(const ri::RedisLocation& l)
      : context_(redisConnect(l.host.c_str(), l.port)) {
    if (l.password) command({"AUTH", l.user.value_or("default"), *l.password});
    command({"SELECT", std::to_string(l.database)});
  }
  Reply command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(redisCommandArgv(
        context_.get(), static_cast<int>(args.size()), argv.data(), lengths.data())));
  }
  // Every key matching `pattern`.
  std::vector<std::string> keys(const std::string& pattern) {
    std::vector<std::string> out;
    Reply reply = command({"KEYS", pattern});
    for (size_t i = 0; reply && i < reply->elements; ++i) {
      out.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
    return out;
  }

 private:
  std::unique_ptr<redisContext, ContextFree> context_;
};

class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("QM_TEST_REDIS_URL");
    if (url == nullptr) GTEST_SKIP() << kSkipReason;
    url_ = url;
    location_ = *ri::parse_redis_location(url_);
    auto store = open_retrieval_store("filesystem", "sha256", std::filesystem::path(url_));
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_.emplace(std::move(*store));
    client_.emplace(location_);
  }

  static std::string unique(std::string_view base) {
    return std::string(base) + std::to_string(::getpid()) + "-" +
           std::to_string(std::random_device()());
  }
  // The test server's location with other credentials or another port.
  std::string with(std::string_view userinfo, int port, std::string_view tail = "/0") const {
    return "redis://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(port) +
           std::string(tail);
  }

  std::string url_;
  ri::RedisLocation location_;
  std::optional<RetrievalStore> store_;
  std::optional<RawClient> client_;
};

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(RedisServerTest, EntryIsOneHashUnderItsEscapedKey) {
  const std::string ns = unique("layout ns:*");
  auto ref = put_original(*store_, PersistRequest{"hello", ns, 600});
  ASSERT_TRUE(ref.has_value()) << ref.error().message;
  const std::string key = ri::redis_key(ns, ref->hash);
  EXPECT_EQ(client_->keys(ri::redis_key(ns, "*")), std::vector<std::string>{key});
  Reply data = client_->command({"HGET", key, "data"});
  ASSERT_EQ(data->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(data->str, data->len), "hello");
  Reply meta = client_->command({"HGET", key, "meta"});
  ASSERT_EQ(meta->type, REDIS_REPLY_STRING);
  auto decoded = ri::decode_entry_meta(std::string_view(meta->str, meta->len));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ttl_seconds, 600u);
  EXPECT_EQ(decoded->bytes, 5u);
  // The server holds the expiry.
  Reply ttl = client_->command({"TTL", key});
  ASSERT_EQ(ttl->type, REDIS_REPLY_INTEGER);
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);
  // A re-put without a TTL takes the expiry away.
  ASSERT_TRUE(put_original(*store_, PersistRequest{"hello", ns, std::nullopt}).has_value());
  EXPECT_EQ(client_->command({"TTL", key})->integer, -1);
}

TEST_F(RedisServerTest, HostileNamespacesStayInsideTheirPrefix) {
  const std::string tag = unique("h");
  const std::vector<std::string> names = {tag + " spaced",
                                          tag + "\r\nFLUSHALL\r\n",
                                          tag + "*",
                                          tag + "?[a-z]",
                                          tag + ":colon",
                                          tag + "%3A",
                                          tag + "\xff\xfe",
                                          std::string(255 - 8, 'n') + tag.substr(0, 8)};
  for (const std::string& ns : names) {
    auto ref = put_original(*store_, PersistRequest{"x " + ns, ns, 600});
    ASSERT_TRUE(ref.has_value()) << ref.error().message;
    EXPECT_EQ(get_original(*store_, ref->hash, ns).bytes, "x " + ns);
  }
  // Every key written is the escaped form of one of the names, and a glob on
  // one escaped namespace matches only that namespace's entry.
  for (const std::string& ns : names) {
    std::vector<std::string> matched = client_->keys(ri::redis_key(ns, "*"));
    ASSERT_EQ(matched.size(), 1u) << ns;
    EXPECT_EQ(matched[0], ri::redis_key(ns, sha256_hex("x " + ns)));
    EXPECT_EQ(matched[0].find_first_of(" \r\n*?[]\xff"), std::string::npos) << matched[0];
  }
  // A name too long for the filesystem is too long here too, and nothing of
  // it is written.
  const std::string huge = tag + std::string(10240, 'z');
  auto refused = put_original(*store_, PersistRequest{"y", huge, 600});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message, "retrieval namespace is longer than 255 bytes");
  EXPECT_TRUE(client_->keys("quillmere:" + tag + "zzz*").empty());
}

TEST_F(RedisServerTest, ForeignValuesUnderAKeyReadAsNotFoundAndArePutOver) {
  const std::string ns = unique("foreign");
  const std::string hash = sha256_hex("hello");
  const std::string key = ri::redis_key(ns, hash);
  struct Planted {
    std::string name;
    std::vector<std::string> command;
  };
  const std::vector<Planted> planted = {
      {"string", {"SET", key, "hello"}},
      {"list", {"RPUSH", key, "hello"}},
      {"hash_without_meta", {"HSET", key, "data", "hello"}},
      {"meta_not_json", {"HSET", key, "data", "hello", "meta", "{"}},
      {"meta_wrong_size",
       {"HSET", key, "data", "hello", "meta", R"({"stored_at_unix": 1, "bytes": 4})"}},
  };
  for (const Planted& p : planted) {
    client_->command({"DEL", key});
    client_->command(p.command);
    auto looked = lookup_original(*store_, hash, ns);
    ASSERT_TRUE(looked.has_value()) << p.name << ": " << looked.error().message;
    EXPECT_EQ(looked->status, LookupStatus::kNotFound) << p.name;
    ASSERT_TRUE(put_original(*store_, PersistRequest{"hello", ns, 60}).has_value()) << p.name;
    EXPECT_EQ(get_original(*store_, hash, ns).bytes, "hello") << p.name;
  }
}

struct DownCase {
  std::string name;
  std::string location;  // {port} and {password} filled in
  ErrorKind kind;
  std::string message;  // {port} filled in
};

void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

std::string fill(std::string text, int port, std::string_view password) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"{port}", std::to_string(port)},
                          {"{password}", std::string(password)}}) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class RedisUnusableStoreTest : public RedisServerTest,
                               public ::testing::WithParamInterface<DownCase> {};

// Whatever keeps a store from being used, opening it fails with the host and
// port, never the password, in the message.
TEST_P(RedisUnusableStoreTest, CannotBeOpened) {
  const DownCase& c = GetParam();
  const int port = c.name == "nothing_listening" ? closed_port() : location_.port;
  const std::string password = location_.password.value_or("unused");
  auto store = open_retrieval_store("filesystem", "sha256",
                                    std::filesystem::path(fill(c.location, port, password)));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, c.kind);
  EXPECT_EQ(store.error().message, fill(c.message, port, ""));
  EXPECT_EQ(store.error().message.find(password), std::string::npos);
  EXPECT_EQ(store.error().message.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedisUnusableStoreTest,
    ::testing::Values(
        DownCase{"nothing_listening", "redis://u:s3cret@127.0.0.1:{port}/0", ErrorKind::kIo,
                 "cannot reach Redis store at 127.0.0.1:{port}: Connection refused"},
        DownCase{"wrong_password", "redis://default:s3cret@127.0.0.1:{port}/0", ErrorKind::kIo,
                 "Redis store at 127.0.0.1:{port} refused the credentials: WRONGPASS invalid "
                 "username-password pair or user is disabled."},
        DownCase{"missing_database", "redis://default:{password}@127.0.0.1:{port}/4000",
                 ErrorKind::kIo,
                 "Redis store at 127.0.0.1:{port} refused database 4000: ERR DB index is out of "
                 "range"},
        DownCase{"bad_port", "redis://default:{password}@127.0.0.1:70000/0", ErrorKind::kConfig,
                 "invalid Redis store location: bad port \"70000\""}),
    [](const auto& info) { return info.param.name; });

// A child made by fork() opens its own connections rather than sharing its
// parent's, and what either files the other reads.
TEST_F(RedisServerTest, ForkedChildrenShareTheStoreButNotTheConnections) {
  const std::string ns = unique("fork");
  ASSERT_TRUE(put_original(*store_, PersistRequest{"from parent", ns, 600}).has_value());
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < 20; ++i) {
        std::string data = "child " + std::to_string(c) + " item " + std::to_string(i);
        auto ref = put_original(*store_, PersistRequest{data, ns, 600});
        if (!ref || get_original(*store_, ref->hash, ns).bytes != data) ++failures;
        if (get_original(*store_, sha256_hex("from parent"), ns).bytes != "from parent") {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The parent keeps using its own pooled connection meanwhile.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get_original(*store_, sha256_hex("from parent"), ns).bytes, "from parent");
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  for (int c = 0; c < 3; ++c) {
    std::string data = "child " + std::to_string(c) + " item 19";
    EXPECT_EQ(get_original(*store_, sha256_hex(data), ns).bytes, data);
  }
}

}  // namespace
}  // namespace quillmere
