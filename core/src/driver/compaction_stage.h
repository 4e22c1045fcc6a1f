// The driver's compaction stage: plans session compaction on a chat request,
// files the originals it elides and puts the compacted request in place, or
// only the retrieval tool when the originals cannot be filed.
#ifndef QUILLMERE_SRC_DRIVER_COMPACTION_STAGE_H_
#define QUILLMERE_SRC_DRIVER_COMPACTION_STAGE_H_

#include <string>
#include <vector>

#include "quillmere/request.h"
#include "quillmere/transform_step.h"

namespace quillmere {

// Runs when the request has a compaction policy; does nothing otherwise.
// Adds the "session_compaction" entry to the state's transforms (skipped for
// a format that is not a chat request) and, when the originals could not be
// filed, a warning that says why nothing was elided. Returns the JSON
// Pointers of the results it replaced. Never fails.
std::vector<std::string> run_compaction_stage(const CompressionRequest& request,
                                              InputFormat format, const TokenEstimator& estimator,
                                              PipelineState& state);

}  // namespace quillmere

#endif  // QUILLMERE_SRC_DRIVER_COMPACTION_STAGE_H_
