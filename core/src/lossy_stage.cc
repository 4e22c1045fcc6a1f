#include "lossy_stage.h"

#include <string>
#include <vector>

namespace quillmere {
namespace {

// The held-back lossless rows, run on a copy of the stage text with their own
// report lists.
PipelineState run_held_back(const std::vector<const TransformDescriptor*>& held_back,
                            const TransformContext& context, const PipelineState& stage) {
  PipelineState copy;
  copy.text = stage.text;
  copy.tokens = stage.tokens;
  for (const TransformDescriptor* row : held_back) apply_transform(*row, context, copy);
  return copy;
}

// The held-back rows' result becomes the run's, their reports following the
// json_prune entry.
void adopt(PipelineState& state, PipelineState& copy) {
  state.text = std::move(copy.text);
  state.tokens = copy.tokens;
  for (auto& t : copy.transforms) state.transforms.push_back(std::move(t));
  for (auto& w : copy.warnings) state.warnings.push_back(std::move(w));
}

}  // namespace

Result<LossyStageRecords> run_lossy_stage(const std::vector<const TransformDescriptor*>& held_back,
                                          const CompressionRequest& request,
                                          const TransformContext& context, PipelineState& state,
                                          std::optional<RetrievalReport>& /*retrieval*/) {
  LossyStageRecords records;
  records.pruning.requested = true;
  records.pruning.preview = request.preview;
  records.pruning.preserve_paths = request.preserve_paths;

  PipelineState copy = run_held_back(held_back, context, state);
  const std::uint64_t stage_tokens = state.tokens;
  SkippedReason reason = SkippedReason::kNotApplicableToFormat;
  if (request.target_tokens && copy.tokens <= *request.target_tokens) {
    reason = SkippedReason::kTargetAlreadyMet;
  }
  // JSON pruning itself is not part of this build yet: every run ends as if
  // the pruner did not apply, with the lossless result adopted.
  state.transforms.push_back(
      unchanged_transform_report("json_prune", stage_tokens, TransformStatus::kSkipped, reason));
  adopt(state, copy);
  return records;
}

}  // namespace quillmere
