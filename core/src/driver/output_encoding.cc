#include "quillmere/output_encoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/decode.h"
#include "quillmere/formats.h"
#include "quillmere/frames.h"
#include "quillmere/pipeline.h"
#include "quillmere/report.h"
#include "quillmere/toon.h"

namespace quillmere {
namespace {

struct ToonText {
  std::string text;
  std::uint64_t tokens = 0;
};

// The TOON text with its token count.
Result<ToonText> toon_of(Result<std::string> toon_text, const TokenEstimator& estimator) {
  if (!toon_text) return std::unexpected(toon_text.error());
  const std::uint64_t tokens = estimator.count_tokens(*toon_text);
  return ToonText{*std::move(toon_text), tokens};
}

// The cheaper of the TOON of the output as it is and of the output with its
// frames expanded.
Result<ToonText> best_toon(const std::string& json_output, const OutputFacts& facts,
                           const TokenEstimator& estimator) {
  auto folded = toon_of(facts.document ? encode_toon_document(*facts.document, facts.duplicate_keys)
                                       : encode_toon(json_output),
                        estimator);
  if (!folded) return folded;
  // Without frames, the expanded output reads as the same document, whose
  // TOON is the one just made.
  if (facts.document && !holds_frame(*facts.document)) return folded;
  auto expanded = decode_json_frame(json_output);
  if (!expanded || *expanded == json_output) return folded;
  // Caller data shaped like a frame stays escaped in the output; expanded, it
  // would read as a frame again, so only the output as it is decodes true.
  auto again = decode_json_frame(*expanded);
  if (!again || *again != *expanded) return folded;
  auto plain = toon_of(encode_toon(*expanded), estimator);
  if (plain && plain->tokens < folded->tokens) return plain;
  return folded;
}

// The JSON output stays, and the report says why TOON was not used.
void keep_json(CompressionOutcome& outcome, const CoreError& refusal, Severity severity) {
  outcome.report.output_encoding = "json";
  outcome.report.warnings.push_back(
      Warning{WarningCode::kOutputEncodingSkipped, severity, std::nullopt,
              "TOON output encoding was skipped: " + refusal.message});
}

}  // namespace

Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator) {
  return apply_toon_output_encoding(outcome, format, estimator, OutputFacts{});
}

Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator, const OutputFacts& facts) {
  if (format != InputFormat::kJson) {
    return make_error(ErrorKind::kInvalidInput,
                      "TOON encoding is only valid for generic JSON input");
  }
  const std::uint64_t before =
      facts.tokens ? *facts.tokens : estimator.count_tokens(outcome.output);
  auto best = best_toon(outcome.output, facts, estimator);
  if (!best && is_toon_refusal(best.error())) {
    keep_json(outcome, best.error(), Severity::kWarn);
    return {};
  }
  if (!best) return std::unexpected(best.error());
  const std::uint64_t after = best->tokens;

  EncodingReport encoding;
  encoding.tokens_before = before;
  encoding.tokens_after = after;
  encoding.token_delta = after >= before ? static_cast<std::int64_t>(after - before)
                                         : -static_cast<std::int64_t>(before - after);
  CompressionReport& report = outcome.report;
  if (encoding.token_delta > 0) {
    Warning warning{WarningCode::kOutputEncodingIncreased, Severity::kWarn, std::nullopt,
                    "explicit TOON encoding increased output by " +
                        std::to_string(encoding.token_delta) + " tokens"};
    report.warnings.push_back(warning);
    encoding.warnings.push_back(std::move(warning));
  }

  outcome.output = std::move(best->text);
  report.output_encoding = "toon";
  report.set_token_figures(report.original_tokens, after);
  report.encoding = std::move(encoding);
  if (report.budget) {
    report.budget->achieved_tokens = after;
    report.budget->status =
        budget_status(report.budget->target_tokens, report.budget->protected_floor, after);
  }
  return {};
}

Result<void> apply_auto_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator) {
  return apply_auto_output_encoding(outcome, format, estimator, OutputFacts{});
}

Result<void> apply_auto_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator, const OutputFacts& facts) {
  if (format != InputFormat::kJson) {
    outcome.report.output_encoding = "native";
    return {};
  }
  const std::uint64_t json_tokens = outcome.report.compressed_tokens;
  CompressionOutcome toon = outcome;
  auto encoded = apply_toon_output_encoding(toon, format, estimator, facts);
  if (encoded && toon.report.compressed_tokens < json_tokens) {
    outcome = std::move(toon);
    return {};
  }
  if (encoded && !toon.report.encoding) {
    // Declined: the warning says why; for a choice the caller left to us, it
    // is information only.
    toon.report.warnings.back().severity = Severity::kInfo;
    outcome.report.warnings.push_back(std::move(toon.report.warnings.back()));
  }
  outcome.report.output_encoding = "json";
  return {};
}

}  // namespace quillmere
