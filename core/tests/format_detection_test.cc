// InputFormat::kDetect: the rules of detect_input_format, and the driver
// compressing a detected payload exactly as it compresses the format it
// names, with that format in its report.

#include <gtest/gtest.h>

#include <string>

#include "quillmere/formats.h"
#include "quillmere/pipeline.h"
#include "quillmere/request.h"
#include "test_support.h"

namespace quillmere {
namespace {

// One row of the parameter table: a payload and the format detection must name for it, with `name`
// used both as the test-name suffix and as the printed parameter.
struct DetectCase {
  const char* name;
  std::string payload;
  InputFormat expected;
};

// Lets gtest print a failing case by its name rather than dumping the payload bytes.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class DetectInputFormat : public ::testing::TestWithParam<DetectCase> {};

// Compares format names rather than enum values, so a mismatch prints as readable names.
TEST_P(DetectInputFormat, NamesTheFormat) {
  const DetectCase& c = GetParam();
  auto detected = detect_input_format(c.payload);
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(input_format_name(*detected), input_format_name(c.expected));
}

// The driver runs twice with the same request and estimator, once told to detect and once told the
// expected format; equal outputs show that detection leads to the same compression, and the report
// must carry the resolved format rather than "detect".
TEST_P(DetectInputFormat, CompressesAsTheFormatItNames) {
  const DetectCase& c = GetParam();
  CompressionRequest request;
  testing::ByteEstimator bytes;
  auto detected = compress_payload(c.payload, InputFormat::kDetect, request, bytes);
  auto named = compress_payload(c.payload, c.expected, request, bytes);
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(detected->output, named->output);
  EXPECT_EQ(detected->report.format, input_format_name(c.expected));
}

// Timestamped lines that share one template still count as command output, not as some richer
// format.
const std::string kLog =
    "12:00:01 worker 1 started job 17\n12:00:02 worker 2 started job 18\n"
    "12:00:03 worker 3 started job 19\n";

// Anthropic is recognised by a `system` key, a tool with `input_schema`, or a `tool_result` block,
// while OpenAI-style tools with typed text blocks stay OpenAI; a non-array `messages` and any bare
// JSON value fall to plain JSON; a diff needs `---`/`+++` directly followed by a hunk header (a
// blank line in between or no hunk fails); unparsable JSON, bracketed logs, non-UTF-8 and empty
// input all fall to command output.
INSTANTIATE_TEST_SUITE_P(
    Rules, DetectInputFormat,
    ::testing::Values(
        DetectCase{"OpenAi", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                   InputFormat::kOpenAiJson},
        DetectCase{"AnthropicBySystem", R"({"system":"be brief","messages":[]})",
                   InputFormat::kAnthropicJson},
        DetectCase{"AnthropicByToolSchema",
                   R"({"tools":[{"name":"f","input_schema":{}}],"messages":[]})",
                   InputFormat::kAnthropicJson},
        DetectCase{"AnthropicByBlock",
                   R"({"messages":[{"role":"user","content":[{"type":"tool_result"}]}]})",
                   InputFormat::kAnthropicJson},
        DetectCase{"OpenAiToolsAreNotAnthropic",
                   R"({"tools":[{"type":"function","function":{"parameters":{}}}],)"
                   R"("messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})",
                   InputFormat::kOpenAiJson},
        DetectCase{"MessagesNotAnArray", R"({"messages":"hi"})", InputFormat::kJson},
        DetectCase{"Object", "{\n  \"items\": [1, 2]\n}\n", InputFormat::kJson},
        DetectCase{"Array", "  [1, 2, 3]", InputFormat::kJson},
        DetectCase{"Number", "-3", InputFormat::kJson},
        DetectCase{"False", "false\n", InputFormat::kJson},
        DetectCase{"GitDiff", "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n",
                   InputFormat::kGitDiff},
        DetectCase{"UnifiedDiffAfterText",
                   "patch follows\n--- x.orig\n+++ x\n@@ -1 +1 @@\n-a\n+b\n",
                   InputFormat::kGitDiff},
        DetectCase{"DashesWithoutHunk", "--- x\n+++ y\nno hunk\n", InputFormat::kCommandOutput},
        DetectCase{"HunkTooLate", "--- x\n+++ y\n\n@@ -1 +1 @@\n", InputFormat::kCommandOutput},
        DetectCase{"BrokenJson", "{\"truncated\": ", InputFormat::kCommandOutput},
        DetectCase{"BracketedLog", "[INFO] ready\n[INFO] done\n", InputFormat::kCommandOutput},
        DetectCase{"Log", kLog, InputFormat::kCommandOutput},
        DetectCase{"NotUtf8", "caf\xe9 ok\n", InputFormat::kCommandOutput},
        DetectCase{"Empty", "", InputFormat::kCommandOutput}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return std::string(info.param.name); });

// Each payload has a NUL within the first kBinaryProbeBytes bytes; the last one puts it on the
// final probed byte. Explicit lengths keep the embedded NULs that a `const char*` constructor
// would stop at.
TEST(DetectInputFormat, RefusesBinaryInputInItsFirstBytesOnly) {
  for (const std::string& payload :
       {std::string("PK\x03\x04\0\0binary", 12), std::string("{}\0", 3),
        std::string(kBinaryProbeBytes - 1, 'x') + std::string(1, '\0')}) {
    auto detected = detect_input_format(payload);
    ASSERT_FALSE(detected.has_value());
    EXPECT_EQ(detected.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(detected.error().message, kBinaryInputMessage);
    // The driver must refuse a detected binary payload with the same message as the detector.
    auto compressed = compress_payload(payload, InputFormat::kDetect, CompressionRequest{},
                                       testing::ByteEstimator());
    ASSERT_FALSE(compressed.has_value());
    EXPECT_EQ(compressed.error().message, kBinaryInputMessage);
  }
  // The NUL sits at index kBinaryProbeBytes, one byte past the probe, so the text is accepted as
  // command output.
  std::string late = std::string(kBinaryProbeBytes, 'x') + std::string(1, '\0');
  EXPECT_EQ(detect_input_format(late), InputFormat::kCommandOutput);
}

// The name "detect" parses to kDetect, which is not a JSON format, and a report never shows it:
// plain text resolves to "command_output".
TEST(DetectInputFormat, IsSpelledDetectAndNeverReported) {
  EXPECT_EQ(input_format_from_name("detect"), InputFormat::kDetect);
  EXPECT_FALSE(is_json_format(InputFormat::kDetect));
  auto outcome = compress_payload("hello world\n", InputFormat::kDetect, CompressionRequest{},
                                  testing::ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->report.format, "command_output");
}

}  // namespace
}  // namespace quillmere
