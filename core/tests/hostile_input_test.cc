// Inputs that once broke the compressor's promises: frames that expand to
// gigabytes, numbers that one double stands for, and repeated keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/decode.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/transforms.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ByteEstimator;

// A dictionary entry holding a folded table of `rows` rows whose one column
// name is `name_size` bytes long, referenced `refs` times: 16 KB that would
// expand to 1.44 GB.
std::string dictionary_bomb(std::size_t rows, std::size_t name_size, std::size_t refs) {
  // The table has `rows` rows of `[1]` under one column name of `name_size` bytes; unfolding each
  // row writes an object repeating that name. The data holds `refs` references to dictionary entry
  // 0. With 800 rows and a 3000-byte name one expansion is about 2.4 MB, and 600 references make
  // about 1.44 GB.
  std::string table = "{\"__qm_cols__\":[\"";
  table.append(name_size, 'k');
  table += "\"],\"__qm_rows__\":[";
  // Every row but the first gets a leading comma, keeping the array valid JSON.
  for (std::size_t i = 0; i < rows; ++i) table += i ? ",[1]" : "[1]";
  table += "]}";
  std::string data;
  // Every reference points at index 0, the single dictionary entry holding the table.
  for (std::size_t i = 0; i < refs; ++i) data += i ? ",{\"__qm_ref__\":0}" : "{\"__qm_ref__\":0}";
  std::string frame = "{\"__qm_dict__\":[";
  frame += table;
  frame += "],\"__qm_data__\":[";
  frame += data;
  frame += "]}";
  return frame;
}

// A log-fold frame with a header line, a one-entry template array whose template is `line_size`
// 'x' characters plus a newline, then `records` lines of "0" naming that template. Each record
// decodes to line_size + 1 bytes, so 10000 and 80000 give about 800 MB.
std::string log_fold_bomb(std::size_t line_size, std::size_t records) {
  std::string frame = "__qm_logfold1__\n[\"";
  frame.append(line_size, 'x');
  frame += "\\n\"]";
  for (std::size_t i = 0; i < records; ++i) frame += "\n0";
  return frame;
}

// A TOON tabular block declaring `rows` rows under one field named by `name_size` 'k' characters,
// each row the value 1. Every row decodes to an object repeating the long key, so 3000 and 40000
// give about 120 MB.
std::string toon_bomb(std::size_t name_size, std::size_t rows) {
  std::string text = "[";
  text += std::to_string(rows);
  text += "]{";
  text.append(name_size, 'k');
  text += "}:";
  for (std::size_t i = 0; i < rows; ++i) text += "\n  1";
  return text;
}

struct BombCase {
  std::string name;
  std::string payload;
  DecodeFormat format;
};

class DecodeBombTest : public ::testing::TestWithParam<BombCase> {};

// The expected limit is computed from the size of the encoded payload, so a small frame only gets
// a small decode budget.
TEST_P(DecodeBombTest, StopsAtTheDefaultLimit) {
  const BombCase& c = GetParam();
  auto out = decode_payload(c.payload, c.format);
  // The streamed `out->size()` is only evaluated when the assertion fails, which is exactly when
  // `out` holds a value.
  ASSERT_FALSE(out.has_value()) << "decoded " << out->size() << " bytes";
  EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(out.error().message, "decoded output would exceed the limit of " +
                                     std::to_string(default_decode_limit(c.payload.size())) +
                                     " bytes");
}

// Each bomb runs under its own format and under kAuto, so auto-detection has to reach the same
// limit.
INSTANTIATE_TEST_SUITE_P(
    Bombs, DecodeBombTest,
    ::testing::Values(
        BombCase{"dictionary_json", dictionary_bomb(800, 3000, 600), DecodeFormat::kJson},
        BombCase{"dictionary_auto", dictionary_bomb(800, 3000, 600), DecodeFormat::kAuto},
        BombCase{"log_fold_text", log_fold_bomb(10000, 80000), DecodeFormat::kText},
        BombCase{"log_fold_auto", log_fold_bomb(10000, 80000), DecodeFormat::kAuto},
        BombCase{"toon_table", toon_bomb(3000, 40000), DecodeFormat::kToon},
        BombCase{"toon_table_auto", toon_bomb(3000, 40000), DecodeFormat::kAuto}),
    [](const ::testing::TestParamInfo<BombCase>& info) { return info.param.name; });

// The limit is inclusive. Output exactly `max_output` bytes long decodes, while one byte less of
// allowance fails with a message mentioning the limit.
TEST(DecodeLimitTest, CallerLimitIsExactForEveryFormat) {
  const std::string frame = dictionary_bomb(3, 30, 2);
  auto full = decode_payload(frame, DecodeFormat::kJson);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  DecodeOptions options;
  options.max_output = full->size();
  EXPECT_TRUE(decode_payload(frame, DecodeFormat::kJson, options).has_value());
  options.max_output = full->size() - 1;
  auto cut = decode_payload(frame, DecodeFormat::kJson, options);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message.find("limit"), std::string::npos);

  // Five records of a 10-character template plus its newline decode to exactly 5 × 11 = 55 bytes.
  const std::string log = log_fold_bomb(10, 5);
  options.max_output = 5 * 11;
  EXPECT_TRUE(decode_payload(log, DecodeFormat::kText, options).has_value());
  options.max_output = 5 * 11 - 1;
  EXPECT_FALSE(decode_payload(log, DecodeFormat::kText, options).has_value());
}

// The default limit is the floor plus kDecodeLimitRatio bytes per input byte. A SIZE_MAX input
// saturates at SIZE_MAX instead of wrapping around.
TEST(DecodeLimitTest, DefaultIsAFloorPlusAMultipleOfTheInput) {
  EXPECT_EQ(default_decode_limit(0), kDecodeLimitFloor);
  EXPECT_EQ(default_decode_limit(1000), kDecodeLimitFloor + 1000 * kDecodeLimitRatio);
  EXPECT_EQ(default_decode_limit(SIZE_MAX), SIZE_MAX);
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return a value. On failure it
// returns an empty outcome so the calling test goes on.
CompressionOutcome compress_ok(const std::string& payload, InputFormat format,
                               CompressionRequest request = {}) {
  auto out = compress_payload(payload, format, request, ByteEstimator());
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out.has_value() ? std::move(*out) : CompressionOutcome{};
}

// Returns a pointer into `report`, valid only while that report lives, or null when no transform
// has that id.
const TransformReport* find_transform(const CompressionReport& report, std::string_view id) {
  for (const auto& t : report.transforms) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Near 1e20 adjacent doubles are 16384 apart, so all three balances round to one double. The fold
// must still write each integer with its own digits.
TEST(ExactNumbersTest, FoldKeepsIntegersThatShareADouble) {
  const std::string payload = R"([{"account_balance_in_cents":100000000000000000001},)"
                              R"({"account_balance_in_cents":100000000000000000002},)"
                              R"({"account_balance_in_cents":100000000000000000003}])";
  CompressionOutcome out = compress_ok(payload, InputFormat::kJson);
  const TransformReport* fold = find_transform(out.report, "json_field_fold");
  ASSERT_NE(fold, nullptr);
  EXPECT_EQ(fold->status, TransformStatus::kApplied);
  EXPECT_EQ(out.output,
            R"({"__qm_cols__":["account_balance_in_cents"],"__qm_rows__":)"
            R"([[100000000000000000001],[100000000000000000002],[100000000000000000003]]})");
  // The payload is already minified, so decoding the fold must reproduce it byte for byte.
  auto decoded = decode_payload(out.output, DecodeFormat::kAuto);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, payload);
}

// Both rewrites are equal to the original once numbers are read as doubles (1e20 for the long
// integer, and 0.0 for the underflowing 1e-400). The checks must still reject them.
TEST(ExactNumbersTest, FoldCheckTellsNumbersApart) {
  EXPECT_FALSE(verify_field_fold(R"([{"a":100000000000000000001},{"a":1}])",
                                 R"({"__qm_cols__":["a"],"__qm_rows__":[[1e20],[1]]})"));
  EXPECT_FALSE(verify_value_dict(R"([1e-400])", R"([0.0])"));
}

class SpellingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SpellingTest, DecodeAndEveryRewriteKeepTheSpelling) {
  // Decoding plain JSON must leave each number spelled exactly as written, not reprinted from a
  // parsed value.
  const std::string& number = GetParam();
  auto decoded = decode_payload(number, DecodeFormat::kJson);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, number);
  // Folded, and put into a dictionary together with a long repeated value.
  const std::string item = ",\"s\":\"a long value that repeats itself\"}";
  std::string payload = "[{\"n\":";
  payload += number;
  payload += item;
  payload += ",{\"n\":";
  payload += number;
  payload += item;
  payload += "]";
  CompressionOutcome out = compress_ok(payload, InputFormat::kJson);
  // The literal must appear verbatim in the compressed output, so no rewrite passed it through a
  // double.
  EXPECT_NE(out.output.find(number), std::string::npos) << out.output;
  auto back = decode_payload(out.output, DecodeFormat::kAuto);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, payload);
}

// The cases are one below the int64 minimum, an underflowing and overflowing exponent, an
// upper-case signed exponent, a trailing zero, negative zero and a 400-digit integer. Tests are
// named n0 to n6 by index because the numbers hold characters gtest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Numbers, SpellingTest,
                         ::testing::Values("-9223372036854775809", "1e-400", "1e400", "-1E+400",
                                           "1.50", "-0", std::string(400, '7')),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = "n";
                           name += std::to_string(info.index);
                           return name;
                         });

// One value is just below the int64 minimum and the other is above the uint64 maximum. TOON must
// print both as written, and decoding the TOON must give back the minified JSON.
TEST(ExactNumbersTest, ToonWritesEveryIntegerExactly) {
  CompressionRequest request;
  request.encoding = OutputEncoding::kToon;
  CompressionOutcome out = compress_ok(R"({"a":-9223372036854775809,"b":100000000000000000001})",
                                       InputFormat::kJson, request);
  EXPECT_EQ(out.output, "a: -9223372036854775809\nb: 100000000000000000001");
  auto back = decode_payload(out.output, DecodeFormat::kToon);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, R"({"a":-9223372036854775809,"b":100000000000000000001})");
}

TEST(DuplicateKeysTest, LosslessRewritesSkipAndMinifyKeepsEveryKey) {
  // Minify still applies and keeps both "a" members in their order. The two lossless rewrites skip
  // with kDuplicateKeys rather than merging the members.
  CompressionOutcome out = compress_ok("{\"a\":1, \"a\":2, \"b\":3}", InputFormat::kJson);
  EXPECT_EQ(out.output, R"({"a":1,"a":2,"b":3})");
  for (std::string_view id : {"json_field_fold", "json_value_dict"}) {
    const TransformReport* t = find_transform(out.report, id);
    ASSERT_NE(t, nullptr) << id;
    EXPECT_EQ(t->status, TransformStatus::kSkipped) << id;
    EXPECT_EQ(t->skipped_reason, SkippedReason::kDuplicateKeys) << id;
  }
  const TransformReport* minify = find_transform(out.report, "json_minify");
  ASSERT_NE(minify, nullptr);
  EXPECT_EQ(minify->status, TransformStatus::kApplied);
}

// Every preset and output encoding either keeps a repeated key or declines
// to rewrite the document: decoding the output gives the payload back as
// written, white space aside.
struct RepeatedKeyCase {
  std::string name;
  std::string payload;
};

void PrintTo(const RepeatedKeyCase& c, std::ostream* os) { *os << c.name; }

class RepeatedKeysTest : public ::testing::TestWithParam<RepeatedKeyCase> {};

// For each of the nine preset and encoding pairs, the output must equal the minified payload,
// meaning no structural rewrite was kept. Decoding it as auto or as JSON must give that text back.
TEST_P(RepeatedKeysTest, DecodeOfCompressKeepsEveryMember) {
  const std::string& payload = GetParam().payload;
  auto minified = minify_json(payload);
  ASSERT_TRUE(minified.has_value());
  for (Preset preset : {Preset::kConservative, Preset::kBalanced, Preset::kAggressive}) {
    for (OutputEncoding encoding :
         {OutputEncoding::kJson, OutputEncoding::kToon, OutputEncoding::kAuto}) {
      SCOPED_TRACE(std::string(preset_name(preset)) + " " +
                   std::string(output_encoding_name(encoding)));
      CompressionRequest request;
      request.preset = preset;
      request.encoding = encoding;
      auto out = compress_payload(payload, InputFormat::kJson, request, ByteEstimator());
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->output, *minified);
      for (DecodeFormat from : {DecodeFormat::kAuto, DecodeFormat::kJson}) {
        auto decoded = decode_payload(out->output, from);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, *minified);
      }
    }
  }
}

// Appears twice in one case so the value dictionary has a long repeated string it would want to
// factor out.
const std::string kRepeatedLong = "\"a value long enough to go into the dictionary\"";

// The repeat sits at the top level, in one record of an otherwise foldable list, deep beside
// dictionary-worthy values, and beside objects shaped like a reference or a tabular frame.
INSTANTIATE_TEST_SUITE_P(
    Documents, RepeatedKeysTest,
    ::testing::Values(
        RepeatedKeyCase{"flat", "{\"id\": 0, \"a\": 1, \"a\": 2}"},
        RepeatedKeyCase{"in_one_record",
                        R"([{"id":0,"a":1},{"id":1,"a":2,"a":3},{"id":2,"a":4},{"id":3,"a":5}])"},
        RepeatedKeyCase{"nested_beside_repeated_values",
                        "{\"x\":[" + kRepeatedLong + "," + kRepeatedLong +
                            "],\"y\":{\"z\":{\"k\":-0.0,\"k\":1E2}}}"},
        RepeatedKeyCase{"beside_a_reference_shape", R"({"a":1,"a":2,"b":{"__qm_ref__":0}})"},
        RepeatedKeyCase{"beside_a_tabular_shape",
                        R"({"a":1,"a":2,"t":{"__qm_cols__":["x"],"__qm_rows__":[[1],[2]]}})"}),
    [](const ::testing::TestParamInfo<RepeatedKeyCase>& info) { return info.param.name; });

// Schema compaction cuts examples and nothing else; a request that repeats a
// key is not written anew.
TEST(DuplicateKeysTest, SchemaCompactionSkipsARequestThatRepeatsAKey) {
  // The request repeats "temperature" and has tool examples that compaction would cut. With only
  // schema_compaction enabled at the aggressive preset, both request formats must return the
  // payload unchanged and report the skip.
  const std::string payload =
      R"({"model":"m","temperature":0,"temperature":1,"messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object",)"
      R"("properties":{"x":{"type":"string","examples":["a","b","a much longer example"]}}}}}]})";
  for (InputFormat format : {InputFormat::kOpenAiJson, InputFormat::kAnthropicJson}) {
    CompressionRequest request;
    request.preset = Preset::kAggressive;
    request.policy.enabled = {"schema_compaction"};
    CompressionOutcome out = compress_ok(payload, format, request);
    EXPECT_EQ(out.output, payload) << input_format_name(format);
    const TransformReport* t = find_transform(out.report, "schema_compaction");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status, TransformStatus::kSkipped);
    EXPECT_EQ(t->skipped_reason, SkippedReason::kDuplicateKeys);
  }
}

// A repeat inside a nested object is enough for the fold to refuse with kDuplicateKeysMessage, and
// a flat repeat is enough for the value dictionary to refuse.
TEST(DuplicateKeysTest, NestedRepeatDeclinesTheFold) {
  auto out = apply_field_fold(R"([{"a":{"x":1,"x":2}},{"a":{"x":3}}])");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, kDuplicateKeysMessage);
  EXPECT_FALSE(apply_value_dict(R"({"k":1,"k":2})").has_value());
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

struct FrameShapedCase {
  std::string name;
  std::string payload;
};

class FrameShapedInputTest : public ::testing::TestWithParam<FrameShapedCase> {};

// Caller data that looks like a frame decodes back to itself under every
// preset, in JSON and in TOON.
TEST_P(FrameShapedInputTest, DecodeOfCompressGivesTheInputBack) {
  // The round trip is compared as parsed values with deep_equal, so the check is on structure and
  // values rather than exact bytes.
  const std::string& payload = GetParam().payload;
  auto original = json::parse(payload);
  ASSERT_TRUE(original.has_value());
  for (Preset preset : {Preset::kConservative, Preset::kBalanced, Preset::kAggressive}) {
    for (OutputEncoding encoding : {OutputEncoding::kJson, OutputEncoding::kToon}) {
      CompressionRequest request;
      request.preset = preset;
      request.encoding = encoding;
      auto out = compress_payload(payload, InputFormat::kJson, request, ByteEstimator());
      ASSERT_TRUE(out.has_value()) << out.error().message;
      auto decoded = decode_payload(out->output, DecodeFormat::kAuto);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      auto back = json::parse(*decoded);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(json::deep_equal(*back, *original))
          << preset_name(preset) << " " << output_encoding_name(encoding) << ": " << *decoded;
    }
  }
}

// Long enough, and repeated within one case, that the value dictionary would factor it out next to
// the frame-shaped data.
const std::string kLong = "\"a value long enough to go into the dictionary\"";

// Each case puts reserved keys into caller data: a tabular object, a list of identical tabular
// objects the fold could fold again, a dictionary frame, a reference beside dictionary-worthy
// strings, an escape wrapping a tabular shape, and a tabular shape inside repeated records.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FrameShapedInputTest,
    ::testing::Values(
        FrameShapedCase{"tabular", R"({"__qm_cols__":["x"],"__qm_rows__":[[1],[2]]})"},
        FrameShapedCase{
            "tabular_rows",
            R"([{"__qm_cols__":["x"],"__qm_rows__":[[1]]},{"__qm_cols__":["x"],"__qm_rows__":[[1]]},)"
            R"({"__qm_cols__":["x"],"__qm_rows__":[[1]]}])"},
        FrameShapedCase{"dictionary", R"({"__qm_dict__":[5],"__qm_data__":{"__qm_ref__":0}})"},
        FrameShapedCase{"reference_beside_dictionary",
                        "[{\"__qm_ref__\":0}," + kLong + "," + kLong + "]"},
        FrameShapedCase{"escape", R"({"__qm_esc__":{"__qm_cols__":["x"],"__qm_rows__":[[1]]}})"},
        FrameShapedCase{
            "inside_repeated_value",
            "[{\"v\":{\"__qm_cols__\":[\"x\"],\"__qm_rows__\":[[1],[2]]},\"s\":" + kLong +
                "},{\"v\":{\"__qm_cols__\":[\"x\"],\"__qm_rows__\":[[1],[2]]},\"s\":" + kLong +
                "}]"}),
    [](const ::testing::TestParamInfo<FrameShapedCase>& info) { return info.param.name; });

// Parameters are plain texts that begin with the log-fold header, so a decoder could mistake them
// for a frame.
class LogFoldShapedTextTest : public ::testing::TestWithParam<std::string> {};

TEST_P(LogFoldShapedTextTest, DecodeOfCompressGivesTheTextBack) {
  const std::string& text = GetParam();
  for (InputFormat format : {InputFormat::kPlainText, InputFormat::kCommandOutput}) {
    for (Preset preset : {Preset::kConservative, Preset::kBalanced}) {
      CompressionRequest request;
      request.preset = preset;
      // Terminal rendering is the one text step that is not reversible (it
      // drops what a terminal would not show); the round trip is about the
      // lossless steps.
      request.policy.disabled = {"terminal_render"};
      auto out = compress_payload(text, format, request, ByteEstimator());
      ASSERT_TRUE(out.has_value()) << out.error().message;
      // Both auto and text decoding must return the caller's text, never expand it as a frame.
      for (DecodeFormat from : {DecodeFormat::kAuto, DecodeFormat::kText}) {
        auto decoded = decode_payload(out->output, from);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, text) << input_format_name(format) << " " << preset_name(preset);
      }
    }
  }
}

// The explicit length on the last text keeps its raw NUL, which a `const char*` constructor would
// drop. Tests are named text0 to text2 by index.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogFoldShapedTextTest,
    ::testing::Values(std::string("__qm_logfold1__\n[\"GET \\u0000 ok\\n\"]\n0 1\n0 2"),
                      std::string("__qm_logfold1__\n[\"a\"]\n0\n0\n0"),
                      std::string("__qm_logfold1__\n[\"x\\u0000y\"]\n0 \0", 33)),
    [](const ::testing::TestParamInfo<std::string>& info) {
      std::string name = "text";
      name += std::to_string(info.index);
      return name;
    });

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// A flag raised before the call stops both compress formats and all three decode formats. Once
// lowered, the same request and options succeed, so cancellation is read from the flag at each
// call rather than latched.
TEST(CancellationTest, ASetFlagStopsCompressAndDecode) {
  CancelFlag flag{true};
  CompressionRequest request;
  request.cancel = &flag;
  for (InputFormat format : {InputFormat::kJson, InputFormat::kPlainText}) {
    auto out = compress_payload("[{\"a\":1},{\"a\":2}]", format, request, ByteEstimator());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::kCancelled);
  }
  DecodeOptions options;
  options.cancel = &flag;
  for (DecodeFormat format : {DecodeFormat::kAuto, DecodeFormat::kJson, DecodeFormat::kToon}) {
    auto out = decode_payload("[1]", format, options);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::kCancelled);
  }
  flag.raised.store(false);
  EXPECT_TRUE(compress_payload("[1]", InputFormat::kJson, request, ByteEstimator()).has_value());
  EXPECT_TRUE(decode_payload("[1]", DecodeFormat::kAuto, options).has_value());
}

// An estimator that raises the flag each time it counts, as a signal arriving
// during the call would.
class CancellingEstimator final : public TokenEstimator {
 public:
  // Holds the flag by reference, so the flag must outlive the estimator.
  explicit CancellingEstimator(CancelFlag& flag) : flag_(flag) {}
  EstimatorInfo estimator_info() const override { return {"bytes", "test", true}; }
  // Counts one token per byte and raises the flag at every count, so the first estimate during
  // compression cancels the call.
  std::uint64_t count_tokens(std::string_view bytes) const override {
    flag_.raised.store(true);
    return bytes.size();
  }

 private:
  CancelFlag& flag_;
};

// The flag starts lowered and is raised only by the estimator. The driver must notice it at a
// later check and fail with the fixed cancellation message.
TEST(CancellationTest, AFlagSetDuringTheCallStopsAtTheNextStage) {
  CancelFlag flag{false};
  CompressionRequest request;
  request.cancel = &flag;
  auto out = compress_payload("[{\"a\":1},{\"a\":2}]", InputFormat::kJson, request,
                              CancellingEstimator(flag));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(out.error().message, "the call was cancelled");
}

// The hook decides: asked once for each check that finds the flag raised, it
// may lower the flag and let the call finish as if nothing had happened.
struct HookCase {
  std::string name;
  int stop_at;  // the hook stops the call on this question (0: never)
  bool completes;
};

class CancelHookTest : public ::testing::TestWithParam<HookCase> {};

// The hook counts each question. On question `stop_at` it confirms the cancellation; otherwise it
// lowers the flag and resumes. The estimator raises the flag again at each count, so a completing
// call is asked at least twice and must give the same output as an uncancelled run with the byte
// estimator.
TEST_P(CancelHookTest, TheHookStopsOrResumesTheCall) {
  const HookCase& c = GetParam();
  // The lambda captures nothing and reaches this counter only through the flag's context pointer.
  struct Asked {
    int count = 0;
    int stop_at = 0;
  } asked{0, c.stop_at};
  CancelFlag flag;
  flag.context = &asked;
  flag.confirm = [](const CancelFlag& f, void* context) {
    auto* a = static_cast<Asked*>(context);
    ++a->count;
    if (a->count == a->stop_at) return true;
    f.raised.store(false);
    return false;
  };
  CompressionRequest request;
  request.cancel = &flag;
  const std::string payload = "[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"x\"}]";
  auto out = compress_payload(payload, InputFormat::kJson, request, CancellingEstimator(flag));
  CompressionRequest plain;
  auto expected = compress_payload(payload, InputFormat::kJson, plain, ByteEstimator());
  ASSERT_TRUE(expected.has_value());
  EXPECT_GE(asked.count, c.completes ? 2 : c.stop_at);
  if (c.completes) {
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->output, expected->output);
  } else {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::kCancelled);
    EXPECT_EQ(asked.count, c.stop_at);  // never asked again once it said stop
  }
}

// The count is at least 1 when first compared, so a stop_at of 0 never matches and the call always
// completes.
INSTANTIATE_TEST_SUITE_P(Cases, CancelHookTest,
                         ::testing::Values(HookCase{"never_stops", 0, true},
                                           HookCase{"stops_at_first_check", 1, false},
                                           HookCase{"stops_at_second_check", 2, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmere
