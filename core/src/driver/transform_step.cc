#include "quillmere/transform_step.h"

#include <string>
#include <vector>

#include "quillmere/formats.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/tool_results.h"
#include "quillmere/transforms.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

bool needs_utf8(TransformKind kind) {
  return kind == TransformKind::kLogFieldFold || kind == TransformKind::kLogCompaction ||
         kind == TransformKind::kDiffCompaction || kind == TransformKind::kTerminalRender;
}

bool selected(const std::vector<const TransformDescriptor*>& rows, TransformKind kind) {
  for (const TransformDescriptor* row : rows) {
    if (row->kind == kind) return true;
  }
  return false;
}

// Tool results are read by their kind, each with the transforms that the
// request enables for that kind of payload.
ToolResultOptions tool_result_options(const TransformContext& context) {
  ToolResultOptions options;
  options.format = context.format;
  options.protect_last_user_message = context.protect_last_user_message;
  // The driver escaped every result that reads as a form before the
  // transforms ran.
  options.forms_escaped = true;
  if (context.request == nullptr) return options;
  const CompressionRequest& request = *context.request;
  options.keep_tools = request.keep_tools;
  const auto json_rows = select_candidates(request, InputFormat::kJson);
  options.json_minify = selected(json_rows, TransformKind::kJsonMinify);
  options.json_field_fold = selected(json_rows, TransformKind::kJsonFieldFold);
  options.json_value_dict = selected(json_rows, TransformKind::kJsonValueDict);
  const auto text_rows = select_candidates(request, InputFormat::kCommandOutput);
  options.terminal_render = selected(text_rows, TransformKind::kTerminalRender);
  options.log_field_fold = selected(text_rows, TransformKind::kLogFieldFold);
  options.diff_compaction =
      selected(select_candidates(request, InputFormat::kGitDiff), TransformKind::kDiffCompaction);
  options.diff_keep_changes = request.task_scope != TaskScope::kChangeSummary;
  return options;
}

// The routine of a registry row. An error only means that the transform does
// not apply to this text. A row that reports more than its counts fills
// `details`.
// A row that counts its own result exactly sets `counted`, so that it need
// not be counted again.
Result<std::string> run_routine(TransformKind kind, const TransformContext& context,
                                const std::string& text, std::optional<TransformDetails>& details,
                                std::optional<std::uint64_t>& counted) {
  const TaskScope scope = context.task_scope;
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
    case TransformKind::kTerminalRender:
      return render_terminal(text);
    case TransformKind::kToolResultCompaction: {
      const bool counted_text = context.payload_counter != nullptr && text == context.payload;
      auto outcome = compress_tool_results(text, tool_result_options(context), *context.estimator,
                                           counted_text ? context.payload_counter : nullptr);
      if (!outcome) return std::unexpected(outcome.error());
      details = TransformDetails{outcome->counts.reversible, outcome->counts.named()};
      counted = outcome->tokens;
      return std::move(outcome->text);
    }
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
    case TransformKind::kTerminalRender:
      return verify_terminal_render(before, after);
    case TransformKind::kToolResultCompaction:
      return json_parses(after) && verify_tool_results(before, after, format);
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
  c.request = &request;
  return c;
}

void apply_transform(const TransformDescriptor& row, const TransformContext& context,
                     PipelineState& state) {
  const std::uint64_t before = state.tokens;
  std::optional<TransformDetails> details;
  // Rendering is never reversible, whatever becomes of this run of it.
  if (row.kind == TransformKind::kTerminalRender) details = TransformDetails{false, {}};
  auto unchanged = [&](TransformStatus status, std::optional<SkippedReason> reason) {
    state.transforms.push_back(unchanged_transform_report(row.id, before, status, reason));
    state.transforms.back().details = details;
  };
  if (context.target && before <= *context.target) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kTargetAlreadyMet);
    return;
  }
  if (needs_utf8(row.kind) && !is_valid_utf8(state.text)) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat);
    return;
  }
  std::optional<std::uint64_t> counted;
  auto produced = run_routine(row.kind, context, state.text, details, counted);
  if (!produced) {
    unchanged(TransformStatus::kSkipped, produced.error().message == kDuplicateKeysMessage
                                             ? SkippedReason::kDuplicateKeys
                                             : SkippedReason::kNotApplicableToFormat);
    return;
  }
  const std::uint64_t after = counted ? *counted : context.estimator->count_tokens(*produced);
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
  state.transforms.back().details = std::move(details);
}

}  // namespace quillmere
