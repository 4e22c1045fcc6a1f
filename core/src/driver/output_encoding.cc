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

// Whether `value` holds anything that decoding expands: a dictionary frame
// at the top, a tabular frame or an escape anywhere.
bool holds_frame(const json::Value& value) {
  if (is_dictionary_frame(value)) return true;
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const json::Value& element : v->get_array()) pending.push_back(&element);
    } else if (v->is_object()) {
      const json::Object& object = v->get_object();
      const json::Object* inner = nullptr;
      if (read_escape(object, inner) || is_tabular_frame(object)) return true;
      for (const auto& member : object) pending.push_back(&member.value());
    }
  }
  return false;
}

// The cheaper of the TOON of the output as it is and of the output with its
// frames expanded.
Result<ToonText> best_toon(const std::string& json_output, const OutputFacts& facts,
                           const TokenEstimator& estimator) {
  auto folded =
      toon_of(facts.document ? encode_toon_document(*facts.document) : encode_toon(json_output),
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
  outcome.report.output_encoding = "json";
  return {};
}

}  // namespace quillmere
