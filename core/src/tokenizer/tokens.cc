#include "quillmere/tokens.h"

#include <mutex>

namespace quillmere {

EstimatorInfo HeuristicEstimator::estimator_info() const {
  return EstimatorInfo{"heuristic", std::nullopt, false};
}

std::uint64_t HeuristicEstimator::count_tokens(std::string_view bytes) const {
  std::uint64_t n = bytes.size();
  return n / 4 + (n % 4 != 0 ? 1 : 0);
}

const HeuristicEstimator& heuristic_estimator() {
  static const HeuristicEstimator instance;
  return instance;
}

const Result<const TokenEstimator*>& shared_estimator() {
  // A function-local static is initialised exactly once, and concurrent
  // first callers block until it is done. The estimator is deliberately
  // leaked: it lives for the whole process and is only read.
  static const Result<const TokenEstimator*> slot = []() -> Result<const TokenEstimator*> {
    auto built = build_exact_estimator();
    if (!built) return std::unexpected(built.error());
    return built->release();
  }();
  return slot;
}

const TokenEstimator& select_estimator() {
  const auto& slot = shared_estimator();
  if (slot) return **slot;
  return heuristic_estimator();
}

}  // namespace quillmere
