/*
 * Runs session compaction on a chat request. It plans which tool results to elide, files the
 * elided originals in a retrieval store, and puts the resulting text into the pipeline state with
 * one "session_compaction" transform report. When filing fails, the plan's tool-only text is used
 * and every elision count is zeroed, so the request never refers to an original the store lacks.
 * The caller gets back the plan's settled JSON Pointers, which are cleared in that fallback.
 */
#include "driver/compaction_stage.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "chat/adapter.h"
#include "quillmere/compaction.h"
#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

// Used both as the transform report's id and as the source of the filing-failure warning.
constexpr std::string_view kStageId = "session_compaction";

// Files the originals: into a memory store of its own under preview (which
// writes nothing anywhere), else into the policy's store, all in one batch
// or none. The error says why when they could not be filed.
Result<void> file_originals(const std::vector<std::string>& originals,
                            const CompactionPolicy& policy, bool preview) {
  // Every original in the batch shares the policy's namespace and one TTL, which is
  // kDefaultRetrievalTtlSeconds when the policy sets none.
  std::vector<PersistRequest> batch;
  batch.reserve(originals.size());
  const std::uint64_t ttl = policy.retrieval_ttl_seconds.value_or(kDefaultRetrievalTtlSeconds);
  for (const std::string& original : originals) {
    batch.push_back(PersistRequest{original, policy.retrieval_namespace, ttl});
  }
  // Preview still runs put_originals against a store, so an error from that store reaches the
  // caller just as a real run's would.
  if (preview) {
    RetrievalStore store = new_memory_store();
    auto filed = put_originals(store, batch);
    if (!filed) return std::unexpected(std::move(filed.error()));
    return {};
  }
  // This stage always asks for the "filesystem" backend, with the policy's store path as root when
  // there is one and nullopt otherwise.
  std::optional<std::filesystem::path> root;
  if (policy.retrieval_store) root = std::filesystem::path(*policy.retrieval_store);
  auto store = open_retrieval_store("filesystem", kRetrievalHashAlgorithm, root);
  if (!store) return std::unexpected(std::move(store.error()));
  auto filed = put_originals(*store, batch);
  if (!filed) return std::unexpected(std::move(filed.error()));
  return {};
}

}  // namespace

std::vector<std::string> run_compaction_stage(const CompressionRequest& request,
                                              InputFormat format, const TokenEstimator& estimator,
                                              PipelineState& state) {
  // Without a policy the stage adds no report entry at all and returns no paths.
  if (!request.compaction) return {};
  const std::uint64_t before = state.tokens;
  // A format with no chat adapter is not a chat request; it gets a skipped entry whose token count
  // is unchanged.
  if (chat::adapter_for(format) == nullptr) {
    state.transforms.push_back(unchanged_transform_report(
        kStageId, before, TransformStatus::kSkipped, SkippedReason::kNotApplicableToFormat));
    return {};
  }
  const CompactionPolicy& policy = *request.compaction;
  CompactionScope scope{format, request.protect_last_user_message, request.keep_tools,
                        request.user_observations};
  CompactionPlan plan = plan_compaction(state.text(), policy, scope, estimator);

  std::string text = std::move(plan.compacted);
  // With no originals there is nothing to file, and the compacted text is used as planned.
  if (!plan.originals.empty()) {
    auto filed = file_originals(plan.originals, policy, request.preview);
    if (filed) {
      // stored_bytes is only counted once the whole batch has been filed.
      for (const std::string& original : plan.originals) {
        plan.counts.stored_bytes += original.size();
      }
    } else {
      // Nothing may point at an original that is not there.
      text = std::move(plan.tool_only);
      plan.counts.store_failed = true;
      // The counts, elided list and settled paths are cleared so the report and the return value
      // match the tool-only text.
      plan.counts.elided = plan.counts.deduplicated = plan.counts.tokens_saved = 0;
      plan.elided.clear();
      plan.settled_paths.clear();
      state.warnings.push_back(Warning{
          WarningCode::kSafetyDowngrade, Severity::kWarn, std::string(kStageId),
          "session_compaction elided nothing: the originals could not be filed in the "
          "retrieval store (" +
              filed.error().message + ")"});
    }
  }

  TransformReport report;
  // Comparing the texts decides between no-op and applied; tokens are only recounted when the text
  // changed.
  if (text == state.text()) {
    report = unchanged_transform_report(kStageId, before, TransformStatus::kNoOp, std::nullopt);
  } else {
    const std::uint64_t after = estimator.count_tokens(text);
    report = applied_transform_report(kStageId, before, after);
    state.reset_text(std::move(text), after);
  }
  // Details are attached even to a no-op entry, carrying the plan's named counts and elided list.
  report.details = TransformDetails{false, plan.counts.named(), std::move(plan.elided)};
  state.transforms.push_back(std::move(report));
  return std::move(plan.settled_paths);
}

}  // namespace quillmere
