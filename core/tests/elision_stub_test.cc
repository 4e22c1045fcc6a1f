/*
 * These tests check how long tool output is shortened and how compaction settings are checked.
 * build_stub keeps the first and last lines, puts a notice of what was left out with its retrieval
 * handle, and keeps error-like lines from the middle in order. is_telling_line decides which lines
 * those are, and duplicate_reference gives the text that stands for a repeated result. A
 * CompactionPolicy is validated through validate_request, which must return the exact config error
 * for each bound.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/compaction.h"
#include "quillmere/request.h"

namespace quillmere {
namespace {

// A fixed handle that is inserted verbatim into every expected stub.
const std::string kHandle = "qm:049419197767600";

// Lines "word 1" to "word count", each ending in a newline.
std::string numbered(int count, std::string_view word = "line") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += std::string(word) + " " + std::to_string(i) + "\n";
  return out;
}

// The expected notice. The tests pass 1234 as the token count, so that number shows up here.
std::string notice(int left_out, int total, int tokens) {
  return "[elided " + std::to_string(left_out) + " of " + std::to_string(total) + " lines, " +
         std::to_string(tokens) + " tokens; quillmere_retrieve handle: " + kHandle + "]";
}

struct StubCase {
  std::string name;
  std::string original;
  // Number of lines kept at the start and end of the text.
  std::size_t head = 3;
  std::size_t tail = 3;
  std::string stub;
  std::uint64_t left_out = 0;
  // Middle lines kept because they are telling lines.
  std::uint64_t kept = 0;
};

// Makes gtest print the case name instead of the raw struct.
void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

class StubTest : public ::testing::TestWithParam<StubCase> {};

TEST_P(StubTest, ShowsTheEdgesTheTellingLinesAndTheHandle) {
  const StubCase& c = GetParam();
  Stub stub = build_stub(c.original, 1234, kHandle, StubOptions{c.head, c.tail});
  EXPECT_EQ(stub.text, c.stub);
  EXPECT_EQ(stub.lines_left_out, c.left_out);
  EXPECT_EQ(stub.kept_lines, c.kept);
}

const std::string kLong = std::string(300, 'x');
// 239 ASCII bytes and then a character of three bytes that straddles the cut.
const std::string kStraddling = std::string(239, 'y') + "\xE2\x82\xAC" + "tail";

INSTANTIATE_TEST_SUITE_P(
    Cases, StubTest,
    ::testing::Values(
        StubCase{"plain_lines", numbered(10), 3, 3,
                 "line 1\nline 2\nline 3\n" + notice(4, 10, 1234) + "\nline 8\nline 9\nline 10",
                 4, 0},
        StubCase{"no_final_newline", "a\nb\nc\nd\ne", 1, 1, "a\n" + notice(3, 5, 1234) + "\ne", 3,
                 0},
        StubCase{"telling_lines_kept_in_order",
                 "start\nok\nsrc/match.c:317: warning\nok\nError: boom\nok\nTraceback (most recent "
                 "call last):\n  File \"x.py\", line 3, in f\nok\nend\n",
                 1, 1,
                 "start\n" + notice(4, 10, 1234) +
                     "\nsrc/match.c:317: warning\nError: boom\nTraceback (most recent call "
                     "last):\n  File \"x.py\", line 3, in f\nend",
                 4, 4},
        StubCase{"kept_lines_are_bounded", "head\n" + numbered(20, "FAILED test") + "tail\n", 1, 1,
                 "head\n" + notice(12, 22, 1234) +
                     "\nFAILED test 1\nFAILED test 2\nFAILED test 3\nFAILED test 4\nFAILED test "
                     "5\nFAILED test 6\nFAILED test 7\nFAILED test 8\ntail",
                 12, 8},
        StubCase{"short_text_shows_every_line", "one\ntwo\n", 3, 3,
                 "one\ntwo\n" + notice(0, 2, 1234), 0, 0},
        StubCase{"long_line_is_cut", kLong + "\nshort\n", 1, 1,
                 std::string(240, 'x') + "…\n" + notice(0, 2, 1234) + "\nshort", 0, 0},
        StubCase{"cut_never_splits_a_character", kStraddling, 1, 0,
                 std::string(239, 'y') + "…\n" + notice(0, 1, 1234), 0, 0},
        StubCase{"no_edges", numbered(3), 0, 0, notice(3, 3, 1234), 3, 0},
        StubCase{"empty", "", 3, 3, notice(0, 0, 1234), 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(TellingLineTest, ErrorsFailuresTracebacksAndLocations) {
  // Besides error words, file:line locations, tracebacks and system failure messages count as
  // telling.
  for (std::string_view line :
       {"error: expected ';'", "make: *** [Makefile:192: build] Error 2", "FAILED tests/x.py",
        "Traceback (most recent call last):", "  File \"/a/b.py\", line 12, in <module>",
        "src/libponyc/expr/match.c:317:5: note", "/usr/include/stdio.h:12", "Segmentation fault",
        "ld: undefined reference to `foo'", "E: Unable to locate package libgtest-dev",
        "cat: x: No such file or directory", "Permission denied"}) {
    EXPECT_TRUE(is_telling_line(line)) << line;
  }
  // "errorless" and "terrorist" show that a word merely containing "error" is not enough.
  for (std::string_view line :
       {"", "total 296", "-rw-r--r--  1 root root   9336 Apr 30 09:56 BUILD.md",
        "    12\tstatic ast_t* make_pattern_type(pass_opt_t* opt)", "errorless", "version 1.2.3",
        "terrorist"}) {
    EXPECT_FALSE(is_telling_line(line)) << line;
  }
}

TEST(DuplicateReferenceTest, NamesTheHandle) {
  EXPECT_EQ(duplicate_reference(kHandle),
            "[same output as an earlier tool result; quillmere_retrieve handle: " + kHandle + "]");
}

struct PolicyCase {
  std::string name;
  CompactionPolicy policy;
  std::string message;  // empty: valid
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

// Starts from default settings and applies one change. The capture-free lambdas below convert to
// this function pointer.
CompactionPolicy with(void (*change)(CompactionPolicy&)) {
  CompactionPolicy policy;
  change(policy);
  return policy;
}

class PolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTest, IsValidatedWithItsRequest) {
  const PolicyCase& c = GetParam();
  CompressionRequest request;
  request.compaction = c.policy;
  auto valid = validate_request(request);
  if (c.message.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // on an error.
    EXPECT_TRUE(valid.has_value()) << valid.error().message;
    return;
  }
  ASSERT_FALSE(valid.has_value());
  // Both the kind and the exact message must match.
  EXPECT_EQ(valid.error(), (CoreError{ErrorKind::kConfig, c.message}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyTest,
    ::testing::Values(
        PolicyCase{"defaults", CompactionPolicy{}, ""},
        PolicyCase{"no_recent_turns", with([](CompactionPolicy& p) { p.keep_recent_turns = 0; }),
                   "keep_recent_turns must be at least 1"},
        PolicyCase{"step_zero", with([](CompactionPolicy& p) { p.step = 0; }),
                   "step must be at least 1"},
        PolicyCase{"long_head", with([](CompactionPolicy& p) { p.head_lines = 101; }),
                   "head_lines and tail_lines must be at most 100"},
        PolicyCase{"long_tail", with([](CompactionPolicy& p) { p.tail_lines = 1000; }),
                   "head_lines and tail_lines must be at most 100"},
        PolicyCase{"bounds_are_allowed", with([](CompactionPolicy& p) {
                     p.head_lines = 100;
                     p.tail_lines = 0;
                     p.min_result_tokens = 0;
                   }),
                   ""},
        PolicyCase{"short_ttl", with([](CompactionPolicy& p) { p.retrieval_ttl_seconds = 3600; }),
                   "compaction requires retrieval_ttl_seconds >= 86400 (got 3600); a "
                   "near-immediate expiry would leave stubs that fetch nothing"},
        PolicyCase{"bad_namespace",
                   with([](CompactionPolicy& p) { p.retrieval_namespace = "a/b"; }),
                   "invalid retrieval namespace: \"a/b\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmere
