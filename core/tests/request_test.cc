#include "quillmere/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

struct ValidationCase {
  std::string name;
  CompressionRequest request;
  std::string error;  // empty: the request is valid
};

CompressionRequest with(auto change) {
  CompressionRequest r;
  change(r);
  return r;
}

std::vector<ValidationCase> validation_cases() {
  const std::string lossy_backend =
      "lossy pruning requires a durable retrieval backend (\"filesystem\"); \"memory\" would make "
      "dropped items unrecoverable";
  return {
      {"defaults", CompressionRequest{}, ""},
      {"lossy_ratio_zero", with([](auto& r) { r.lossy_ratio = 0.0; }), ""},
      {"lossy_ratio_one", with([](auto& r) { r.lossy_ratio = 1.0; }), ""},
      {"lossy_ratio_above_one", with([](auto& r) { r.lossy_ratio = 1.0000001; }),
       "lossy_ratio must be between 0.0 and 1.0, got 1.0000001"},
      {"lossy_ratio_negative", with([](auto& r) { r.lossy_ratio = -1.5; }),
       "lossy_ratio must be between 0.0 and 1.0, got -1.5"},
      {"lossy_ratio_two", with([](auto& r) { r.lossy_ratio = 2.0; }),
       "lossy_ratio must be between 0.0 and 1.0, got 2"},
      {"lossy_ratio_nan",
       with([](auto& r) { r.lossy_ratio = std::numeric_limits<double>::quiet_NaN(); }),
       "lossy_ratio must be between 0.0 and 1.0, got NaN"},
      {"lossy_ratio_inf",
       with([](auto& r) { r.lossy_ratio = std::numeric_limits<double>::infinity(); }),
       "lossy_ratio must be between 0.0 and 1.0, got inf"},
      {"lossy_ratio_huge", with([](auto& r) { r.lossy_ratio = 1e21; }),
       "lossy_ratio must be between 0.0 and 1.0, got 1000000000000000000000"},
      {"ttl_at_minimum", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_ttl_seconds = 86400;
       }),
       ""},
      {"ttl_below_minimum", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_ttl_seconds = 86399;
       }),
       "lossy pruning requires retrieval_ttl_seconds >= 86400 (got 86399); a near-immediate "
       "expiry has no real recoverability"},
      {"ttl_zero_without_lossy", with([](auto& r) { r.retrieval_ttl_seconds = 0; }), ""},
      {"lossy_default_ttl", with([](auto& r) { r.lossy_path = LossyPath::kHeuristic; }), ""},
      {"lossy_memory_backend", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_backend = "memory";
       }),
       lossy_backend},
      {"lossy_backend_quoted", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_backend = "a\"b\\c";
       }),
       "lossy pruning requires a durable retrieval backend (\"filesystem\"); \"a\\\"b\\\\c\" would "
       "make dropped items unrecoverable"},
      {"disabled_redaction", with([](auto& r) { r.policy.disabled = {"json_minify", "secret_redaction"}; }),
       "secret_redaction cannot be disabled: remove it from 'disable'"},
      {"disabled_redaction_other_case",
       with([](auto& r) { r.policy.disabled = {"Secret_Redaction"}; }), ""},
      {"pruning_without_target_or_ratio", with([](auto& r) { r.pruning = PruningPolicy{}; }),
       "pruning requires target_tokens or keep_ratio"},
      {"pruning_ratio_one", with([](auto& r) { r.pruning = PruningPolicy{1.0}; }), ""},
      {"pruning_ratio_zero", with([](auto& r) { r.pruning = PruningPolicy{0.0}; }),
       "keep_ratio must be greater than 0 and at most 1"},
      {"pruning_ratio_nan",
       with([](auto& r) { r.pruning = PruningPolicy{std::numeric_limits<double>::quiet_NaN()}; }),
       "keep_ratio must be greater than 0 and at most 1"},
      {"pruning_target_only", with([](auto& r) {
         r.pruning = PruningPolicy{};
         r.target_tokens = 10;
       }),
       ""},
      // A call that files anything has its namespace and location checked
      // before it starts; one that files nothing does not.
      {"lossy_namespace_with_slash", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_namespace = "a/b";
       }),
       "invalid retrieval namespace: \"a/b\""},
      {"lossy_namespace_dot_dot", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_namespace = "..";
       }),
       "invalid retrieval namespace: \"..\""},
      {"lossy_namespace_empty", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_namespace = "";
       }),
       "invalid retrieval namespace: \"\""},
      {"raw_capture_namespace_backslash", with([](auto& r) {
         r.raw_capture = true;
         r.retrieval_namespace = "a\\b";
       }),
       "invalid retrieval namespace: \"a\\\\b\""},
      {"namespace_at_the_longest", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_namespace = std::string(255, 'n');
       }),
       ""},
      {"namespace_too_long", with([](auto& r) {
         r.raw_capture = true;
         r.retrieval_namespace = std::string(256, 'n');
       }),
       "retrieval namespace is longer than 255 bytes"},
      {"unused_namespace_unchecked", with([](auto& r) { r.retrieval_namespace = "a/b"; }), ""},
      {"redis_location_bad_port", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_store = "redis://127.0.0.1:99999/0";
       }),
       "invalid Redis store location: bad port \"99999\""},
      {"redis_location_tls", with([](auto& r) {
         r.raw_capture = true;
         r.retrieval_store = "rediss://127.0.0.1:6380/0";
       }),
       "Redis store at 127.0.0.1:6380 asks for TLS (rediss://), which this build's hiredis does "
       "not support"},
      {"redis_location_well_formed", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_store = "redis://127.0.0.1:1/0";  // nothing is contacted
       }),
       ""},
      {"directory_not_looked_at", with([](auto& r) {
         r.lossy_path = LossyPath::kHeuristic;
         r.retrieval_store = "/no/such/dir";
       }),
       ""},
      // Only the first failing rule is reported.
      {"first_failure_wins", with([](auto& r) {
         r.pruning = PruningPolicy{0.0};
         r.policy.disabled = {"secret_redaction"};
         r.lossy_ratio = 5;
       }),
       "keep_ratio must be greater than 0 and at most 1"},
      {"redaction_before_ratio", with([](auto& r) {
         r.policy.disabled = {"secret_redaction"};
         r.lossy_ratio = 5;
       }),
       "secret_redaction cannot be disabled: remove it from 'disable'"},
  };
}

class ValidateRequestTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateRequestTest, AcceptsOrNamesTheFirstProblem) {
  auto result = validate_request(GetParam().request);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::kConfig);
    EXPECT_EQ(result.error().message, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ValidateRequestTest, ::testing::ValuesIn(validation_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PlainDecimalTest, NeverUsesAnExponent) {
  EXPECT_EQ(format_plain_decimal(1.5), "1.5");
  EXPECT_EQ(format_plain_decimal(0.0001), "0.0001");
  EXPECT_EQ(format_plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(format_plain_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_plain_decimal(1e300).size(), 301u);
}

TEST(NameTablesTest, RoundTripEverySpelling) {
  for (std::size_t i = 0; i < kInputFormatCount; ++i) {
    auto f = static_cast<InputFormat>(i);
    EXPECT_EQ(input_format_from_name(input_format_name(f)), f);
  }
  for (std::size_t i = 0; i < kTaskScopeCount; ++i) {
    auto s = static_cast<TaskScope>(i);
    EXPECT_EQ(task_scope_from_name(task_scope_name(s)), s);
  }
  EXPECT_EQ(preset_name(Preset::kAggressive), "aggressive");
  EXPECT_EQ(input_format_name(InputFormat::kCommandOutput), "command_output");
  EXPECT_EQ(task_scope_name(TaskScope::kAgentHistory), "agent_history");
  EXPECT_FALSE(preset_from_name("Balanced").has_value());
}

TEST(RegistryTest, RowsAreInRunOrderAndIndexedByKind) {
  const char* ids[] = {"json_minify",     "json_field_fold",        "json_value_dict",
                       "schema_compaction", "tool_result_compaction", "terminal_render",
                       "log_field_fold",  "log_compaction",         "diff_compaction"};
  for (std::size_t i = 0; i < kTransformCount; ++i) {
    EXPECT_EQ(kTransformRegistry[i].id, ids[i]);
    EXPECT_EQ(static_cast<std::size_t>(kTransformRegistry[i].kind), i);
    EXPECT_EQ(kTransformRegistry[i].version, "1.0.0");
  }
}

}  // namespace
}  // namespace quillmere
