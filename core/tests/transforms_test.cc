#include "quillmere/transforms.h"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/redaction.h"

namespace quillmere {
namespace {

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

auto case_name = [](const auto& info) { return info.param.name; };

class MinifyTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(MinifyTest, RemovesOnlyWhiteSpaceBetweenTokens) {
  auto out = minify_json(GetParam().input);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinifyTest,
    ::testing::Values(
        TextCase{"spaces_around_tokens", "{ \"a\" : [ 1 , 2 ] }", "{\"a\":[1,2]}"},
        TextCase{"space_in_strings_kept", "[ \"a b\" , \"x\\\" y \" ]", "[\"a b\",\"x\\\" y \"]"},
        TextCase{"escaped_backslash_ends_string", "[ \"a\\\\\" , 1 ]", "[\"a\\\\\",1]"},
        TextCase{"duplicate_keys_kept", "{ \"a\": 1, \"a\": 2 }", "{\"a\":1,\"a\":2}"},
        TextCase{"number_spellings_kept", "[ 1.0, 1e5, -0, 1E+2 ]", "[1.0,1e5,-0,1E+2]"},
        TextCase{"crlf_between_tokens", "{\r\n\t\"a\":\r\n 1\r\n}\r\n", "{\"a\":1}"},
        TextCase{"escapes_kept", "[\"\\u00e9\\n\"]", "[\"\\u00e9\\n\"]"},
        TextCase{"already_compact", "{\"a\":[1,2]}", "{\"a\":[1,2]}"},
        TextCase{"empty", "", ""}),
    case_name);

TEST(MinifyTest, RefusesTextThatIsNotOneDocument) {
  EXPECT_FALSE(minify_json("{\"a\":1} {\"b\":2}").has_value());
  EXPECT_FALSE(minify_json("{\"a\":").has_value());
}

TEST(SchemaCompactionTest, KeepsTheFirstExampleOnly) {
  struct Case {
    std::string input, expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"examples": ["a", "b", "c"]})", R"({"examples":["a"]})"},
           {R"({"examples":[{"x":1},{"y":2}]})", R"({"examples":[{"x":1}]})"},
           {R"({"examples":[]})", R"({"examples":[]})"},
           {R"({"examples":["only"]})", R"({"examples":["only"]})"},
           {R"({"examples":"text","b":{"examples":{"k":1}}})",
            R"({"examples":"text","b":{"examples":{"k":1}}})"},
           {R"({"examples":[{"examples":[1,2]},3]})", R"({"examples":[{"examples":[1]}]})"},
           {R"([{"p": {"examples": [1, 2]}}, 1.0])", R"([{"p":{"examples":[1]}},1.0])"},
       }) {
    auto out = compact_schema(c.input, 1);
    ASSERT_TRUE(out.has_value()) << c.input;
    EXPECT_EQ(*out, c.expected) << c.input;
  }
  EXPECT_FALSE(compact_schema("{", 1).has_value());
}

class LogCompactionTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(LogCompactionTest, CollapsesRunsOfThreeOrMore) {
  EXPECT_EQ(compact_log(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogCompactionTest,
    ::testing::Values(TextCase{"two_stay", "a\na\n", "a\na"},
                      TextCase{"three_collapse", "a\na\na\n", "a\n[repeated 3x]\na"},
                      TextCase{"five_collapse", "x\nx\nx\nx\nx", "x\n[repeated 5x]\nx"},
                      TextCase{"separate_runs", "a\na\na\nb\na\na\na\n",
                               "a\n[repeated 3x]\na\nb\na\n[repeated 3x]\na"},
                      TextCase{"crlf_same_line", "a\r\na\na\r\n", "a\n[repeated 3x]\na"},
                      TextCase{"cr_without_lf_differs", "a\r\na\ra\n", "a\na\ra"},
                      TextCase{"empty_lines_run", "\n\n\n\n\n", "\n[repeated 5x]\n"},
                      TextCase{"one_line_feed", "\n", ""},
                      TextCase{"empty", "", ""},
                      TextCase{"trailing_space_differs", "a\na \na\n", "a\na \na"}),
    case_name);

class DiffCompactionTest : public ::testing::TestWithParam<TextCase> {};

const std::string kHunk =
    "@@ -1,8 +1,8 @@\n c1\n c2\n c3\n-old\n+new\n c4\n c5\n c6\n";

TEST_P(DiffCompactionTest, KeepsHeadersAndChanges) {
  const bool keep_changes = GetParam().name.find("summary") == std::string::npos;
  EXPECT_EQ(compact_diff(GetParam().input, keep_changes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffCompactionTest,
    ::testing::Values(
        TextCase{"hunk", kHunk,
                 "@@ -1,8 +1,8 @@\n[3 context lines dropped]\n-old\n+new\n[3 context lines dropped]"},
        TextCase{"hunk_summary", kHunk, "@@ -1,8 +1,8 @@\n[8 lines dropped]"},
        TextCase{"file_headers", "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n---x\n",
                 "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n---x"},
        TextCase{"index_word", "indexes\nindex z\n", "[1 context lines dropped]\nindex z"},
        TextCase{"no_headers", "a\nb\n\nc\n", "[4 context lines dropped]"},
        TextCase{"empty", "", ""},
        TextCase{"crlf", "@@ x\r\n+a\r\n", "@@ x\n+a"},
        TextCase{"empty_line_counts", "@@ x\n\n+a\n", "@@ x\n[1 context lines dropped]\n+a"}),
    case_name);

struct RedactionCase {
  std::string name;
  std::string input;
  std::string expected;
  std::uint64_t count;
};

class RedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, ReplacesEachPatternInOrder) {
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
TEST_P(RedactionTest, ContainsSecretExactlyWhenRedactionFindsOne) {
  EXPECT_EQ(contains_secret(GetParam().input), GetParam().count > 0);
  EXPECT_FALSE(contains_secret(redact_secrets(GetParam().input).text));
}

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactionTest,
    ::testing::Values(
        RedactionCase{"nothing", "{\"a\": \"plain text\"}", "{\"a\": \"plain text\"}", 0},
        RedactionCase{"invalid_utf8_repaired", "a\xff" "b\xe2\x82", "a\xef\xbf\xbd" "b\xef\xbf\xbd", 0},
        RedactionCase{"jwt", "token=" + kJwt + ";", "token=[REDACTED:jwt];", 1},
        RedactionCase{"bearer_jwt", "Authorization: Bearer " + kJwt,
                      "Authorization: Bearer [REDACTED:jwt]", 1},
        RedactionCase{"api_key_19", "sk-abcdefghij012345678", "sk-abcdefghij012345678", 0},
        RedactionCase{"api_key_20", "sk-abcdefghij0123456789 x", "[REDACTED:api_key] x", 1},
        RedactionCase{"api_key_hyphen", "sk-proj-abcdefghij0123456789", "sk-proj-abcdefghij0123456789", 0},
        RedactionCase{"bearer_api_key", "Bearer sk-abcdefghij0123456789XYZ",
                      "Bearer [REDACTED:api_key]", 1},
        RedactionCase{"aws_20", "AKIAABCDEFGHIJKLMNOP1234", "[REDACTED:aws_key]1234", 1},
        RedactionCase{"basic_auth", "https://user:pa:ss@host/x", "https://[REDACTED-BASIC-AUTH]@host/x", 1},
        RedactionCase{"basic_auth_http", "see http://u:p@h", "see http://[REDACTED-BASIC-AUTH]@h", 1},
        RedactionCase{"basic_auth_no_password", "https://user@host", "https://user@host", 0},
        RedactionCase{"basic_auth_upper_scheme", "HTTPS://u:p@h", "HTTPS://u:p@h", 0},
        RedactionCase{"basic_auth_unicode_space", "https://u:p\xe2\x80\x83x@h", "https://u:p\xe2\x80\x83x@h", 0},
        RedactionCase{"bearer_case", "bEaReR\tabc.def~+/==", "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_line_break", "Bearer\r\n  abc", "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_nbsp", "Bearer\xc2\xa0tok", "Bearer [REDACTED:bearer_token]", 1},
        RedactionCase{"bearer_no_space", "Bearerabc", "Bearerabc", 0},
        // Only the bearer word ignores case: the other patterns stay exact.
        RedactionCase{"api_key_upper", "SK-abcdefghij0123456789", "SK-abcdefghij0123456789", 0},
        RedactionCase{"aws_lower", "akiaabcdefghijklmnop", "akiaabcdefghijklmnop", 0},
        RedactionCase{"jwt_upper", "EYJa.b.c", "EYJa.b.c", 0},
        RedactionCase{"counts_add_up", kJwt + " " + kJwt + " AKIAABCDEFGHIJKLMNOP",
                      "[REDACTED:jwt] [REDACTED:jwt] [REDACTED:aws_key]", 3}),
    case_name);

TEST(ContainsSecretTest, MatchesAnyPatternEvenInInvalidUtf8) {
  EXPECT_TRUE(contains_secret("\xff\xfe AKIAABCDEFGHIJKLMNOP"));
  EXPECT_TRUE(contains_secret("x Bearer abc"));
  EXPECT_FALSE(contains_secret("nothing to see \xff"));
  EXPECT_FALSE(contains_secret("[REDACTED:jwt] Bearer [REDACTED:bearer_token]"));
}

TEST(RedactionTest, HostileRepetitions) {
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += "https://a:";
  EXPECT_EQ(redact_secrets(hostile).count, 0u);
  std::string bearers;
  for (int i = 0; i < 200000; ++i) bearers += "Bearer ";
  // Each "Bearer Bearer" pair is a word and a credential.
  RedactionResult r = redact_secrets(bearers);
  EXPECT_EQ(r.count, 100000u);
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "Bearer [REDACTED:bearer_token] ";
  EXPECT_EQ(r.text, expected);
}

}  // namespace
}  // namespace quillmere
