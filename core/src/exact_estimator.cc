#include "quillmere/tokens.h"

namespace quillmere {

// The o200k_base tokenizer is not part of this build yet; every call then
// counts with the heuristic estimator and says so in its report.
Result<std::unique_ptr<TokenEstimator>> build_exact_estimator() {
  return make_error(ErrorKind::kEstimator, "o200k_base tokenizer is not available in this build");
}

}  // namespace quillmere
