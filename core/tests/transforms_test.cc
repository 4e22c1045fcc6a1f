/*
 * Table-driven tests of four text transforms: JSON minification, trimming of schema "examples"
 * arrays, collapsing of repeated log lines, and dropping of context lines from diffs. Each
 * parameterised suite feeds TextCase rows through one function and compares the whole output
 * string. case_name turns each row's name into the test's suffix, so a failure names its case.
 * Minify and schema compaction return an expected-like value whose error is checked first, while
 * log and diff compaction output is compared directly.
 */
#include "quillmere/transforms.h"

#include <gtest/gtest.h>

#include <string>


namespace quillmere {
namespace {

// One row of a parameterised suite; name becomes the gtest suffix, so it may hold only letters,
// digits and underscores.
struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

// Generic so that every suite's TestParamInfo<TextCase> can share it.
auto case_name = [](const auto& info) { return info.param.name; };

class MinifyTest : public ::testing::TestWithParam<TextCase> {};

// The rows pin down that whitespace inside strings survives, an escaped quote does not end a
// string but an escaped backslash does, duplicate keys and number spellings are left as written,
// and empty input gives empty output.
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

// Two documents back to back and a truncated document are both errors, not partial output.
TEST(MinifyTest, RefusesTextThatIsNotOneDocument) {
  EXPECT_FALSE(minify_json("{\"a\":1} {\"b\":2}").has_value());
  EXPECT_FALSE(minify_json("{\"a\":").has_value());
}

// With a limit of 1, every "examples" array at any depth keeps its first element, including one
// nested inside a kept example: [{"examples":[1,2]},3] becomes [{"examples":[1]}]. Non-array
// "examples" values and empty arrays are untouched, and output comes back minified.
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

// A run of N identical lines with N of 3 or more becomes first line, "[repeated Nx]", last line;
// runs of two stay. CRLF and LF count as the same ending but a lone CR does not, and the final
// line feed is dropped, so "\n" gives "".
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

// Header, three context lines, one removal, one addition, three context lines: eight body lines.
const std::string kHunk =
    "@@ -1,8 +1,8 @@\n c1\n c2\n c3\n-old\n+new\n c4\n c5\n c6\n";

TEST_P(DiffCompactionTest, KeepsHeadersAndChanges) {
  // The row name also picks the mode: any name containing "summary" runs with changes dropped.
  const bool keep_changes = GetParam().name.find("summary") == std::string::npos;
  EXPECT_EQ(compact_diff(GetParam().input, keep_changes), GetParam().expected);
}

// With changes kept, each run of context lines (including blank lines and "indexes", which is no
// header) becomes one count marker. In summary mode all eight body lines of kHunk become a single
// marker.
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

}  // namespace
}  // namespace quillmere
