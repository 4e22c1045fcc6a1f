// Token counting. Every count of one call goes through one TokenEstimator:
// the exact o200k_base estimator when it could be built, else the heuristic.
#ifndef QUILLMERE_TOKENS_H_
#define QUILLMERE_TOKENS_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "quillmere/error.h"
#include "quillmere/report.h"

namespace quillmere {

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  // A fresh description of this estimator, as reports carry it.
  virtual EstimatorInfo estimator_info() const = 0;
  // Tokens in `bytes`; never fails, whatever the bytes are.
  virtual std::uint64_t count_tokens(std::string_view bytes) const = 0;
};

// Four bytes per token, rounded up; needs nothing and never fails.
class HeuristicEstimator final : public TokenEstimator {
 public:
  EstimatorInfo estimator_info() const override;
  std::uint64_t count_tokens(std::string_view bytes) const override;
};

const HeuristicEstimator& heuristic_estimator();

// Builds the exact o200k_base estimator from the rank table shipped with the
// module. Expensive; callers go through shared_estimator() instead.
Result<std::unique_ptr<TokenEstimator>> build_exact_estimator();

// The process-wide exact estimator, built on first use by exactly one thread
// (the others wait) and never rebuilt. Holds the build error when building
// failed; that error is kept for the life of the process.
const Result<const TokenEstimator*>& shared_estimator();

// The estimator a call uses: the shared exact one when it was built, else the
// heuristic one.
const TokenEstimator& select_estimator();

}  // namespace quillmere

#endif  // QUILLMERE_TOKENS_H_
