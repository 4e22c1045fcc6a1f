// decode_payload and decode_json_frame: each source format, the automatic
// detection table, non-UTF-8 input, and TOON output of the pipeline coming
// back as the JSON it was made from.

#include "quillmere/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/formats.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/toon.h"
#include "test_support.h"

namespace quillmere {
namespace {

// One decode_payload call with the format asked for and whether it must succeed.
struct DecodeCase {
  const char* name;
  std::string payload;
  DecodeFormat format;
  bool ok;
  std::string expected;  // the output, or the error message
};

// gtest prints a parameter through PrintTo when a case fails; printing the name keeps raw payload
// bytes, some not valid UTF-8, out of the output.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodePayload : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePayload, GivesTheExpectedBytesOrError) {
  const DecodeCase& c = GetParam();
  // Failures must all be kInvalidInput, and their messages are compared in full, down to the line,
  // column or byte index.
  auto out = decode_payload(c.payload, c.format);
  if (c.ok) {
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
  } else {
    // The streamed *out is evaluated only when the assertion fails, that is when a value exists,
    // and shows the output that was not expected.
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(out.error().message, c.expected);
  }
}

constexpr auto kAuto = DecodeFormat::kAuto;
constexpr auto kJson = DecodeFormat::kJson;
constexpr auto kToon = DecodeFormat::kToon;
constexpr auto kText = DecodeFormat::kText;
// Expected whenever automatic detection reads the payload as neither JSON nor TOON, including near
// misses such as a header line without its line feed.
const char* const kCannotDetect = "cannot detect encoded input; pass --from json, toon, or text";

INSTANTIATE_TEST_SUITE_P(
    SourceFormats, DecodePayload,
    ::testing::Values(
        DecodeCase{"JsonToCompact", "{ \"a\" : [1, 2.0] }\n", kJson, true, R"({"a":[1,2.0]})"},
        DecodeCase{"JsonEmpty", "", kJson, true, ""},
        // A document without frames comes back as written, white space aside.
        DecodeCase{"JsonRepeatedKeysKept", "{\"id\": 0, \"a\": 1, \"a\": 2}", kJson, true,
                   R"({"id":0,"a":1,"a":2})"},
        DecodeCase{"JsonRepeatedKeysKeptUnderAuto", R"([{"a":{"b":1,"b":[2]}}])", kAuto, true,
                   R"([{"a":{"b":1,"b":[2]}}])"},
        DecodeCase{"JsonSpellingsAndEscapesKept", R"({"n": [-0.0, 1E2, 2.50], "s": "\u0041\/"})",
                   kJson, true, R"({"n":[-0.0,1E2,2.50],"s":"\u0041\/"})"},
        DecodeCase{"JsonMentionOfAFrameKeyKept", R"({"a":1,"a":2,"s":"__qm_cols__"})", kJson, true,
                   R"({"a":1,"a":2,"s":"__qm_cols__"})"},
        // Repeated keys mean no frame of the compressor's: a frame shape in
        // such a document is caller data, taken as written.
        DecodeCase{"JsonRepeatedKeysBesideAFrameShape",
                   R"({"a":1,"a":2,"t":{"__qm_cols__":["x"],"__qm_rows__":[[1]]}})", kJson, true,
                   R"({"a":1,"a":2,"t":{"__qm_cols__":["x"],"__qm_rows__":[[1]]}})"},
        DecodeCase{"JsonFrameIsStillUnfolded",
                   R"({"t":{"__qm_cols__":["x"],"__qm_rows__":[[1],[2.50]]}})", kJson, true,
                   R"({"t":[{"x":1},{"x":2.50}]})"},
        DecodeCase{"JsonInvalid", "{\"a\":", kJson, false,
                   "invalid Quillmere JSON frame: unexpected end of input at line 1, column 6"},
        DecodeCase{"JsonNotUtf8", "\"\xff\"", kJson, false,
                   "invalid Quillmere JSON frame: invalid UTF-8 at line 1, column 2"},
        DecodeCase{"ToonToJson", "a: 1\nb[2]: x,y\nc:\n  d: 2.5", kToon, true,
                   R"({"a":1,"b":["x","y"],"c":{"d":2.5}})"},
        DecodeCase{"ToonEmptyIsEmptyObject", "", kToon, true, "{}"},
        // JSON that compressing with TOON output kept: a line of TOON would
        // read it as one key and a value.
        DecodeCase{"ToonKeptAsJson", R"({"id":0,"v":1.0,"v":2})", kToon, true,
                   R"({"id":0,"v":1.0,"v":2})"},
        DecodeCase{"ToonTokenThatIsJson", "\"a b\"", kToon, true, "\"a b\""},
        DecodeCase{"ToonInvalid", "a:\n   b: 1", kToon, false,
                   "invalid TOON: indentation of 3 spaces is not a multiple of 2 at line 2"},
        DecodeCase{"ToonNotUtf8", "a: \xff", kToon, false,
                   "TOON is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
        DecodeCase{"TextUnchanged", "plain text\nmore text\n", kText, true,
                   "plain text\nmore text\n"},
        DecodeCase{"TextNotUtf8", "ab\xe2\x82", kText, false,
                   "text is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
        DecodeCase{"TextNotUtf8Middle", "ab\xe2\x28\xa1x", kText, false,
                   "text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Automatic detection: the log-fold header first, then JSON, then TOON.
INSTANTIATE_TEST_SUITE_P(
    AutoDetection, DecodePayload,
    ::testing::Values(
        DecodeCase{"CompactJsonObject", R"({"a":1})", kAuto, true, R"({"a":1})"},
        DecodeCase{"CompactJsonArray", "[1,2]", kAuto, true, "[1,2]"},
        DecodeCase{"JsonNumber", "42", kAuto, true, "42"},
        DecodeCase{"JsonString", "\"a b\"", kAuto, true, "\"a b\""},
        DecodeCase{"ToonOnly", "a: 1\nb: x", kAuto, true, R"({"a":1,"b":"x"})"},
        DecodeCase{"ToonTable", "[2]{id}:\n  1\n  2", kAuto, true, R"([{"id":1},{"id":2}])"},
        DecodeCase{"ToonSingleToken", "hello", kAuto, true, "\"hello\""},
        DecodeCase{"Neither", "hello\nworld", kAuto, false, kCannotDetect},
        DecodeCase{"BrokenJsonBrokenToon", "{\"a\":\n  [", kAuto, false, kCannotDetect},
        DecodeCase{"HeaderWithoutLineFeedIsNotText", "__qm_logfold1__ x\ny", kAuto, false,
                   kCannotDetect},
        DecodeCase{
            "NotUtf8", "\xc0\xaf", kAuto, false,
            "encoded input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        DecodeCase{
            "NotUtf8Truncated", "{\"a\":\"\xf0\x9f\x98", kAuto, false,
            "encoded input is not valid UTF-8: incomplete utf-8 byte sequence from index 6"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Compacting the 11-byte input gives {"a":12}, 8 bytes: a limit of 6 is refused while a limit of
// exactly 8 is met, so the limit applies to the decoded output and a size equal to it is allowed.
TEST(DecodeJson, DocumentAsWrittenIsHeldToTheLimit) {
  DecodeOptions options;
  options.max_output = 6;
  auto out = decode_payload("{ \"a\": 12 }", kJson, options);
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_EQ(out.error().message, "decoded output would exceed the limit of 6 bytes");
  options.max_output = 8;
  out = decode_payload("{ \"a\": 12 }", kJson, options);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, R"({"a":12})");
}

// Detection: the format compress would detect, and only the module's own
// marks undone; text without a frame header comes back as it is.
constexpr auto kDetect = DecodeFormat::kDetect;
// Three lines differing only in their numbers; TheLogFixtureIsAFrame confirms fold_log_fields
// makes a frame of them.
const std::string kFoldableLog = "job 1 took 10 ms\njob 2 took 12 ms\njob 3 took 9 ms\n";
// Unlike kText, kDetect gives back text that is not UTF-8 unchanged, and text that would parse as
// TOON stays text. The log-fold, frame and JSON cases are the ones whose bytes change, and input
// with a NUL byte is refused with kBinaryInputMessage.
INSTANTIATE_TEST_SUITE_P(
    Detection, DecodePayload,
    ::testing::Values(
        DecodeCase{"PlainText", "hello world\n", kDetect, true, "hello world\n"},
        DecodeCase{"TextThatReadsAsToon", "status: ok\ncount: 3\n", kDetect, true,
                   "status: ok\ncount: 3\n"},
        DecodeCase{"TextNotUtf8", "caf\xe9\n", kDetect, true, "caf\xe9\n"},
        DecodeCase{"Empty", "", kDetect, true, ""},
        DecodeCase{"LogFold", fold_log_fields(kFoldableLog), kDetect, true, kFoldableLog},
        DecodeCase{"JsonFrame", R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]})", kDetect,
                   true, R"([{"a":1},{"a":2}])"},
        DecodeCase{"JsonCompacted", "[1, 2]", kDetect, true, "[1,2]"},
        DecodeCase{"Binary", std::string("a\0b", 3), kDetect, false,
                   std::string(kBinaryInputMessage)}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Guards the Detection table: if the fixture did not fold, its LogFold case would pass as plain
// text without exercising a frame.
TEST(DecodeDetect, TheLogFixtureIsAFrame) {
  EXPECT_TRUE(fold_log_fields(kFoldableLog).starts_with("__qm_logfold"));
}

TEST(DecodeDetect, GivesBackWhatCompressWasGiven) {
  // Payloads whose compressed form decodes to the payload itself: text, a
  // folded log, and a chat request whose tool result was compressed.
  std::string log;
  // Forty lines that vary only in their seconds, worker and job numbers.
  for (int i = 0; i < 40; ++i) {
    log += "2024-01-01 12:00:" + std::to_string(10 + i) + " worker " + std::to_string(i % 3) +
           " finished job " + std::to_string(1000 + i) + "\n";
  }
  std::string rows;
  // Thirty row objects written with escaped quotes, since they sit inside the tool message's JSON
  // string; the comma goes before every row but the first.
  for (int i = 0; i < 30; ++i) {
    rows += std::string(i ? "," : "") + R"({\"id\":)" + std::to_string(i) +
            R"(,\"name\":\"user number )" + std::to_string(i) + R"(\",\"active\":true})";
  }
  const std::string chat =
      R"({"model":"m","messages":[{"role":"user","content":"list"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"users","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"[)" +
      rows + R"(]"},{"role":"user","content":"thanks"}]})";
  for (const std::string& payload : {std::string("hello world\n"), log, chat}) {
    auto compressed = compress_payload(payload, InputFormat::kDetect, CompressionRequest{},
                                       testing::ByteEstimator());
    ASSERT_TRUE(compressed.has_value()) << compressed.error().message;
    // Only the plain text may come back unchanged; the log and the chat request must be altered by
    // compression, so the decode step below really has something to undo.
    EXPECT_EQ(compressed->output == payload, payload == "hello world\n") << compressed->output;
    auto out = decode_payload(compressed->output, kDetect);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, payload);
  }
}

// Scalars and empty containers encoded as TOON must decode under kAuto to the same compact JSON;
// for instance, the string "true" must come back as a string, not the boolean true.
TEST(DecodeAuto, EncoderOutputThatParsesAsJsonMeansTheSameValue) {
  for (const char* doc :
       {"42", "true", "null", "\"true\"", "[]", "\"x y\"", "{}", "1.5", "\"\"", "-7"}) {
    auto value = json::parse(doc);
    ASSERT_TRUE(value.has_value());
    auto text = toon::encode(*value);
    ASSERT_TRUE(text.has_value());
    auto out = decode_payload(*text, kAuto);
    ASSERT_TRUE(out.has_value()) << doc << ": " << out.error().message;
    EXPECT_EQ(*out, json::write_compact(*value)) << doc << " as TOON " << *text;
  }
}

// The same payload compressed with default encoding and with TOON encoding must decode to the same
// JSON, both under kToon and under automatic detection.
TEST(DecodeToon, PipelineToonOutputComesBackAsItsJson) {
  CompressionRequest request;
  request.encoding = OutputEncoding::kToon;
  CompressionRequest plain;
  for (
      const std::string& payload : {
          std::string(
              R"({"users":[{"id":1,"name":"Ada","tags":["a","b"]},{"id":2,"name":"Bob","tags":[]}],"n":2.5})"),
          std::string(R"([{"k":"x,y","v":null},{"k":"-","v":1e-7}])"),
          std::string(R"({"a":{"b":{"c":[[1,2],[3]]}},"e":{}})"),
      }) {
    auto json_out = compress_payload(payload, InputFormat::kJson, plain, testing::ByteEstimator());
    auto toon_out =
        compress_payload(payload, InputFormat::kJson, request, testing::ByteEstimator());
    ASSERT_TRUE(json_out && toon_out) << payload;
    // The expected text is the decoded JSON output of the pipeline, not the payload itself.
    auto expected = decode_payload(json_out->output, kJson);
    ASSERT_TRUE(expected.has_value());
    for (DecodeFormat f : {kToon, kAuto}) {
      auto out = decode_payload(toon_out->output, f);
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(*out, *expected);
    }
  }
}

TEST(DecodeFrames, DictionaryIsExpandedBeforeTablesAreUnfolded) {
  // A tabular frame stored as a dictionary entry is unfolded as well.
  const std::string frame =
      R"({"__qm_dict__":[{"__qm_cols__":["id","name"],"__qm_rows__":[[1,"Ada"],[2,"Bob"]]}],)"
      R"("__qm_data__":{"x":{"__qm_ref__":0},"y":{"__qm_ref__":0}}})";
  const std::string expected =
      R"({"x":[{"id":1,"name":"Ada"},{"id":2,"name":"Bob"}],"y":[{"id":1,"name":"Ada"},{"id":2,"name":"Bob"}]})";
  // Both references point at dictionary entry 0, so x and y each expand to the same unfolded
  // table; the frame is decoded as JSON here and as its TOON encoding below.
  for (DecodeFormat f : {kJson, kAuto}) {
    auto out = decode_payload(frame, f);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, expected);
  }
  auto as_toon = toon::encode(*json::parse(frame));
  ASSERT_TRUE(as_toon.has_value());
  for (DecodeFormat f : {kToon, kAuto}) {
    auto out = decode_payload(*as_toon, f);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, expected);
  }
}

TEST(DecodeFrames, LogFoldFrameComesBackByteForByte) {
  const std::string text = "req 1 took 10ms\nreq 2 took 12ms\nreq 3 took 9ms\nreq 4 took 11ms\n";
  const std::string frame = fold_log_fields(text);
  // The frame must start with the header and a line feed; the AutoDetection table shows that the
  // same header followed by a space is not recognised.
  ASSERT_TRUE(frame.starts_with("__qm_logfold1__\n")) << frame;
  for (DecodeFormat f : {kText, kAuto}) {
    auto out = decode_payload(frame, f);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, text);
  }
}

}  // namespace
}  // namespace quillmere
