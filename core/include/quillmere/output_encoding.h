// The output-encoding step: after the pipeline, a generic JSON result may be
// re-encoded as TOON, with the report's totals, budget and encoding record
// rewritten to the TOON text.
#ifndef QUILLMERE_OUTPUT_ENCODING_H_
#define QUILLMERE_OUTPUT_ENCODING_H_

#include <cstdint>
#include <optional>

#include "quillmere/error.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/request.h"
#include "quillmere/tokens.h"

namespace quillmere {

// What the pipeline already knows about its JSON output, so that encoding
// it need not work it out again. Anything left empty is found from the text.
struct OutputFacts {
  const json::Value* document = nullptr;  // the output read as JSON
  bool duplicate_keys = false;            // whether the output repeats a key (with `document`)
  std::optional<std::uint64_t> tokens;    // its token count
};

// Replaces outcome.output (the pipeline's JSON) by its TOON text, checked by
// encode_toon's round trip. Two documents are encoded: the output as it is
// (its folding frames included) and the output with its frames expanded, as
// decode gives it; TOON's own tables often say what the frames say more
// cheaply. The one with fewer tokens is kept (the first on a tie); both
// decode to the same document. `format` is the input format as the caller gave
// it: anything but kJson (kAuto included) is refused with kInvalidInput
// "TOON encoding is only valid for generic JSON input". The TOON text is kept
// even when it has more tokens than the JSON; the report then carries the
// "output_encoding_increased" warning. The TOON text holds the JSON's
// strings and nothing else: redaction has read those, escapes decoded, and
// the TOON text is not redacted again (read as one text, its unquoted values
// would run one into the next). A document that TOON cannot give back exactly
// (a repeated key, a number TOON writes otherwise, such as 1.0 or 1E2: see
// is_toon_refusal) keeps its JSON: output_encoding "json", no encoding
// record, and an "output_encoding_skipped" warning that says why. On error
// `outcome` is left unchanged.
Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator);
Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator, const OutputFacts& facts);

// For generic JSON, keeps the pipeline's JSON or the TOON text that
// apply_toon_output_encoding would make, whichever has fewer tokens (JSON on a
// tie); the report's output_encoding says which, and the encoding record is
// filled when TOON was kept. When TOON cannot give the document back, the
// JSON is kept with the "output_encoding_skipped" warning at severity info.
// Any other format stays native and unchanged.
Result<void> apply_auto_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator);
Result<void> apply_auto_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator, const OutputFacts& facts);

}  // namespace quillmere

#endif  // QUILLMERE_OUTPUT_ENCODING_H_
