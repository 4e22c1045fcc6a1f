/*
 * Wraps the O200k tokenizer as the exact token estimator: text that is not valid UTF-8 is counted
 * after repair_utf8, and edit counting goes to the edit counter. build_exact_estimator builds the
 * tokenizer first and passes on its error.
 */
#include "quillmere/tokens.h"
#include "quillmere/utf8.h"
#include "tokenizer/edit_count.h"
#include "tokenizer/o200k.h"

namespace quillmere {
namespace {

class ExactEstimator final : public TokenEstimator {
 public:
  explicit ExactEstimator(std::unique_ptr<tokenizer::O200kTokenizer> tok) : tok_(std::move(tok)) {}

  EstimatorInfo estimator_info() const override {
    return EstimatorInfo{"quillbpe", "o200k_base", true};
  }

  std::uint64_t count_tokens(std::string_view bytes) const override {
    if (is_valid_utf8(bytes)) return tok_->count(bytes);
    return tok_->count(repair_utf8(bytes));
  }

  std::unique_ptr<EditCounter> count_for_edits(std::string_view base) const override {
    // Passes itself as the full counter, which counts with the same tokenizer, as
    // make_edit_counter requires for its whole-text fallback.
    return tokenizer::make_edit_counter(*tok_, *this, base);
  }

 private:
  std::unique_ptr<tokenizer::O200kTokenizer> tok_;
};

}  // namespace

Result<std::unique_ptr<TokenEstimator>> build_exact_estimator() {
  auto tok = tokenizer::O200kTokenizer::build();
  if (!tok) return std::unexpected(tok.error());
  return std::make_unique<ExactEstimator>(std::move(*tok));
}

}  // namespace quillmere
