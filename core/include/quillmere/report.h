// The report of one compression call: plain structs that mirror the report
// schema, and the one serializer that turns them into a JSON value with the
// schema's fixed key order.
#ifndef QUILLMERE_REPORT_H_
#define QUILLMERE_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/json.h"

namespace quillmere {

enum class Status : std::uint8_t { kCompressed = 0, kPassthrough = 1 };
enum class BudgetStatus : std::uint8_t { kNotRequested = 0, kMet = 1, kBestEffort = 2, kUnreachable = 3 };
enum class TransformStatus : std::uint8_t { kApplied = 0, kNoOp = 1, kSkipped = 2, kRolledBack = 3 };
enum class Severity : std::uint8_t { kInfo = 0, kWarn = 1, kCritical = 2 };
enum class WarningCode : std::uint8_t {
  kUnreachableTarget = 0,
  kUnredactedContentPossible = 1,
  kSafetyDowngrade = 2,
  kSecurityFieldAltered = 3,
  kHeuristicBudgetUsed = 4,
  kPrefixModified = 5,
  kOutputEncodingIncreased = 6,
  // A store write that the call needed failed: what it would have filed was
  // kept in the output (pruning) or not filed (raw capture).
  kRetrievalStoreUnavailable = 7,
  // The requested output encoding could not give the document back as it
  // was, so the JSON was kept.
  kOutputEncodingSkipped = 8,
};
enum class SkippedReason : std::uint8_t {
  kTargetAlreadyMet = 0,
  kNotApplicableToFormat = 1,
  kNotEnabledInMode = 2,
  kIncompatibleWithLossy = 3,
  kExperimentalFlagRequired = 4,
  kDisabledByUser = 5,
  kWouldIncreaseTokens = 6,
  kFilterUntrusted = 7,
  kFilterFailedVerify = 8,
  kBypassEnvSet = 9,
  kUnsupportedCommandShape = 10,
  kPipeOrHeredocNotRewritten = 11,
  kBinaryOutputDetected = 12,
  kUnsafeCommandPassthrough = 13,
  // A lossless rewrite of a document that repeats a key would drop a value.
  kDuplicateKeys = 14,
};

std::string_view status_name(Status value);
std::string_view budget_status_name(BudgetStatus value);
std::string_view transform_status_name(TransformStatus value);
std::string_view severity_name(Severity value);
std::string_view warning_code_name(WarningCode value);
std::string_view skipped_reason_name(SkippedReason value);

struct EstimatorInfo {
  std::string backend;
  std::optional<std::string> model;
  bool is_exact = false;
};

struct Warning {
  WarningCode code;
  Severity severity;
  std::optional<std::string> transform;
  std::string message;
};

// One tool result that session compaction replaced: where it stood, the
// tool that made it, the handle its original is filed under, and its tokens
// (as a JSON string literal) before and after.
struct ElisionItem {
  std::string path;  // JSON Pointer of the result's string
  std::optional<std::string> tool;
  std::string handle;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  bool duplicate = false;  // replaced by a reference to an equal earlier result
};

// What a transform adds to its entry: whether its result can be restored
// exactly, and named counts of what it did, in report order.
struct TransformDetails {
  bool reversible = true;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  // Written as "elided_results" (after the counts) only when present.
  std::optional<std::vector<ElisionItem>> elided;
};

struct TransformReport {
  std::string id;
  std::string version;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t saved_tokens = 0;
  double savings_ratio = 0.0;
  std::optional<std::uint64_t> elapsed_micros;
  TransformStatus status = TransformStatus::kNoOp;
  std::optional<SkippedReason> skipped_reason;
  std::vector<Warning> warnings;
  std::optional<TransformDetails> details;  // written as "details" only when present
};

struct BudgetReport {
  BudgetStatus status = BudgetStatus::kNotRequested;
  std::optional<std::uint64_t> target_tokens;
  std::uint64_t protected_floor = 0;
  std::uint64_t achieved_tokens = 0;
};

struct EncodingReport {
  std::string codec = "toon";
  std::string version = "4.1";
  bool roundtrip_verified = true;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::int64_t token_delta = 0;
  std::vector<Warning> warnings;
};

struct PruningReport {
  bool requested = false;
  bool applied = false;
  bool preview = false;
  std::uint64_t candidate_items = 0;
  std::uint64_t retained_items = 0;
  std::uint64_t pruned_items = 0;
  std::uint64_t evidence_refs = 0;
  std::vector<std::string> preserve_paths;
};

struct QualityReport {
  std::string eval_profile_id = "unvalidated";
  std::string task_scope;
  std::optional<std::string> validated_ratio_band;
  std::optional<double> quality_retention;
  std::optional<double> contrastive_failure_rate;
  bool gate_passed = false;
};

struct RetrievalReport {
  std::string store_namespace;
  std::string hash_algorithm = "sha256";
  std::uint64_t marker_count = 0;
  std::optional<std::uint64_t> ttl_seconds;
  std::uint64_t persisted_original_bytes = 0;
  std::uint64_t skipped_original_bytes = 0;
};

inline constexpr std::string_view kReportSchemaVersion = "2.0";

struct CompressionReport {
  std::string schema_version{kReportSchemaVersion};
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  std::uint64_t saved_tokens = 0;
  double savings_ratio = 0.0;
  double savings_pct = 0.0;
  EstimatorInfo estimator;
  Status status = Status::kCompressed;
  std::string preset;
  std::string format;
  std::string output_encoding = "native";
  std::string task_scope;
  // request_id, pipeline, cache, output_savings, bypass, command and ledger
  // are part of the schema but never filled by this program: always null.
  std::optional<QualityReport> quality;
  std::optional<BudgetReport> budget;
  std::optional<EncodingReport> encoding;
  std::optional<PruningReport> pruning;
  std::optional<RetrievalReport> retrieval;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;

  // Sets original/compressed tokens and the three savings figures.
  void set_token_figures(std::uint64_t original, std::uint64_t compressed);
};

// Savings of `after` against `before`: saved = before - after or 0.
struct Savings {
  std::uint64_t saved;
  double ratio;
  double pct;
};
Savings compute_savings(std::uint64_t before, std::uint64_t after);

CompressionReport build_report(std::uint64_t original_tokens, std::uint64_t compressed_tokens,
                               EstimatorInfo estimator, bool passthrough,
                               std::string_view preset, std::string_view format,
                               std::string_view task_scope, std::vector<TransformReport> transforms,
                               std::vector<Warning> warnings);

// The report as a JSON object with all 26 keys in schema order; absent
// records and non-finite doubles are null.
json::Value report_to_json(const CompressionReport& report);
json::Value warning_to_json(const Warning& warning);
json::Value estimator_info_to_json(const EstimatorInfo& info);

}  // namespace quillmere

#endif  // QUILLMERE_REPORT_H_
