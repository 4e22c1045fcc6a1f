// Token counting. Every count of one call goes through one TokenEstimator:
// the exact o200k_base estimator when it could be built, else the heuristic.
#ifndef QUILLMERE_TOKENS_H_
#define QUILLMERE_TOKENS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/error.h"
#include "quillmere/report.h"

namespace quillmere {

// One replacement in a text: `length` bytes from `offset` become `bytes`.
struct TextEdit {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string_view bytes;
};

// A base text counted once, so that edited copies of it can be counted by
// what changed. Every count is exactly what count_tokens gives for the edited
// text. The base text must outlive the counter, and one counter serves one
// thread at a time (it remembers the single edits it has counted, so that a
// later count of several of them adds up what it knows).
class EditCounter {
 public:
  virtual ~EditCounter() = default;
  // Tokens of the base text.
  virtual std::uint64_t base_tokens() const = 0;
  // Tokens of the base text with `edits` applied. The edits must be sorted by
  // offset, lie inside the base text and not overlap (adjacent is fine);
  // otherwise the result is kInvalidInput.
  virtual Result<std::uint64_t> count_edited(std::span<const TextEdit> edits) const = 0;
  // What one edit alone changes: count_edited({edit}) - base_tokens().
  Result<std::int64_t> edit_delta(const TextEdit& edit) const;
};

// The base text with `edits` applied (same preconditions as count_edited).
Result<std::string> apply_edits(std::string_view base, std::span<const TextEdit> edits);

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  // A fresh description of this estimator, as reports carry it.
  virtual EstimatorInfo estimator_info() const = 0;
  // Tokens in `bytes`; never fails, whatever the bytes are.
  virtual std::uint64_t count_tokens(std::string_view bytes) const = 0;
  // Counts `base` for counting edits of it later. This default counts every
  // edited text in full; the exact estimator counts only around the edits.
  virtual std::unique_ptr<EditCounter> count_for_edits(std::string_view base) const;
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
