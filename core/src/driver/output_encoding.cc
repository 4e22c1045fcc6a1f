#include "quillmere/output_encoding.h"

#include <cstdint>
#include <string>
#include <utility>

#include "quillmere/decode.h"
#include "quillmere/formats.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/report.h"
#include "quillmere/toon.h"

namespace quillmere {
namespace {

struct ToonText {
  std::string text;
  std::uint64_t tokens = 0;
};

// TOON of `json_text`, redacted where TOON's lighter quoting would reveal a
// credential that the JSON escapes hid from redaction.
Result<ToonText> toon_of(const std::string& json_text, const TokenEstimator& estimator) {
  auto toon_text = encode_toon(json_text);
  if (!toon_text) return std::unexpected(toon_text.error());
  if (reveals_secret(json_text, *toon_text)) *toon_text = redact_secrets(*toon_text).text;
  const std::uint64_t tokens = estimator.count_tokens(*toon_text);
  return ToonText{*std::move(toon_text), tokens};
}

// The cheaper of the TOON of the output as it is and of the output with its
// frames expanded.
Result<ToonText> best_toon(const std::string& json_output, const TokenEstimator& estimator) {
  auto folded = toon_of(json_output, estimator);
  if (!folded) return folded;
  auto expanded = decode_json_frame(json_output);
  if (!expanded || *expanded == json_output) return folded;
  // Caller data shaped like a frame stays escaped in the output; expanded, it
  // would read as a frame again, so only the output as it is decodes true.
  auto again = decode_json_frame(*expanded);
  if (!again || *again != *expanded) return folded;
  auto plain = toon_of(*expanded, estimator);
  if (plain && plain->tokens < folded->tokens) return plain;
  return folded;
}

}  // namespace

Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator) {
  if (format != InputFormat::kJson) {
    return make_error(ErrorKind::kInvalidInput,
                      "TOON encoding is only valid for generic JSON input");
  }
  const std::uint64_t before = estimator.count_tokens(outcome.output);
  auto best = best_toon(outcome.output, estimator);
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
  if (format != InputFormat::kJson) {
    outcome.report.output_encoding = "native";
    return {};
  }
  const std::uint64_t json_tokens = outcome.report.compressed_tokens;
  CompressionOutcome toon = outcome;
  auto encoded = apply_toon_output_encoding(toon, format, estimator);
  if (encoded && toon.report.compressed_tokens < json_tokens) {
    outcome = std::move(toon);
    return {};
  }
  outcome.report.output_encoding = "json";
  return {};
}

}  // namespace quillmere
