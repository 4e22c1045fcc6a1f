// The driver's lossy stage: held-back lossless rows, JSON pruning with a
// searched keep fraction, storing the dropped items, and the pruning records.
#ifndef QUILLMERE_SRC_DRIVER_LOSSY_STAGE_H_
#define QUILLMERE_SRC_DRIVER_LOSSY_STAGE_H_

#include <optional>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/report.h"
#include "quillmere/request.h"
#include "quillmere/transform_step.h"

namespace quillmere {

struct LossyStageRecords {
  PruningReport pruning;
  std::optional<QualityReport> quality;
};

// Runs after the transform stage when the request has a lossy path. Updates
// the state (text, tokens, transforms, warnings) and the retrieval context;
// fails only on the internal errors of pruning.
Result<LossyStageRecords> run_lossy_stage(const std::vector<const TransformDescriptor*>& held_back,
                                          const CompressionRequest& request,
                                          const TransformContext& context, PipelineState& state,
                                          std::optional<RetrievalReport>& retrieval);

}  // namespace quillmere

#endif  // QUILLMERE_SRC_DRIVER_LOSSY_STAGE_H_
