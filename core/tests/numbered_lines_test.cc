/*
 * Checks that strip_line_numbers takes runs of numbered lines off a text, leaving a header line, a
 * JSON table of runs and the bare lines, and that restore_line_numbers rebuilds the text from that
 * form. Stripping gives no value when no run qualifies. Restoring reports a malformed form as an
 * empty inner value and reports passing its output limit as an error. Every stripped case and
 * every corpus file that strips must restore to its exact bytes.
 */
#include "quillmere/numbered_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "frames_test_util.h"
#include "quillmere/frames.h"

namespace quillmere {
namespace {

const std::string kHead = "__qm_lines1__\n";

struct StripCase {
  std::string name;
  std::string input;
  std::string expected;  // empty: no numbered-lines form
};

class StripLineNumbersTest : public ::testing::TestWithParam<StripCase> {};

// Restoring must give the input back exactly, so stripping may lose nothing: carriage returns and
// unnumbered lines must survive.
TEST_P(StripLineNumbersTest, StripsRunsAndRestoresThem) {
  const StripCase& c = GetParam();
  auto stripped = strip_line_numbers(c.input);
  if (c.expected.empty()) {
    // The streamed message is evaluated only when the check fails, which is when there is a value
    // to print.
    EXPECT_FALSE(stripped.has_value()) << *stripped;
    return;
  }
  ASSERT_TRUE(stripped.has_value());
  EXPECT_EQ(*stripped, c.expected);
  auto restored = restore_line_numbers(*stripped, kUnlimitedOutput);
  ASSERT_TRUE(restored.has_value() && restored->has_value());
  EXPECT_EQ(**restored, c.input);
}

// Each run reads [first line index, line count, first number, width, separator], and width 0 means
// no padding. In arrow_and_bar, " 7 | p" gives width 2 and separator " | ". In
// alignment_change_breaks_the_run, "  9" takes three columns but "10" takes two, so the run starts
// at index 1. Three numbered lines are too few for a run, and four are enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripLineNumbersTest,
    ::testing::Values(
        StripCase{"colon_view_with_crlf",
                  "[File: a.py (9 lines total)]\r\n1457:    x = 1\r\n1458:\r\n1459:    y = 2\r\n"
                  "1460:    return x\n(Open file: a.py)",
                  kHead + R"([[1,4,1457,0,":"]])" +
                      "\n[File: a.py (9 lines total)]\r\n    x = 1\r\n\r\n    y = 2\r\n"
                      "    return x\n(Open file: a.py)"},
        StripCase{"cat_n_padding", "     8\ta\n     9\tb\n    10\tc\n    11\td\n",
                  kHead + R"([[0,4,8,6,"\t"]])" + "\na\nb\nc\nd\n"},
        StripCase{"arrow_and_bar", "  1→a\n  2→b\n  3→c\n  4→d\nx\n 7 | p\n 8 | q\n 9 | r\n10 | s",
                  kHead + R"([[0,4,1,3,"→"],[5,4,7,2," | "]])" + "\na\nb\nc\nd\nx\np\nq\nr\ns"},
        StripCase{"number_outgrows_width", "98:a\n99:b\n100:c\n101:d",
                  kHead + R"([[0,4,98,0,":"]])" + "\na\nb\nc\nd"},
        StripCase{"alignment_change_breaks_the_run", "  9:a\n10:b\n11:c\n12:d\n13:e\n",
                  kHead + R"([[1,4,10,0,":"]])" + "\n  9:a\nb\nc\nd\ne\n"},
        StripCase{"right_aligned_numbers_keep_the_run", "  9:a\n 10:b\n 11:c\n 12:d\n",
                  kHead + R"([[0,4,9,3,":"]])" + "\na\nb\nc\nd\n"},
        StripCase{"gap_breaks_the_run", "1:a\n2:b\n3:c\n5:d\n6:e\n", ""},
        StripCase{"leading_zeros_are_no_numbers", "01:a\n02:b\n03:c\n04:d\n", ""},
        StripCase{"too_short_a_run", "1:a\n2:b\n3:c\n", ""},
        StripCase{"no_separator", "1 a\n2 b\n3 c\n4 d\n", ""},
        StripCase{"invalid_utf8", "1:\xff\n2:a\n3:b\n4:c\n", ""}, StripCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

struct RestoreCase {
  std::string name;
  std::string input;
  std::string expected;  // "-": no numbered-lines form
};

class RestoreLineNumbersTest : public ::testing::TestWithParam<RestoreCase> {};

// A malformed form still gives an outer value, with nothing inside; the bounded test below is
// where an error comes back instead.
TEST_P(RestoreLineNumbersTest, RestoresWellFormedFormsOnly) {
  const RestoreCase& c = GetParam();
  auto restored = restore_line_numbers(c.input, kUnlimitedOutput);
  ASSERT_TRUE(restored.has_value());
  if (c.expected == "-") {
    EXPECT_FALSE(restored->has_value()) << **restored;
  } else {
    ASSERT_TRUE(restored->has_value());
    EXPECT_EQ(**restored, c.expected);
  }
}

// A body ending in a newline has a last, empty line, so index 1 of "a\n" exists but a run of two
// from it does not. number_overflow starts at the largest 64-bit value, so the second line's
// number would not fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreLineNumbersTest,
    ::testing::Values(
        RestoreCase{"two_runs", kHead + R"([[0,2,5,0,":"],[3,1,1,3,"|"]])" + "\na\nb\nc\nd",
                    "5:a\n6:b\nc\n  1|d"},
        RestoreCase{"no_runs", kHead + "[]\nplain", "plain"},
        RestoreCase{"run_on_the_last_empty_line", kHead + R"([[1,1,3,0,":"]])" + "\na\n", "a\n3:"},
        RestoreCase{"run_past_the_last_line", kHead + R"([[1,2,3,0,":"]])" + "\na\n", "-"},
        RestoreCase{"overlapping_runs", kHead + R"([[0,2,1,0,":"],[1,1,1,0,":"]])" + "\na\nb", "-"},
        RestoreCase{"zero_count", kHead + R"([[0,0,1,0,":"]])" + "\na", "-"},
        RestoreCase{"negative_start", kHead + R"([[-1,1,1,0,":"]])" + "\na", "-"},
        RestoreCase{"fraction", kHead + R"([[0,1,1.5,0,":"]])" + "\na", "-"},
        RestoreCase{"wide", kHead + R"([[0,1,1,65,":"]])" + "\na", "-"},
        RestoreCase{"long_separator", kHead + R"([[0,1,1,0,"123456789"]])" + "\na", "-"},
        RestoreCase{"four_fields", kHead + R"([[0,1,1,0]])" + "\na", "-"},
        RestoreCase{"number_overflow", kHead + R"([[0,2,18446744073709551615,0,":"]])" + "\na\nb",
                    "-"},
        RestoreCase{"no_table_line_end", kHead + "[]", "-"},
        RestoreCase{"not_json", kHead + "[[0,1\na", "-"},
        RestoreCase{"no_header", "1:a\n2:b", "-"}),
    [](const auto& info) { return info.param.name; });

// 1000 newlines make 1001 empty lines. Each line gets a 64-column number and ":", which is 65
// bytes, so the output is 1000 + 1001 * 65 = 66065 bytes: over 10000 but under 1000000.
TEST(NumberedLinesTest, RestoringIsBounded) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "\n";
  const std::string form = kHead + R"([[0,1001,1,64,":"]])" + "\n" + body;
  auto refused = restore_line_numbers(form, 10000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  auto allowed = restore_line_numbers(form, 1000000);
  ASSERT_TRUE(allowed.has_value() && allowed->has_value());
  EXPECT_EQ((*allowed)->size(), 1000u + 1001u * 65u);
}

TEST(NumberedLinesTest, RoundTripsTheCorpus) {
  auto files = testing_util::read_corpus({"logs", "cmd", "diff", "chat"});
  if (files.empty())
    GTEST_SKIP() << "shared corpus not found under " << testing_util::corpus_root();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    auto stripped = strip_line_numbers(file.bytes);
    // Files with no numbered-lines form are skipped; any file that strips must restore exactly.
    if (!stripped) continue;
    auto restored = restore_line_numbers(*stripped, kUnlimitedOutput);
    ASSERT_TRUE(restored.has_value() && restored->has_value());
    EXPECT_EQ(**restored, file.bytes);
  }
}

}  // namespace
}  // namespace quillmere
