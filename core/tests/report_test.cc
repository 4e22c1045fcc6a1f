/*
 * Tests how report_to_json serializes a CompressionReport built by build_report. Keys come in a
 * fixed order, absent sections are written as null, empty lists as [], and enum values as
 * snake_case strings. Other cases check the savings arithmetic, non-finite doubles written as
 * null, and compute_savings clamping at zero.
 */
#include "quillmere/report.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// Keys are collected in iteration order, so the comparison checks order as well as presence; v
// must be an object.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.get_object()) keys.emplace_back(kv.key());
  return keys;
}

TEST(ReportSerializationTest, AllKeysInOrderWithAbsentRecordsAsNull) {
  // With zero tokens both savings fields are 0.0 rather than a division by zero. The output also
  // shows the defaults build_report fills in: schema "2.0", status "passthrough", output_encoding
  // "native".
  CompressionReport r = build_report(0, 0, EstimatorInfo{"heuristic", std::nullopt, false}, true,
                                     "balanced", "json", "all", {}, {});
  json::Value v = report_to_json(r);
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{
                "schema_version", "original_tokens", "compressed_tokens", "saved_tokens",
                "savings_ratio", "savings_pct", "estimator", "status", "preset", "format",
                "output_encoding", "task_scope", "request_id", "pipeline", "quality", "budget",
                "encoding", "pruning", "cache", "retrieval", "output_savings", "bypass", "command",
                "ledger", "transforms", "warnings"}));
  EXPECT_EQ(json::write_compact(v),
            R"({"schema_version":"2.0","original_tokens":0,"compressed_tokens":0,)"
            R"("saved_tokens":0,"savings_ratio":0.0,"savings_pct":0.0,)"
            R"("estimator":{"backend":"heuristic","model":null,"is_exact":false},)"
            R"("status":"passthrough","preset":"balanced","format":"json",)"
            R"("output_encoding":"native","task_scope":"all","request_id":null,"pipeline":null,)"
            R"("quality":null,"budget":null,"encoding":null,"pruning":null,"cache":null,)"
            R"("retrieval":null,"output_savings":null,"bypass":null,"command":null,)"
            R"("ledger":null,"transforms":[],"warnings":[]})");
}

TEST(ReportSerializationTest, RecordsAndNonFiniteDoubles) {
  CompressionReport r = build_report(10, 4, EstimatorInfo{"x", "o200k_base", true}, false,
                                     "aggressive", "json", "all", {}, {});
  // 10 tokens down to 4 saves 6, giving a ratio of 6/10 = 0.6 and 60 percent.
  EXPECT_EQ(r.saved_tokens, 6u);
  EXPECT_DOUBLE_EQ(r.savings_ratio, 0.6);
  EXPECT_DOUBLE_EQ(r.savings_pct, 60.0);
  // A NaN percentage here and an infinite transform ratio below are both written as null, since
  // JSON has no non-finite numbers.
  r.savings_pct = std::numeric_limits<double>::quiet_NaN();
  TransformReport t;
  t.id = "json_minify";
  t.version = "1.0.0";
  t.status = TransformStatus::kSkipped;
  t.skipped_reason = SkippedReason::kWouldIncreaseTokens;
  t.savings_ratio = std::numeric_limits<double>::infinity();
  r.transforms.push_back(t);
  r.warnings.push_back(Warning{WarningCode::kOutputEncodingIncreased, Severity::kWarn,
                               std::nullopt, "m"});
  // A default EncodingReport carries codec "toon", version "4.1" and roundtrip_verified true; the
  // negative token_delta is written signed.
  r.encoding = EncodingReport{};
  r.encoding->token_delta = -3;
  r.budget = BudgetReport{BudgetStatus::kBestEffort, 3, 1, 4};
  r.retrieval = RetrievalReport{"default", "sha256", 1, std::nullopt, 5, 0};
  // A default QualityReport carries eval_profile_id "unvalidated" and gate_passed false.
  r.quality = QualityReport{};
  r.quality->task_scope = "all";
  // Positional fields, in order: requested, applied, preview, candidate, retained and pruned
  // items, evidence refs, preserve paths.
  r.pruning = PruningReport{true, false, false, 1, 2, 3, 4, {"/a"}};
  json::Value v = report_to_json(r);
  const auto& o = v.get_object();
  EXPECT_TRUE(o.at("savings_pct").is_null());
  EXPECT_EQ(json::write_compact(o.at("transforms")),
            R"([{"id":"json_minify","version":"1.0.0","tokens_before":0,"tokens_after":0,)"
            R"("saved_tokens":0,"savings_ratio":null,"elapsed_micros":null,"status":"skipped",)"
            R"("skipped_reason":"would_increase_tokens","warnings":[]}])");
  EXPECT_EQ(json::write_compact(o.at("warnings")),
            R"([{"code":"output_encoding_increased","severity":"warn","transform":null,"message":"m"}])");
  EXPECT_EQ(json::write_compact(o.at("encoding")),
            R"({"codec":"toon","version":"4.1","roundtrip_verified":true,"tokens_before":0,)"
            R"("tokens_after":0,"token_delta":-3,"warnings":[]})");
  EXPECT_EQ(json::write_compact(o.at("budget")),
            R"({"status":"best_effort","target_tokens":3,"protected_floor":1,"achieved_tokens":4})");
  EXPECT_EQ(json::write_compact(o.at("retrieval")),
            R"({"store_namespace":"default","hash_algorithm":"sha256","marker_count":1,)"
            R"("ttl_seconds":null,"persisted_original_bytes":5,"skipped_original_bytes":0})");
  EXPECT_EQ(json::write_compact(o.at("quality")),
            R"({"eval_profile_id":"unvalidated","task_scope":"all","validated_ratio_band":null,)"
            R"("quality_retention":null,"contrastive_failure_rate":null,"gate_passed":false})");
  EXPECT_EQ(json::write_compact(o.at("pruning")),
            R"({"requested":true,"applied":false,"preview":false,"candidate_items":1,)"
            R"("retained_items":2,"pruned_items":3,"evidence_refs":4,"preserve_paths":["/a"]})");
  EXPECT_EQ(json::write_compact(o.at("estimator")),
            R"({"backend":"x","model":"o200k_base","is_exact":true})");
}

TEST(ReportSerializationTest, SavingsNeverNegative) {
  // A compressed count above the original gives 0 saved and ratio 0 rather than a negative or
  // wrapped unsigned value.
  Savings s = compute_savings(3, 5);
  EXPECT_EQ(s.saved, 0u);
  EXPECT_EQ(s.ratio, 0.0);
  // 0 to 0 gives ratio and pct of 0, not NaN.
  Savings zero = compute_savings(0, 0);
  EXPECT_EQ(zero.ratio, 0.0);
  EXPECT_EQ(zero.pct, 0.0);
}

}  // namespace
}  // namespace quillmere
