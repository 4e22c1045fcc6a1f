/*
 * Counts tokens for a text and for edited copies of it. TokenEstimator::count_for_edits returns a
 * FullEditCounter, which counts the base once and, on each count_edited call, builds the whole
 * edited text with apply_edits and counts it again. edit_delta turns the count for one edit into a
 * signed change from the base. The process-wide estimator is built on first use; select_estimator
 * falls back to the byte heuristic when that build failed.
 */
#include "quillmere/tokens.h"

#include <mutex>

namespace quillmere {
namespace {

// Counts every edited text in full: right for any estimator.
class FullEditCounter final : public EditCounter {
 public:
  // The base is counted here, once. The counter keeps a reference to the estimator and a view of
  // the base, so both must outlive it.
  FullEditCounter(const TokenEstimator& estimator, std::string_view base)
      : estimator_(estimator), base_(base), tokens_(estimator.count_tokens(base)) {}

  std::uint64_t base_tokens() const override { return tokens_; }

  Result<std::uint64_t> count_edited(std::span<const TextEdit> edits) const override {
    auto text = apply_edits(base_, edits);
    if (!text) return std::unexpected(text.error());
    return estimator_.count_tokens(*text);
  }

 private:
  const TokenEstimator& estimator_;
  std::string_view base_;
  std::uint64_t tokens_;
};

}  // namespace

// Wraps the single edit in a one-element span. Both counts are cast to int64 before subtracting,
// so a shrink comes out negative: a base of 10 tokens edited to 7 gives -3.
Result<std::int64_t> EditCounter::edit_delta(const TextEdit& edit) const {
  auto edited = count_edited(std::span<const TextEdit>(&edit, 1));
  if (!edited) return std::unexpected(edited.error());
  return static_cast<std::int64_t>(*edited) - static_cast<std::int64_t>(base_tokens());
}

// The first pass checks the edits and sizes the output. For example, "abcdef" with {1,2,"XYZ"} and
// {4,0,"!"} gives size 6-2+3+1=8 and the output "aXYZd!ef".
Result<std::string> apply_edits(std::string_view base, std::span<const TextEdit> edits) {
  std::size_t size = base.size();
  std::size_t pos = 0;
  for (const TextEdit& e : edits) {
    // offset < pos rejects edits that are out of order or overlap. An edit may start exactly where
    // the previous one ended. The length test is written as a subtraction so that offset+length
    // cannot overflow.
    if (e.offset < pos || e.offset > base.size() || e.length > base.size() - e.offset) {
      return make_error(ErrorKind::kInvalidInput,
                        "edits must be sorted, inside the text and not overlapping");
    }
    size = size - e.length + e.bytes.size();
    pos = e.offset + e.length;
  }
  std::string out;
  out.reserve(size);
  pos = 0;
  for (const TextEdit& e : edits) {
    out.append(base.substr(pos, e.offset - pos));
    out.append(e.bytes);
    pos = e.offset + e.length;
  }
  out.append(base.substr(pos));
  return out;
}

std::unique_ptr<EditCounter> TokenEstimator::count_for_edits(std::string_view base) const {
  return std::make_unique<FullEditCounter>(*this, base);
}

EstimatorInfo HeuristicEstimator::estimator_info() const {
  return EstimatorInfo{"heuristic", std::nullopt, false};
}

std::uint64_t HeuristicEstimator::count_tokens(std::string_view bytes) const {
  std::uint64_t n = bytes.size();
  // Rounds up: 9 bytes give 2+1=3 tokens, and an empty text gives 0.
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
  // A failed build is kept in the static and never retried, so every caller gets the heuristic
  // from then on.
  if (slot) return **slot;
  return heuristic_estimator();
}

}  // namespace quillmere
