/*
 * Tests for compacting tool results inside chat requests: compress_tool_results,
 * verify_tool_results, restore_tool_results, decode_payload, escape_result_forms and
 * compress_payload, run on JSON requests in the kOpenAiJson, kAnthropicJson and kGeminiJson
 * formats. Helpers build the inputs: records() makes a repetitive list of user objects, ci_log() a
 * terminal log with carriage returns and colour escapes, and openai_request() and
 * anthropic_request() whole conversations with several kinds of result. A typical test compresses
 * with ByteEstimator, checks the named counts that classify each result, verifies the output
 * against the input, and then decodes it to compare documents with deep_equal. Parameterized
 * tables cover error and protection settings, odd contents, caller texts that already look like
 * one of the marked forms, and function responses that must stay objects.
 */
#include "quillmere/tool_results.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quillmere/decode.h"
#include "quillmere/formats.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/transforms.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ByteEstimator;

// Only the format is set; every other option keeps its default.
ToolResultOptions options_for(InputFormat format) {
  ToolResultOptions options;
  options.format = format;
  return options;
}

// Builds {"total_count": n, "items": [...]} with n rows of four fields each, where rows differ
// only in id and login. This makes the items tabular and repetitive. Tests compare decoded results
// against a fresh records(n) with the same n.
json::Value records(int n) {
  json::Array rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(json::Object{{"id", i},
                                {"login", "user" + std::to_string(i)},
                                {"site_admin", false},
                                {"type", "User"}});
  }
  return json::Object{{"total_count", n}, {"items", std::move(rows)}};
}

// Indented, as tools often return their JSON.
std::string pretty(const json::Value& v) { return json::write_indented(v); }

// Builds 41 progress frames joined by "\r", each with colour escapes and a bar of i / 4 '='
// characters (0 up to 10). These are followed by a coloured error line and twelve "Compiling"
// lines. The restored log is compared with render_terminal() of this text.
std::string ci_log() {
  std::string log;
  for (int i = 0; i <= 40; ++i) {
    log += "\r\x1b[32mDownloading\x1b[0m crate " + std::to_string(i) + "/40 [" +
           std::string(static_cast<std::size_t>(i / 4), '=') + ">]";
  }
  log += "\n\x1b[1;31merror\x1b[0m: could not compile `demo`\n";
  for (int i = 0; i < 12; ++i) log += "   Compiling dep" + std::to_string(i) + " v0.1." + std::to_string(i) + "\n";
  return log;
}

// One function call entry whose arguments are the empty JSON object written as a string.
json::Value tool_call(const std::string& id, const std::string& name) {
  return json::Object{{"id", id},
                      {"type", "function"},
                      {"function", json::Object{{"name", name}, {"arguments", "{}"}}}};
}

// Message positions that the tests index by: 0 system, 1 user, 2 assistant with calls c1 to c4, 3
// result of c1 (records(12)), 4 result of c2 (the log inside a text-part array), 5 result of c3
// (records(9), from the read_secret call), 6 result of c4 ("pong"), 7 a result whose id matches no
// call (records(8)), and 8 a result with id c5 whose content is the number 42.
json::Value openai_request() {
  json::Array messages;
  messages.push_back(json::Object{{"role", "system"}, {"content", "You are terse."}});
  messages.push_back(json::Object{{"role", "user"}, {"content", "List users and build."}});
  messages.push_back(json::Object{
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls", json::Array{tool_call("c1", "list_users"), tool_call("c2", "build"),
                                 tool_call("c3", "read_secret"), tool_call("c4", "ping")}}});
  messages.push_back(
      json::Object{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", pretty(records(12))}});
  messages.push_back(json::Object{
      {"role", "tool"},
      {"tool_call_id", "c2"},
      {"content", json::Array{json::Object{{"type", "text"}, {"text", ci_log()}}}}});
  messages.push_back(
      json::Object{{"role", "tool"}, {"tool_call_id", "c3"}, {"content", pretty(records(9))}});
  messages.push_back(json::Object{{"role", "tool"}, {"tool_call_id", "c4"}, {"content", "pong"}});
  messages.push_back(
      json::Object{{"role", "tool"}, {"tool_call_id", "nobody"}, {"content", pretty(records(8))}});
  // The id c5 was never called and the content is not text, so this result counts as
  // verbatim_not_text.
  messages.push_back(json::Object{{"role", "tool"}, {"tool_call_id", "c5"}, {"content", 42}});
  return json::Object{{"messages", std::move(messages)}, {"model", "gpt-4o"}};
}

// Linear search through counts.named(). A missing name records a non-fatal failure and yields 0,
// so the other expectations in the test still run.
std::uint64_t count_of(const ToolResultCounts& counts, std::string_view name) {
  for (const auto& [n, v] : counts.named()) {
    if (n == name) return v;
  }
  ADD_FAILURE() << "no count " << name;
  return 0;
}

// Content of message i in a parsed request, under the "messages" array.
const json::Value& message_content(const json::Value& request, std::size_t i) {
  return request.at("messages").at(i).at("content");
}

// Copies the string value out, so the result stays valid after the parsed document goes away.
std::string text_of(const json::Value& v) {
  return std::string(v.get_string().data(), v.get_string().size());
}

// Of the six tool messages, positions 3, 4 and 7 are compressed, 5 is kept by keep_tools, 6 is
// under the size minimum and 8 is not text. This shows that a result whose id matches no call is
// still compressed.
TEST(ToolResultsTest, OpenAiResultsAreCompressedByKindAndRestored) {
  const std::string request = json::write_compact(openai_request());
  ToolResultOptions options;
  options.keep_tools = {"read_secret"};
  auto outcome = compress_tool_results(request, options, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const ToolResultCounts& c = outcome->counts;
  EXPECT_EQ(count_of(c, "results"), 6u);
  EXPECT_EQ(count_of(c, "compressed"), 3u);
  EXPECT_EQ(count_of(c, "verbatim_keep_tools"), 1u);
  EXPECT_EQ(count_of(c, "verbatim_small"), 1u);
  EXPECT_EQ(count_of(c, "verbatim_not_text"), 1u);
  EXPECT_FALSE(c.reversible);  // the build log was rendered
  EXPECT_LT(outcome->text.size(), request.size());
  EXPECT_TRUE(verify_tool_results(request, outcome->text, InputFormat::kOpenAiJson));

  auto compressed = json::parse(outcome->text);
  ASSERT_TRUE(compressed.has_value());
  const json::Value original = openai_request();
  // Everything but the compressed results is as it was.
  for (std::size_t i : {0u, 1u, 2u, 5u, 6u, 8u}) {
    EXPECT_TRUE(json::deep_equal(compressed->at("messages").at(i),
                                 original.at("messages").at(i)))
        << i;
  }
  EXPECT_NE(text_of(message_content(*compressed, 3)), text_of(message_content(original, 3)));

  auto restored = decode_payload(outcome->text, DecodeFormat::kOpenAiJson);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  auto back = json::parse(*restored);
  ASSERT_TRUE(back.has_value());
  // Positions 3 and 7 decode back to the exact record documents, because their forms are
  // reversible.
  for (std::size_t i : {3u, 7u}) {
    auto doc = json::parse(text_of(message_content(*back, i)));
    ASSERT_TRUE(doc.has_value()) << i;
    EXPECT_TRUE(json::deep_equal(*doc, i == 3 ? records(12) : records(8))) << i;
  }
  // The log comes back only in its rendered form, not as the raw ci_log(), which is why the whole
  // outcome is marked not reversible.
  EXPECT_EQ(text_of(message_content(*back, 4).at(0).at("text")), render_terminal(ci_log()));
}

// Right after compressing, the results it checked must not vouch for any
// other pairing: a changed result, or two compressed results swapped, fail.
TEST(ToolResultsTest, VerificationAfterCompressingStillRejectsOtherResults) {
  const std::string request = json::write_compact(openai_request());
  auto outcome = compress_tool_results(request, ToolResultOptions{}, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  auto compressed = json::parse(outcome->text);
  ASSERT_TRUE(compressed.has_value());
  // Makes sure position 7 was actually compressed, so the swap below exchanges two compressed
  // forms.
  ASSERT_NE(text_of(message_content(*compressed, 7)), text_of(message_content(openai_request(), 7)));

  std::string changed = outcome->text;
  // find returns the first "user3", which sits inside a compressed records result. Changing one
  // digit there gives a result that still parses but no longer matches its original.
  const std::size_t at = changed.find("user3");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 5, "user4");
  EXPECT_FALSE(verify_tool_results(request, changed, InputFormat::kOpenAiJson));

  json::Value swapped = *compressed;
  auto& messages = swapped.at("messages").as_array();
  // Each swapped content is a valid compression of some original result, but not of the one at its
  // new position, so verification must check each pairing and not just the form.
  std::swap(messages.at(3).as_object()["content"], messages.at(7).as_object()["content"]);
  EXPECT_FALSE(
      verify_tool_results(request, json::write_compact(swapped), InputFormat::kOpenAiJson));

  // Runs after the two rejections to show that the unchanged output still verifies afterwards.
  EXPECT_TRUE(verify_tool_results(request, outcome->text, InputFormat::kOpenAiJson));
}

// Message positions: 0 user text, 1 assistant calling t1 and t2, 2 user holding result t1 (a text
// block of records(11) plus an image block) and result t2 (records(10) as a string, optionally
// flagged is_error), 3 assistant calling t3, 4 user holding result t3 (records(12)).
json::Value anthropic_request(bool error_result) {
  auto tool_use = [](const std::string& id, const std::string& name) {
    return json::Object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::Object{}}};
  };
  auto tool_result = [](const std::string& id, json::Value content) {
    return json::Object{
        {"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
  };
  json::Array messages;
  messages.push_back(json::Object{{"role", "user"}, {"content", "Find users."}});
  messages.push_back(json::Object{{"role", "assistant"},
                                  {"content", json::Array{tool_use("t1", "search"),
                                                          tool_use("t2", "search")}}});
  // Built as an Object so that is_error can be added before the result is moved into the message.
  json::Object failed = tool_result("t2", json::Value(pretty(records(10))));
  if (error_result) failed["is_error"] = true;
  messages.push_back(json::Object{
      {"role", "user"},
      {"content",
       json::Array{tool_result("t1", json::Array{json::Object{{"type", "text"},
                                                               {"text", pretty(records(11))}},
                                                  json::Object{{"type", "image"},
                                                               {"source", json::Object{}}}}),
                   std::move(failed)}}});
  messages.push_back(
      json::Object{{"role", "assistant"}, {"content", json::Array{tool_use("t3", "search")}}});
  messages.push_back(json::Object{
      {"role", "user"}, {"content", json::Array{tool_result("t3", json::Value(pretty(records(12))))}}});
  return json::Object{{"system", "Be brief."}, {"messages", std::move(messages)}};
}

struct AnthropicCase {
  std::string name;
  bool error_result;
  bool protect_last_user_message;
  // Expected value of the "compressed" count for the case.
  std::uint64_t compressed;
};

class AnthropicResultsTest : public ::testing::TestWithParam<AnthropicCase> {};

// Errors stay verbatim; the results in the last user message are compressed
// like any other, protected or not: what a person wrote is protected, and
// that is the first message here.
TEST_P(AnthropicResultsTest, ErrorsStayVerbatimAndTheLastResultsAreCompressed) {
  const AnthropicCase& c = GetParam();
  const json::Value original = anthropic_request(c.error_result);
  const std::string request = json::write_compact(original);
  ToolResultOptions options = options_for(InputFormat::kAnthropicJson);
  options.protect_last_user_message = c.protect_last_user_message;
  auto outcome = compress_tool_results(request, options, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // With the error flag, t2 stays verbatim and only t1 and t3 are compressed (2); without it all
  // three are compressed (3).
  EXPECT_EQ(count_of(outcome->counts, "compressed"), c.compressed);
  EXPECT_EQ(count_of(outcome->counts, "verbatim_error"), c.error_result ? 1u : 0u);
  EXPECT_EQ(count_of(outcome->counts, "verbatim_protected"), 0u);
  EXPECT_TRUE(outcome->counts.reversible);
  auto compressed = json::parse(outcome->text);
  ASSERT_TRUE(compressed.has_value());
  // The last message holds only a tool result, so it changes even when protect_last_user_message
  // is set.
  EXPECT_FALSE(json::deep_equal(message_content(*compressed, 4), message_content(original, 4)));
  EXPECT_TRUE(json::deep_equal(message_content(*compressed, 0), message_content(original, 0)));
  // Result t2 is unchanged exactly when it is flagged as an error.
  EXPECT_EQ(json::deep_equal(message_content(*compressed, 2).at(1),
                             message_content(original, 2).at(1)),
            c.error_result);
  // The image block beside t1's text stays as it was.
  EXPECT_TRUE(json::deep_equal(message_content(*compressed, 2).at(0).at("content").at(1),
                               message_content(original, 2).at(0).at("content").at(1)));
  // The protected segments found before and after compression must be identical, so compression
  // cannot move or change what protection covers.
  CompressionRequest probe;
  probe.protect_last_user_message = c.protect_last_user_message;
  EXPECT_EQ(extract_protected_segments(outcome->text, InputFormat::kAnthropicJson, probe),
            extract_protected_segments(request, InputFormat::kAnthropicJson, probe));

  auto restored = restore_tool_results(outcome->text, InputFormat::kAnthropicJson);
  ASSERT_TRUE(restored.has_value());
  auto back = json::parse(*restored);
  ASSERT_TRUE(back.has_value());
  for (std::size_t m : {2u, 4u}) {
    const json::Value& block = message_content(*back, m).at(0).at("content");
    // Result t1 keeps its block array with the text in block 0, while t3's content is a plain
    // string, so both shapes are read here.
    auto doc = json::parse(block.is_string() ? text_of(block) : text_of(block.at(0).at("text")));
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(json::deep_equal(*doc, records(m == 2 ? 11 : 12)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnthropicResultsTest,
    ::testing::Values(AnthropicCase{"error_protected", true, true, 2},
                      AnthropicCase{"error_unprotected", true, false, 2},
                      AnthropicCase{"no_error_protected", false, true, 3},
                      AnthropicCase{"no_error_unprotected", false, false, 3}),
    [](const ::testing::TestParamInfo<AnthropicCase>& info) { return info.param.name; });

// Each turn appends an assistant call, its result and a user message; the
// compressed request of every turn starts with the previous turn's bytes up
// to that turn's last user message.
TEST(ToolResultsTest, HistoryIsByteStableAcrossTurns) {
  json::Array messages;
  messages.push_back(json::Object{{"role", "system"}, {"content", "Be brief."}});
  messages.push_back(json::Object{{"role", "user"}, {"content", "Start."}});
  std::string previous;
  for (int turn = 0; turn < 5; ++turn) {
    const std::string id = "call" + std::to_string(turn);
    messages.push_back(json::Object{{"role", "assistant"},
                                    {"content", nullptr},
                                    {"tool_calls", json::Array{tool_call(id, "list_users")}}});
    messages.push_back(json::Object{
        {"role", "tool"},
        {"tool_call_id", id},
        {"content", turn % 2 ? ci_log() : pretty(records(6 + turn))}});
    messages.push_back(json::Object{{"role", "user"}, {"content", "Next " + std::to_string(turn)}});
    const std::string request =
        json::write_indented(json::Object{{"messages", messages}, {"model", "gpt-4o"}});
    // Runs the full pipeline with default request settings and the estimator select_estimator()
    // picks, not the byte estimator.
    auto outcome = compress_payload(request, InputFormat::kOpenAiJson, CompressionRequest{},
                                    select_estimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const std::string& out = outcome->output;
    if (!previous.empty()) {
      // The prefix compared ends where the previous output's last user message begins, so
      // everything compressed in earlier turns must come out byte-identical.
      const std::size_t last_user = previous.rfind("{\"role\":\"user\"");
      ASSERT_NE(last_user, std::string::npos);
      EXPECT_EQ(out.substr(0, last_user), previous.substr(0, last_user)) << turn;
    }
    // The last report entry must be the tool-result step and must be applied on every turn,
    // including turns whose newest result is the log.
    const auto& entry = outcome->report.transforms.back();
    EXPECT_EQ(entry.id, "tool_result_compaction");
    EXPECT_EQ(entry.status, TransformStatus::kApplied) << turn;
    ASSERT_TRUE(entry.details.has_value());
    previous = out;
  }
}

TEST(ToolResultsTest, RecordsAsToonCarryTheirMarkAndDecode) {
  ToolResultOptions options;
  // With folding and the value dictionary turned off, the TOON form is left as the option for the
  // 15-row array.
  options.json_field_fold = false;
  options.json_value_dict = false;
  const std::string request = json::write_compact(json::Object{
      {"messages", json::Array{json::Object{{"role", "tool"},
                                            {"tool_call_id", "x"},
                                            {"content", pretty(records(15).at("items"))}}}}});
  auto outcome = compress_tool_results(request, options, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  auto compressed = json::parse(outcome->text);
  const std::string content = text_of(message_content(*compressed, 0));
  // rfind at position 0 acts as a starts-with check: the header line comes first, followed by the
  // row count in "[15]{".
  EXPECT_EQ(content.rfind(std::string(kToonResultHeader) + "\n[15]{", 0), 0u) << content;
  EXPECT_EQ(count_of(outcome->counts, "as_toon"), 1u);
  auto restored = restore_tool_results(outcome->text, InputFormat::kOpenAiJson);
  ASSERT_TRUE(restored.has_value());
  auto doc = json::parse(text_of(message_content(*json::parse(*restored), 0)));
  EXPECT_TRUE(json::deep_equal(*doc, records(15).at("items")));
}

struct OddCase {
  std::string name;
  std::string request;
};

class OddToolResultsTest : public ::testing::TestWithParam<OddCase> {};

// Whatever a result holds, the call ends with a result that verifies, and
// nothing that is not a text result changes.
TEST_P(OddToolResultsTest, NeverFailsAndRoundTrips) {
  const std::string& request = GetParam().request;
  for (InputFormat format : {InputFormat::kOpenAiJson, InputFormat::kAnthropicJson}) {
    auto outcome = compress_tool_results(request, options_for(format), ByteEstimator());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(verify_tool_results(request, outcome->text, format));
    EXPECT_TRUE(json::parses(outcome->text));
    EXPECT_TRUE(restore_tool_results(outcome->text, format).has_value());
  }
}

// Builds a request with the content as a tool-role message and again as a tool_result block,
// followed by a plain last user message.
std::string tool_message(const std::string& content_json) {
  return R"({"messages":[{"role":"tool","tool_call_id":"a","content":)" + content_json +
         R"(},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":)" +
         content_json + R"(}]},{"role":"user","content":"last"}]})";
}

// JSON-quotes the text, escaping quotes, backslashes and control bytes, so it can be spliced into
// a request as a string value.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_string_literal(text, out);
  return out;
}

// The cases cover contents that are not strings, a text with escapes, texts that look like frames,
// marked forms, a whole chat request or a cut escape sequence, requests with no usable messages
// array, and an object with a repeated key.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddToolResultsTest,
    ::testing::Values(
        OddCase{"number", tool_message("12")},
        OddCase{"null", tool_message("null")},
        OddCase{"nested_arrays", tool_message("[[1,2],[3]]")},
        OddCase{"image_block", tool_message(R"([{"type":"image","source":{"data":"AAAA"}}])")},
        OddCase{"escaped_text", tool_message(quoted(std::string(300, 'a') + "\"\\\x01"))},
        OddCase{"a_frame", tool_message(quoted(R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]})" +
                                               std::string(300, ' ')))},
        OddCase{"a_chat_request", tool_message(quoted(json::write_indented(openai_request())))},
        OddCase{"marked_text", tool_message(quoted("__qm_toon1__\n" + std::string(300, 'x')))},
        OddCase{"cut_escape", tool_message(quoted(std::string(300, '-') + "\x1b["))},
        OddCase{"no_messages", R"({"model":"x"})"},
        OddCase{"messages_not_array", R"({"messages":{"role":"tool"}})"},
        OddCase{"root_array", R"([1,2])"},
        OddCase{"duplicate_content", R"({"messages":[{"role":"tool","content":"a","content":)" +
                                         quoted(pretty(records(9))) + "}]}"}),
    [](const auto& info) { return info.param.name; });

TEST(ToolResultsTest, ResultsUnderTheMinimumSizeStayVerbatim) {
  for (std::size_t size : {kToolResultMinBytes - 1, kToolResultMinBytes}) {
    // An indented one-string array of exactly `size` bytes: minifying saves.
    const std::string result = "[\n  \"" + std::string(size - 8, 'a') + "\"\n]";
    ASSERT_EQ(result.size(), size);
    std::string literal;
    json::append_string_literal(result, literal);
    const std::string request = R"({"messages":[{"role":"tool","content":)" + literal + "}]}";
    auto outcome = compress_tool_results(request, ToolResultOptions{}, ByteEstimator());
    ASSERT_TRUE(outcome.has_value());
    // One byte under the minimum stays verbatim_small; exactly the minimum is compressed.
    const bool small = size < kToolResultMinBytes;
    EXPECT_EQ(count_of(outcome->counts, "verbatim_small"), small ? 1u : 0u) << size;
    EXPECT_EQ(count_of(outcome->counts, "compressed"), small ? 0u : 1u) << size;
  }
}

TEST(ToolResultsTest, MarkedResultThatDoesNotDecodeIsAnError) {
  // The content carries the TOON marker but a body that is not a valid form, so decoding must fail
  // with kInvalidInput rather than pass the text through.
  const std::string request = R"({"messages":[{"role":"tool","content":"__qm_toon1__\n[2]: 1"}]})";
  auto restored = decode_payload(request, DecodeFormat::kOpenAiJson);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().kind, ErrorKind::kInvalidInput);
  // A request that is not valid JSON also fails to decode.
  EXPECT_FALSE(decode_payload("{", DecodeFormat::kAnthropicJson).has_value());
}

TEST(ToolResultsTest, UnmarkedResultsDecodeByteForByte) {
  const std::string request =
      R"({"messages":[{"role":"tool","content":"{\n  \"a\": 1\n}"},{"role":"tool","content":"x\u00e9"}]})";
  auto restored = decode_payload(request, DecodeFormat::kOpenAiJson);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, request);
}

// An indented document that names a frame key in a string or in an object
// that is no frame (package metadata quoting this library's README does)
// holds no frame: decoding leaves it byte for byte.
TEST(ToolResultsTest, ResultsThatOnlyMentionFrameKeysDecodeByteForByte) {
  // The first text names a frame key only inside a string value; the second has the key in an
  // object that lacks the rows key.
  for (const std::string& text :
       {std::string("{\n  \"readme\": \"use {\\\"__qm_cols__\\\": [...]}\"\n}"),
        std::string("[\n  {\"__qm_cols__\": 1, \"x\": 2}\n]")}) {
    SCOPED_TRACE(text);
    const std::string request = R"({"messages":[{"role":"tool","content":)" + quoted(text) + "}]}";
    auto restored = decode_payload(request, DecodeFormat::kOpenAiJson);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, request);
  }
}

// A result whose keys spell a frame only through escapes is not marked, but
// its folded form writes every key out plainly, and the caller's object would
// then decode as a frame: whatever form is kept, decoding gives back the
// document as the tool wrote it.
TEST(ToolResultsTest, FrameKeysWrittenWithEscapesComeBackAsData) {
  const std::string text = R"({"x": {"\u005f_qm_cols__": ["a"], "\u005f_qm_rows__": [[1], [2]]},)"
                           R"( "r": )" + pretty(records(12)) + "}";
  const std::string request = R"({"messages":[{"role":"tool","content":)" + quoted(text) + "}]}";
  ToolResultOptions options = options_for(InputFormat::kOpenAiJson);
  options.toon = false;  // the JSON forms are the ones that write keys out
  auto outcome = compress_tool_results(request, options, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  auto restored = restore_tool_results(outcome->text, InputFormat::kOpenAiJson);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  auto doc = json::parse(text_of(message_content(*json::parse(*restored), 0)));
  ASSERT_TRUE(doc.has_value());
  // The escaped keys must come back as ordinary data inside "x", not be decoded as a frame.
  EXPECT_TRUE(json::deep_equal(*doc, *json::parse(text))) << outcome->text;
}

// A result of repeated URLs, as API answers often are: its reference form
// wins, carries its mark and decodes to the same document.
TEST(ToolResultsTest, RepeatedUrlsGoIntoTheReferenceForm) {
  json::Array repos;
  // Six repositories, each with five URLs that share a per-repository base, so long prefixes
  // repeat across the document.
  for (int i = 0; i < 6; ++i) {
    const std::string base =
        "https://api.example.com/repos/acme-corporation/widget-" + std::to_string(i) + "/";
    repos.push_back(json::Object{{"name", "widget-" + std::to_string(i)},
                                 {"url", base},
                                 {"pulls_url", base + "pulls{/number}"},
                                 {"issues_url", base + "issues{/number}"},
                                 {"tags_url", base + "tags"},
                                 {"hooks_url", base + "hooks"}});
  }
  const json::Value document{json::Object{{"repos", std::move(repos)}}};
  const std::string request = R"({"messages":[{"role":"tool","content":)" +
                              quoted(pretty(document)) + R"(},{"role":"user","content":"ok"}]})";
  auto outcome = compress_tool_results(request, ToolResultOptions{}, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(count_of(outcome->counts, "compressed"), 1u);
  const std::string result = text_of(message_content(*json::parse(outcome->text), 0));
  // The chosen form is shown by its marker line at the start of the result.
  EXPECT_TRUE(result.starts_with("__qm_refs1__\n")) << result;
  EXPECT_TRUE(verify_tool_results(request, outcome->text, InputFormat::kOpenAiJson));
  auto restored = restore_tool_results(outcome->text, InputFormat::kOpenAiJson);
  ASSERT_TRUE(restored.has_value());
  auto doc = json::parse(text_of(message_content(*json::parse(*restored), 0)));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(json::deep_equal(*doc, document));
}

struct EscapeCase {
  std::string name;
  std::string text;
  bool escaped;  // restoring would read it as a form
};

class MarkedResultsTest : public ::testing::TestWithParam<EscapeCase> {};

// Beside a result that is compressed, a caller's result that reads as one of
// the forms is escaped (or left alone when restoring would not change it),
// and decoding gives back every result as it was.
TEST_P(MarkedResultsTest, DecodeGivesThemBackUnchanged) {
  const EscapeCase& c = GetParam();
  const std::string request = R"({"messages":[{"role":"tool","content":)" + quoted(c.text) +
                              R"(},{"role":"tool","content":)" + quoted(pretty(records(12))) +
                              R"(},{"role":"user","content":"ok"}]})";
  auto outcome = compress_tool_results(request, ToolResultOptions{}, ByteEstimator());
  ASSERT_TRUE(outcome.has_value());
  // The caller's text is counted as verbatim_marked whether or not it needed an escape line.
  EXPECT_EQ(count_of(outcome->counts, "verbatim_marked"), 1u);
  const std::string first = text_of(message_content(*json::parse(outcome->text), 0));
  // An escaped text gets the "__qm_text1__" line added in front; otherwise it is written as given.
  EXPECT_EQ(first, c.escaped ? "__qm_text1__\n" + c.text : c.text);
  EXPECT_TRUE(verify_tool_results(request, outcome->text, InputFormat::kOpenAiJson));
  auto restored = decode_payload(outcome->text, DecodeFormat::kOpenAiJson);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  // After decoding, the caller's text must come back exactly, with any escape line removed.
  EXPECT_EQ(text_of(message_content(*json::parse(*restored), 0)), c.text);
}

// Texts that restoring would read as a form are escaped, including the over-large log fold. The
// keys-only object and the damaged reference text are left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkedResultsTest,
    ::testing::Values(
        EscapeCase{"toon", "__qm_toon1__\na: 1\nb: " + std::string(200, 'x'), true},
        EscapeCase{"log_fold",
                   "__qm_logfold1__\n[\"x \\u0000\\n\"]\n0 1\n0 2\n0 " + std::string(150, '4'),
                   true},
        EscapeCase{"refs", "__qm_refs1__\n[\"abc\"]\n§a " + std::string(200, 'y'), true},
        EscapeCase{"escape_line", "__qm_text1__\n" + std::string(200, 'z'), true},
        EscapeCase{"frame_inside",
                   "[" + std::string(R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]})") + ",\"" +
                       std::string(150, 'p') + "\"]",
                   true},
        EscapeCase{"frame_keys_but_no_frame",
                   json::write_compact(json::Value(json::Object{
                       {"__qm_cols__", json::Array{"a"}},
                       {"__qm_rows__", json::Array{json::Array{1}, json::Array{2}}},
                       {"pad", std::string(150, 'p')}})),
                   false},
        EscapeCase{"damaged_refs", "__qm_refs1__\n[\"abc\"]\n§z " + std::string(200, 'y'), false},
        EscapeCase{"too_large_to_restore",
                   "__qm_logfold1__\n[\"" + std::string(1000, 't') + "\"]" +
                       [] {
                         std::string records;
                         for (int i = 0; i < 2000; ++i) records += "\n0";
                         return records;
                       }(),
                   true}),
    [](const auto& info) { return info.param.name; });

struct GeminiCase {
  std::string name;
  std::string response;  // the functionResponse's response, as JSON text
  bool compressed;
};

class GeminiResponsesTest : public ::testing::TestWithParam<GeminiCase> {};

// Returns the response object of the single function response in the request built by the test.
const json::Value& response_of(const json::Value& request) {
  return request.at("contents").at(2).at("parts").at(0).at("functionResponse").at("response");
}

// A response stays an object whatever form it takes, and decoding gives the
// caller's object back, a caller's object that reads as one of ours too.
TEST_P(GeminiResponsesTest, StayObjectsAndDecodeToThemselves) {
  const GeminiCase& c = GetParam();
  const std::string request =
      R"({"contents":[{"role":"user","parts":[{"text":"go"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":)" +
      c.response + R"(}}]},{"role":"user","parts":[{"text":"ok"}]}]})";
  // When escape_result_forms returns nothing, the request is used unchanged.
  const std::string escaped =
      escape_result_forms(request, InputFormat::kGeminiJson).value_or(request);
  ToolResultOptions options = options_for(InputFormat::kGeminiJson);
  // Tells compression that escaping has already run on this request.
  options.forms_escaped = true;
  auto outcome = compress_tool_results(escaped, options, ByteEstimator());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(count_of(outcome->counts, "compressed"), c.compressed ? 1u : 0u);
  // Verification compares against the escaped request, which is the one that was compressed.
  EXPECT_TRUE(verify_tool_results(escaped, outcome->text, InputFormat::kGeminiJson));
  auto out = json::parse(outcome->text);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(response_of(*out).is_object());
  auto restored = decode_payload(outcome->text, DecodeFormat::kGeminiJson);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  // Decoding must give back the caller's response object itself, undoing any escape as well as
  // compression.
  EXPECT_TRUE(json::deep_equal(response_of(*json::parse(*restored)), *json::parse(c.response)));
}

// Only the records case is compressed. Marked, frame-shaped and single-string responses stay as
// they were and rely on escaping and decoding to round-trip.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiResponsesTest,
    ::testing::Values(
        GeminiCase{"records", pretty(records(20)), true},
        GeminiCase{"marked_holding_json",
                   R"({"__qm_result1__":"{\"a\":1,\"pad\":\")" + std::string(150, 'p') + R"(\"}"})",
                   false},
        GeminiCase{"marked_holding_text", R"({"__qm_result1__":"plain"})", false},
        GeminiCase{"marked_with_an_escaped_key", R"({"\u005f_qm_result1__":"{\"b\":2}"})", false},
        GeminiCase{"frame_shaped",
                   R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]],"pad":")" +
                       std::string(150, 'p') + R"("})",
                   false},
        GeminiCase{"one_string_member", R"({"output":")" + std::string(200, 'o') + R"("})",
                   false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmere
