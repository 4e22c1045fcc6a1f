// The three frames as the driver runs them: applied when they save tokens,
// rolled back when their inverse would not give the input back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "frames_test_util.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/tokens.h"

namespace quillmere {
namespace {

std::string record_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += "{\"id\":" + std::to_string(i) +
         ",\"url\":\"https://example.com/items/shared\",\"ok\":true}";
  }
  return s + "]";
}

std::string repeated_log(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "worker " + std::to_string(i % 4) + " took " + std::to_string(i * 7) + " ms\n";
  return s;
}

TEST(FramesInPipelineTest, StatusOfEachFrame) {
  struct Case {
    std::string name;
    std::string payload;
    InputFormat format;
    std::map<std::string, TransformStatus> expected;
    bool rollback_warning;
  };
  const std::vector<Case> cases = {
      {"record list",
       record_list(20),
       InputFormat::kJson,
       {{"json_field_fold", TransformStatus::kApplied},
        {"json_value_dict", TransformStatus::kApplied}},
       false},
      // The caller's frame-shaped object is escaped, so folding the records
      // around it is safe.
      {"document holding a frame-shaped object",
       "{\"records\":" + record_list(20) + R"(,"x":{"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]}})",
       InputFormat::kJson,
       {{"json_field_fold", TransformStatus::kApplied},
        {"json_value_dict", TransformStatus::kApplied}},
       false},
      {"log lines",
       repeated_log(50),
       InputFormat::kPlainText,
       {{"log_field_fold", TransformStatus::kApplied}},
       false},
      {"log lines sharing no template",
       "alpha 1\nbeta 2\ngamma 3\n",
       InputFormat::kCommandOutput,
       {{"log_field_fold", TransformStatus::kNoOp}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome =
        compress_payload(c.payload, c.format, CompressionRequest{}, heuristic_estimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    std::map<std::string, TransformStatus> seen;
    for (const auto& t : outcome->report.transforms) seen[t.id] = t.status;
    for (const auto& [id, status] : c.expected) {
      ASSERT_TRUE(seen.count(id)) << id;
      EXPECT_EQ(seen[id], status) << id;
    }
    bool warned = false;
    for (const auto& w : outcome->report.warnings)
      warned |= w.code == WarningCode::kSafetyDowngrade;
    EXPECT_EQ(warned, c.rollback_warning);

    // Whatever was kept decodes back to the payload.
    if (c.format == InputFormat::kJson) {
      auto expanded = expand_value_dict_text(outcome->output);
      ASSERT_TRUE(expanded.has_value());
      auto decoded = unfold_fields_text(*expanded);
      ASSERT_TRUE(decoded.has_value());
      if (!c.rollback_warning) {
        EXPECT_TRUE(json::deep_equal(*json::parse(*decoded), *json::parse(c.payload)));
      }
    } else if (outcome->output != c.payload) {
      EXPECT_EQ(unfold_log_fields(outcome->output), c.payload);
    }
  }
}

TEST(FramesInPipelineTest, CorpusLogsUnderBalanced) {
  auto files = testing_util::read_corpus({"logs"});
  if (files.empty())
    GTEST_SKIP() << "shared corpus not found under " << testing_util::corpus_root();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    auto outcome = compress_payload(file.bytes, InputFormat::kPlainText, CompressionRequest{},
                                    heuristic_estimator());
    ASSERT_TRUE(outcome.has_value());
    // The logs hold no terminal control, so rendering changes nothing.
    EXPECT_EQ(outcome->report.transforms.at(1).id, "terminal_render");
    EXPECT_EQ(outcome->report.transforms.at(1).status, TransformStatus::kNoOp);
    const auto& fold = outcome->report.transforms.at(2);
    ASSERT_EQ(fold.id, "log_field_fold");
    // Kept exactly when the frame has fewer tokens (a log full of hexadecimal
    // ids can double in size, and the fold has no profitability test of its
    // own).
    const std::string frame = fold_log_fields(file.bytes);
    const auto& estimator = heuristic_estimator();
    if (estimator.count_tokens(frame) < estimator.count_tokens(file.bytes)) {
      EXPECT_EQ(fold.status, TransformStatus::kApplied);
      EXPECT_EQ(outcome->output, frame);
    } else {
      EXPECT_EQ(fold.status, TransformStatus::kSkipped);
      EXPECT_EQ(fold.skipped_reason, SkippedReason::kWouldIncreaseTokens);
    }
    EXPECT_EQ(unfold_log_fields(outcome->output), file.bytes);
  }
}

}  // namespace
}  // namespace quillmere
