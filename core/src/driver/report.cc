/*
 * Turns the records of a compression run into JSON values and its enums into wire names. Each enum
 * is named by indexing a fixed table with its numeric value. Helper converters build one object
 * per sub-record and write null for absent optionals, absent sub-records and non-finite numbers,
 * so every key is present either way. build_report assembles a CompressionReport from the token
 * counts and run outcomes, taking its savings figures from compute_savings. report_to_json then
 * walks that report, nesting the transform, warning and sub-record converters. warning_to_json is
 * shared by the top-level, per-transform and encoding warning lists.
 */
#include "quillmere/report.h"

#include <array>
#include <cmath>

namespace quillmere {
namespace {

// The enum's numeric value is the table position, so reordering a table or its enum changes the
// emitted names without any error. A value at or past N, such as 4 for the two-entry status table,
// yields "unknown" rather than reading past the array.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("unknown");
}

constexpr std::array<std::string_view, 2> kStatusNames = {"compressed", "passthrough"};
constexpr std::array<std::string_view, 4> kBudgetStatusNames = {"not_requested", "met",
                                                                "best_effort", "unreachable"};
constexpr std::array<std::string_view, 4> kTransformStatusNames = {"applied", "no_op", "skipped",
                                                                   "rolled_back"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warn", "critical"};
constexpr std::array<std::string_view, 9> kWarningCodeNames = {
    "unreachable_target",        "unredacted_content_possible", "safety_downgrade",
    "security_field_altered",    "heuristic_budget_used",       "prefix_modified",
    "output_encoding_increased", "retrieval_store_unavailable", "output_encoding_skipped"};
constexpr std::array<std::string_view, 15> kSkippedReasonNames = {
    "target_already_met",
    "not_applicable_to_format",
    "not_enabled_in_mode",
    "incompatible_with_lossy",
    "experimental_flag_required",
    "disabled_by_user",
    "would_increase_tokens",
    "filter_untrusted",
    "filter_failed_verify",
    "bypass_env_set",
    "unsupported_command_shape",
    "pipe_or_heredoc_not_rewritten",
    "binary_output_detected",
    "unsafe_command_passthrough",
    "duplicate_keys"};

json::Value str(std::string_view s) { return json::Value(json::String(s.data(), s.size())); }

// NaN and infinities have no JSON literal, so they are written as null rather than as an invalid
// number.
json::Value num(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// An absent string is written as null, so the key stays in the object.
json::Value opt_str(const std::optional<std::string>& s) {
  return s ? str(*s) : json::Value(nullptr);
}

json::Value opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value opt_num(const std::optional<double>& v) { return v ? num(*v) : json::Value(nullptr); }

json::Value warnings_to_json(const std::vector<Warning>& warnings) {
  json::Array arr;
  arr.reserve(warnings.size());
  for (const auto& w : warnings) arr.push_back(warning_to_json(w));
  return arr;
}

// The ten fixed keys are always written, and details appears only when the transform recorded
// them. Inside details, each named count becomes a key of its own beside reversible.
// elided_results is added only when elided items were recorded, with one object per item in their
// stored order.
json::Value transform_to_json(const TransformReport& t) {
  json::Object o;
  o.reserve(10);
  o["id"] = str(t.id);
  o["version"] = str(t.version);
  o["tokens_before"] = t.tokens_before;
  o["tokens_after"] = t.tokens_after;
  o["saved_tokens"] = t.saved_tokens;
  o["savings_ratio"] = num(t.savings_ratio);
  o["elapsed_micros"] = opt_u64(t.elapsed_micros);
  o["status"] = str(transform_status_name(t.status));
  // When there is no skipped reason, the key is still written, as null.
  o["skipped_reason"] = t.skipped_reason ? str(skipped_reason_name(*t.skipped_reason)) : nullptr;
  o["warnings"] = warnings_to_json(t.warnings);
  if (t.details) {
    json::Object d;
    d["reversible"] = t.details->reversible;
    for (const auto& [name, count] : t.details->counts) d[name] = count;
    if (t.details->elided) {
      json::Array items;
      items.reserve(t.details->elided->size());
      for (const ElisionItem& e : *t.details->elided) {
        json::Object item;
        item["path"] = str(e.path);
        item["tool"] = e.tool ? str(*e.tool) : json::Value(nullptr);
        item["handle"] = str(e.handle);
        item["tokens_before"] = e.tokens_before;
        item["tokens_after"] = e.tokens_after;
        item["duplicate"] = e.duplicate;
        items.push_back(std::move(item));
      }
      d["elided_results"] = std::move(items);
    }
    o["details"] = std::move(d);
  }
  return o;
}

// target_tokens is null when no target is set; the floor and the achieved count are always
// written.
json::Value budget_to_json(const BudgetReport& b) {
  json::Object o;
  o["status"] = str(budget_status_name(b.status));
  o["target_tokens"] = opt_u64(b.target_tokens);
  o["protected_floor"] = b.protected_floor;
  o["achieved_tokens"] = b.achieved_tokens;
  return o;
}

json::Value encoding_to_json(const EncodingReport& e) {
  json::Object o;
  o["codec"] = str(e.codec);
  o["version"] = str(e.version);
  o["roundtrip_verified"] = e.roundtrip_verified;
  o["tokens_before"] = e.tokens_before;
  o["tokens_after"] = e.tokens_after;
  o["token_delta"] = e.token_delta;
  o["warnings"] = warnings_to_json(e.warnings);
  return o;
}

json::Value pruning_to_json(const PruningReport& p) {
  json::Object o;
  o["requested"] = p.requested;
  o["applied"] = p.applied;
  o["preview"] = p.preview;
  o["candidate_items"] = p.candidate_items;
  o["retained_items"] = p.retained_items;
  o["pruned_items"] = p.pruned_items;
  o["evidence_refs"] = p.evidence_refs;
  json::Array paths;
  for (const auto& s : p.preserve_paths) paths.push_back(str(s));
  o["preserve_paths"] = std::move(paths);
  return o;
}

json::Value quality_to_json(const QualityReport& q) {
  json::Object o;
  o["eval_profile_id"] = str(q.eval_profile_id);
  o["task_scope"] = str(q.task_scope);
  o["validated_ratio_band"] = opt_str(q.validated_ratio_band);
  o["quality_retention"] = opt_num(q.quality_retention);
  o["contrastive_failure_rate"] = opt_num(q.contrastive_failure_rate);
  o["gate_passed"] = q.gate_passed;
  return o;
}

json::Value retrieval_to_json(const RetrievalReport& r) {
  json::Object o;
  o["store_namespace"] = str(r.store_namespace);
  o["hash_algorithm"] = str(r.hash_algorithm);
  o["marker_count"] = r.marker_count;
  o["ttl_seconds"] = opt_u64(r.ttl_seconds);
  o["persisted_original_bytes"] = r.persisted_original_bytes;
  o["skipped_original_bytes"] = r.skipped_original_bytes;
  return o;
}

// An absent sub-record becomes null, so report_to_json writes the same key set whether or not the
// record is set.
template <class T, class F>
json::Value optional_record(const std::optional<T>& record, F to_json) {
  return record ? to_json(*record) : json::Value(nullptr);
}

}  // namespace

std::string_view status_name(Status value) { return name_of(kStatusNames, value); }
std::string_view budget_status_name(BudgetStatus value) { return name_of(kBudgetStatusNames, value); }
std::string_view transform_status_name(TransformStatus value) {
  return name_of(kTransformStatusNames, value);
}
std::string_view severity_name(Severity value) { return name_of(kSeverityNames, value); }
std::string_view warning_code_name(WarningCode value) { return name_of(kWarningCodeNames, value); }
std::string_view skipped_reason_name(SkippedReason value) {
  return name_of(kSkippedReasonNames, value);
}

// saved is clamped at zero when the output grew, which avoids unsigned wraparound, and the ratio
// is zero when before is zero. For example, 200 before and 150 after give saved 50, ratio 0.25 and
// pct 25, while 100 before and 120 after give 0, 0.0 and 0.0.
Savings compute_savings(std::uint64_t before, std::uint64_t after) {
  std::uint64_t saved = before >= after ? before - after : 0;
  double ratio = before > 0 ? static_cast<double>(saved) / static_cast<double>(before) : 0.0;
  return {saved, ratio, ratio * 100.0};
}

// Sets the two counts and their three derived figures together, so saved, ratio and percentage
// agree with the stored counts whenever they are set through here.
void CompressionReport::set_token_figures(std::uint64_t original, std::uint64_t compressed) {
  original_tokens = original;
  compressed_tokens = compressed;
  Savings s = compute_savings(original, compressed);
  saved_tokens = s.saved;
  savings_ratio = s.ratio;
  savings_pct = s.pct;
}

CompressionReport build_report(std::uint64_t original_tokens, std::uint64_t compressed_tokens,
                               EstimatorInfo estimator, bool passthrough,
                               std::string_view preset, std::string_view format,
                               std::string_view task_scope, std::vector<TransformReport> transforms,
                               std::vector<Warning> warnings) {
  // Only the listed fields are filled here. The quality, budget, encoding, pruning and retrieval
  // records stay as a default-constructed report has them, and output_encoding starts as native.
  CompressionReport r;
  r.set_token_figures(original_tokens, compressed_tokens);
  r.estimator = std::move(estimator);
  r.status = passthrough ? Status::kPassthrough : Status::kCompressed;
  r.preset = preset;
  r.format = format;
  r.output_encoding = "native";
  r.task_scope = task_scope;
  r.transforms = std::move(transforms);
  r.warnings = std::move(warnings);
  return r;
}

json::Value warning_to_json(const Warning& w) {
  json::Object o;
  o["code"] = str(warning_code_name(w.code));
  o["severity"] = str(severity_name(w.severity));
  o["transform"] = opt_str(w.transform);
  o["message"] = str(w.message);
  return o;
}

json::Value estimator_info_to_json(const EstimatorInfo& info) {
  json::Object o;
  o["backend"] = str(info.backend);
  o["model"] = opt_str(info.model);
  o["is_exact"] = info.is_exact;
  return o;
}

json::Value report_to_json(const CompressionReport& r) {
  json::Object o;
  // Twenty-six keys are written below, matching the reservation. request_id, pipeline, cache,
  // output_savings, bypass, command and ledger are always null here, so readers see a fixed key
  // set.
  o.reserve(26);
  o["schema_version"] = str(r.schema_version);
  o["original_tokens"] = r.original_tokens;
  o["compressed_tokens"] = r.compressed_tokens;
  o["saved_tokens"] = r.saved_tokens;
  // Both figures pass through num, so a non-finite value set directly on the report still yields
  // valid JSON.
  o["savings_ratio"] = num(r.savings_ratio);
  o["savings_pct"] = num(r.savings_pct);
  o["estimator"] = estimator_info_to_json(r.estimator);
  o["status"] = str(status_name(r.status));
  o["preset"] = str(r.preset);
  o["format"] = str(r.format);
  o["output_encoding"] = str(r.output_encoding);
  o["task_scope"] = str(r.task_scope);
  o["request_id"] = nullptr;
  o["pipeline"] = nullptr;
  o["quality"] = optional_record(r.quality, quality_to_json);
  o["budget"] = optional_record(r.budget, budget_to_json);
  o["encoding"] = optional_record(r.encoding, encoding_to_json);
  o["pruning"] = optional_record(r.pruning, pruning_to_json);
  o["cache"] = nullptr;
  o["retrieval"] = optional_record(r.retrieval, retrieval_to_json);
  o["output_savings"] = nullptr;
  o["bypass"] = nullptr;
  o["command"] = nullptr;
  o["ledger"] = nullptr;
  json::Array transforms;
  transforms.reserve(r.transforms.size());
  // Transforms are written in the order they were recorded.
  for (const auto& t : r.transforms) transforms.push_back(transform_to_json(t));
  o["transforms"] = std::move(transforms);
  o["warnings"] = warnings_to_json(r.warnings);
  return o;
}

}  // namespace quillmere
