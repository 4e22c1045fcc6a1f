#include "quillmere/pipeline.h"

#include <string>
#include <vector>

#include "driver/lossy_stage.h"
#include "quillmere/formats.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/output_encoding.h"
#include "quillmere/redaction.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/transforms.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

constexpr std::string_view kHeuristicMessage =
    "token counts are heuristic estimates (~bytes/4), not exact";
constexpr std::string_view kRedactionMessage =
    "redaction is best-effort; it is not a guarantee that no secret survives";

bool needs_utf8(TransformKind kind) {
  return kind == TransformKind::kLogFieldFold || kind == TransformKind::kLogCompaction ||
         kind == TransformKind::kDiffCompaction;
}

// The routine of a registry row. An error only means that the transform does
// not apply to this text.
Result<std::string> run_routine(TransformKind kind, const std::string& text, TaskScope scope) {
  switch (kind) {
    case TransformKind::kJsonMinify:
      return minify_json(text);
    case TransformKind::kSchemaCompaction:
      return compact_schema(text, 1);
    case TransformKind::kLogCompaction:
      return compact_log(text);
    case TransformKind::kDiffCompaction:
      return compact_diff(text, scope != TaskScope::kChangeSummary);
    case TransformKind::kJsonFieldFold:
      return apply_field_fold(text);
    case TransformKind::kJsonValueDict:
      return apply_value_dict(text);
    case TransformKind::kLogFieldFold:
      return fold_log_fields(text);
  }
  return make_error(ErrorKind::kInternal, "unknown transform kind");
}

// The row's own verification, before the protected-segments check.
bool verify(TransformKind kind, InputFormat format, std::string_view before,
            std::string_view after) {
  switch (kind) {
    case TransformKind::kJsonMinify:
    case TransformKind::kSchemaCompaction:
      if (!is_json_format(format)) return true;
      return json_parses(after) && json_keys_preserved(before, after);
    case TransformKind::kLogCompaction:
    case TransformKind::kDiffCompaction:
      return true;
    case TransformKind::kJsonFieldFold:
      return json_parses(after) && verify_field_fold(before, after);
    case TransformKind::kJsonValueDict:
      return json_parses(after) && verify_value_dict(before, after);
    case TransformKind::kLogFieldFold:
      return verify_log_field_fold(before, after);
  }
  return false;
}

// Keys of every object in document order, depth first: each key, then the
// keys inside its value. Explicit stack, so no native recursion is needed.
std::vector<std::string_view> collect_keys(const json::Value& root) {
  struct Item {
    const json::Value* value;  // null for a key entry
    std::string_view key;
  };
  std::vector<std::string_view> keys;
  std::vector<Item> pending{{&root, {}}};
  while (!pending.empty()) {
    Item item = pending.back();
    pending.pop_back();
    if (!item.value) {
      keys.push_back(item.key);
      continue;
    }
    if (item.value->is_object()) {
      const auto& obj = item.value->get_object();
      for (auto it = obj.end(); it != obj.begin();) {
        --it;
        pending.push_back({&it->value(), {}});
        pending.push_back({nullptr, std::string_view(it->key().data(), it->key().size())});
      }
    } else if (item.value->is_array()) {
      const auto& arr = item.value->get_array();
      for (auto it = arr.end(); it != arr.begin();) {
        --it;
        pending.push_back({&*it, {}});
      }
    }
  }
  return keys;
}

Warning rollback_warning(std::string_view id) {
  return Warning{WarningCode::kSafetyDowngrade, Severity::kWarn, std::string(id),
                 std::string(id) + " was rolled back: a safety invariant would have been violated"};
}

// Raw capture files the original payload in the retrieval store. A store
// that cannot be opened or written only changes the counters: the payload
// is reported as skipped.
std::optional<RetrievalReport> capture_raw_payload(std::string_view payload,
                                                   const CompressionRequest& request,
                                                   InputFormat format) {
  if (request.preview) return std::nullopt;
  bool wanted = (request.lossy_path && format == InputFormat::kJson) || request.raw_capture;
  if (!wanted) return std::nullopt;
  RetrievalReport r;
  r.store_namespace = request.retrieval_namespace;
  r.hash_algorithm = "sha256";
  auto store = open_retrieval_store(request.retrieval_backend, kRetrievalHashAlgorithm,
                                    request.retrieval_store);
  bool stored = store && put_original(*store, PersistRequest{payload, request.retrieval_namespace,
                                                             request.effective_ttl_seconds()})
                             .has_value();
  if (stored) {
    r.ttl_seconds = request.effective_ttl_seconds();
    r.marker_count = 1;
    r.persisted_original_bytes = payload.size();
    r.skipped_original_bytes = 0;
  } else {
    r.ttl_seconds = std::nullopt;
    r.marker_count = 0;
    r.persisted_original_bytes = 0;
    r.skipped_original_bytes = payload.size();
  }
  return r;
}

Result<void> apply_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                   const CompressionRequest& request,
                                   const TokenEstimator& estimator) {
  if (request.encoding == OutputEncoding::kToon) {
    return apply_toon_output_encoding(outcome, format, estimator);
  }
  outcome.report.output_encoding = format == InputFormat::kJson ? "json" : "native";
  return {};
}

}  // namespace

bool json_parses(std::string_view text) { return json::parses(text); }

bool json_keys_preserved(std::string_view before, std::string_view after) {
  auto a = json::parse(before);
  if (!a) return false;
  auto b = json::parse(after);
  if (!b) return false;
  return collect_keys(*a) == collect_keys(*b);
}

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view text) {
  for (const auto& s : segments) {
    if (!s.empty() && text.find(s) == std::string_view::npos) return false;
  }
  return true;
}

bool reveals_secret(std::string_view before, std::string_view after) {
  return contains_secret(after) && !contains_secret(before);
}

bool protected_segments_hold(const TransformContext& context, std::string_view candidate) {
  const auto& segments = *context.protected_segments;
  if (context.format == InputFormat::kOpenAiJson || context.format == InputFormat::kAnthropicJson) {
    // Chat segments are decoded string content; their escaped JSON form is
    // not a substring of the payload, so compare what a reader sees instead.
    CompressionRequest probe;
    probe.protect_last_user_message = context.protect_last_user_message;
    return extract_protected_segments(candidate, context.format, probe) == segments;
  }
  return protected_segments_present(segments, candidate);
}

TransformReport unchanged_transform_report(std::string_view id, std::uint64_t tokens,
                                           TransformStatus status,
                                           std::optional<SkippedReason> reason) {
  TransformReport r;
  r.id = std::string(id);
  r.version = std::string(kStageVersion);
  r.tokens_before = tokens;
  r.tokens_after = tokens;
  r.saved_tokens = 0;
  r.savings_ratio = 0.0;
  r.status = status;
  r.skipped_reason = reason;
  return r;
}

TransformReport applied_transform_report(std::string_view id, std::uint64_t before,
                                         std::uint64_t after) {
  TransformReport r;
  r.id = std::string(id);
  r.version = std::string(kStageVersion);
  r.tokens_before = before;
  r.tokens_after = after;
  Savings s = compute_savings(before, after);
  r.saved_tokens = s.saved;
  r.savings_ratio = s.ratio;
  r.status = TransformStatus::kApplied;
  return r;
}

std::vector<const TransformDescriptor*> select_candidates(const CompressionRequest& request,
                                                          InputFormat format) {
  auto listed = [](const std::vector<std::string>& ids, std::string_view id) {
    for (const auto& x : ids) {
      if (x == id) return true;
    }
    return false;
  };
  std::size_t preset = static_cast<std::size_t>(request.preset);
  std::vector<const TransformDescriptor*> rows;
  for (const auto& row : kTransformRegistry) {
    bool enabled;
    if (row.experimental && !request.experimental) {
      enabled = row.enabled[preset];
    } else {
      enabled = listed(request.policy.enabled, row.id) || row.experimental || row.enabled[preset];
    }
    if (!enabled) continue;
    if (listed(request.policy.disabled, row.id)) continue;
    if (!row.applies_to(request.task_scope)) continue;
    if (!row.applies_to(format)) continue;
    rows.push_back(&row);
  }
  return rows;
}

TransformContext make_transform_context(const CompressionRequest& request, InputFormat format,
                                        const TokenEstimator& estimator,
                                        const std::vector<std::string>& protected_segments) {
  TransformContext c;
  c.preset = request.preset;
  c.task_scope = request.task_scope;
  c.format = format;
  c.estimator = &estimator;
  c.protected_segments = &protected_segments;
  c.target = request.target_tokens;
  c.protect_last_user_message = request.protect_last_user_message;
  return c;
}

void apply_transform(const TransformDescriptor& row, const TransformContext& context,
                     PipelineState& state) {
  const std::uint64_t before = state.tokens;
  auto unchanged = [&](TransformStatus status, std::optional<SkippedReason> reason) {
    state.transforms.push_back(unchanged_transform_report(row.id, before, status, reason));
  };
  if (context.target && before <= *context.target) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kTargetAlreadyMet);
    return;
  }
  if (needs_utf8(row.kind) && !is_valid_utf8(state.text)) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat);
    return;
  }
  auto produced = run_routine(row.kind, state.text, context.task_scope);
  if (!produced) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat);
    return;
  }
  const std::uint64_t after = context.estimator->count_tokens(*produced);
  if (after > before) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kWouldIncreaseTokens);
    return;
  }
  if (after == before) {
    unchanged(TransformStatus::kNoOp, std::nullopt);
    return;
  }
  double saving = 1.0 - static_cast<double>(after) /
                            static_cast<double>(before > 0 ? before : 1);
  if (saving > row.savings_cap[static_cast<std::size_t>(context.preset)]) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kNotEnabledInMode);
    return;
  }
  if (!verify(row.kind, context.format, state.text, *produced) ||
      !protected_segments_hold(context, *produced) || reveals_secret(state.text, *produced)) {
    unchanged(TransformStatus::kRolledBack, std::nullopt);
    state.warnings.push_back(rollback_warning(row.id));
    return;
  }
  state.text = std::move(*produced);
  state.tokens = after;
  state.transforms.push_back(applied_transform_report(row.id, before, after));
}

Result<CompressionOutcome> run_pipeline(std::string_view payload, InputFormat format,
                                        const CompressionRequest& request,
                                        const TokenEstimator& estimator,
                                        std::uint64_t original_tokens,
                                        std::optional<RetrievalReport> retrieval) {
  PipelineState state;
  EstimatorInfo info = estimator.estimator_info();
  if (!info.is_exact) {
    state.warnings.push_back(Warning{WarningCode::kHeuristicBudgetUsed, Severity::kInfo,
                                     std::nullopt, std::string(kHeuristicMessage)});
  }

  // Redaction always runs first and is never rolled back.
  RedactionResult redacted = redact_secrets(payload);
  state.text = std::move(redacted.text);
  // Most payloads hold no secret and are valid UTF-8: the text is then the
  // payload itself, whose count is already known.
  state.tokens = state.text == payload ? original_tokens : estimator.count_tokens(state.text);
  if (redacted.count > 0) {
    state.transforms.push_back(
        applied_transform_report("secret_redaction", original_tokens, state.tokens));
  } else {
    TransformReport r = applied_transform_report("secret_redaction", original_tokens, state.tokens);
    r.status = TransformStatus::kNoOp;
    state.transforms.push_back(std::move(r));
  }
  state.warnings.push_back(Warning{WarningCode::kUnredactedContentPossible, Severity::kInfo,
                                   std::string("secret_redaction"),
                                   std::string(kRedactionMessage)});

  const std::vector<std::string> segments =
      extract_protected_segments(state.text, format, request);
  const std::uint64_t floor = protected_floor(segments, estimator);
  const TransformContext context = make_transform_context(request, format, estimator, segments);

  std::optional<LossyStageRecords> lossy;
  if (request.target_tokens && *request.target_tokens < floor) {
    state.warnings.push_back(Warning{
        WarningCode::kUnreachableTarget, Severity::kWarn, std::nullopt,
        "target " + std::to_string(*request.target_tokens) +
            " tokens is below the protected floor of " + std::to_string(floor) + " tokens"});
  } else {
    std::vector<const TransformDescriptor*> held_back;
    for (const TransformDescriptor* row : select_candidates(request, format)) {
      if (request.lossy_path && (row->kind == TransformKind::kJsonFieldFold ||
                                 row->kind == TransformKind::kJsonValueDict)) {
        held_back.push_back(row);
        continue;
      }
      apply_transform(*row, context, state);
    }
    if (request.lossy_path) {
      auto records = run_lossy_stage(held_back, request, context, state, retrieval);
      if (!records) return std::unexpected(records.error());
      lossy = std::move(*records);
    }
  }

  CompressionOutcome outcome;
  const bool passthrough = state.text == payload;
  outcome.report = build_report(original_tokens, state.tokens, std::move(info), passthrough,
                                preset_name(request.preset), input_format_name(format),
                                task_scope_name(request.task_scope), std::move(state.transforms),
                                std::move(state.warnings));
  outcome.report.budget = BudgetReport{budget_status(request.target_tokens, floor, state.tokens),
                                       request.target_tokens, floor, state.tokens};
  if (lossy) {
    outcome.report.pruning = std::move(lossy->pruning);
    outcome.report.quality = std::move(lossy->quality);
  }
  outcome.report.retrieval = std::move(retrieval);
  outcome.output = std::move(state.text);
  return outcome;
}

Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request,
                                            const TokenEstimator& estimator) {
  if (auto valid = validate_request(request); !valid) return std::unexpected(valid.error());
  if (is_json_format(format)) {
    if (auto parsed = json::parse(payload); !parsed) {
      return make_error(ErrorKind::kInvalidInput, "invalid JSON: " + parsed.error().message);
    }
  }
  const std::uint64_t original_tokens = estimator.count_tokens(payload);
  std::optional<RetrievalReport> retrieval = capture_raw_payload(payload, request, format);
  auto outcome = run_pipeline(payload, format, request, estimator, original_tokens,
                              std::move(retrieval));
  if (!outcome) return outcome;
  if (auto encoded = apply_output_encoding(*outcome, format, request, estimator); !encoded) {
    return std::unexpected(encoded.error());
  }
  return outcome;
}

Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request) {
  const TokenEstimator& estimator = select_estimator();
  return compress_payload(payload, format, request, estimator);
}

}  // namespace quillmere
