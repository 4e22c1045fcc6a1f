// The output-encoding step: after the pipeline, a generic JSON result may be
// re-encoded as TOON, with the report's totals, budget and encoding record
// rewritten to the TOON text.
#ifndef QUILLMERE_OUTPUT_ENCODING_H_
#define QUILLMERE_OUTPUT_ENCODING_H_

#include "quillmere/error.h"
#include "quillmere/pipeline.h"
#include "quillmere/request.h"
#include "quillmere/tokens.h"

namespace quillmere {

// Replaces outcome.output (the pipeline's JSON) by its TOON text, checked by
// encode_toon's round trip. `format` is the input format as the caller gave
// it: anything but kJson (kAuto included) is refused with kInvalidInput
// "TOON encoding is only valid for generic JSON input". The TOON text is kept
// even when it has more tokens than the JSON; the report then carries the
// "output_encoding_increased" warning. On error `outcome` is left unchanged.
Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator);

}  // namespace quillmere

#endif  // QUILLMERE_OUTPUT_ENCODING_H_
