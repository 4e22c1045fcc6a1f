/*
 * Runs the lossy json_prune stage against the lossless rows that were held back for it. The
 * held-back rows always run first, on a copy, and that copy becomes the result whenever pruning is
 * skipped, has nothing to prune, does not beat the copy's token count, or breaks a protected
 * segment or reveals a secret. Otherwise a keep fraction is chosen, searching upward toward the
 * target when one is set. The dropped items are filed in a retrieval store, any refused items are
 * put back, and the pruned text replaces the state's text while the held-back rows are reported as
 * skipped.
 */
#include "driver/lossy_stage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/json_prune.h"
#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

// Every keep fraction tried after the first when searching for a target.
constexpr int kSearchSteps = 12;

// The held-back lossless rows, run on a copy of the stage text with their own
// report lists.
PipelineState run_held_back(const std::vector<const TransformDescriptor*>& held_back,
                            const TransformContext& context, const PipelineState& stage) {
  // The copy takes text, tokens, document, secret flag and budget, but starts with empty transform
  // and warning lists, so adopt appends only what the rows themselves produced.
  PipelineState copy;
  copy.copy_text_of(stage);
  copy.tokens = stage.tokens;
  copy.document = stage.document;
  copy.holds_secret = stage.holds_secret;
  copy.budget = stage.budget;
  for (const TransformDescriptor* row : held_back) apply_transform(*row, context, copy);
  return copy;
}

// The json_prune entry goes first, then the held-back rows' result becomes the
// run's, their reports following it.
void adopt(PipelineState& state, PipelineState& copy, TransformReport prune_report) {
  // The json_prune entry is pushed before the copy's reports, so the report order matches the
  // order in which the stage decided things.
  state.transforms.push_back(std::move(prune_report));
  state.take_text_of(copy);
  state.tokens = copy.tokens;
  state.document = std::move(copy.document);
  state.holds_secret = copy.holds_secret;
  for (auto& t : copy.transforms) state.transforms.push_back(std::move(t));
  for (auto& w : copy.warnings) state.warnings.push_back(std::move(w));
}

// What filing the dropped items left to do and to count.
struct StoreTally {
  // The stored counts only grow outside preview after a successful batch; skipped_bytes counts
  // every item when the batch or the store failed.
  std::uint64_t stored_count = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t skipped_bytes = 0;
  // Each entry is an index into the dropped vector passed to store_dropped_items.
  std::vector<std::size_t> refused;  // dropped items to put back
  // Why the store took none of them, outside preview.
  std::optional<CoreError> failure;
};

// Puts a dropped item's original value back in place of its marker.
Result<void> put_back(json::Value& document, const DroppedItem& item) {
  // The item came from json_prune, so a parse failure here is reported as internal, not as bad
  // input.
  auto value = json::parse(item.json);
  if (!value) {
    return make_error(
        ErrorKind::kInternal,
        "json_prune produced a dropped item that isn't valid JSON: " + value.error().message);
  }
  boost::system::error_code ec;
  // A null slot means the pointer does not resolve in the rebuilt document; the error code itself
  // is not consulted.
  json::Value* slot = document.find_pointer(item.pointer, ec);
  if (!slot) {
    return make_error(ErrorKind::kInternal,
                      "json_prune produced a dropped item whose pointer does not resolve: " +
                          quote_string_literal(item.pointer));
  }
  *slot = std::move(*value);
  return {};
}

// Files the dropped items: a fresh memory store under preview, item by item
// and counting nothing; otherwise the request's store, all in one batch, or
// none of them.
StoreTally store_dropped_items(const std::vector<DroppedItem>& dropped,
                               const CompressionRequest& request) {
  StoreTally tally;
  const std::uint64_t ttl = request.effective_ttl_seconds();
  // Under preview each item is put separately and counted nowhere, so only the items the memory
  // store refuses are put back.
  if (request.preview) {
    RetrievalStore store = new_memory_store();
    for (std::size_t i = 0; i < dropped.size(); ++i) {
      PersistRequest req{dropped[i].json, request.retrieval_namespace, ttl};
      if (!put_original(store, req)) tally.refused.push_back(i);
    }
    return tally;
  }
  std::optional<std::filesystem::path> root;
  if (request.retrieval_store) root = std::filesystem::path(*request.retrieval_store);
  auto store = open_retrieval_store(request.retrieval_backend, kRetrievalHashAlgorithm, root);
  bool stored = false;
  if (store) {
    std::vector<PersistRequest> batch;
    batch.reserve(dropped.size());
    for (const DroppedItem& item : dropped) {
      batch.push_back(PersistRequest{item.json, request.retrieval_namespace, ttl});
    }
    // Filing is all or nothing: one batch, with any error from the batch or from opening the store
    // kept as the failure.
    auto put = put_originals(*store, batch);
    stored = put.has_value();
    if (!put) tally.failure = std::move(put.error());
  } else {
    tally.failure = std::move(store.error());
  }
  // For example, three items of 10, 20 and 30 bytes with a failed batch give skipped_bytes 60 and
  // refused {0, 1, 2}.
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (stored) {
      tally.stored_count += 1;
      tally.stored_bytes += dropped[i].json.size();
    } else {
      tally.skipped_bytes += dropped[i].json.size();
      tally.refused.push_back(i);
    }
  }
  return tally;
}

// Merges into an existing report, moving its TTL only when something was stored. Otherwise it
// creates a report only if something was stored or skipped, so a preview tally, which is all zero,
// creates none.
void update_retrieval(std::optional<RetrievalReport>& retrieval, const StoreTally& tally,
                      const CompressionRequest& request) {
  const std::uint64_t ttl = request.effective_ttl_seconds();
  if (retrieval) {
    retrieval->marker_count += tally.stored_count;
    retrieval->persisted_original_bytes += tally.stored_bytes;
    retrieval->skipped_original_bytes += tally.skipped_bytes;
    if (tally.stored_count > 0) retrieval->ttl_seconds = ttl;
    return;
  }
  if (tally.stored_count == 0 && tally.skipped_bytes == 0) return;
  RetrievalReport r;
  r.store_namespace = request.retrieval_namespace;
  r.hash_algorithm = std::string(kRetrievalHashAlgorithm);
  r.marker_count = tally.stored_count;
  r.ttl_seconds = ttl;
  r.persisted_original_bytes = tally.stored_bytes;
  r.skipped_original_bytes = tally.skipped_bytes;
  retrieval = std::move(r);
}

// Pruning that could not file its items kept them all: a lossy step that
// did not run, which the report must not pass off as nothing to prune.
Warning store_unavailable_warning(const CoreError& failure) {
  return Warning{WarningCode::kRetrievalStoreUnavailable, Severity::kWarn,
                 std::string("json_prune"),
                 "json_prune kept every item: the retrieval store could not file them: " +
                     failure.message};
}

Warning safety_rollback_warning() {
  return Warning{WarningCode::kSafetyDowngrade, Severity::kWarn, std::string("json_prune"),
                 "json_prune was rolled back: a safety invariant would have been violated"};
}

// The counts are read back from the final text, so they reflect items that were put back. An
// unparsable text leaves them at their defaults, and preview reports zero evidence refs.
PruningReport pruning_record(const CompressionRequest& request, std::string_view final_text,
                             bool applied) {
  PruningReport r;
  r.requested = true;
  r.applied = applied;
  r.preview = request.preview;
  if (auto doc = json::parse(final_text)) {
    r.pruned_items = count_reference_markers(*doc);
    r.candidate_items = count_array_items(*doc);
    r.retained_items = r.candidate_items > r.pruned_items ? r.candidate_items - r.pruned_items : 0;
  }
  r.evidence_refs = request.preview ? 0 : r.pruned_items;
  r.preserve_paths = request.preserve_paths;
  return r;
}

// One keep fraction's selection, written out and counted.
struct Measured {
  PruneSelection selection;
  std::string text;
  std::uint64_t tokens = 0;
};

// Writes the selection out and counts its tokens; the selection is moved in after it has been used
// for writing.
Measured measure(const PreparedPrune& prepared, PruneSelection selection,
                 const TokenEstimator& estimator) {
  Measured m;
  m.text = write_pruned(prepared, selection);
  m.tokens = estimator.count_tokens(m.text);
  m.selection = std::move(selection);
  return m;
}

}  // namespace

Result<LossyStageRecords> run_lossy_stage(const std::vector<const TransformDescriptor*>& held_back,
                                          const CompressionRequest& request,
                                          const TransformContext& context, PipelineState& state,
                                          std::optional<RetrievalReport>& retrieval) {
  const TokenEstimator& estimator = *context.estimator;
  const std::uint64_t stage_tokens = state.tokens;
  const auto& target = request.target_tokens;
  auto unchanged = [&](TransformStatus status, std::optional<SkippedReason> reason) {
    return unchanged_transform_report("json_prune", stage_tokens, status, reason);
  };
  auto finish = [&](bool applied) -> Result<LossyStageRecords> {
    LossyStageRecords records;
    records.pruning = pruning_record(request, state.text(), applied);
    if (applied) {
      QualityReport q;
      q.task_scope = std::string(task_scope_name(request.task_scope));
      records.quality = std::move(q);
    }
    return records;
  };

  // The held-back rows run before any decision, and their token count is the bar that pruning must
  // beat.
  PipelineState copy = run_held_back(held_back, context, state);
  const std::uint64_t lossless_bar = copy.tokens;

  // If the lossless rows already meet the target, pruning is skipped and their result is kept.
  if (target && lossless_bar <= *target) {
    adopt(state, copy, unchanged(TransformStatus::kSkipped, SkippedReason::kTargetAlreadyMet));
    return finish(false);
  }
  if (context.format != InputFormat::kJson) {
    adopt(state, copy, unchanged(TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat));
    return finish(false);
  }
  // Pruning writes the kept document anew, which would keep only the last
  // value of a repeated key: a loss beyond the items it files.
  if (const ParsedDocument* parsed = document_of(state); parsed && parsed->duplicate_keys) {
    adopt(state, copy, unchanged(TransformStatus::kSkipped, SkippedReason::kDuplicateKeys));
    return finish(false);
  }

  PruneParams params;
  params.preserve_paths = request.preserve_paths;
  params.store_namespace = request.retrieval_namespace;
  params.keep_ratio = request.lossy_ratio;
  // The text is analysed once; each keep fraction then only redoes the
  // budget, the restoration and the written text.
  const PreparedPrune prepared = prepare_prune(state.text(), params, estimator);
  // The first selection uses request.lossy_ratio, the smallest keep fraction the stage will try.
  PruneSelection first = select_items(prepared, request.lossy_ratio);
  if (first.kind() == PruneOutcomeKind::kNotApplicable) {
    adopt(state, copy, unchanged(TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat));
    return finish(false);
  }
  if (first.kind() == PruneOutcomeKind::kNothingToPrune) {
    adopt(state, copy, unchanged(TransformStatus::kNoOp, std::nullopt));
    return finish(false);
  }

  Measured chosen = measure(prepared, std::move(first), estimator);
  // The search only runs when the first selection fits the target. It halves the range between
  // lossy_ratio and 1.0 twelve times, keeping the largest fraction that still prunes and fits.
  // With 0.5, the first mid is 0.75; if that fits, the next mid is 0.875, and if not, 0.625.
  if (target && chosen.tokens <= *target) {
    double low = request.lossy_ratio;
    double high = 1.0;
    for (int step = 0; step < kSearchSteps; ++step) {
      const double mid = (low + high) / 2.0;
      PruneSelection tried = select_items(prepared, mid);
      // A fraction that prunes nothing is treated like one that misses the target: the range moves
      // down.
      if (tried.kind() != PruneOutcomeKind::kPruned) {
        high = mid;
        continue;
      }
      Measured m = measure(prepared, std::move(tried), estimator);
      if (m.tokens > *target) {
        high = mid;
        continue;
      }
      chosen = std::move(m);
      low = mid;
    }
  }

  // A result that saves nothing over the lossless copy is rolled back before anything is filed.
  if (chosen.tokens >= lossless_bar) {
    adopt(state, copy, unchanged(TransformStatus::kRolledBack, std::nullopt));
    return finish(false);
  }

  const std::vector<DroppedItem> dropped = dropped_items(prepared, chosen.selection);
  const StoreTally tally = store_dropped_items(dropped, request);
  if (tally.failure) state.warnings.push_back(store_unavailable_warning(*tally.failure));
  std::string rewritten = std::move(chosen.text);
  std::uint64_t final_tokens = chosen.tokens;
  // Refused items go back to their pointers in a document rebuilt from the selection, which is
  // then written compact and recounted. A failed put-back aborts the whole stage with an error.
  if (!tally.refused.empty()) {
    // The document is only built when something has to go back into it.
    json::Value document = materialize(prepared, chosen.selection).document;
    for (std::size_t i : tally.refused) {
      if (auto back = put_back(document, dropped[i]); !back) {
        return std::unexpected(back.error());
      }
    }
    rewritten = json::write_compact(document);
    final_tokens = estimator.count_tokens(rewritten);
  }

  // When every item was put back the text can equal the input; the retrieval report is still
  // updated so skipped bytes show.
  if (rewritten == state.text()) {
    update_retrieval(retrieval, tally, request);
    adopt(state, copy, unchanged(TransformStatus::kNoOp, std::nullopt));
    return finish(false);
  }
  // The result must keep every protected segment and reveal no secret of the state's, whatever the
  // token count.
  const bool segments_hold = protected_segments_present(*context.protected_segments, rewritten) &&
                             !reveals_secret(state, context.format, rewritten);
  // The put-backs may have raised the count, so the bar is checked again here on final_tokens.
  if (final_tokens < lossless_bar && segments_hold) {
    update_retrieval(retrieval, tally, request);
    // Read from the state before its text is replaced; the flag is only ever cleared here, never
    // set.
    const bool secret_free = !text_holds_secret(state, context.format);
    state.reset_text(std::move(rewritten), final_tokens);
    if (secret_free) state.holds_secret = false;
    state.transforms.push_back(applied_transform_report("json_prune", stage_tokens, final_tokens));
    // The held-back rows' results are discarded in favour of the pruned text, so each one is
    // reported as skipped at the final count.
    for (const TransformDescriptor* row : held_back) {
      state.transforms.push_back(unchanged_transform_report(
          row->id, final_tokens, TransformStatus::kSkipped, SkippedReason::kIncompatibleWithLossy));
    }
    return finish(true);
  }
  TransformReport rolled_back = unchanged(TransformStatus::kRolledBack, std::nullopt);
  // The safety warning is only added when the segment or secret check failed; a rollback caused by
  // tokens alone is silent.
  if (!segments_hold) rolled_back.warnings.push_back(safety_rollback_warning());
  adopt(state, copy, std::move(rolled_back));
  return finish(false);
}

}  // namespace quillmere
