/*
 * Checks the conversation-compaction pieces: where the elision boundary falls for a given turn
 * count, how the retrieval tool's JSON is appended to OpenAI- and Anthropic-shaped requests, and
 * what plan_compaction elides, files and reports. Request strings are built by hand so that
 * message indices are known: a user message at index 0, then per turn an assistant message
 * followed by its result, which puts turn k's result at index 2k. Token counts go through
 * testing::exact(), so min_result_tokens of 10 is exceeded by every 30-line output from big.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/retrieval_tool.h"
#include "quillmere/compaction.h"
#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "test_support.h"

namespace quillmere {
namespace {

// Each table fits boundary = (turns − keep, floored at 0) rounded down to a multiple of step. For
// keep 3, step 2 and 6 turns, 6 − 3 = 3 rounds down to 2, and the boundary does not move until
// turns reaches 7, where 4 is already a multiple of 2.
TEST(ElisionBoundaryTest, MovesOnceEveryStepTurns) {
  struct Case {
    std::uint64_t keep, step;
    std::vector<std::uint64_t> boundaries;  // for turns 0, 1, 2, ...
  };
  for (const Case& c : {
           Case{1, 1, {0, 0, 1, 2, 3, 4, 5}},
           Case{2, 1, {0, 0, 0, 1, 2, 3, 4}},
           Case{1, 3, {0, 0, 0, 0, 3, 3, 3, 6, 6}},
           Case{3, 2, {0, 0, 0, 0, 0, 2, 2, 4, 4}},
       }) {
    CompactionPolicy policy;
    policy.keep_recent_turns = c.keep;
    policy.step = c.step;
    for (std::uint64_t turns = 0; turns < c.boundaries.size(); ++turns) {
      EXPECT_EQ(elision_boundary(turns, policy), c.boundaries[turns])
          << "keep " << c.keep << " step " << c.step << " turns " << turns;
    }
  }
}

// One request per row; name becomes the instance's suffix through the name generator below and is
// what PrintTo shows on failure.
struct ToolCase {
  std::string name;
  InputFormat format;
  std::string request;
  std::string expected;  // empty: left as it is; "{tool}" stands for the tool's JSON
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class AddToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(AddToolTest, AppendsTheToolOnceInTheApisShape) {
  const ToolCase& c = GetParam();
  // add_retrieval_tool gives nullopt when it leaves the request alone: the tool is already listed,
  // "tools" is not an array, the text is not an object, or the format has no chat shape, as the
  // rows below show.
  auto added = chat::add_retrieval_tool(c.request, c.format);
  if (c.expected.empty()) {
    EXPECT_EQ(added, std::nullopt);
    return;
  }
  std::string expected = c.expected;
  // 6 is the length of "{tool}"; find relies on every non-empty expected value holding that
  // placeholder exactly once.
  expected.replace(expected.find("{tool}"), 6, chat::retrieval_tool_json(c.format));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, expected);
  EXPECT_TRUE(json::parse(*added).has_value());
  // A second pass over the output must find the tool already there and decline, so adding is
  // idempotent.
  EXPECT_EQ(chat::add_retrieval_tool(*added, c.format), std::nullopt) << "added twice";
}

// Rows cover appending a new "tools" array before the closing brace, extending an existing array
// after its last entry, keeping whitespace inside an empty array and after the object, and
// refusing when a tool of that name is already listed in either shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddToolTest,
    ::testing::Values(
        ToolCase{"openai_no_tools", InputFormat::kOpenAiJson, R"({"messages":[]})",
                 R"({"messages":[],"tools":[{tool}]})"},
        ToolCase{"openai_after_its_tools", InputFormat::kOpenAiJson,
                 R"({"tools":[{"type":"function","function":{"name":"run"}}], "messages":[]})",
                 R"({"tools":[{"type":"function","function":{"name":"run"}},{tool}], )"
                 R"("messages":[]})"},
        ToolCase{"empty_tool_list", InputFormat::kAnthropicJson, R"({"tools":[ ],"messages":[]})",
                 R"({"tools":[ {tool}],"messages":[]})"},
        ToolCase{"white_space_after_the_object", InputFormat::kAnthropicJson,
                 "{\"messages\":[]}\n ", "{\"messages\":[],\"tools\":[{tool}]}\n "},
        ToolCase{"empty_object", InputFormat::kOpenAiJson, "{}", R"({"tools":[{tool}]})"},
        ToolCase{"has_it_already_openai", InputFormat::kOpenAiJson,
                 R"({"tools":[{"type":"function","function":{"name":"quillmere_retrieve"}}]})",
                 ""},
        ToolCase{"has_it_already_anthropic", InputFormat::kAnthropicJson,
                 R"({"tools":[{"name":"quillmere_retrieve","input_schema":{}}]})", ""},
        ToolCase{"tools_not_an_array", InputFormat::kOpenAiJson, R"({"tools":null})", ""},
        ToolCase{"not_an_object", InputFormat::kOpenAiJson, R"([1,2])", ""},
        ToolCase{"not_a_chat_format", InputFormat::kJson, R"({"messages":[]})", ""}),
    [](const auto& info) { return info.param.name; });

TEST(RetrievalToolJsonTest, IsJsonInEachShape) {
  for (InputFormat format : {InputFormat::kOpenAiJson, InputFormat::kAnthropicJson}) {
    auto tool = json::parse(chat::retrieval_tool_json(format));
    ASSERT_TRUE(tool.has_value());
    ASSERT_TRUE(tool->is_object());
  }
  // A format without a tool shape gives an empty string rather than failing.
  EXPECT_EQ(chat::retrieval_tool_json(InputFormat::kGitDiff), "");
}

// Builds one OpenAI-style turn: an assistant message calling "run" with id cN, then the tool
// message answering that id with content written as a JSON string literal; the comma after the
// first object joins the pair.
std::string tool_message(int turn, const std::string& content) {
  std::string out = R"({"role":"assistant","content":"step","tool_calls":[{"id":"c)" +
                    std::to_string(turn) +
                    R"(","type":"function","function":{"name":"run","arguments":"{}"}}]},)";
  out += R"({"role":"tool","tool_call_id":"c)" + std::to_string(turn) + R"(","content":)";
  json::append_string_literal(content, out);
  out += "}";
  return out;
}

// Thirty numbered lines, well above min_result_tokens, with text that differs per turn so each
// original hashes to its own handle.
std::string big(int turn) {
  std::string out;
  for (int i = 0; i < 30; ++i) {
    out += "turn " + std::to_string(turn) + " line " + std::to_string(i) + " of output\n";
  }
  return out;
}

// Four turns with keep 2 give boundary 2, so turns 1 and 2 have their results at indices 2 and 4
// elided and filed, while turns 3 and 4 stay verbatim; originals are in message order and pair
// one-to-one with settled_paths.
TEST(PlanCompactionTest, ElidesBeforeTheBoundaryAndListsWhatToFile) {
  std::string request = R"({"messages":[{"role":"user","content":"go"})";
  for (int turn = 1; turn <= 4; ++turn) request += "," + tool_message(turn, big(turn));
  request += "]}";
  CompactionPolicy policy;
  policy.keep_recent_turns = 2;
  policy.min_result_tokens = 10;
  CompactionScope scope;
  CompactionPlan plan = plan_compaction(request, policy, scope, testing::exact());
  EXPECT_EQ(plan.counts.turns, 4u);
  EXPECT_EQ(plan.counts.boundary_turn, 2u);
  EXPECT_TRUE(plan.counts.boundary_moved);
  EXPECT_EQ(plan.counts.elided, 2u);
  EXPECT_EQ(plan.counts.verbatim_recent, 2u);
  EXPECT_EQ(plan.originals, (std::vector<std::string>{big(1), big(2)}));
  EXPECT_EQ(plan.settled_paths, (std::vector<std::string>{"/messages/2/content",
                                                          "/messages/4/content"}));
  auto compacted = json::parse(plan.compacted);
  ASSERT_TRUE(compacted.has_value());
  const auto& messages = compacted->at("messages").as_array();
  const std::string first(messages[2].at("content").as_string());
  // The elided text keeps the output's opening lines and names the short handle derived from the
  // SHA-256 of the full original.
  EXPECT_TRUE(first.starts_with("turn 1 line 0 of output\nturn 1 line 1 of output\n"));
  EXPECT_NE(first.find("quillmere_retrieve handle: " + short_handle(sha256_hex(big(1)))),
            std::string::npos);
  // Index 6 is turn 3's result, past the boundary, so it is left as it was.
  EXPECT_EQ(std::string(messages[6].at("content").as_string()), big(3));
  // Filing failed: only the tool is added.
  auto tool_only = chat::add_retrieval_tool(request, InputFormat::kOpenAiJson);
  ASSERT_TRUE(tool_only.has_value());
  // tool_only is the request to send when the originals cannot be filed: the tool is appended but
  // no content is elided.
  EXPECT_EQ(plan.tool_only, *tool_only);
  // A text that is not a request, or a format without an adapter, stays.
  for (const auto& [text, format] : std::vector<std::pair<std::string, InputFormat>>{
           {"[1]", InputFormat::kOpenAiJson}, {request, InputFormat::kJson}}) {
    CompactionScope other;
    other.format = format;
    // A non-object body and a format without a chat adapter both leave compacted byte-for-byte
    // equal to the input, with nothing to file.
    CompactionPlan unchanged = plan_compaction(text, policy, other, testing::exact());
    EXPECT_EQ(unchanged.compacted, text);
    EXPECT_TRUE(unchanged.originals.empty());
  }
}

// An agent that acts in plain text gets each action's output back as a user
// message: compaction elides those only when asked to read them as results.
TEST(PlanCompactionTest, ElidesObservationsOnlyWhenAskedTo) {
  std::string request = R"({"messages":[{"role":"user","content":"go"})";
  for (int turn = 1; turn <= 3; ++turn) {
    request += R"(,{"role":"assistant","content":"ls"},{"role":"user","content":)";
    json::append_string_literal(big(turn), request);
    request += "}";
  }
  request += R"(,{"role":"assistant","content":"done?"},{"role":"user","content":"yes"}]})";
  CompactionPolicy policy;
  policy.keep_recent_turns = 1;
  policy.min_result_tokens = 10;
  CompactionScope scope;
  // Without user_observations, user messages are never counted as results, so nothing is elided
  // even though three of them hold 30-line outputs.
  CompactionPlan plain = plan_compaction(request, policy, scope, testing::exact());
  EXPECT_EQ(plain.counts.results, 0u);
  EXPECT_EQ(plain.counts.elided, 0u);
  EXPECT_TRUE(plain.originals.empty());

  scope.user_observations = true;
  CompactionPlan read = plan_compaction(request, policy, scope, testing::exact());
  // Turns 1 to 3 answer an action each; the last user message is protected.
  EXPECT_EQ(read.counts.results, 4u);
  // The protected message is the closing "yes" at index 8, the fourth result; it stays verbatim
  // and adds no original.
  EXPECT_EQ(read.counts.verbatim_protected, 1u);
  EXPECT_EQ(read.originals, (std::vector<std::string>{big(1), big(2), big(3)}));
  EXPECT_EQ(read.settled_paths,
            (std::vector<std::string>{"/messages/2/content", "/messages/4/content",
                                      "/messages/6/content"}));
  auto compacted = json::parse(read.compacted);
  ASSERT_TRUE(compacted.has_value());
  const auto& messages = compacted->at("messages").as_array();
  // The opening "go" precedes any action, so it is not read as an observation and stays as it is.
  EXPECT_EQ(std::string(messages[0].at("content").as_string()), "go");
  EXPECT_NE(std::string(messages[2].at("content").as_string()).find("quillmere_retrieve handle: "),
            std::string::npos);
}

}  // namespace
}  // namespace quillmere
