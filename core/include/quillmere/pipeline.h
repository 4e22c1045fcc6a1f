// The pipeline driver: one payload in, the compressed payload and its report
// out. Every candidate transform is measured, capped, verified and kept or
// rolled back, and leaves one TransformReport.
#ifndef QUILLMERE_PIPELINE_H_
#define QUILLMERE_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/report.h"
#include "quillmere/request.h"
#include "quillmere/tokens.h"
#include "quillmere/transform_step.h"

namespace quillmere {

struct CompressionOutcome {
  CompressionReport report;
  std::string output;  // TOON text when the request asked for TOON
};

// The whole call: estimator selection, validation, the JSON check, original
// token count, raw capture, the pipeline and the output encoding.
Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request);

// Same, with the estimator given by the caller (tests and benchmarks).
Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request,
                                            const TokenEstimator& estimator);

// The memory that the JSON values of one call on a payload of this size may
// hold at once (compress_payload's default).
std::size_t json_memory_limit(std::size_t payload_size);

// Same, with the JSON memory limit given. A payload whose documents would
// need more fails with kInvalidInput "JSON payload would need more than {n}
// bytes of memory to compress".
Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request,
                                            const TokenEstimator& estimator,
                                            std::size_t json_memory);

// Redaction, protected segments and floor, the transform stage and the
// report. `retrieval` is the context started by raw capture, if any.
Result<CompressionOutcome> run_pipeline(std::string_view payload, InputFormat format,
                                        const CompressionRequest& request,
                                        const TokenEstimator& estimator,
                                        std::uint64_t original_tokens,
                                        std::optional<RetrievalReport> retrieval,
                                        const EditCounter* payload_counter = nullptr);

// The registry rows to run for this request and format, in registry order.
std::vector<const TransformDescriptor*> select_candidates(const CompressionRequest& request,
                                                          InputFormat format);

}  // namespace quillmere

#endif  // QUILLMERE_PIPELINE_H_
