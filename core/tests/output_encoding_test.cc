// The TOON output-encoding step: refused formats, report rewrite, the
// increase warning, budget status after TOON, frames in the output, and
// documents that TOON cannot give back as written.

#include "quillmere/output_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "quillmere/decode.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/report.h"
#include "quillmere/toon.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ByteEstimator;

// Conservative, so that the pipeline only minifies and the TOON text in the
// expectations is that of the payload itself.
CompressionRequest toon_request() {
  CompressionRequest r;
  r.encoding = OutputEncoding::kToon;
  r.preset = Preset::kConservative;
  return r;
}

// kAuto is refused too, even for a plain JSON object; only an explicit InputFormat::kJson reaches
// the encoder.
TEST(ToonOutputEncoding, RefusesEveryFormatButGenericJson) {
  const std::string object = R"({"a":1})";
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    InputFormat format;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {InputFormat::kAuto, object},          {InputFormat::kOpenAiJson, chat},
      {InputFormat::kAnthropicJson, chat},   {InputFormat::kPlainText, object},
      {InputFormat::kCommandOutput, object}, {InputFormat::kGitDiff, object},
  };
  for (const auto& c : cases) {
    auto outcome = compress_payload(c.payload, c.format, toon_request(), ByteEstimator());
    ASSERT_FALSE(outcome.has_value()) << input_format_name(c.format);
    EXPECT_EQ(outcome.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(outcome.error().message, "TOON encoding is only valid for generic JSON input");
  }
  // The same object as generic JSON is encoded.
  auto ok = compress_payload(object, InputFormat::kJson, toon_request(), ByteEstimator());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->output, "a: 1");
}

TEST(ToonOutputEncoding, EscapedSecretIsRedactedNotUnescaped) {
  // The JSON output keeps the escape as written; TOON would write the key out.
  const std::string payload = R"({"key":"sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ","n":1})";
  // The marker replaces the whole value, so TOON never writes the key with its escape decoded.
  auto outcome = compress_payload(payload, InputFormat::kJson, toon_request(), ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->output, "key: \"[REDACTED:api_key]\"\nn: 1");
  // With ByteEstimator each token count is a byte size, as this and the later checks assume.
  EXPECT_EQ(outcome->report.compressed_tokens, outcome->output.size());
}

// Three records with the same keys become one header naming the fields, plus one comma-separated
// row per record, which is what makes the TOON shorter than the JSON here.
TEST(ToonOutputEncoding, SavingTokensRewritesTheReport) {
  const std::string payload =
      R"([{"id":1,"name":"Ada","role":"admin"},{"id":2,"name":"Bob","role":"user"},)"
      R"({"id":3,"name":"Cy","role":"user"}])";
  auto outcome = compress_payload(payload, InputFormat::kJson, toon_request(), ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const std::string expected = "[3]{id,name,role}:\n  1,Ada,admin\n  2,Bob,user\n  3,Cy,user";
  EXPECT_EQ(outcome->output, expected);
  const CompressionReport& r = outcome->report;
  EXPECT_EQ(r.output_encoding, "toon");
  // The report's counts now describe the TOON text: savings run from the payload size down to the
  // TOON size, and token_delta comes out negative.
  EXPECT_EQ(r.original_tokens, payload.size());
  EXPECT_EQ(r.compressed_tokens, expected.size());
  EXPECT_EQ(r.saved_tokens, payload.size() - expected.size());
  EXPECT_DOUBLE_EQ(r.savings_ratio,
                   double(payload.size() - expected.size()) / double(payload.size()));
  EXPECT_DOUBLE_EQ(r.savings_pct, r.savings_ratio * 100);
  ASSERT_TRUE(r.encoding.has_value());
  EXPECT_EQ(r.encoding->codec, "toon");
  EXPECT_EQ(r.encoding->version, "4.1");
  EXPECT_TRUE(r.encoding->roundtrip_verified);
  EXPECT_EQ(r.encoding->tokens_after, expected.size());
  EXPECT_EQ(r.encoding->token_delta, static_cast<std::int64_t>(expected.size()) -
                                         static_cast<std::int64_t>(r.encoding->tokens_before));
  // A saving adds no warning, neither in the encoding section nor in the report's list.
  EXPECT_LT(r.encoding->token_delta, 0);
  EXPECT_TRUE(r.encoding->warnings.empty());
  for (const Warning& w : r.warnings) EXPECT_NE(w.code, WarningCode::kOutputEncodingIncreased);
}

// The longer TOON is still the output, but the savings fields stay at zero instead of going
// negative, and one warning appears both in the encoding section and at the end of the report's
// list.
TEST(ToonOutputEncoding, LargerToonIsKeptWithAWarning) {
  // Deep single-key nesting: TOON's indentation costs more than braces.
  const std::string payload = R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1}}}}}}}})";
  auto outcome = compress_payload(payload, InputFormat::kJson, toon_request(), ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const CompressionReport& r = outcome->report;
  ASSERT_TRUE(r.encoding.has_value());
  const std::int64_t delta = r.encoding->token_delta;
  ASSERT_GT(delta, 0);
  // The payload is already minified, so the conservative pipeline leaves it as written and
  // tokens_before is its size; the TOON output is therefore the payload size plus the delta.
  EXPECT_EQ(r.encoding->tokens_before, payload.size());
  EXPECT_EQ(outcome->output.size(), payload.size() + static_cast<std::size_t>(delta));
  EXPECT_EQ(r.compressed_tokens, outcome->output.size());
  // Savings never go below zero, even though the output grew.
  EXPECT_EQ(r.saved_tokens, 0u);
  EXPECT_EQ(r.savings_ratio, 0.0);
  const std::string message =
      "explicit TOON encoding increased output by " + std::to_string(delta) + " tokens";
  ASSERT_EQ(r.encoding->warnings.size(), 1u);
  EXPECT_EQ(r.encoding->warnings[0].message, message);
  ASSERT_FALSE(r.warnings.empty());
  const Warning& w = r.warnings.back();
  EXPECT_EQ(w.code, WarningCode::kOutputEncodingIncreased);
  EXPECT_EQ(w.severity, Severity::kWarn);
  EXPECT_FALSE(w.transform.has_value());
  EXPECT_EQ(w.message, message);
}

// A document that TOON cannot give back as written keeps its JSON, for an
// explicit and for an automatic choice, and the report says why. Each one's
// TOON would be shorter, so only the refusal keeps the JSON.
struct KeptJsonCase {
  const char* name;
  std::string payload;
  std::string_view reason;
};

// Lets gtest print the case name for a failing parameter instead of the raw bytes of the struct.
void PrintTo(const KeptJsonCase& c, std::ostream* os) { *os << c.name; }

class ToonDeclined : public ::testing::TestWithParam<std::tuple<KeptJsonCase, OutputEncoding>> {};

// Each document runs once with explicit and once with automatic encoding, fourteen tests in all.
// The output must be the payload unchanged, so every decode format gives the payload back.
TEST_P(ToonDeclined, KeepsTheJsonAndSaysWhy) {
  const auto& [c, encoding] = GetParam();
  CompressionRequest request = toon_request();
  request.encoding = encoding;
  auto outcome = compress_payload(c.payload, InputFormat::kJson, request, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->output, c.payload);
  const CompressionReport& r = outcome->report;
  EXPECT_EQ(r.output_encoding, "json");
  EXPECT_FALSE(r.encoding.has_value());
  EXPECT_EQ(r.compressed_tokens, c.payload.size());
  ASSERT_FALSE(r.warnings.empty());
  const Warning& w = r.warnings.back();
  EXPECT_EQ(w.code, WarningCode::kOutputEncodingSkipped);
  // A declined explicit request warns, while a declined automatic choice only informs.
  EXPECT_EQ(w.severity, encoding == OutputEncoding::kToon ? Severity::kWarn : Severity::kInfo);
  EXPECT_FALSE(w.transform.has_value());
  EXPECT_EQ(w.message, "TOON output encoding was skipped: " + std::string(c.reason));
  for (DecodeFormat from : {DecodeFormat::kAuto, DecodeFormat::kJson, DecodeFormat::kToon}) {
    auto back = decode_payload(outcome->output, from);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.payload);
  }
}

// Each number case has a spelling that TOON would write differently, such as 1.0 or 2.50. Each key
// case repeats a key within one object, either at the top level or inside one record of an array.
INSTANTIATE_TEST_SUITE_P(
    Documents, ToonDeclined,
    ::testing::Combine(
        ::testing::Values(
            KeptJsonCase{"RepeatedKey", R"({"id":0,"a":1,"a":2})", kToonRepeatedKeyMessage},
            KeptJsonCase{"RepeatedKeyInRecords",
                         R"([{"id":0,"a":1},{"id":1,"a":2,"a":3},{"id":2,"a":4}])",
                         kToonRepeatedKeyMessage},
            KeptJsonCase{"NegativeZero", R"({"id":0,"v":-0.0})", kToonRespelledNumberMessage},
            KeptJsonCase{"WholeDouble", R"({"id":0,"v":1.0})", kToonRespelledNumberMessage},
            KeptJsonCase{"PlusExponent", R"({"id":0,"v":1e+2})", kToonRespelledNumberMessage},
            KeptJsonCase{"TrailingZero", R"({"id":0,"v":2.50})", kToonRespelledNumberMessage},
            KeptJsonCase{"CapitalExponent", R"({"id":0,"v":1E-5})", kToonRespelledNumberMessage}),
        ::testing::Values(OutputEncoding::kToon, OutputEncoding::kAuto)),
    [](const ::testing::TestParamInfo<std::tuple<KeptJsonCase, OutputEncoding>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == OutputEncoding::kToon ? "Toon" : "Auto");
    });

// A report as the pipeline leaves it, for driving the step directly.
CompressionOutcome json_outcome(std::string output, std::optional<BudgetReport> budget) {
  // The fixed 1000 only gives the report a base; the tests built on this read the output, the
  // budget and the encoding fields.
  CompressionOutcome o;
  o.report.original_tokens = 1000;
  o.report.output_encoding = "json";
  o.report.budget = budget;
  o.output = std::move(output);
  return o;
}

TEST(ToonOutputEncoding, BudgetStatusFollowsTheToonCount) {
  const std::string deep = R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})";  // TOON is longer
  const std::string table =
      R"([{"k":1,"v":"x"},{"k":2,"v":"y"},{"k":3,"v":"z"}])";  // TOON is shorter
  // Encodes both documents directly so the cases can use exact TOON sizes as targets, and the
  // guards confirm which document grows and which shrinks.
  const std::size_t deep_toon = toon::encode(*json::parse(deep))->size();
  const std::size_t table_toon = toon::encode(*json::parse(table))->size();
  ASSERT_GT(deep_toon, deep.size());
  ASSERT_LT(table_toon, table.size());
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::uint64_t> target;
    std::uint64_t floor;
    BudgetStatus before;
    BudgetStatus after;
  };
  // The achieved count starts at the JSON size. In met_then_best_effort the target is the JSON
  // size, so the longer TOON misses it. In best_effort_then_met the target is the TOON size, so an
  // equal count counts as met. A target of 5 below a floor of 10 stays unreachable, and no target
  // stays not requested, whatever TOON does.
  const std::vector<Case> cases = {
      {"met_then_best_effort", deep, deep.size(), 0, BudgetStatus::kMet, BudgetStatus::kBestEffort},
      {"best_effort_then_met", table, table_toon, 0, BudgetStatus::kBestEffort, BudgetStatus::kMet},
      {"unreachable_stays", table, 5, 10, BudgetStatus::kUnreachable, BudgetStatus::kUnreachable},
      {"not_requested_stays", table, std::nullopt, 0, BudgetStatus::kNotRequested,
       BudgetStatus::kNotRequested},
  };
  for (const auto& c : cases) {
    CompressionOutcome o =
        json_outcome(c.output, BudgetReport{c.before, c.target, c.floor, c.output.size()});
    ASSERT_TRUE(apply_toon_output_encoding(o, InputFormat::kJson, ByteEstimator())) << c.name;
    ASSERT_TRUE(o.report.budget.has_value());
    EXPECT_EQ(o.report.budget->status, c.after) << c.name;
    EXPECT_EQ(o.report.budget->achieved_tokens, o.output.size()) << c.name;
    EXPECT_EQ(o.report.budget->target_tokens, c.target) << c.name;
  }
}

// Both the framed output and its expansion are encoded, and the cheaper TOON
// is kept; either decodes to the document the frames stand for.
TEST(ToonOutputEncoding, KeepsTheCheaperOfFramedAndExpandedToon) {
  const std::string tabular =
      R"({"__qm_dict__":["shared value"],"__qm_data__":{"users":{"__qm_cols__":["id","name"],)"
      R"("__qm_rows__":[[1,{"__qm_ref__":0}],[2,"Bob"]]}}})";
  // The 60-character value is referenced six times, so expanding it writes it six times and the
  // framed TOON stays cheaper. In the small tabular frame, the dictionary and frame keys cost more
  // than the single value they save.
  const std::string long_value(60, 'x');
  std::string repeated = R"({"__qm_dict__":[")" + long_value + R"("],"__qm_data__":[)";
  for (int i = 0; i < 6; ++i) repeated += std::string(i ? "," : "") + R"({"__qm_ref__":0})";
  repeated += "]}";
  struct Case {
    std::string name;
    std::string frames;
    bool expanded_wins;
  };
  for (const Case& c : {Case{"tabular", tabular, true}, Case{"repeated", repeated, false}}) {
    CompressionOutcome o = json_outcome(c.frames, std::nullopt);
    ASSERT_TRUE(apply_toon_output_encoding(o, InputFormat::kJson, ByteEstimator())) << c.name;
    // An output with no frame key means the expanded TOON was kept.
    EXPECT_EQ(o.output.find("__qm_") == std::string::npos, c.expanded_wins) << c.name;
    auto back = decode_payload(o.output, DecodeFormat::kToon);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Either choice must decode to the expansion of the frames, not to the frames as written.
    EXPECT_EQ(*back, *decode_json_frame(c.frames)) << c.name;
  }
  CompressionOutcome o = json_outcome(tabular, std::nullopt);
  ASSERT_TRUE(apply_toon_output_encoding(o, InputFormat::kJson, ByteEstimator()));
  // The reference resolves to "shared value", and the column frame becomes a TOON table under its
  // key.
  EXPECT_EQ(o.output, "users[2]{id,name}:\n  1,shared value\n  2,Bob");
}

// What the pipeline hands over about its output (document, count) changes
// nothing in the result: each output encodes as it does from
// its text alone.
TEST(ToonOutputEncoding, KnownFactsGiveWhatTheTextGives) {
  struct Case {
    std::string name;
    std::string output;
  };
  // The cases cover escapes that minify keeps, a secret behind an escape, frame shapes and a
  // repeated key: each one a place where the encoder decides something from the document.
  const std::vector<Case> cases = {
      {"plain", R"({"users":[{"id":1,"name":"Ann"},{"id":2,"name":"Bob"}]})"},
      {"escapes_kept_by_minify", R"({"a":"x\/y\u00e9","b":[1.50,2]})"},
      {"escaped_secret", R"({"k":"sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ"})"},
      {"tabular_frame", R"({"__qm_cols__":["id","name"],"__qm_rows__":[[1,"Ann"],[2,"Bob"]]})"},
      {"escaped_frame_shape", R"({"__qm_esc__":{"__qm_ref__":0}})"},
      {"dictionary_frame",
       R"({"__qm_dict__":["shared value"],"__qm_data__":[{"__qm_ref__":0},"x"]})"},
      {"repeated_key", R"({"users":[{"id":1,"id":2}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::ParseInfo info;
    auto document = json::parse(c.output, &info);
    ASSERT_TRUE(document.has_value());
    OutputFacts facts;
    // The facts point at document, which lives to the end of the iteration and so outlasts all
    // four calls.
    facts.document = &*document;
    facts.duplicate_keys = info.duplicate_keys;
    facts.tokens = c.output.size();
    for (bool automatic : {false, true}) {
      CompressionOutcome from_text = json_outcome(c.output, std::nullopt);
      CompressionOutcome from_facts = json_outcome(c.output, std::nullopt);
      if (automatic) {
        ASSERT_TRUE(apply_auto_output_encoding(from_text, InputFormat::kJson, ByteEstimator()));
        ASSERT_TRUE(
            apply_auto_output_encoding(from_facts, InputFormat::kJson, ByteEstimator(), facts));
      } else {
        ASSERT_TRUE(apply_toon_output_encoding(from_text, InputFormat::kJson, ByteEstimator()));
        ASSERT_TRUE(
            apply_toon_output_encoding(from_facts, InputFormat::kJson, ByteEstimator(), facts));
      }
      // Comparing the serialized reports covers the report as a whole, warnings included, not just
      // the output text.
      EXPECT_EQ(from_facts.output, from_text.output);
      EXPECT_EQ(report_to_json(from_facts.report), report_to_json(from_text.report));
    }
  }
}

// Redaction reads the JSON's strings, escapes decoded, before anything else;
// the TOON text holds those strings and is not redacted again. Read as one
// text, its unquoted values run one into the next: a URL in one value and a
// colon and an at sign in the next once lost a value of the array.
TEST(ToonOutputEncoding, ValuesStayWhatRedactionLeft) {
  struct Case {
    std::string name;
    std::string payload;
    std::string absent;  // what must not reach the TOON text
  };
  // Each value is harmless on its own, but values sit next to each other in the TOON text. absent
  // is a redaction marker, or, for escaped_key, the decoded key that redaction must already have
  // replaced.
  const std::vector<Case> cases = {
      {"url_then_colon_at", R"({"a":["http://x.com","u:p@h"],"b":["q","r"]})", "[REDACTED"},
      {"bearer_then_token", R"({"rows":[{"k":"Bearer","v":"abc123def456"},{"k":"x","v":"y"}]})",
       "[REDACTED"},
      {"escaped_key", R"({"k":"sk-\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ","n":[1,2]})",
       "sk-ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = compress_payload(c.payload, InputFormat::kJson, toon_request(), ByteEstimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->output.find(c.absent), std::string::npos) << outcome->output;
    auto back = decode_payload(outcome->output, DecodeFormat::kToon);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Comparing shapes checks that decoding the TOON gives back the structure of the payload, so
    // no value ran into the next one and no array lost an element.
    EXPECT_EQ(testing::shape_of(*back), testing::shape_of(c.payload)) << outcome->output;
    EXPECT_FALSE(contains_secret(*back, SecretReading::kJson)) << *back;
  }
}

TEST(ToonOutputEncoding, ErrorsLeaveTheOutcomeUnchanged) {
  CompressionOutcome o = json_outcome("{\"a\":", std::nullopt);
  auto r = apply_toon_output_encoding(o, InputFormat::kJson, ByteEstimator());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kInvalidInput);
  // rfind from position 0 can only match at the start, so this checks the message's prefix.
  EXPECT_EQ(r.error().message.rfind("invalid JSON for TOON encoding: ", 0), 0u);
  // After the failed call the output and the report still hold their JSON state, and no encoding
  // section has been added.
  EXPECT_EQ(o.output, "{\"a\":");
  EXPECT_EQ(o.report.output_encoding, "json");
  EXPECT_FALSE(o.report.encoding.has_value());
}

}  // namespace
}  // namespace quillmere
