// The pipeline over real payloads and over random bytes: every call returns a
// report whose figures agree with its output, and nothing crashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "test_support.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Picks the format from the parent directory's name: json, diff and cmd map directly. Files under
// chat are Anthropic when their name starts with anthropic and OpenAI otherwise, and any other
// directory is read as plain text.
InputFormat format_for(const fs::path& path) {
  std::string dir = path.parent_path().filename().string();
  if (dir == "json") return InputFormat::kJson;
  if (dir == "chat") {
    return path.filename().string().starts_with("anthropic") ? InputFormat::kAnthropicJson
                                                             : InputFormat::kOpenAiJson;
  }
  if (dir == "diff") return InputFormat::kGitDiff;
  if (dir == "cmd") return InputFormat::kCommandOutput;
  return InputFormat::kPlainText;
}

// Recounts both token figures with the same estimator. Requires passthrough exactly when the
// output equals the payload, and requires the transform list to form an unbroken chain starting at
// secret_redaction.
void check_consistent(const CompressionOutcome& outcome, const TokenEstimator& estimator,
                      std::string_view payload) {
  const auto& r = outcome.report;
  EXPECT_EQ(r.original_tokens, estimator.count_tokens(payload));
  EXPECT_EQ(r.compressed_tokens, estimator.count_tokens(outcome.output));
  EXPECT_EQ(r.budget->achieved_tokens, r.compressed_tokens);
  EXPECT_EQ(r.status == Status::kPassthrough, outcome.output == payload);
  ASSERT_FALSE(r.transforms.empty());
  EXPECT_EQ(r.transforms[0].id, "secret_redaction");
  // Each applied transform starts where the previous kept text ended.
  std::uint64_t current = r.transforms[0].tokens_after;
  for (std::size_t i = 1; i < r.transforms.size(); ++i) {
    const auto& t = r.transforms[i];
    EXPECT_EQ(t.tokens_before, current) << t.id;
    EXPECT_EQ(t.skipped_reason.has_value(), t.status == TransformStatus::kSkipped) << t.id;
    // Only applied transforms move the running count, and each must shrink it. For example,
    // redaction leaving 100, a transform applied 100 to 80, a skipped one at 80 and another
    // applied 80 to 70 must end at compressed_tokens 70.
    if (t.status == TransformStatus::kApplied) {
      EXPECT_LT(t.tokens_after, t.tokens_before) << t.id;
      current = t.tokens_after;
    }
  }
  EXPECT_EQ(current, r.compressed_tokens);
}

// Runs each non-Markdown corpus file through all three presets, once with a byte estimator and
// once with the selected one, with two extra transforms enabled. JSON output must still parse, and
// under the conservative preset it must hold the same value as the input.
TEST(CorpusTest, EveryFileUnderEveryPreset) {
  const fs::path corpus = testing::shared_dir() / "corpus";
  if (!fs::exists(corpus)) GTEST_SKIP() << "corpus not found at " << corpus;
  const testing::ByteEstimator bytes;
  const TokenEstimator& selected = select_estimator();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    ++files;
    auto payload = testing::read_file(entry.path());
    ASSERT_TRUE(payload.has_value());
    const InputFormat format = format_for(entry.path());
    for (Preset preset : {Preset::kConservative, Preset::kBalanced, Preset::kAggressive}) {
      // The cast gives both pointers the same type, which the braced list needs to deduce a single
      // element type.
      for (const TokenEstimator* estimator : {static_cast<const TokenEstimator*>(&bytes), &selected}) {
        SCOPED_TRACE(entry.path().string() + " " + std::string(preset_name(preset)));
        CompressionRequest request;
        request.preset = preset;
        request.policy.enabled = {"schema_compaction", "log_compaction"};
        request.experimental = true;
        request.task_scope = TaskScope::kChangeSummary;
        auto outcome = compress_payload(*payload, format, request, *estimator);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        check_consistent(*outcome, *estimator, *payload);
        if (is_json_format(format)) {
          auto before = json::parse(*payload);
          auto after = json::parse(outcome->output);
          ASSERT_TRUE(after.has_value());
          if (preset == Preset::kConservative) {
            EXPECT_TRUE(json::deep_equal(*before, *after));
          }
        }
      }
    }
  }
  // Fails when the corpus directory exists but yields no files, which would otherwise pass without
  // checking anything.
  EXPECT_GT(files, 0);
}

TEST(CorpusTest, RandomBytesInEveryFormatNeverCrash) {
  // A fixed seed makes the 400 payloads the same on every run, so a failure reproduces.
  std::mt19937 rng(7);
  const char alphabet[] = "{}[]\":,. \n\r\t\\aeyJsk-AKIA@/:0123456789\xff\xc3\xa9";
  for (int round = 0; round < 400; ++round) {
    std::string payload;
    std::size_t n = rng() % 200;
    // sizeof alphabet - 1 leaves out the array's terminating NUL, so only the listed bytes are
    // drawn, including ones that are not valid UTF-8; payloads run from 0 to 199 bytes.
    for (std::size_t i = 0; i < n; ++i) payload.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    for (std::size_t f = 0; f < kInputFormatCount; ++f) {
      CompressionRequest request;
      request.preset = Preset::kAggressive;
      request.experimental = true;
      request.task_scope = TaskScope::kChangeSummary;
      request.policy.enabled = {"schema_compaction", "log_compaction"};
      auto outcome = compress_payload(payload, static_cast<InputFormat>(f), request,
                                      heuristic_estimator());
      // A failure is allowed only as invalid input whose message starts with "invalid JSON: "; any
      // other error kind fails the test.
      if (outcome) {
        check_consistent(*outcome, heuristic_estimator(), payload);
      } else {
        EXPECT_EQ(outcome.error().kind, ErrorKind::kInvalidInput);
        EXPECT_TRUE(outcome.error().message.starts_with("invalid JSON: "));
      }
    }
  }
}

}  // namespace
}  // namespace quillmere
