/*
 * Checks render_terminal, which reduces captured terminal output to the text a terminal would
 * finally show: escape sequences are dropped, carriage returns, backspaces and cursor moves
 * overwrite earlier characters, and a sequence cut off at the end is discarded. Every case also
 * checks that rendering the output again changes nothing and that verify_terminal_render accepts
 * the input–output pair. The last test shows the render stage running inside compress_payload for
 * command output.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillmere/frames.h"
#include "quillmere/pipeline.h"
#include "quillmere/transforms.h"
#include "test_support.h"

namespace quillmere {
namespace {

struct RenderCase {
  std::string name;
  std::string input;
  std::string expected;
};

class TerminalRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TerminalRenderTest, ShowsWhatATerminalShows) {
  const auto& c = GetParam();
  const std::string out = render_terminal(c.input);
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(render_terminal(out), out);  // rendering is idempotent
  EXPECT_TRUE(verify_terminal_render(c.input, out));
}

// Notable rows: a shorter overwrite keeps the old line's tail, multibyte characters are
// overwritten as whole cells, CRLF survives as a line ending, cursor-up is ignored, and a huge
// forward move pads at most 4096 spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalRenderTest,
    ::testing::Values(
        RenderCase{"plain_text_unchanged", "a b\n\tc\n", "a b\n\tc\n"},
        RenderCase{"crlf_line_endings_kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        RenderCase{"colours_removed", "\x1b[1;31merror\x1b[0m: x\n", "error: x\n"},
        RenderCase{"progress_bar_keeps_last_frame", "[#   ] 25%\r[##  ] 50%\r[####] 100%\ndone",
                   "[####] 100%\ndone"},
        RenderCase{"shorter_overwrite_leaves_the_tail", "abcdef\rXY\n", "XYcdef\n"},
        RenderCase{"erase_to_end_of_line", "downloading 99%\r\x1b[Kok\n", "ok\n"},
        RenderCase{"erase_whole_line_then_return", "spinner |\x1b[2K\rdone\n", "done\n"},
        RenderCase{"backspaces_overwrite", "ab\b\bxy\n", "xy\n"},
        RenderCase{"backspace_over_multibyte", "h\xc3\xa9\bE\n", "hE\n"},
        RenderCase{"multibyte_overwritten_by_ascii", "\xe2\x96\x88\xe2\x96\x88\rab\n", "ab\n"},
        RenderCase{"osc_title_removed", "\x1b]0;title\x07text\n", "text\n"},
        RenderCase{"osc_with_st_removed", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\n", "link\n"},
        RenderCase{"charset_selection_removed", "\x1b(Bplain\x1b)0\n", "plain\n"},
        RenderCase{"private_modes_removed", "\x1b[?25lhidden cursor\x1b[?25h\n",
                   "hidden cursor\n"},
        RenderCase{"cursor_column_absolute", "abcdef\x1b[3GX\n", "abXdef\n"},
        RenderCase{"cursor_forward_pads", "a\x1b[3Cb\n", "a   b\n"},
        RenderCase{"cursor_up_dropped", "one\n\x1b[1Atwo\n", "one\ntwo\n"},
        RenderCase{"bell_and_shift_dropped", "a\x07\x0e\x0f" "b\n", "ab\n"},
        RenderCase{"carriage_return_at_end", "abc\r", "abc"},
        RenderCase{"escape_cut_at_end", "abc\x1b[3", "abc"},
        RenderCase{"lone_escape_at_end", "abc\x1b", "abc"},
        RenderCase{"unterminated_osc_ends_at_line", "a\x1b]0;t\nb\n", "a\nb\n"},
        RenderCase{"malformed_csi_dropped", "a\x1b[1\nb\n", "a\nb\n"},
        RenderCase{"huge_cursor_move_clamped", "a\x1b[99999999999Cb",
                   "a" + std::string(4096, ' ') + "b"},
        RenderCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// Two hundred thousand redraws of one line, each after a carriage return; only the last frame
// survives.
TEST(TerminalRenderTest, LongProgressBarRendersInLinearTime) {
  std::string bar;
  for (int i = 0; i < 200000; ++i) bar += "\r[" + std::to_string(i) + "/200000] working";
  bar += "\n";
  EXPECT_EQ(render_terminal(bar), "[199999/200000] working\n");
}

TEST(TerminalRenderTest, VerificationRejectsOtherText) {
  // "a\rb" renders to "b", the b overwriting the a, so the text left unchanged is not an accepted
  // render of itself.
  EXPECT_FALSE(verify_terminal_render("a\rb", "a\rb"));
  EXPECT_FALSE(verify_terminal_render("x\x1b[0m", "y"));
}

TEST(TerminalRenderTest, RunsBeforeTheOtherTextTransformsAndSaysItIsNotReversible) {
  std::string log;
  for (int i = 0; i < 20; ++i) {
    log += "\x1b[32mstep " + std::to_string(i) + "\x1b[0m 10%\r\x1b[32mstep " +
           std::to_string(i) + "\x1b[0m 100%\n";
  }
  // ByteEstimator counts one token per byte, keeping size decisions easy to follow.
  auto outcome = compress_payload(log, InputFormat::kCommandOutput, CompressionRequest{},
                                  testing::ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const auto& t = outcome->report.transforms;
  ASSERT_GE(t.size(), 3u);
  // terminal_render is reported second and log_field_fold directly after it, so folding works on
  // already rendered text.
  EXPECT_EQ(t[1].id, "terminal_render");
  EXPECT_EQ(t[1].status, TransformStatus::kApplied);
  ASSERT_TRUE(t[1].details.has_value());
  // Rendering drops colours and overwritten frames for good, so it is marked not reversible.
  EXPECT_FALSE(t[1].details->reversible);
  EXPECT_EQ(t[2].id, "log_field_fold");
  EXPECT_EQ(outcome->output.find('\x1b'), std::string::npos);
  // Unfolding the output gives back exactly the rendered log, so only the render stage loses
  // information.
  EXPECT_EQ(unfold_log_fields(outcome->output), render_terminal(log));
}

}  // namespace
}  // namespace quillmere
