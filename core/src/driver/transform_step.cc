#include "quillmere/transform_step.h"

#include <string>
#include <vector>

#include "chat/adapter.h"
#include "json/text_view.h"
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
  options.user_observations = request.user_observations;
  if (context.compacted_paths != nullptr && request.compaction) {
    options.compacted_paths = *context.compacted_paths;
  }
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

// What a routine made of the text.
struct Produced {
  std::string text;
  // The routine left the text as it was.
  bool unchanged = false;
  // The document that `text` reads as: written from it by the compact
  // writer when the routine built one (a written text repeats no key), or
  // read from the text at verification.
  std::optional<ParsedDocument> document;
  // For json_minify: the text, with white space removed, is what the writer
  // gives for the current document, so it reads as that same document.
  bool same_document = false;
};

// A document to be built from the current one, in an arena of its own that
// goes when it does, whichever of the two is kept.
std::shared_ptr<HeldDocument> new_held_document(const PipelineState& state) {
  return std::make_shared<HeldDocument>(state.budget, state.text().size());
}

bool works_on_document(TransformKind kind) {
  return kind == TransformKind::kJsonMinify || kind == TransformKind::kSchemaCompaction ||
         kind == TransformKind::kJsonFieldFold || kind == TransformKind::kJsonValueDict;
}

// Whether a JSON routine works on the parsed document rather than on the
// text. Generic JSON is read in place unless a document is at hand (the
// lossy stage reads one): a document takes several times its text, and
// these routines walk it once or twice. Chat requests keep their document,
// which their other checks read too.
bool on_document(TransformKind kind, const TransformContext& context, const PipelineState& state) {
  if (!works_on_document(kind) || state.text().empty()) return false;
  return context.format != InputFormat::kJson || state.document.has_value();
}

// A routine that works on the parsed document: the state's, read once for
// the run, instead of parsing the text again. The text forms of these
// routines parse exactly as document_of does, so the outcomes are theirs.
Result<Produced> run_document_routine(TransformKind kind, PipelineState& state) {
  const ParsedDocument* parsed = document_of(state);
  if (parsed == nullptr) return make_error(ErrorKind::kInvalidInput, "not JSON");
  const json::Value& document = parsed->value();
  Produced out;
  switch (kind) {
    case TransformKind::kJsonMinify: {
      out.text = minify_parsed_json(state.text());
      out.unchanged = out.text == state.text();
      if (!out.unchanged) out.same_document = json::write_compact(document) == out.text;
      return out;
    }
    case TransformKind::kSchemaCompaction: {
      // It cuts examples and nothing else; written anew, a repeated key
      // would lose a value as well.
      if (parsed->duplicate_keys) {
        return make_error(ErrorKind::kInvalidInput, std::string(kDuplicateKeysMessage));
      }
      auto held = new_held_document(state);
      out.text = compact_schema_document(document, 1, held->value);
      out.document.emplace(ParsedDocument{std::move(held), false});
      return out;
    }
    case TransformKind::kJsonFieldFold:
    case TransformKind::kJsonValueDict: {
      if (parsed->duplicate_keys) {
        return make_error(ErrorKind::kInvalidInput, std::string(kDuplicateKeysMessage));
      }
      auto held = new_held_document(state);
      json::Value& built = held->value;
      if (kind == TransformKind::kJsonFieldFold) {
        auto text = apply_field_fold_document(document, built);
        if (!text) return std::unexpected(std::move(text.error()));
        out.text = std::move(*text);
      } else {
        auto text = apply_value_dict_document(document, built);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) {
          out.unchanged = true;
          return out;
        }
        out.text = std::move(**text);
      }
      out.document.emplace(ParsedDocument{std::move(held), false});
      return out;
    }
    default:
      break;
  }
  return make_error(ErrorKind::kInternal, "not a document transform");
}

// The routine of a registry row. An error only means that the transform does
// not apply to this text. A row that reports more than its counts fills
// `details`.
// A row that counts its own result exactly sets `counted`, so that it need
// not be counted again.
Result<Produced> run_routine(TransformKind kind, const TransformContext& context,
                             PipelineState& state, std::optional<TransformDetails>& details,
                             std::optional<std::uint64_t>& counted) {
  const std::string_view text = state.text();
  // The empty text is no JSON document, yet these routines take it as
  // their own output.
  if (on_document(kind, context, state)) return run_document_routine(kind, state);
  const TaskScope scope = context.task_scope;
  auto wrap = [&](Result<std::string> r) -> Result<Produced> {
    if (!r) return std::unexpected(std::move(r.error()));
    Produced out;
    out.text = std::move(*r);
    out.unchanged = out.text == text;
    return out;
  };
  switch (kind) {
    case TransformKind::kJsonMinify: {
      if (text.empty()) return wrap(std::string());
      if (auto checked = json::check(text); !checked) return std::unexpected(checked.error());
      auto minified = minify_parsed_json_changes(text);
      if (!minified) {
        Produced out;
        out.unchanged = true;
        return out;
      }
      return wrap(std::move(*minified));
    }
    case TransformKind::kSchemaCompaction:
      return wrap(compact_schema(text, 1));
    case TransformKind::kLogCompaction:
      return wrap(compact_log(text));
    case TransformKind::kDiffCompaction:
      return wrap(compact_diff(text, scope != TaskScope::kChangeSummary));
    case TransformKind::kJsonFieldFold: {
      auto folded = field_fold_text(text);
      if (!folded) return std::unexpected(std::move(folded.error()));
      if (!*folded) {
        Produced out;
        out.unchanged = true;
        return out;
      }
      return wrap(std::move(**folded));
    }
    case TransformKind::kJsonValueDict: {
      auto framed = value_dict_text(text);
      if (!framed) return std::unexpected(std::move(framed.error()));
      if (!*framed) {
        Produced out;
        out.unchanged = true;
        return out;
      }
      return wrap(std::move(**framed));
    }
    case TransformKind::kLogFieldFold:
      return wrap(fold_log_fields(text));
    case TransformKind::kTerminalRender:
      return wrap(render_terminal(text));
    case TransformKind::kToolResultCompaction: {
      const bool counted_text = context.payload_counter != nullptr && text == context.payload;
      auto outcome = compress_tool_results(text, tool_result_options(context), *context.estimator,
                                           counted_text ? context.payload_counter : nullptr);
      if (!outcome) return std::unexpected(outcome.error());
      details =
          TransformDetails{outcome->counts.reversible, outcome->counts.named(), std::nullopt};
      counted = outcome->tokens;
      return wrap(std::move(outcome->text));
    }
  }
  return make_error(ErrorKind::kInternal, "unknown transform kind");
}

// The row's own verification of a document routine's result, before the
// protected-segments check. Reads the candidate only where the routine did
// not write it from a document; the document it reads as is kept in
// `produced` for the state.
bool verify_document(TransformKind kind, InputFormat format, const PipelineState& state,
                     Produced& produced) {
  const ParsedDocument& before = *state.document;
  if (!produced.document && !produced.same_document) {
    auto parsed = read_document(produced.text, state.budget);
    if (!parsed) return false;
    produced.document = std::move(*parsed);
  }
  const json::Value& after = produced.same_document ? before.value() : produced.document->value();
  switch (kind) {
    case TransformKind::kJsonMinify:
    case TransformKind::kSchemaCompaction:
      if (!is_json_format(format) || produced.same_document) return true;
      return document_keys_preserved(before.value(), after);
    case TransformKind::kJsonFieldFold:
      return verify_field_fold_document(before.value(), after);
    case TransformKind::kJsonValueDict:
      return verify_value_dict_document(before.value(), after);
    default:
      break;
  }
  return false;
}

// The row's own verification, before the protected-segments check.
bool verify(TransformKind kind, InputFormat format, std::string_view before,
            std::string_view after) {
  switch (kind) {
    case TransformKind::kJsonMinify:
    case TransformKind::kSchemaCompaction:
      if (!is_json_format(format)) return true;
      return json_keys_preserved(before, after);
    case TransformKind::kLogCompaction:
    case TransformKind::kDiffCompaction:
      return true;
    case TransformKind::kJsonFieldFold:
      return verify_field_fold(before, after);
    case TransformKind::kJsonValueDict:
      return verify_value_dict(before, after);
    case TransformKind::kLogFieldFold:
      return verify_log_field_fold(before, after);
    case TransformKind::kTerminalRender:
      return verify_terminal_render(before, after);
    case TransformKind::kToolResultCompaction:
      // `after` is read already: protected_segments_hold runs first, and
      // takes only a chat request that reads as JSON.
      return verify_tool_results(before, after, format);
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

Result<ParsedDocument> read_document(std::string_view text, json::MemoryBudget* budget) {
  auto held = std::make_shared<HeldDocument>(budget, text.size());
  json::ParseInfo info;
  auto parsed = json::parse(text, &info, held->arena.storage());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  held->value = std::move(*parsed);  // same arena: nothing is copied
  return ParsedDocument{std::move(held), info.duplicate_keys};
}

const ParsedDocument* document_of(PipelineState& state) {
  if (!state.document) {
    auto parsed = read_document(state.text(), state.budget);
    if (!parsed) return nullptr;
    state.document = std::move(*parsed);
  }
  return &*state.document;
}

SecretReading secret_reading(InputFormat format) {
  return is_json_format(format) ? SecretReading::kJson : SecretReading::kText;
}

bool text_holds_secret(PipelineState& state, InputFormat format) {
  if (!state.holds_secret) state.holds_secret = contains_secret(state.text(), secret_reading(format));
  return *state.holds_secret;
}

bool reveals_secret(PipelineState& state, InputFormat format, std::string_view candidate) {
  return !text_holds_secret(state, format) && contains_secret(candidate, secret_reading(format));
}

bool document_keys_preserved(const json::Value& before, const json::Value& after) {
  return collect_keys(before) == collect_keys(after);
}

bool json_keys_preserved(std::string_view before, std::string_view after) {
  json::ParseInfo before_info;
  json::ParseInfo after_info;
  if (!json::check(before, &before_info) || !json::check(after, &after_info)) return false;
  // Without repeated keys, the keys a reader keeps are those of the text.
  if (!before_info.duplicate_keys && !after_info.duplicate_keys) {
    return json::text::keys_in_order_equal(before, after);
  }
  auto a = json::parse(before);
  if (!a) return false;
  auto b = json::parse(after);
  if (!b) return false;
  return document_keys_preserved(*a, *b);
}

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view text) {
  for (const auto& s : segments) {
    if (!s.empty() && text.find(s) == std::string_view::npos) return false;
  }
  return true;
}

bool protected_segments_hold(const TransformContext& context, std::string_view candidate) {
  const auto& segments = *context.protected_segments;
  if (chat::adapter_for(context.format) != nullptr) {
    // Chat segments are decoded string content; their escaped JSON form is
    // not a substring of the payload, so compare what a reader sees instead.
    // A candidate that no longer reads as JSON holds nothing.
    CompressionRequest probe;
    probe.protect_last_user_message = context.protect_last_user_message;
    json::Arena arena;
    auto root = json::parse(candidate, nullptr, arena.storage());
    return root && extract_protected_segments(*root, context.format, probe) == segments;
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
  if (row.kind == TransformKind::kTerminalRender) {
    details = TransformDetails{false, {}, std::nullopt};
  }
  auto unchanged = [&](TransformStatus status, std::optional<SkippedReason> reason) {
    state.transforms.push_back(unchanged_transform_report(row.id, before, status, reason));
    state.transforms.back().details = details;
  };
  if (context.target && before <= *context.target) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kTargetAlreadyMet);
    return;
  }
  if (needs_utf8(row.kind) && !is_valid_utf8(state.text())) {
    unchanged(TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat);
    return;
  }
  std::optional<std::uint64_t> counted;
  auto produced = run_routine(row.kind, context, state, details, counted);
  if (!produced) {
    unchanged(TransformStatus::kSkipped, produced.error().message == kDuplicateKeysMessage
                                             ? SkippedReason::kDuplicateKeys
                                             : SkippedReason::kNotApplicableToFormat);
    return;
  }
  // Counting is a function of the text: an unchanged text has its count.
  const std::uint64_t after = produced->unchanged ? before
                              : counted           ? *counted
                                                  : context.estimator->count_tokens(produced->text);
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
  const bool document_route = on_document(row.kind, context, state);
  // The segments first: for a chat request that check is also the read of
  // the candidate that the row's own check relies on.
  const bool verified =
      protected_segments_hold(context, produced->text) &&
      (document_route ? verify_document(row.kind, context.format, state, *produced)
                      : verify(row.kind, context.format, state.text(), produced->text));
  // A text that holds a secret already reveals none; otherwise the candidate
  // must hold none, and then neither does the kept text.
  if (!verified || reveals_secret(state, context.format, produced->text)) {
    unchanged(TransformStatus::kRolledBack, std::nullopt);
    state.warnings.push_back(rollback_warning(row.id));
    return;
  }
  const bool secret_free = !text_holds_secret(state, context.format);
  std::optional<ParsedDocument> document;
  if (document_route) {
    document = produced->same_document ? std::move(state.document) : std::move(produced->document);
  }
  state.reset_text(std::move(produced->text), after);
  state.document = std::move(document);
  if (secret_free) state.holds_secret = false;
  state.transforms.push_back(applied_transform_report(row.id, before, after));
  state.transforms.back().details = std::move(details);
}

}  // namespace quillmere
