#include "quillmere/output_encoding.h"

#include <cstdint>
#include <string>
#include <utility>

#include "quillmere/formats.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/report.h"
#include "quillmere/toon.h"

namespace quillmere {

Result<void> apply_toon_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                        const TokenEstimator& estimator) {
  if (format != InputFormat::kJson) {
    return make_error(ErrorKind::kInvalidInput,
                      "TOON encoding is only valid for generic JSON input");
  }
  const std::uint64_t before = estimator.count_tokens(outcome.output);
  auto toon_text = encode_toon(outcome.output);
  if (!toon_text) return std::unexpected(toon_text.error());
  // TOON writes strings with fewer escapes than JSON, so a credential that
  // redaction could not see in its escaped form would come out in plain text.
  // Redact it here, as redaction would have done had it been visible.
  if (reveals_secret(outcome.output, *toon_text)) *toon_text = redact_secrets(*toon_text).text;
  const std::uint64_t after = estimator.count_tokens(*toon_text);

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

  outcome.output = std::move(*toon_text);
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

}  // namespace quillmere
