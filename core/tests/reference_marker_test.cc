/*
 * Tests how retrieval references are read and resolved. Table-driven cases give parse_reference
 * three forms: JSON markers (wrapped under "$qm_ref" or bare), text markers with key=value fields,
 * and bare hex digests. Each case checks the normalized hash and namespace, or the exact error
 * message. The RetrieveTest fixture fills a filesystem store in a fresh temporary directory before
 * each test. retrieve_original is then exercised with namespace overrides, missing roots, expired
 * entries and short "qm:" handles, including a handle that matches two planted entries. The last
 * test points the default root at the fixture directory through XDG_DATA_HOME and restores the
 * variable before asserting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "test_support.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The same digest upper-cased; cases that feed it expect the parsed or resolved hash to come back
// as the lower-case kHash.
const std::string kHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kUpper = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";

// One table row. An empty hash means parse_reference must fail with kInvalidInput and exactly this
// message; otherwise the parsed hash and namespace must both match.
struct ParseCase {
  std::string name;
  std::string reference;
  std::string hash;  // expected, or empty when an error is expected
  std::optional<std::string> store_namespace;
  std::string message;  // expected error message
};

// gtest prints a parameter through this overload; printing only the name keeps failure output
// readable when a reference holds control bytes or invalid UTF-8.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseReferenceTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseReferenceTest, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  auto parsed = parse_reference(c.reference);
  if (c.hash.empty()) {
    ASSERT_FALSE(parsed.has_value()) << parsed->hash;
    EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(parsed.error().message, c.message);
  } else {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // The comparison covers the namespace too, so a reference without one must parse to
    // std::nullopt, not to "default".
    EXPECT_EQ(*parsed, (ParsedReference{c.hash, c.store_namespace}));
  }
}

// Right length but not hex: the last digit of kHash replaced by 'g'.
const std::string kGHash = kHash.substr(0, 63) + "g";
// Built by the code under test, so the "wrapped" case checks that parse_reference reads what
// reference_marker_json writes.
const std::string kMarker = reference_marker_json(kHash, "default");

// The JSON cases show the rules: surrounding white space, Unicode U+3000 included, is trimmed. An
// alg or namespace that is not a string is ignored. The alg is compared case-sensitively while the
// hash is not. A string-valued "$qm_ref" hides a sibling hash. Checks run alg, then hash, then
// namespace.
INSTANTIATE_TEST_SUITE_P(
    JsonMarker, ParseReferenceTest,
    ::testing::Values(
        ParseCase{"wrapped", kMarker, kHash, "default", ""},
        ParseCase{"white_space_around", " \n\t" + kMarker + "\r\n \u3000"s, kHash, "default", ""},
        ParseCase{"unwrapped", R"({"hash":")" + kHash + R"("})", kHash, std::nullopt, ""},
        ParseCase{"upper_case_hash", R"({"$qm_ref":{"hash":")" + kUpper + R"(","namespace":"N"}})",
                  kHash, "N", ""},
        ParseCase{"numeric_alg", R"({"hash":")" + kHash + R"(","alg":256})", kHash, std::nullopt,
                  ""},
        ParseCase{"non_string_namespace", R"({"hash":")" + kHash + R"(","namespace":7})", kHash,
                  std::nullopt, ""},
        ParseCase{"upper_case_alg", R"({"hash":")" + kHash + R"(","alg":"SHA256"})", "",
                  std::nullopt,
                  R"(unsupported retrieval hash algorithm "SHA256"; expected "sha256")"},
        ParseCase{"wrapper_is_string", R"({"$qm_ref":"x","hash":")" + kHash + R"("})", "",
                  std::nullopt, "retrieval JSON marker has no string hash field"},
        ParseCase{"hash_not_string", R"({"$qm_ref":{"hash":1}})", "", std::nullopt,
                  "retrieval JSON marker has no string hash field"},
        ParseCase{"no_hash", R"({})", "", std::nullopt,
                  "retrieval JSON marker has no string hash field"},
        ParseCase{"invalid_json", R"({"hash":)", "", std::nullopt,
                  "invalid retrieval JSON marker: " + json::parse(R"({"hash":)").error().message},
        ParseCase{"bad_hash", R"({"hash":")" + kGHash + R"("})", "", std::nullopt,
                  "\"" + kGHash + "\" is not a valid SHA-256 hex hash"},
        ParseCase{"bad_namespace", R"({"hash":")" + kHash + R"(","namespace":"a/b"})", "",
                  std::nullopt, R"(invalid retrieval namespace: "a/b")"},
        ParseCase{"alg_checked_before_hash", R"({"hash":"x","alg":"md5"})", "", std::nullopt,
                  R"(unsupported retrieval hash algorithm "md5"; expected "sha256")"},
        ParseCase{"hash_checked_before_namespace", R"({"hash":"x","namespace":".."})", "",
                  std::nullopt, R"("x" is not a valid SHA-256 hex hash)"}),
    [](const auto& info) { return info.param.name; });

// Text markers: the tag and fields may come in any order and brackets are optional. A value stops
// at white space, U+00A0 included, so "hash= <hex>" yields an empty hash. A key is found even
// inside a longer word ("xalg"). Each field is checked for valid UTF-8 on its own, before the hash
// is validated.
INSTANTIATE_TEST_SUITE_P(
    TextMarker, ParseReferenceTest,
    ::testing::Values(
        ParseCase{"bracketed", "[quillmere:retrieve hash=" + kHash + "]", kHash, std::nullopt, ""},
        ParseCase{"with_namespace", "[quillmere:retrieve hash=" + kHash + " namespace=logs]", kHash,
                  "logs", ""},
        ParseCase{"hash_before_tag", "hash=" + kUpper + " quillmere:retrieve", kHash, std::nullopt,
                  ""},
        ParseCase{"value_ends_at_unicode_space", "quillmere:retrieve hash=" + kHash + "\u00a0x"s,
                  kHash, std::nullopt, ""},
        ParseCase{"key_inside_word", "quillmere:retrieve hash=" + kHash + " xalg=md5", "",
                  std::nullopt, R"(unsupported retrieval hash algorithm "md5"; expected "sha256")"},
        ParseCase{"no_hash", "[quillmere:retrieve namespace=x]", "", std::nullopt,
                  "retrieval marker has no hash=<hex> field"},
        ParseCase{"empty_hash", "[quillmere:retrieve hash= " + kHash + "]", "", std::nullopt,
                  R"("" is not a valid SHA-256 hex hash)"},
        ParseCase{"bad_namespace", "[quillmere:retrieve hash=" + kHash + " namespace=..]", "",
                  std::nullopt, R"(invalid retrieval namespace: "..")"},
        ParseCase{"empty_namespace", "[quillmere:retrieve hash=" + kHash + " namespace=]", "",
                  std::nullopt, R"(invalid retrieval namespace: "")"},
        ParseCase{"explicit_alg", "quillmere:retrieve alg=sha256 hash=" + kHash, kHash,
                  std::nullopt, ""},
        ParseCase{"namespace_not_utf8", "[quillmere:retrieve hash=" + kHash + " namespace=a\xff]",
                  "", std::nullopt, "retrieval marker field namespace is not valid UTF-8"},
        ParseCase{"alg_not_utf8", "quillmere:retrieve alg=sha\xc3 hash=" + kHash, "", std::nullopt,
                  "retrieval marker field alg is not valid UTF-8"},
        ParseCase{"hash_not_utf8", "quillmere:retrieve hash=\xed\xa0\x80", "", std::nullopt,
                  "retrieval marker field hash is not valid UTF-8"}),
    [](const auto& info) { return info.param.name; });

// A bare digest is trimmed, U+2028 included, and lower-cased on success. Errors quote the trimmed
// input unchanged (upper case kept, a quote escaped with a backslash); blank input is reported as
// "".
INSTANTIATE_TEST_SUITE_P(
    BareDigest, ParseReferenceTest,
    ::testing::Values(
        ParseCase{"plain", kHash, kHash, std::nullopt, ""},
        ParseCase{"upper_case_trimmed", "\u2028 "s + kUpper + "\n", kHash, std::nullopt, ""},
        ParseCase{"g_in_hash", kGHash, "", std::nullopt,
                  "\"" + kGHash + "\" is not a valid SHA-256 hex hash"},
        ParseCase{"upper_case_shown_unchanged", kUpper.substr(0, 63) + "G", "", std::nullopt,
                  "\"" + kUpper.substr(0, 63) + "G\" is not a valid SHA-256 hex hash"},
        ParseCase{"too_long", kHash + "0", "", std::nullopt,
                  "\"" + kHash + "0\" is not a valid SHA-256 hex hash"},
        ParseCase{"empty", "  ", "", std::nullopt, R"("" is not a valid SHA-256 hex hash)"},
        ParseCase{"quote_escaped", "a\"b", "", std::nullopt,
                  R"("a\"b" is not a valid SHA-256 hex hash)"}),
    [](const auto& info) { return info.param.name; });

// The writer emits compact JSON with keys in the order hash, alg, namespace. The quote and newline
// in the namespace must be escaped identically by both writers. A namespace holding a quote passes
// validation and survives the round trip.
TEST(ReferenceMarkerTest, MarkerJsonIsCompactAndReadsBack) {
  EXPECT_EQ(reference_marker_json(kHash, "default"),
            R"({"$qm_ref":{"hash":")" + kHash + R"(","alg":"sha256","namespace":"default"}})");
  EXPECT_EQ(json::write_compact(reference_marker_value(kHash, "na\"me\n")),
            reference_marker_json(kHash, "na\"me\n"));
  std::string tricky = "na\"me";
  auto parsed = parse_reference(reference_marker_json(kHash, tricky));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->store_namespace, tricky);
}

// ---- retrieve_original ------------------------------------------------------

class RetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, giving each test its own directory; the store sits in a
    // "root" subdirectory so tests can also probe siblings such as dir_/"missing", which TearDown
    // removes with the rest.
    std::string pattern = (fs::temp_directory_path() / "qm_retrieve_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    RetrievalStore store = *open_retrieval_store("filesystem", "sha256", root_);
    // Two entries without a TTL in different namespaces, and "gone" with a TTL of 0, which the
    // lookups below report as expired.
    ASSERT_TRUE(put_originals(store, {PersistRequest{"in default", "default", std::nullopt},
                                      PersistRequest{"in logs", "logs", std::nullopt},
                                      PersistRequest{"gone", "default", 0}})
                    .has_value());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An error result records a failed expectation and yields a default RetrieveOutcome, so the
  // remaining cases in a loop still run.
  RetrieveOutcome retrieve(const std::string& reference, std::optional<std::string> ns,
                           std::optional<fs::path> root) {
    auto outcome = retrieve_original(reference, ns, root);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    return outcome.value_or(RetrieveOutcome{});
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(RetrieveTest, ResolvesEveryFormWithNamespaceOverride) {
  const std::string logs = sha256_hex("in logs");
  const std::string in_default = sha256_hex("in default");
  struct Case {
    std::string reference;
    std::optional<std::string> ns;
    std::string bytes;
  };
  std::string upper = in_default;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The override wins over an embedded namespace in both directions: a marker naming "logs" with
  // override "default" finds "in default", and a text marker naming "default" with override "logs"
  // finds "in logs". With neither, "default" is searched.
  for (const Case& c : {
           Case{reference_marker_json(logs, "logs"), std::nullopt, "in logs"},
           Case{" " + reference_marker_json(in_default, "logs") + "\n", "default", "in default"},
           Case{R"({"hash":")" + in_default + R"("})", std::nullopt, "in default"},
           Case{"[quillmere:retrieve hash=" + logs + " namespace=default]", "logs", "in logs"},
           Case{"[quillmere:retrieve hash=" + logs + " namespace=logs]", std::nullopt, "in logs"},
           Case{upper, std::nullopt, "in default"},
       }) {
    RetrieveOutcome outcome = retrieve(c.reference, c.ns, root_);
    EXPECT_EQ(outcome.status, LookupStatus::kFound) << c.reference << ": " << outcome.message;
    EXPECT_EQ(outcome.bytes, c.bytes) << c.reference;
    // A successful lookup leaves the message empty.
    EXPECT_TRUE(outcome.message.empty());
  }
}

TEST_F(RetrieveTest, ReportsMissingAndExpiredEntries) {
  const std::string logs = sha256_hex("in logs");
  const std::string gone = sha256_hex("gone");
  std::string upper = logs;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string reference;
    std::optional<std::string> ns;
    std::optional<fs::path> root;
    LookupStatus status;
    std::string message;
  };
  // An upper-case digest is looked up in "default" and reported in lower case. An override of
  // "..", which parse_reference would refuse when embedded, comes back as not found rather than as
  // an error. A missing root is likewise not found.
  for (const Case& c : {
           Case{upper, std::nullopt, root_, LookupStatus::kNotFound,
                "no stored original found for hash \"" + logs + "\" in namespace \"default\""},
           Case{reference_marker_json(logs, "logs"), "default", root_, LookupStatus::kNotFound,
                "no stored original found for hash \"" + logs + "\" in namespace \"default\""},
           Case{logs, "..", root_, LookupStatus::kNotFound,
                "no stored original found for hash \"" + logs + "\" in namespace \"..\""},
           Case{logs, "logs", dir_ / "missing", LookupStatus::kNotFound,
                "no stored original found for hash \"" + logs + "\" in namespace \"logs\""},
           Case{gone, std::nullopt, root_, LookupStatus::kExpired,
                "stored original for hash \"" + gone + "\" in namespace \"default\" has expired"},
       }) {
    RetrieveOutcome outcome = retrieve(c.reference, c.ns, c.root);
    EXPECT_EQ(outcome.status, c.status) << c.reference;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(outcome.bytes.empty());
  }
  // Looking up under a missing root does not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A second lookup still sees the entry as expired, so reporting expiry does not delete it.
  EXPECT_EQ(retrieve(gone, std::nullopt, root_).status, LookupStatus::kExpired)
      << "an expired entry's files stay";
}

// The invalid embedded namespace is refused as invalid input even though the override would
// replace it, because validation comes before the override is applied.
TEST_F(RetrieveTest, EmbeddedNamespaceIsCheckedBeforeTheOverride) {
  auto outcome = retrieve_original(R"({"hash":")" + kHash + R"(","namespace":"a/b"})", "logs",
                                   root_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            (CoreError{ErrorKind::kInvalidInput, R"(invalid retrieval namespace: "a/b")"}));
}

// ---- short handles ----------------------------------------------------------

TEST(ShortHandleTest, IsTheFirst48BitsInDecimalAndReadsBack) {
  struct Case {
    std::string digest;
    std::string handle;
  };
  // The handle is "qm:" and the first twelve hex digits as a 15-digit zero-padded decimal. All 'f'
  // gives 2^48 − 1 = 281474976710655, and all '0' gives fifteen zeros. Case does not matter, and
  // handle_hex_prefix turns the handle back into the lower-case prefix.
  for (const Case& c : {
           Case{kHash, "qm:049419197767600"},  // 0x2cf24dba5fb0
           Case{kUpper, "qm:049419197767600"},
           Case{std::string(64, '0'), "qm:000000000000000"},
           Case{std::string(64, 'f'), "qm:281474976710655"},
       }) {
    EXPECT_EQ(short_handle(c.digest), c.handle) << c.digest;
    std::string lower = c.digest.substr(0, kHandleHexDigits);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(handle_hex_prefix(c.handle), lower) << c.handle;
  }
  // Anything other than 64 hex digits (empty, 63, 65, or a non-hex first character) yields an
  // empty handle.
  for (const std::string& not_a_digest :
       {""s, kHash.substr(1), kHash + "0", "g" + kHash.substr(1)}) {
    EXPECT_EQ(short_handle(not_a_digest), "") << not_a_digest;
  }
}

TEST(ShortHandleTest, EveryHandleIsSevenTokens) {
  const TokenEstimator& estimator = testing::exact();
  // The count is checked with the exact estimator across 2000 different digests, not just one.
  for (int i = 0; i < 2000; ++i) {
    const std::string handle = short_handle(sha256_hex("entry " + std::to_string(i)));
    ASSERT_EQ(estimator.count_tokens(handle), 7u) << handle;
  }
}

TEST(ShortHandleTest, MalformedHandlesHaveNoPrefix) {
  // Refused: 14 or 16 digits, a non-digit, a sign, values from 2^48 (281474976710656) up, an
  // upper-case or missing "qm:" prefix, and a space after it.
  for (const std::string& text :
       {"qm:"s, "qm:04941919776760"s, "qm:0494191977676000"s, "qm:04941919776760x"s,
        "qm:-49419197767600"s, "qm:281474976710656"s, "qm:999999999999999"s,
        "QM:049419197767600"s, "qm: 049419197767600"s, "049419197767600"s}) {
    EXPECT_EQ(handle_hex_prefix(text), std::nullopt) << text;
  }
  // looks_like_handle only checks the "qm:" prefix, so it accepts text that handle_hex_prefix
  // refuses.
  EXPECT_TRUE(looks_like_handle("qm:anything"));
  EXPECT_FALSE(looks_like_handle(kHash));
}

// Files an entry under a digest of the test's choosing, as the filesystem
// store lays entries out, so that two entries can share a handle.
void plant_entry(const fs::path& root, const std::string& ns, const std::string& digest,
                 const std::string& bytes) {
  fs::create_directories(root / ns);
  std::ofstream(root / ns / (digest + ".bin"), std::ios::binary) << bytes;
  // A null TTL keeps the planted entry from expiring even though stored_at_unix is 1.
  std::ofstream(root / ns / (digest + ".meta.json"))
      << R"({"stored_at_unix": 1, "ttl_seconds": null, "bytes": )" << bytes.size() << "}";
}

TEST_F(RetrieveTest, ResolvesHandlesAndRefusesWhatItCannotResolve) {
  const std::string logs = sha256_hex("in logs");
  const std::string gone = sha256_hex("gone");
  // Both twins share this 12-digit prefix, so one handle matches both. The neighbour differs only
  // in the last prefix digit, so its handle matches it alone. The twins' handle comes from an
  // unstored digest because a handle depends only on the prefix.
  const std::string shared = "0123456789ab";
  plant_entry(root_, "twins", shared + std::string(52, '1'), "first twin");
  plant_entry(root_, "twins", shared + std::string(52, '2'), "second twin");
  plant_entry(root_, "twins", "0123456789ac" + std::string(52, '3'), "a neighbour");
  const std::string twins = short_handle(shared + std::string(52, '0'));
  struct Case {
    std::string name;
    std::string reference;
    std::optional<std::string> ns;
    LookupStatus status;
    std::string result;  // the bytes when found, else the message
  };
  // Handle lookups follow the same default-namespace and expiry rules as digests. Malformed
  // handles, including values past 48 bits, return kNotFound with a message rather than an error
  // result.
  for (const Case& c : std::vector<Case>{
           {"found", short_handle(logs), "logs", LookupStatus::kFound, "in logs"},
           {"white space around it", "  " + short_handle(logs) + "\n", "logs",
            LookupStatus::kFound, "in logs"},
           {"the neighbour is one digit off", short_handle("0123456789ac" + std::string(52, '0')),
            "twins", LookupStatus::kFound, "a neighbour"},
           {"other namespace", short_handle(logs), std::nullopt, LookupStatus::kNotFound,
            "no stored original found for handle \"" + short_handle(logs) +
                "\" in namespace \"default\""},
           {"expired", short_handle(gone), std::nullopt, LookupStatus::kExpired,
            "stored original for handle \"" + short_handle(gone) +
                "\" in namespace \"default\" has expired"},
           {"malformed", "qm:12345", "logs", LookupStatus::kNotFound,
            "malformed handle \"qm:12345\": a handle is \"qm:\" and 15 digits"},
           {"past 48 bits", "qm:999999999999999", "logs", LookupStatus::kNotFound,
            "malformed handle \"qm:999999999999999\": a handle is \"qm:\" and 15 digits"},
       }) {
    RetrieveOutcome outcome = retrieve(c.reference, c.ns, root_);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(c.status == LookupStatus::kFound ? outcome.bytes : outcome.message, c.result)
        << c.name;
  }
  // An ambiguous handle is kNotFound; the message lists both full digests, in an order the test
  // does not check, and points to the full hash.
  RetrieveOutcome ambiguous = retrieve(twins, "twins", root_);
  EXPECT_EQ(ambiguous.status, LookupStatus::kNotFound);
  EXPECT_TRUE(ambiguous.message.starts_with("handle \"" + twins +
                                            "\" is ambiguous in namespace \"twins\": it "
                                            "matches several stored originals ("))
      << ambiguous.message;
  EXPECT_NE(ambiguous.message.find(shared + std::string(52, '1')), std::string::npos);
  EXPECT_NE(ambiguous.message.find(shared + std::string(52, '2')), std::string::npos);
  EXPECT_TRUE(ambiguous.message.ends_with("); retrieve one by its full hash"));
  EXPECT_TRUE(ambiguous.bytes.empty());
  // The full digest still reaches either twin.
  EXPECT_EQ(retrieve(shared + std::string(52, '2'), "twins", root_).bytes, "second twin");
}

TEST_F(RetrieveTest, WithoutRootReadsTheDefaultRoot) {
  // The old value is kept so the variable can be restored exactly, or unset if it was absent.
  std::optional<std::string> old;
  if (const char* value = std::getenv("XDG_DATA_HOME")) old = value;
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  RetrievalStore store = *open_retrieval_store("filesystem", "sha256", std::nullopt);
  // The result is kept as a bool and asserted only after the variable is restored, so a failure
  // cannot leave XDG_DATA_HOME pointing at a directory TearDown deletes.
  bool stored =
      put_original(store, PersistRequest{"via default", "default", std::nullopt}).has_value();
  RetrieveOutcome outcome = retrieve(sha256_hex("via default"), std::nullopt, std::nullopt);
  if (old) {
    ::setenv("XDG_DATA_HOME", old->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(stored);
  // The lock file shows that, without a root, the store used $XDG_DATA_HOME/quillmere/retrieve.
  EXPECT_TRUE(fs::exists(dir_ / "quillmere" / "retrieve" / ".quillmere.lock"));
  EXPECT_EQ(outcome.bytes, "via default");
}

}  // namespace
}  // namespace quillmere
