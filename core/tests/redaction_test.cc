#include "quillmere/redaction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "test_support.h"

namespace quillmere {
namespace {

struct RedactionCase {
  std::string name;
  std::string input;
  std::string expected;
  std::uint64_t count;
};

auto case_name = [](const auto& info) { return info.param.name; };

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
// Real-looking keys, made up for these tests.
const std::string kProjectKey =
    "sk-proj-Xk3_9fJ2-aQ7LmN0pR5sT8uV1wY4zB6cD9eF2gH5jK8mN1pQ4rS7tU0vW3xY6zA9bC2dE5fG8hJ1kL4";
const std::string kAnthropicKey =
    "sk-ant-api03-R2d2C3po_Bb8Ee-Kk4Nn7Qq0Tt3Ww6Zz9Cc2Ff5Ii8Ll1Oo4Rr7Uu0Xx3Aa6Dd9Gg2Jj5Mm8Pp1Ss4Vv7Yy0"
    "Bb3Ee6Hh9Kk2Nn5Qq8AA";
const std::string kServiceKey = "sk-svcacct-Lp9_Qm2-Rn5So8Tp1Uq4Vr7Ws0Xt3Yu6Zv9Aw2Bx5Cy8Dz1";
const std::string kGithubClassic = "ghp_R2d2C3poBb8EeKk4Nn7Qq0Tt3Ww6Zz9Cc2Ff";
const std::string kGithubFineGrained =
    "github_pat_11ABCDEFG0123456789abc_Xy9Zw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe9Dc8Ba7Zy6Xw5Vu4Ts3Rq2Po1Nm0Lk9Ji";
const std::string kSlackBot = "xoxb-2048000001-4096000002-R2d2C3poBb8EeKk4Nn7Qq0Tt";
const std::string kSlackUser = "xoxp-2048000001-4096000002-8192000003-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kRsaKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
    "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n"
    "Lx9q2Q==\n"
    "-----END RSA PRIVATE KEY-----";
const std::string kEncryptedKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n"
    "\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gt\n"
    "-----END RSA PRIVATE KEY-----";
const std::string kOpenSshKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\r\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\r\n"
    "-----END OPENSSH PRIVATE KEY-----";

// ---- Text --------------------------------------------------------------------

class TextRedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(TextRedactionTest, ReplacesEachPatternInOrder) {
  RedactionResult r = redact_secrets(GetParam().input);
  EXPECT_EQ(r.text, GetParam().expected);
  EXPECT_EQ(r.count, GetParam().count);
  // Placeholders match no pattern: redacting again changes nothing.
  RedactionResult again = redact_secrets(r.text);
  EXPECT_EQ(again.text, r.text);
  EXPECT_EQ(again.count, 0u);
}

// contains_secret asks all patterns at once; it must say what redaction
// finds, pattern by pattern, and nothing about the text redaction leaves.
TEST_P(TextRedactionTest, ContainsSecretExactlyWhenRedactionFindsOne) {
  EXPECT_EQ(contains_secret(GetParam().input, SecretReading::kText), GetParam().count > 0);
  EXPECT_FALSE(contains_secret(redact_secrets(GetParam().input).text, SecretReading::kText));
  const SecretScan scan = scan_secrets(GetParam().input, SecretReading::kText);
  EXPECT_EQ(scan.needs_redaction, GetParam().expected != GetParam().input);
  EXPECT_FALSE(scan.holds_unredacted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextRedactionTest,
    ::testing::Values(
        RedactionCase{"nothing", "{\"a\": \"plain text\"}", "{\"a\": \"plain text\"}", 0},
        RedactionCase{"invalid_utf8_repaired", "a\xff" "b\xe2\x82", "a\xef\xbf\xbd" "b\xef\xbf\xbd", 0},
        // JSON Web Tokens.
        RedactionCase{"jwt", "token=" + kJwt + ";", "token=[REDACTED:jwt];", 1},
        RedactionCase{"jwt_upper", "EYJa.b.c", "EYJa.b.c", 0},
        RedactionCase{"jwt_inside_word", "apiKeyJSON.stringify.call", "apiKeyJSON.stringify.call", 0},
        RedactionCase{"bearer_jwt", "Authorization: Bearer " + kJwt,
                      "Authorization: Bearer [REDACTED:jwt]", 1},
        // Secret API keys, untyped and typed.
        RedactionCase{"api_key_19", "sk-abcdefghij012345678", "sk-abcdefghij012345678", 0},
        RedactionCase{"api_key_20", "sk-abcdefghij0123456789 x", "[REDACTED:api_key] x", 1},
        RedactionCase{"api_key_untyped_hyphen", "sk-abc-defghij0123456789xyz",
                      "sk-abc-defghij0123456789xyz", 0},
        RedactionCase{"api_key_upper", "SK-abcdefghij0123456789", "SK-abcdefghij0123456789", 0},
        RedactionCase{"api_key_project", "OPENAI_API_KEY=" + kProjectKey + "\n",
                      "OPENAI_API_KEY=[REDACTED:api_key]\n", 1},
        RedactionCase{"api_key_project_short", "sk-proj-settings", "sk-proj-settings", 0},
        RedactionCase{"api_key_anthropic", "x-api-key: " + kAnthropicKey,
                      "x-api-key: [REDACTED:api_key]", 1},
        RedactionCase{"api_key_service_account", "key " + kServiceKey + ".",
                      "key [REDACTED:api_key].", 1},
        RedactionCase{"api_key_inside_disk", "disk-0123456789abcdef01234567",
                      "disk-0123456789abcdef01234567", 0},
        RedactionCase{"api_key_inside_mask", "mask-0123456789abcdef01234567",
                      "mask-0123456789abcdef01234567", 0},
        RedactionCase{"api_key_inside_task", "task-0123456789abcdef01234567 done",
                      "task-0123456789abcdef01234567 done", 0},
        RedactionCase{"bearer_api_key", "Bearer sk-abcdefghij0123456789XYZ",
                      "Bearer [REDACTED:api_key]", 1},
        // GitHub and Slack tokens.
        RedactionCase{"github_classic", "git clone https://" + kGithubClassic + "@github.com/o/r",
                      "git clone https://[REDACTED:github_token]@github.com/o/r", 1},
        RedactionCase{"github_fine_grained", "GH_TOKEN=" + kGithubFineGrained,
                      "GH_TOKEN=[REDACTED:github_token]", 1},
        RedactionCase{"github_words", "see ghp_readme and github_pat_docs",
                      "see ghp_readme and github_pat_docs", 0},
        RedactionCase{"slack_bot", "SLACK_BOT_TOKEN=" + kSlackBot,
                      "SLACK_BOT_TOKEN=[REDACTED:slack_token]", 1},
        RedactionCase{"slack_user", "token: " + kSlackUser, "token: [REDACTED:slack_token]", 1},
        RedactionCase{"slack_words", "xoxo-xoxo-gossip-girl and xoxb-bot-tokens",
                      "xoxo-xoxo-gossip-girl and xoxb-bot-tokens", 0},
        // PEM private-key blocks, and what only resembles them.
        RedactionCase{"private_key_rsa", "key:\n" + kRsaKey + "\nend",
                      "key:\n[REDACTED:private_key]\nend", 1},
        RedactionCase{"private_key_encrypted", kEncryptedKey, "[REDACTED:private_key]", 1},
        RedactionCase{"private_key_openssh_crlf", kOpenSshKey, "[REDACTED:private_key]", 1},
        RedactionCase{"public_key", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0C\n-----END PUBLIC KEY-----",
                      "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0C\n-----END PUBLIC KEY-----", 0},
        RedactionCase{"private_key_without_end", "-----BEGIN PRIVATE KEY-----\nMIIE and more text",
                      "-----BEGIN PRIVATE KEY-----\nMIIE and more text", 0},
        // AWS access key ids.
        RedactionCase{"aws_20", "AKIAABCDEFGHIJKLMNOP1234", "[REDACTED:aws_key]1234", 1},
        RedactionCase{"aws_temporary", "id=ASIAABCDEFGHIJKLMNOP", "id=[REDACTED:aws_key]", 1},
        RedactionCase{"aws_lower", "akiaabcdefghijklmnop", "akiaabcdefghijklmnop", 0},
        RedactionCase{"aws_inside_word", "XAKIAABCDEFGHIJKLMNOP", "XAKIAABCDEFGHIJKLMNOP", 0},
        // Credentials in URLs, of any scheme.
        RedactionCase{"basic_auth", "https://user:pa:ss@host/x", "https://[REDACTED-BASIC-AUTH]@host/x", 1},
        RedactionCase{"basic_auth_http", "see http://u:p@h", "see http://[REDACTED-BASIC-AUTH]@h", 1},
        RedactionCase{"basic_auth_postgres", "DATABASE_URL=postgres://app:s3cr3t@db:5432/app",
                      "DATABASE_URL=postgres://[REDACTED-BASIC-AUTH]@db:5432/app", 1},
        RedactionCase{"basic_auth_redis_no_user", "redis://:s3cr3t@cache:6379/0",
                      "redis://[REDACTED-BASIC-AUTH]@cache:6379/0", 1},
        RedactionCase{"basic_auth_upper_scheme", "HTTPS://u:p@h", "HTTPS://[REDACTED-BASIC-AUTH]@h", 1},
        RedactionCase{"basic_auth_no_password", "https://user@host", "https://user@host", 0},
        RedactionCase{"basic_auth_unicode_space", "https://u:p\xe2\x80\x83x@h", "https://u:p\xe2\x80\x83x@h", 0},
        RedactionCase{"basic_auth_query_not_user", "https://host?q=a:b@c and https://h/?x=a:b@c",
                      "https://host?q=a:b@c and https://h/?x=a:b@c", 0},
        RedactionCase{"basic_auth_mailto", "mailto:a:b@example.org", "mailto:a:b@example.org", 0},
        // The JSON of the reported fault, read as text: no match runs from one
        // string into the next.
        RedactionCase{"basic_auth_across_strings",
                      R"({"homepage":"http://example.com","email":"alice@example.org"})",
                      R"({"homepage":"http://example.com","email":"alice@example.org"})", 0},
        RedactionCase{"basic_auth_across_strings_with_colon",
                      R"(["http://example.com","admin:pw@host"])",
                      R"(["http://example.com","admin:pw@host"])", 0},
        // Bearer credentials: after an Authorization header anything, elsewhere
        // only what looks like a credential.
        RedactionCase{"bearer_english", "The bearer of bad news", "The bearer of bad news", 0},
        RedactionCase{"bearer_english_number", "bearer 100 shares", "bearer 100 shares", 0},
        RedactionCase{"bearer_inside_word", "Cupbearer abc12345678", "Cupbearer abc12345678", 0},
        RedactionCase{"bearer_with_digits", "token: Bearer abcdef123456",
                      "token: Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_long_letters", "Bearer abcdefghijKLMNOPQRSTuvwxyz",
                      "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_short_letters", "use a Bearer token", "use a Bearer token", 0},
        RedactionCase{"bearer_header", "Authorization: Bearer abc",
                      "Authorization: Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_header_case", "authorization:bearer\txyz==",
                      "authorization:Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_case", "bEaReR\tabc.d3f~+/==", "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_line_break", "Bearer\r\n  abc123def", "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_nbsp", "Bearer\xc2\xa0tok4567890", "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_no_space", "Bearerabc12345678", "Bearerabc12345678", 0},
        RedactionCase{"counts_add_up", kJwt + " " + kJwt + " AKIAABCDEFGHIJKLMNOP",
                      "[REDACTED:jwt] [REDACTED:jwt] [REDACTED:aws_key]", 3}),
    case_name);

TEST(ContainsSecretTest, TextReadingMatchesAnyPatternEvenInInvalidUtf8) {
  EXPECT_TRUE(contains_secret("\xff\xfe AKIAABCDEFGHIJKLMNOP", SecretReading::kText));
  EXPECT_TRUE(contains_secret("x Bearer abc12345", SecretReading::kText));
  EXPECT_FALSE(contains_secret("x Bearer abc", SecretReading::kText));
  EXPECT_FALSE(contains_secret("nothing to see \xff", SecretReading::kText));
  EXPECT_FALSE(contains_secret("[REDACTED:jwt] Bearer [REDACTED:bearer_token]", SecretReading::kText));
}

TEST(RedactionTest, HostileRepetitions) {
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += "https://a:";
  EXPECT_EQ(redact_secrets(hostile).count, 0u);
  // A word followed by a word is no credential, however many there are.
  std::string bearers;
  for (int i = 0; i < 200000; ++i) bearers += "Bearer ";
  RedactionResult r = redact_secrets(bearers);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.text, bearers);
  std::string headers;
  for (int i = 0; i < 100000; ++i) headers += "Authorization: Bearer x1 ";
  EXPECT_EQ(redact_secrets(headers).count, 100000u);
  // A key block that never ends is not one.
  std::string open_block = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 100000; ++i) open_block += "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMx\n";
  EXPECT_EQ(redact_secrets(open_block).count, 0u);
  EXPECT_EQ(redact_secrets(open_block, SecretReading::kJson).count, 0u);
}

// ---- JSON --------------------------------------------------------------------

using testing::shape_of;

class JsonRedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(JsonRedactionTest, RedactsStringValuesOnly) {
  const RedactionCase& c = GetParam();
  RedactionResult r = redact_secrets(c.input, SecretReading::kJson);
  EXPECT_EQ(r.text, c.expected);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(shape_of(r.text), shape_of(c.input));
  RedactionResult again = redact_secrets(r.text, SecretReading::kJson);
  EXPECT_EQ(again.text, r.text);
  EXPECT_EQ(again.count, 0u);
  const SecretScan scan = scan_secrets(c.input, SecretReading::kJson);
  EXPECT_EQ(scan.needs_redaction, c.count > 0);
  // What redaction leaves holds no secret in a value, decoded.
  EXPECT_FALSE(scan_secrets(r.text, SecretReading::kJson).needs_redaction);
}

const std::string kEscapedRsaKey = [] {
  std::string literal;
  json::append_string_literal(kRsaKey, literal);
  return literal;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRedactionTest,
    ::testing::Values(
        RedactionCase{"nothing", R"({"a": ["plain", 1.50, -0, null]})",
                      R"({"a": ["plain", 1.50, -0, null]})", 0},
        RedactionCase{"url_then_email",
                      R"({"homepage":"http://example.com","email":"alice@example.org"})",
                      R"({"homepage":"http://example.com","email":"alice@example.org"})", 0},
        RedactionCase{"url_then_colon_at", R"(["http://example.com","admin:pw@host"])",
                      R"(["http://example.com","admin:pw@host"])", 0},
        RedactionCase{"bearer_then_token", R"({"h":"Bearer","t":"abc123def456"})",
                      R"({"h":"Bearer","t":"abc123def456"})", 0},
        // Escapes hide nothing: each value is read decoded.
        RedactionCase{"escaped_slashes", R"({"k":"https:\/\/user:pw@host\/x"})",
                      R"({"k":"https://[REDACTED-BASIC-AUTH]@host/x"})", 1},
        RedactionCase{"escaped_letter", R"({"k":"sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ"})",
                      R"({"k":"[REDACTED:api_key]"})", 1},
        RedactionCase{"escaped_line_break", R"({"h":"Bearer\nabc123def"})",
                      R"({"h":"Bearer [REDACTED:bearer_token]"})", 1},
        RedactionCase{"private_key_in_string", "{\"pem\":" + kEscapedRsaKey + ",\"n\":1}",
                      R"({"pem":"[REDACTED:private_key]","n":1})", 1},
        // A changed value is written anew with the compact writer's escapes;
        // everything else keeps its bytes.
        RedactionCase{"quotes_in_value", R"({"k":"say \"Bearer abc12345678\" \u00e9"})",
                      "{\"k\":\"say \\\"Bearer [REDACTED:bearer_token]\\\" \xc3\xa9\"}", 1},
        RedactionCase{"layout_and_repeated_keys_kept",
                      "{ \"a\" : 1.50,\n  \"a\": \"AKIAABCDEFGHIJKLMNOP\" , \"b\":[ \"x\" ] }",
                      "{ \"a\" : 1.50,\n  \"a\": \"[REDACTED:aws_key]\" , \"b\":[ \"x\" ] }", 1},
        // Keys never change, whatever they hold.
        RedactionCase{"key_kept", R"({"Bearer abcdefgh12345":"Bearer abcdefgh12345"})",
                      R"({"Bearer abcdefgh12345":"Bearer [REDACTED:bearer_token]"})", 1},
        RedactionCase{"chat_turns",
                      R"({"messages":[{"role":"user","content":"http://example.com"},)"
                      R"({"role":"assistant","content":"ok"},)"
                      R"({"role":"user","content":"postgres://app:pw@db/x"}]})",
                      R"({"messages":[{"role":"user","content":"http://example.com"},)"
                      R"({"role":"assistant","content":"ok"},)"
                      R"({"role":"user","content":"postgres://[REDACTED-BASIC-AUTH]@db/x"}]})",
                      1}),
    case_name);

// How each reading sees the same bytes, and what a store of untyped bytes
// refuses (either reading).
TEST(ContainsSecretTest, ReadingsDiffer) {
  struct Case {
    std::string name;
    std::string bytes;
    bool text;
    bool json;
  };
  const std::vector<Case> cases = {
      {"escaped_key", R"({"k":"sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ"})", false, true},
      {"escaped_slashes", R"(["https:\/\/u:p@h"])", false, true},
      {"in_object_key", R"({"Bearer abcdefgh12345":1})", true, true},
      {"outside_strings", R"(AKIAABCDEFGHIJKLMNOP "x")", true, true},
      {"across_strings", R"({"a":"http://x.com","b":"u:p@h"})", false, false},
      {"unterminated_string", R"(["sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ)", false, false},
      {"nothing", R"({"a":"b\n"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains_secret(c.bytes, SecretReading::kText), c.text);
    EXPECT_EQ(contains_secret(c.bytes, SecretReading::kJson), c.json);
    EXPECT_EQ(contains_secret(c.bytes), c.text || c.json);
  }
}

TEST(ScanSecretsTest, KeysAreHeldNotRedacted) {
  struct Case {
    std::string name;
    std::string payload;
    bool needs_redaction;
    bool holds_unredacted;
  };
  const std::vector<Case> cases = {
      {"clean", R"({"a":"b"})", false, false},
      {"key_only", R"({"AKIAABCDEFGHIJKLMNOP":"b"})", false, true},
      {"value", R"({"a":"AKIAABCDEFGHIJKLMNOP"})", true, false},
      {"key_then_value", R"({"AKIAABCDEFGHIJKLMNOP":"AKIAABCDEFGHIJKLMNOP"})", true, false},
      {"value_then_key", R"({"a":"AKIAABCDEFGHIJKLMNOP","AKIAABCDEFGHIJKLMNOP":1})", true, false},
      {"invalid_utf8", "{\"a\":\"\xff\"}", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretScan scan = scan_secrets(c.payload, SecretReading::kJson);
    EXPECT_EQ(scan.needs_redaction, c.needs_redaction);
    // What the keys hold is known when nothing is to be redacted.
    if (!c.needs_redaction) {
      EXPECT_EQ(scan.holds_unredacted, c.holds_unredacted);
    }
  }
}

}  // namespace
}  // namespace quillmere
