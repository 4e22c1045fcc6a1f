#include "quillmere/pipeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere/decode.h"
#include "quillmere/formats.h"
#include "quillmere/redaction.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ByteEstimator;

std::vector<std::string> ids_of(const std::vector<const TransformDescriptor*>& rows) {
  std::vector<std::string> ids;
  for (const auto* r : rows) ids.emplace_back(r->id);
  return ids;
}

struct SelectionCase {
  std::string name;
  Preset preset;
  InputFormat format;
  TaskScope scope;
  std::vector<std::string> enabled;
  std::vector<std::string> disabled;
  bool experimental;
  std::vector<std::string> expected;
};

class SelectCandidatesTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectCandidatesTest, PicksRowsInRegistryOrder) {
  const auto& c = GetParam();
  CompressionRequest request;
  request.preset = c.preset;
  request.task_scope = c.scope;
  request.policy.enabled = c.enabled;
  request.policy.disabled = c.disabled;
  request.experimental = c.experimental;
  EXPECT_EQ(ids_of(select_candidates(request, c.format)), c.expected);
}

using P = Preset;
using F = InputFormat;
using S = TaskScope;

INSTANTIATE_TEST_SUITE_P(
    Table, SelectCandidatesTest,
    ::testing::Values(
        SelectionCase{"json_balanced", P::kBalanced, F::kJson, S::kAll, {}, {}, false,
                      {"json_minify", "json_field_fold", "json_value_dict"}},
        SelectionCase{"json_conservative", P::kConservative, F::kJson, S::kAll, {}, {}, false,
                      {"json_minify"}},
        SelectionCase{"json_conservative_enabled_fold", P::kConservative, F::kJson, S::kAll,
                      {"json_field_fold"}, {}, false, {"json_minify", "json_field_fold"}},
        SelectionCase{"json_disabled_minify", P::kAggressive, F::kJson, S::kAll, {},
                      {"json_minify"}, false, {"json_field_fold", "json_value_dict"}},
        SelectionCase{"openai_default", P::kBalanced, F::kOpenAiJson, S::kAll, {}, {}, false,
                      {"json_minify", "tool_result_compaction"}},
        SelectionCase{"openai_conservative", P::kConservative, F::kOpenAiJson, S::kAll, {}, {},
                      false, {"json_minify"}},
        SelectionCase{"anthropic_schema_enabled", P::kBalanced, F::kAnthropicJson, S::kAll,
                      {"schema_compaction"}, {}, false,
                      {"json_minify", "schema_compaction", "tool_result_compaction"}},
        SelectionCase{"auto_nothing", P::kAggressive, F::kAuto, S::kAll, {"json_minify"}, {}, true,
                      {}},
        SelectionCase{"text_balanced", P::kBalanced, F::kPlainText, S::kAll, {}, {}, false,
                      {"terminal_render", "log_field_fold"}},
        SelectionCase{"text_render_disabled", P::kBalanced, F::kCommandOutput, S::kAll, {},
                      {"terminal_render"}, false, {"log_field_fold"}},
        SelectionCase{"log_compaction_needs_scope", P::kBalanced, F::kPlainText, S::kAll,
                      {"log_compaction"}, {}, false, {"terminal_render", "log_field_fold"}},
        SelectionCase{"log_compaction_general", P::kBalanced, F::kCommandOutput, S::kGeneral,
                      {"log_compaction"}, {}, false,
                      {"terminal_render", "log_field_fold", "log_compaction"}},
        SelectionCase{"diff_enabled_not_enough", P::kAggressive, F::kGitDiff, S::kCodeReview,
                      {"diff_compaction"}, {}, false, {}},
        SelectionCase{"diff_experimental", P::kAggressive, F::kGitDiff, S::kCodeReview, {}, {},
                      true, {"diff_compaction"}},
        SelectionCase{"diff_experimental_wrong_scope", P::kAggressive, F::kGitDiff, S::kAll, {},
                      {}, true, {}},
        SelectionCase{"diff_experimental_disabled", P::kBalanced, F::kPlainText,
                      S::kChangeSummary, {"log_compaction"}, {"diff_compaction"}, true,
                      {"terminal_render", "log_field_fold", "log_compaction"}},
        SelectionCase{"experimental_text_summary", P::kConservative, F::kPlainText,
                      S::kChangeSummary, {}, {}, true, {"diff_compaction"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// apply_transform outcomes

struct ApplyFixture {
  ByteEstimator estimator;
  std::vector<std::string> segments;
  CompressionRequest request;
  PipelineState state;

  void run(TransformKind kind, InputFormat format) {
    TransformContext ctx = make_transform_context(request, format, estimator, segments);
    apply_transform(kTransformRegistry[static_cast<std::size_t>(kind)], ctx, state);
  }
  void set_text(std::string text) {
    state.set_text(std::move(text));
    state.tokens = estimator.count_tokens(state.text());
  }
};

TEST(ApplyTransformTest, AppliedReportsSavings) {
  ApplyFixture f;
  f.set_text("{ \"a\" : 1 }");
  f.run(TransformKind::kJsonMinify, InputFormat::kJson);
  EXPECT_EQ(f.state.text(), "{\"a\":1}");
  ASSERT_EQ(f.state.transforms.size(), 1u);
  const auto& t = f.state.transforms[0];
  EXPECT_EQ(t.status, TransformStatus::kApplied);
  EXPECT_EQ(t.tokens_before, 11u);
  EXPECT_EQ(t.tokens_after, 7u);
  EXPECT_EQ(t.saved_tokens, 4u);
  EXPECT_DOUBLE_EQ(t.savings_ratio, 4.0 / 11.0);
  EXPECT_FALSE(t.skipped_reason.has_value());
}

TEST(ApplyTransformTest, TargetAlreadyMetSkipsWithoutRunning) {
  ApplyFixture f;
  f.set_text("{ \"a\" : 1 }");
  f.request.target_tokens = 11;
  f.run(TransformKind::kJsonMinify, InputFormat::kJson);
  EXPECT_EQ(f.state.text(), "{ \"a\" : 1 }");
  EXPECT_EQ(f.state.transforms[0].status, TransformStatus::kSkipped);
  EXPECT_EQ(f.state.transforms[0].skipped_reason, SkippedReason::kTargetAlreadyMet);
}

TEST(ApplyTransformTest, SameCountIsNoOpAndDropsTheNewText) {
  // "ab\r\n" and its compaction "ab" are one heuristic token each.
  ApplyFixture f;
  f.state.set_text("ab\r\n");
  f.state.tokens = 1;
  TransformContext ctx =
      make_transform_context(f.request, InputFormat::kPlainText, heuristic_estimator(), f.segments);
  apply_transform(kTransformRegistry[static_cast<std::size_t>(TransformKind::kLogCompaction)], ctx,
                  f.state);
  EXPECT_EQ(f.state.transforms[0].status, TransformStatus::kNoOp);
  EXPECT_EQ(f.state.text(), "ab\r\n");
}

TEST(ApplyTransformTest, StatusesAndReasons) {
  struct Case {
    std::string name;
    TransformKind kind;
    InputFormat format;
    Preset preset;
    std::string text;
    TransformStatus status;
    std::optional<SkippedReason> reason;
  };
  std::string repeated;
  for (int i = 0; i < 10; ++i) repeated += "same line\n";
  const std::vector<Case> cases = {
      {"invalid_utf8", TransformKind::kLogCompaction, InputFormat::kPlainText, Preset::kAggressive,
       "a\xff\na\na\n", TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat},
      {"routine_error", TransformKind::kJsonMinify, InputFormat::kPlainText, Preset::kBalanced,
       "not json", TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat},
      {"would_increase", TransformKind::kDiffCompaction, InputFormat::kGitDiff, Preset::kAggressive,
       "x", TransformStatus::kSkipped, SkippedReason::kWouldIncreaseTokens},
      {"no_op", TransformKind::kJsonMinify, InputFormat::kJson, Preset::kBalanced, "{\"a\":1}",
       TransformStatus::kNoOp, std::nullopt},
      {"over_cap_balanced", TransformKind::kLogCompaction, InputFormat::kPlainText,
       Preset::kBalanced, repeated, TransformStatus::kSkipped, SkippedReason::kNotEnabledInMode},
      {"within_cap_aggressive", TransformKind::kLogCompaction, InputFormat::kPlainText,
       Preset::kAggressive, repeated, TransformStatus::kApplied, std::nullopt},
      {"conservative_cap_zero", TransformKind::kLogCompaction, InputFormat::kPlainText,
       Preset::kConservative, "a\r\nb\r\nc\r\n", TransformStatus::kSkipped,
       SkippedReason::kNotEnabledInMode},
      {"keys_lost", TransformKind::kSchemaCompaction, InputFormat::kOpenAiJson, Preset::kAggressive,
       R"({"examples":[{"a":1},{"b":2}]})", TransformStatus::kRolledBack, std::nullopt},
      {"keys_not_checked_for_text", TransformKind::kSchemaCompaction, InputFormat::kPlainText,
       Preset::kAggressive, R"({"examples":[{"a":1},{"b":2}]})", TransformStatus::kApplied,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    f.request.preset = c.preset;
    f.set_text(c.text);
    f.run(c.kind, c.format);
    ASSERT_EQ(f.state.transforms.size(), 1u);
    const auto& t = f.state.transforms[0];
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.skipped_reason, c.reason);
    if (c.status != TransformStatus::kApplied) {
      EXPECT_EQ(f.state.text(), c.text);
      EXPECT_EQ(t.tokens_before, t.tokens_after);
      EXPECT_EQ(t.saved_tokens, 0u);
      EXPECT_EQ(t.savings_ratio, 0.0);
    }
    if (c.status == TransformStatus::kRolledBack) {
      ASSERT_EQ(f.state.warnings.size(), 1u);
      EXPECT_EQ(f.state.warnings[0].code, WarningCode::kSafetyDowngrade);
      EXPECT_EQ(f.state.warnings[0].message,
                "schema_compaction was rolled back: a safety invariant would have been violated");
    } else {
      EXPECT_TRUE(f.state.warnings.empty());
    }
  }
}

TEST(ApplyTransformTest, SavingExactlyAtTheCapPasses) {
  // schema_compaction under aggressive has the cap 0.5; the output is always
  // {"examples":["aaaa"]}, 21 bytes.
  for (auto [filler, status] : {std::pair{18, TransformStatus::kApplied},
                                std::pair{19, TransformStatus::kSkipped}}) {
    ApplyFixture f;
    f.request.preset = Preset::kAggressive;
    f.set_text("{\"examples\":[\"aaaa\",\"" + std::string(filler, 'b') + "\"]}");
    f.run(TransformKind::kSchemaCompaction, InputFormat::kPlainText);
    EXPECT_EQ(f.state.transforms[0].status, status) << filler;
  }
}

// ---------------------------------------------------------------------------
// Protected segments

TEST(ProtectedSegmentsTest, OpenAiSystemAndLastUser) {
  const std::string payload = R"({"messages":[
    {"role":"system","content":"sys one"},
    {"role":"user","content":"first"},
    {"role":"system","content":"sys two"},
    {"role":"user","content":"second"},
    {"role":"assistant","content":"reply"},
    {"role":"user","content":[{"type":"text","text":"third"}]}]})";
  CompressionRequest request;
  EXPECT_EQ(extract_protected_segments(payload, InputFormat::kOpenAiJson, request),
            (std::vector<std::string>{"sys one", "sys two",
                                      R"([{"type":"text","text":"third"}])"}));
  request.protect_last_user_message = false;
  EXPECT_EQ(extract_protected_segments(payload, InputFormat::kOpenAiJson, request),
            (std::vector<std::string>{"sys one", "sys two"}));
}

TEST(ProtectedSegmentsTest, TableOfFormats) {
  struct Case {
    std::string name;
    InputFormat format;
    std::string payload;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"openai_last_user_without_content", InputFormat::kOpenAiJson,
       R"({"messages":[{"role":"user","content":"early"},{"role":"user"}]})", {}},
      {"openai_not_json", InputFormat::kOpenAiJson, "{", {}},
      {"openai_messages_not_array", InputFormat::kOpenAiJson, R"({"messages":{}})", {}},
      {"openai_null_content", InputFormat::kOpenAiJson,
       R"({"messages":[{"role":"system","content":null}]})", {"null"}},
      {"anthropic_string_system", InputFormat::kAnthropicJson,
       R"({"system":"be brief","messages":[{"role":"user","content":"hi"}]})",
       {"be brief", "hi"}},
      {"anthropic_array_system", InputFormat::kAnthropicJson,
       R"({"system":[ {"type":"text", "text":"x"} ],"messages":[]})",
       {R"([{"type":"text","text":"x"}])"}},
      {"anthropic_object_system", InputFormat::kAnthropicJson, R"({"system":{"a":1}})", {}},
      {"diff_headers", InputFormat::kGitDiff,
       "diff --git\n--- a/x\n+++ b/x\n---\n@@ -1 +1 @@\n-a\r\n+b\n@@\r\n",
       {"diff --git\n", "--- a/x\n", "+++ b/x\n", "@@ -1 +1 @@\n", "@@\n"}},
      {"json_none", InputFormat::kJson, R"({"messages":[{"role":"system","content":"x"}]})", {}},
      {"auto_none", InputFormat::kAuto, R"({"messages":[{"role":"system","content":"x"}]})", {}},
  };
  CompressionRequest request;
  for (const auto& c : cases) {
    EXPECT_EQ(extract_protected_segments(c.payload, c.format, request), c.expected) << c.name;
  }
}

// A system prompt with a line break and quotes: its decoded text never occurs
// in the JSON text, yet minifying leaves it intact and must be kept.
TEST(ProtectedSegmentsTest, ChatPromptWithEscapesIsMinified) {
  const std::string payload =
      "{\n  \"messages\": [\n    {\"role\": \"system\", \"content\": \"line one\\nsay \\\"hi\\\"\"},\n"
      "    {\"role\": \"user\", \"content\": \"question\"}\n  ]\n}";
  CompressionRequest request;
  auto outcome = compress_payload(payload, InputFormat::kOpenAiJson, request, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_EQ(outcome->report.transforms.size(), 3u);
  EXPECT_EQ(outcome->report.transforms[1].id, "json_minify");
  EXPECT_EQ(outcome->report.transforms[2].id, "tool_result_compaction");
  EXPECT_EQ(outcome->report.transforms[1].status, TransformStatus::kApplied);
  EXPECT_EQ(outcome->output,
            "{\"messages\":[{\"role\":\"system\",\"content\":\"line one\\nsay \\\"hi\\\"\"},"
            "{\"role\":\"user\",\"content\":\"question\"}]}");
  // The floor counts the decoded prompt and the user message.
  EXPECT_EQ(outcome->report.budget->protected_floor,
            std::string("line one\nsay \"hi\"question").size());
}

TEST(ProtectedSegmentsTest, CandidateThatChangesASegmentIsRolledBack) {
  // schema_compaction cuts the examples inside the protected user content.
  const std::string payload =
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"q","examples":["a","b"]}]}]})";
  CompressionRequest request;
  request.policy.enabled = {"schema_compaction"};
  request.preset = Preset::kAggressive;
  auto outcome = compress_payload(payload, InputFormat::kOpenAiJson, request, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  const auto& t = outcome->report.transforms;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[2].id, "schema_compaction");
  EXPECT_EQ(t[2].status, TransformStatus::kRolledBack);
  EXPECT_EQ(outcome->output, payload);
  EXPECT_EQ(outcome->report.warnings.back().code, WarningCode::kSafetyDowngrade);
}

TEST(ProtectedSegmentsTest, DiffHeadersMustSurviveWithTheirLineFeed) {
  // Compaction rewrites CRLF as LF, so a header followed by kept lines still
  // occurs with its line feed; a header that ends the output has none.
  std::string context;
  for (int i = 0; i < 5; ++i) context += " context line\r\n";
  struct Case {
    std::string payload;
    TransformStatus status;
  };
  for (const Case& c : {Case{"@@ -1 +1 @@\r\n" + context + "-a\r\n+b\r\n", TransformStatus::kApplied},
                        Case{"-a\r\n+b\r\n" + context + "@@ -9 +9 @@\r\n",
                             TransformStatus::kRolledBack}}) {
    CompressionRequest request;
    request.experimental = true;
    request.task_scope = TaskScope::kCodeReview;
    request.preset = Preset::kAggressive;
    auto outcome = compress_payload(c.payload, InputFormat::kGitDiff, request, ByteEstimator());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->report.transforms.back().id, "diff_compaction");
    EXPECT_EQ(outcome->report.transforms.back().status, c.status) << c.payload;
  }
}

// ---------------------------------------------------------------------------
// compress_payload end to end

TEST(CompressPayloadTest, EmptyPlainText) {
  auto outcome =
      compress_payload("", InputFormat::kPlainText, CompressionRequest{}, heuristic_estimator());
  ASSERT_TRUE(outcome.has_value());
  const auto& r = outcome->report;
  ASSERT_EQ(r.transforms.size(), 3u);
  EXPECT_EQ(r.transforms[0].id, "secret_redaction");
  EXPECT_EQ(r.transforms[0].status, TransformStatus::kNoOp);
  EXPECT_EQ(r.transforms[1].id, "terminal_render");
  EXPECT_EQ(r.transforms[2].id, "log_field_fold");
  EXPECT_EQ(r.status, Status::kPassthrough);
  EXPECT_EQ(r.original_tokens, 0u);
  EXPECT_EQ(r.compressed_tokens, 0u);
  EXPECT_EQ(r.savings_ratio, 0.0);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].code, WarningCode::kHeuristicBudgetUsed);
  EXPECT_EQ(r.warnings[0].message, "token counts are heuristic estimates (~bytes/4), not exact");
  EXPECT_FALSE(r.warnings[0].transform.has_value());
  EXPECT_EQ(r.warnings[1].code, WarningCode::kUnredactedContentPossible);
  EXPECT_EQ(r.warnings[1].transform, "secret_redaction");
  EXPECT_EQ(r.output_encoding, "native");
  EXPECT_EQ(r.budget->status, BudgetStatus::kNotRequested);
}

TEST(CompressPayloadTest, Errors) {
  struct Case {
    std::string name;
    std::string payload;
    InputFormat format;
    CompressionRequest request;
    ErrorKind kind;
    std::string message;
  };
  CompressionRequest bad_policy;
  bad_policy.policy.disabled = {"secret_redaction"};
  CompressionRequest toon;
  toon.encoding = OutputEncoding::kToon;
  const std::vector<Case> cases = {
      {"invalid_json", "{\"a\": }", InputFormat::kJson, {}, ErrorKind::kInvalidInput,
       "invalid JSON: syntax error at line 1, column 7"},
      {"invalid_chat", "[1,", InputFormat::kAnthropicJson, {}, ErrorKind::kInvalidInput,
       "invalid JSON: unexpected end of input at line 1, column 4"},
      {"policy_before_json", "{", InputFormat::kJson, bad_policy, ErrorKind::kConfig,
       "secret_redaction cannot be disabled: remove it from 'disable'"},
      {"toon_for_chat", "{}", InputFormat::kOpenAiJson, toon, ErrorKind::kInvalidInput,
       "TOON encoding is only valid for generic JSON input"},
  };
  for (const auto& c : cases) {
    auto outcome = compress_payload(c.payload, c.format, c.request, ByteEstimator());
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  // The same bytes as plain text compress normally.
  EXPECT_TRUE(compress_payload("{\"a\": }", InputFormat::kPlainText, {}, ByteEstimator()));
}

// A JSON payload whose documents would outgrow the call's memory limit is
// refused as invalid input, whether the first read or a later copy crosses
// it; the default limit leaves the result as it is. Generic JSON and text
// formats build no documents on the way (their transforms read the text in
// place), so no limit refuses them.
TEST(CompressPayloadTest, JsonMemoryLimit) {
  std::string rows = "[";
  for (int i = 0; i < 2000; ++i) {
    rows += (i == 0 ? "" : ",");
    rows += R"({"id": )" + std::to_string(i) + R"(, "name": "item", "tags": ["a", "b"]})";
  }
  rows += "]";
  // The rows as a tool's result in a chat request, whose document is read;
  // minifying it makes a text that the writer would spell otherwise (the
  // escape), which is read as a second document.
  const std::string payload =
      R"({"messages": [{"role": "user", "content": "list \u0041"}, {"role": "assistant", )"
      R"("tool_calls": [{"id": "c1", "type": "function", "function": {"name": "rows", )"
      R"("arguments": "{}"}}]}, {"role": "tool", "tool_call_id": "c1", "content": )" +
      json::write_compact(json::Value(rows)) + R"(}, {"role": "user", "content": "sum"}]})";
  json::MemoryBudget probe(std::size_t{1} << 30);
  std::size_t read_alone = 0;
  {
    json::Arena arena(&probe, payload.size());
    auto document = json::parse(payload, nullptr, arena.storage());
    ASSERT_TRUE(document.has_value());
    read_alone = probe.used();
  }
  const std::string message_head = "JSON payload would need more than ";
  for (std::size_t limit : {std::size_t{4096}, read_alone}) {
    SCOPED_TRACE(limit);
    auto refused = compress_payload(payload, InputFormat::kOpenAiJson, {}, ByteEstimator(), limit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(refused.error().message,
              message_head + std::to_string(limit) + " bytes of memory to compress");
  }
  for (InputFormat format : {InputFormat::kOpenAiJson, InputFormat::kJson}) {
    const std::string& input = format == InputFormat::kJson ? rows : payload;
    auto within =
        compress_payload(input, format, {}, ByteEstimator(), json_memory_limit(input.size()));
    auto unlimited = compress_payload(input, format, {}, ByteEstimator(),
                                      std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(within.has_value());
    ASSERT_TRUE(unlimited.has_value());
    EXPECT_EQ(within->output, unlimited->output);
    EXPECT_EQ(within->report.compressed_tokens, unlimited->report.compressed_tokens);
  }
  auto generic = compress_payload(rows, InputFormat::kJson, {}, ByteEstimator(), 4096);
  ASSERT_TRUE(generic.has_value());
  EXPECT_LT(generic->output.size(), rows.size());  // folded, without a document
  EXPECT_TRUE(compress_payload(rows, InputFormat::kPlainText, {}, ByteEstimator(), 4096));
}

TEST(CompressPayloadTest, PrettyJsonUnderPresets) {
  const std::string payload = "{\n  \"a\": [1, 2],\n  \"b\": \"x\"\n}\n";
  auto balanced = compress_payload(payload, InputFormat::kJson, {}, ByteEstimator());
  ASSERT_TRUE(balanced.has_value());
  std::vector<std::string> ids;
  for (const auto& t : balanced->report.transforms) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"secret_redaction", "json_minify", "json_field_fold",
                                           "json_value_dict"}));
  EXPECT_EQ(balanced->output, "{\"a\":[1,2],\"b\":\"x\"}");
  EXPECT_EQ(balanced->report.status, Status::kCompressed);
  EXPECT_EQ(balanced->report.output_encoding, "json");

  CompressionRequest conservative;
  conservative.preset = Preset::kConservative;
  auto c = compress_payload(payload, InputFormat::kJson, conservative, ByteEstimator());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->report.transforms.size(), 2u);
  EXPECT_EQ(c->report.preset, "conservative");
}

TEST(CompressPayloadTest, AutoOnlyRedacts) {
  const std::string payload = "{ \"messages\": [ {\"role\":\"system\",\"content\":\"x\"} ] }";
  auto outcome = compress_payload(payload, InputFormat::kAuto, {}, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->report.transforms.size(), 1u);
  EXPECT_EQ(outcome->report.format, "auto");
  EXPECT_EQ(outcome->output, payload);
  EXPECT_EQ(outcome->report.budget->protected_floor, 0u);
  EXPECT_EQ(outcome->report.status, Status::kPassthrough);
}

TEST(CompressPayloadTest, RedactionAloneMakesItCompressed) {
  const std::string payload = "key AKIAABCDEFGHIJKLMNOP";
  auto outcome = compress_payload(payload, InputFormat::kAuto, {}, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->output, "key [REDACTED:aws_key]");
  EXPECT_EQ(outcome->report.status, Status::kCompressed);
  EXPECT_EQ(outcome->report.transforms[0].status, TransformStatus::kApplied);
}

// ---------------------------------------------------------------------------
// Budgets

TEST(BudgetTest, StatusRules) {
  EXPECT_EQ(budget_status(std::nullopt, 5, 10), BudgetStatus::kNotRequested);
  EXPECT_EQ(budget_status(4, 5, 3), BudgetStatus::kUnreachable);
  EXPECT_EQ(budget_status(9, 5, 10), BudgetStatus::kBestEffort);
  EXPECT_EQ(budget_status(10, 5, 10), BudgetStatus::kMet);
  EXPECT_EQ(budget_status(0, 0, 0), BudgetStatus::kMet);
}

TEST(BudgetTest, TargetAgainstTheFloor) {
  const std::string payload =
      R"({ "messages": [ {"role": "system", "content": "0123456789"}, {"role": "assistant", "content": "reply"} ] })";
  // floor = 10 bytes of the system prompt
  struct Case {
    std::uint64_t target;
    bool transforms_ran;
    BudgetStatus status;
  };
  for (const Case& c : {Case{9, false, BudgetStatus::kUnreachable},
                        Case{10, true, BudgetStatus::kBestEffort},
                        Case{1000, true, BudgetStatus::kMet}}) {
    CompressionRequest request;
    request.target_tokens = c.target;
    auto outcome = compress_payload(payload, InputFormat::kOpenAiJson, request, ByteEstimator());
    ASSERT_TRUE(outcome.has_value());
    const auto& r = outcome->report;
    EXPECT_EQ(r.budget->protected_floor, 10u);
    EXPECT_EQ(r.budget->target_tokens, c.target);
    EXPECT_EQ(r.budget->status, c.status) << c.target;
    EXPECT_EQ(r.budget->achieved_tokens, r.compressed_tokens);
    EXPECT_EQ(r.transforms.size(), c.transforms_ran ? 3u : 1u);
    if (!c.transforms_ran) {
      EXPECT_EQ(r.warnings.back().code, WarningCode::kUnreachableTarget);
      EXPECT_EQ(r.warnings.back().message,
                "target 9 tokens is below the protected floor of 10 tokens");
      EXPECT_EQ(outcome->output, payload);
    }
    if (c.target == 1000) {
      EXPECT_EQ(r.transforms[1].skipped_reason, SkippedReason::kTargetAlreadyMet);
    }
  }
}

TEST(BudgetTest, EmptyPayloadWithTargetZeroIsMet) {
  CompressionRequest request;
  request.target_tokens = 0;
  auto outcome = compress_payload("", InputFormat::kPlainText, request, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->report.budget->status, BudgetStatus::kMet);
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// Redaction reads each JSON string decoded, so an escaped credential is
// redacted like any other, and the folds that write values anew show none.
TEST(SecretSafetyTest, EscapedSecretIsRedactedBeforeTheTransforms) {
  std::string records = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) records += ",";
    records += R"({"id":)" + std::to_string(i) +
               R"(,"key":"sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ","name":"service account"})";
  }
  records += "]";
  auto outcome = compress_payload(records, InputFormat::kJson, {}, testing::ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  const auto& t = outcome->report.transforms;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].id, "secret_redaction");
  EXPECT_EQ(t[0].status, TransformStatus::kApplied);
  for (const TransformReport& r : t) EXPECT_NE(r.status, TransformStatus::kRolledBack) << r.id;
  EXPECT_EQ(outcome->output.find("sk-ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_FALSE(contains_secret(outcome->output));
  auto decoded = decode_payload(outcome->output, DecodeFormat::kJson);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(testing::shape_of(*decoded), testing::shape_of(records));
  EXPECT_NE(decoded->find(R"("key":"[REDACTED:api_key]")"), std::string::npos);
}

// The fault reported from the field: a URL in one string and an at sign in a
// later one were read as one credential, and everything between was lost.
// Redaction changes string values only, in every JSON format.
TEST(SecretSafetyTest, RedactionKeepsEveryMemberAndMessage) {
  struct Case {
    std::string name;
    InputFormat format;
    std::string payload;
  };
  const std::string turns =
      R"([{"role":"user","content":"http://example.com"},{"role":"assistant","content":"ok"},)"
      R"({"role":"user","content":"admin:pw@host"},{"role":"assistant","content":"x"},)"
      R"({"role":"user","content":"postgres://app:pw@db/x and then alice@example.org"}])";
  const std::vector<Case> cases = {
      {"json", InputFormat::kJson,
       R"({"homepage":"http://example.com","email":"alice@example.org"})"},
      {"json_array", InputFormat::kJson, R"(["http://x.com","u:p@h","Bearer","abc123def456"])"},
      {"openai", InputFormat::kOpenAiJson, R"({"model":"m","messages":)" + turns + "}"},
      {"anthropic", InputFormat::kAnthropicJson,
       R"({"model":"m","system":"be brief","messages":)" + turns + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = compress_payload(c.payload, c.format, {}, testing::ByteEstimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(testing::shape_of(outcome->output), testing::shape_of(c.payload));
    EXPECT_EQ(outcome->output.find("app:pw@"), std::string::npos);
    EXPECT_EQ(outcome->output.find("http://[REDACTED"), std::string::npos);
  }
}

// Minify removes white space between strings; no pattern matches across a
// string's end, so it cannot make a secret appear, and one new turn does
// not roll back the minifying of a whole request.
TEST(SecretSafetyTest, NewTurnDoesNotUnminifyTheRequest) {
  const std::string turns = R"([
  {"role": "user", "content": "http://example.com"},
  {"role": "assistant", "content": "ok"},
  {"role": "user", "content": "admin:pw@host"}
])";
  for (InputFormat format : {InputFormat::kOpenAiJson, InputFormat::kAnthropicJson}) {
    SCOPED_TRACE(input_format_name(format));
    const std::string payload = "{\n  \"model\": \"m\",\n  \"messages\": " + turns + "\n}";
    auto outcome = compress_payload(payload, format, {}, testing::ByteEstimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const TransformReport* minify = nullptr;
    for (const TransformReport& r : outcome->report.transforms) {
      if (r.id == "json_minify") minify = &r;
    }
    ASSERT_NE(minify, nullptr);
    EXPECT_EQ(minify->status, TransformStatus::kApplied);
    EXPECT_EQ(outcome->output.find('\n'), std::string::npos);
    EXPECT_EQ(testing::shape_of(outcome->output), testing::shape_of(payload));
  }
}

// JSON held inside a tool result is a string to redaction: a credential
// behind that JSON's own escapes ("https:\/\/") is not a match there, and a
// compaction that writes the inner JSON anew would show it. Such a result is
// not kept.
TEST(SecretSafetyTest, ToolResultCompactionRevealsNoSecret) {
  std::string inner = "[\n";
  for (int i = 0; i < 40; ++i) {
    if (i) inner += ",\n";
    inner += "  {\"id\": " + std::to_string(i) +
             R"(, "url": "https:\/\/app:pw@db.example.com\/x", "state": "ready"})";
  }
  inner += "\n]";
  std::string content;
  json::append_string_literal(inner, content);
  const std::string payload =
      R"({"model":"m","messages":[{"role":"user","content":"list"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"q","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":)" +
      content + R"(},{"role":"user","content":"thanks"}]})";
  ASSERT_FALSE(contains_secret(payload, SecretReading::kJson));
  auto outcome = compress_payload(payload, InputFormat::kOpenAiJson, {}, testing::ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(contains_secret(outcome->output, SecretReading::kJson)) << outcome->output;
  EXPECT_EQ(testing::shape_of(outcome->output), testing::shape_of(payload));
}

}  // namespace
}  // namespace quillmere
