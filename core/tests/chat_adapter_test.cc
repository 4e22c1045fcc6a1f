/*
 * Table-driven tests for the chat adapters. Each case names an input format and a request body,
 * runs the adapter's scan, and checks several results: the slots it finds, the count of results
 * without text, the role and turn of every message, and what protected_segments returns from the
 * parsed request. Slots are compared as one-line strings built by describe. Each slot is also
 * checked against the parsed JSON: its path must resolve as a JSON Pointer to a value equal to the
 * bytes its span covers, and that span must lie inside the message it points at. Two further tests
 * check which formats have an adapter and that scans of broken text keep their spans inside the
 * text.
 */
#include "chat/adapter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "quillmere/json.h"

namespace quillmere::chat {
namespace {

// Gives the lower-case name used in the table's expected strings; kOther, and any value the switch
// does not list, falls through to "other".
const char* role_name(Role role) {
  switch (role) {
    case Role::kSystem:
      return "system";
    case Role::kUser:
      return "user";
    case Role::kAssistant:
      return "assistant";
    case Role::kTool:
      return "tool";
    case Role::kOther:
      break;
  }
  return "other";
}

// One slot as a line: its path, its message's role and turn, the tool's
// name and the flags that are set.
std::string describe(const Slot& slot) {
  // For example, a Gemini response slotted whole in user turn 1 for tool get reads
  // "/contents/2/parts/1/functionResponse/response user turn=1 tool=get object"; the suffixes
  // always follow in the order tool, protected, error, object.
  std::string out = slot.path + " " + role_name(slot.role) + " turn=" + std::to_string(slot.turn);
  if (slot.tool_name) out += " tool=" + *slot.tool_name;
  if (slot.is_protected) out += " protected";
  if (slot.is_error) out += " error";
  if (slot.form == SlotForm::kObject) out += " object";
  return out;
}

// One row of the table; its expected lists are compared with ==, so the order of slots, segments
// and roles matters as much as their content.
struct AdapterCase {
  std::string name;
  InputFormat format;
  std::string request;
  // Copied into ScanOptions for both scan and protected_segments; when false, no user text is
  // protected, as in openai_last_user_unprotected_on_request where "second" is left out.
  bool protect_last_user_message;
  // Slots come only from tool results. A string content gives one slot, and an array gives one per
  // text part, skipping images and parts of other types. A Gemini object response is narrowed to a
  // string output field, or to its only key when that key holds a string and is not
  // __qm_result1__. Any other object response, including one with an error key, is slotted whole
  // and marked object, with error set when that key is not null. An Anthropic is_error sets the
  // flag only as the boolean true, not the string "true".
  std::vector<std::string> slots;  // describe() of each slot, in order
  // Matched as a single number, so the table fixes how many textless results are counted but not
  // which ones.
  std::uint64_t without_text;
  // System text comes first, then the protected user text. A string is given as its text and any
  // other value as compact JSON, such as Gemini's systemInstruction object. The user text comes
  // from the last user message with content beyond tool results, without those results: in
  // anthropic_tool_results_named_by_tool_use that is the earlier "go". In
  // gemini_function_responses it is the text and image parts beside the function response. An
  // OpenAI developer message after the first assistant turn is not included.
  std::vector<std::string> segments;
  // An OpenAI developer message reads as system. Gemini's model reads as assistant. An OpenAI
  // function message and a Gemini function content read as tool, and a Gemini content with no role
  // as user. Entries that are not objects, or whose role or type is not understood, read as other.
  // A messages value that is not an array, or a request that is not an object, gives no messages.
  std::vector<std::string> roles;  // role_name and turn of each message, "user/0"
};

// Parameterised fixture with no state of its own; each row of the table becomes one test named by
// its name field.
class AdapterTest : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterTest, FindsSlotsMessagesAndProtectedText) {
  const AdapterCase& c = GetParam();
  // adapter_for returns null for formats without a chat adapter; the assertion stops the case
  // before the pointer is used.
  const Adapter* adapter = adapter_for(c.format);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->format(), c.format);
  ScanOptions options;
  options.protect_last_user_message = c.protect_last_user_message;
  // scan reads the raw request text, so slot and message spans are byte offsets into c.request, as
  // the containment check below relies on.
  const RequestLayout layout = adapter->scan(c.request, options);

  std::vector<std::string> slots;
  for (const Slot& slot : layout.slots) slots.push_back(describe(slot));
  EXPECT_EQ(slots, c.slots);
  EXPECT_EQ(layout.results_without_text, c.without_text);

  std::vector<std::string> roles;
  for (const Message& m : layout.messages) {
    roles.push_back(std::string(role_name(m.role)) + "/" + std::to_string(m.turn));
  }
  EXPECT_EQ(roles, c.roles);

  // Each slot's span holds the value its path names, and names the message
  // it stands in.
  auto root = json::parse(c.request);
  // Every request in the table is valid JSON, so the parse must succeed before any slot's path can
  // be looked up.
  ASSERT_TRUE(root.has_value());
  for (const Slot& slot : layout.slots) {
    boost::system::error_code ec;
    // slot.path is a JSON Pointer, so a key holding / or ~ is escaped: the Gemini key a/b~ appears
    // as a~1b~0.
    const json::Value* at = root->find_pointer(slot.path, ec);
    ASSERT_NE(at, nullptr) << slot.path;
    // Re-parsing the bytes the span covers and comparing values rather than text lets the span
    // keep the request's own spacing and escapes.
    auto value = json::parse(slot.value.of(c.request));
    ASSERT_TRUE(value.has_value()) << slot.path;
    EXPECT_TRUE(json::deep_equal(*value, *at)) << slot.path;
    // slot.message indexes layout.messages; checking the bound first makes a wrong index fail
    // instead of reading past the vector.
    ASSERT_LT(slot.message, layout.messages.size());
    const json::Span message = layout.messages[slot.message].span;
    EXPECT_TRUE(message.begin <= slot.value.begin && slot.value.end <= message.end) << slot.path;
    EXPECT_EQ(slot.role, layout.messages[slot.message].role) << slot.path;
    EXPECT_EQ(slot.turn, layout.messages[slot.message].turn) << slot.path;
  }

  // protected_segments works on the parsed tree rather than the text, with the same options the
  // scan was given.
  EXPECT_EQ(adapter->protected_segments(*root, options), c.segments);
}

const std::string kLong(40, 'x');

// Turns rise by one at each assistant message that follows a message of another role. Everything
// before the first assistant is turn 0, and consecutive assistant items share a turn: the two
// function calls and the reasoning item in responses_items all read assistant/1. A result takes
// its tool name from the matching call earlier in the request, except Gemini, where each response
// names itself. When two calls share an id, the later one names the result; a result before its
// call, matching no call or without an id gets no name.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterTest,
    ::testing::Values(
        AdapterCase{
            "openai_tool_and_function_messages",
            InputFormat::kOpenAiJson,
            R"({"messages":[
              {"role":"system","content":"Be terse."},
              {"role":"user","content":"go"},
              {"role":"assistant","content":null,"tool_calls":[
                {"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},
                {"id":"c2","type":"function","function":{"name":"cat","arguments":"{}"}}]},
              {"role":"tool","tool_call_id":"c1","content":"a b c"},
              {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"one"},
                {"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"two"}]},
              {"role":"function","name":"legacy","content":"old"},
              {"role":"developer","content":"Also terse."},
              {"role":"user","content":"thanks"}]})",
            true,
            {"/messages/3/content tool turn=1 tool=ls",
             "/messages/4/content/0/text tool turn=1 tool=cat",
             "/messages/4/content/2/text tool turn=1 tool=cat",
             "/messages/5/content tool turn=1 tool=legacy"},
            0,
            {"Be terse.", "thanks"},
            {"system/0", "user/0", "assistant/1", "tool/1", "tool/1", "tool/1", "system/1",
             "user/1"}},
        AdapterCase{
            "openai_ids_that_match_nothing_or_later_calls",
            InputFormat::kOpenAiJson,
            R"({"messages":[
              {"role":"tool","tool_call_id":"c1","content":"before its call"},
              {"role":"assistant","tool_calls":[
                {"id":"c1","function":{"name":"first"}},
                {"id":"c1","function":{"name":"second"}},
                {"id":"c2","function":"not an object"},
                {"function":{"name":"no id"}}, 7]},
              {"role":"tool","tool_call_id":"c1","content":"twice"},
              {"role":"tool","tool_call_id":"c2","content":"unnamed"},
              {"role":"tool","tool_call_id":"zz","content":"unknown"},
              {"role":"tool","content":"no id"}]})",
            true,
            {"/messages/0/content tool turn=0", "/messages/2/content tool turn=1 tool=second",
             "/messages/3/content tool turn=1", "/messages/4/content tool turn=1",
             "/messages/5/content tool turn=1"},
            0,
            {},
            {"tool/0", "assistant/1", "tool/1", "tool/1", "tool/1", "tool/1"}},
        AdapterCase{
            "openai_contents_of_any_type",
            InputFormat::kOpenAiJson,
            R"({"messages":[
              {"role":"tool","tool_call_id":"a","content":42},
              {"role":"tool","tool_call_id":"b","content":{"text":"object"}},
              {"role":"tool","tool_call_id":"c","content":[{"type":"image_url"}]},
              {"role":"tool","tool_call_id":"d","content":[{"type":"text","text":7}]},
              {"role":"tool","tool_call_id":"e","content":null},
              {"role":"tool","tool_call_id":"f"},
              {"role":"tool","tool_call_id":"g","content":"x","content":"last wins"},
              "not a message", 3, null,
              {"role":7,"content":"no role"}]})",
            true,
            {"/messages/6/content tool turn=0"},
            5,
            {},
            {"tool/0", "tool/0", "tool/0", "tool/0", "tool/0", "tool/0", "tool/0", "other/0",
             "other/0", "other/0", "other/0"}},
        AdapterCase{
            "openai_last_user_unprotected_on_request",
            InputFormat::kOpenAiJson,
            R"({"messages":[{"role":"system","content":[{"type":"text","text":"s"}]},
              {"role":"user","content":"first"},{"role":"user","content":"second"}]})",
            false,
            {},
            0,
            {R"([{"type":"text","text":"s"}])"},
            {"system/0", "user/0", "user/0"}},
        AdapterCase{
            "anthropic_tool_results_named_by_tool_use",
            InputFormat::kAnthropicJson,
            R"({"system":"Be terse.","messages":[
              {"role":"user","content":"go"},
              {"role":"assistant","content":[{"type":"text","text":"ok"},
                {"type":"tool_use","id":"t1","name":"search","input":{}},
                {"type":"tool_use","id":"t2","name":"fetch","input":{}}]},
              {"role":"user","content":[
                {"type":"tool_result","tool_use_id":"t1","content":"hits"},
                {"type":"tool_result","tool_use_id":"t2","is_error":true,
                 "content":[{"type":"text","text":"boom"},{"type":"image"}]}]},
              {"role":"assistant","content":[{"type":"tool_use","id":"t3","name":"ls","input":{}}]},
              {"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"last"}]}]})",
            true,
            {"/messages/2/content/0/content user turn=1 tool=search",
             "/messages/2/content/1/content/0/text user turn=1 tool=fetch error",
             "/messages/4/content/0/content user turn=2 tool=ls"},
            0,
            {"Be terse.", "go"},
            {"user/0", "assistant/1", "user/1", "assistant/2", "user/2"}},
        AdapterCase{
            "anthropic_text_beside_tool_results_stays_protected",
            InputFormat::kAnthropicJson,
            R"({"messages":[
              {"role":"user","content":"task"},
              {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"see","input":{}}]},
              {"role":"user","content":[
                {"type":"tool_result","tool_use_id":"t1","content":"seen"},
                {"type":"text","text":"Here is the picture:"},
                {"type":"image","source":{"type":"base64","data":"AAAA"}},
                {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"again"}]},
                {"type":"text","text":"Describe it."}]},
              {"role":"user"}]})",
            true,
            {"/messages/2/content/0/content user turn=1 tool=see",
             "/messages/2/content/3/content/0/text user turn=1 tool=see"},
            0,
            {R"([{"type":"text","text":"Here is the picture:"},)"
             R"({"type":"image","source":{"type":"base64","data":"AAAA"}},)"
             R"({"type":"text","text":"Describe it."}])"},
            {"user/0", "assistant/1", "user/1", "user/1"}},
        AdapterCase{
            "anthropic_bad_blocks",
            InputFormat::kAnthropicJson,
            R"({"system":{"not":"protected"},"messages":[
              {"role":"assistant","content":"plain"},
              {"role":"user","content":[
                {"type":"tool_result","tool_use_id":"none","content":{"a":1}},
                {"type":"tool_result","tool_use_id":"none","content":[]},
                {"type":"tool_result","tool_use_id":"none","is_error":"true","content":"e"},
                {"type":"tool_result"},
                {"type":"mystery","content":"not a result"},
                "junk", 5]},
              {"role":"assistant","content":[{"type":"tool_result","content":"wrong role"}]}]})",
            false,
            {"/messages/1/content/2/content user turn=1"},
            2,
            {},
            {"assistant/1", "user/1", "assistant/2"}},
        AdapterCase{
            "anthropic_system_blocks_and_no_messages",
            InputFormat::kAnthropicJson,
            R"({"system":[{"type":"text","text":"s"}],"messages":{}})",
            true,
            {},
            0,
            {R"([{"type":"text","text":"s"}])"},
            {}},
        AdapterCase{
            "responses_items",
            InputFormat::kOpenAiResponsesJson,
            R"({"instructions":"Be terse.","input":[
              {"type":"message","role":"system","content":"Also brief."},
              {"role":"user","content":[{"type":"input_text","text":"go"}]},
              {"type":"function_call","call_id":"c1","name":"search","arguments":"{}"},
              {"type":"reasoning","summary":[]},
              {"type":"function_call","call_id":"c2","name":"fetch","arguments":"{}"},
              {"type":"function_call_output","call_id":"c1","output":"hits"},
              {"type":"function_call_output","call_id":"c2","output":[
                {"type":"input_text","text":"one"},{"type":"input_image","image_url":"x"},
                {"type":"input_text","text":"two"}]},
              {"type":"custom_tool_call","call_id":"c3","name":"apply","input":"patch"},
              {"type":"custom_tool_call_output","call_id":"c3","output":"applied"},
              {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},
              {"role":"user","content":"thanks"}]})",
            true,
            {"/input/5/output tool turn=1 tool=search", "/input/6/output/0/text tool turn=1 tool=fetch",
             "/input/6/output/2/text tool turn=1 tool=fetch",
             "/input/8/output tool turn=2 tool=apply"},
            0,
            {"Be terse.", "Also brief.", "thanks"},
            {"system/0", "user/0", "assistant/1", "assistant/1", "assistant/1", "tool/1", "tool/1",
             "assistant/2", "tool/2", "assistant/3", "user/3"}},
        AdapterCase{
            "responses_bad_items",
            InputFormat::kOpenAiResponsesJson,
            R"({"input":[
              {"type":"function_call_output","call_id":"early","output":"before its call"},
              {"type":"function_call","call_id":"dup","name":"first"},
              {"type":"function_call","call_id":"dup","name":"second"},
              {"type":"function_call","call_id":"early"},
              {"type":"function_call_output","call_id":"dup","output":"twice"},
              {"type":"function_call_output","call_id":"none","output":"unmatched"},
              {"type":"function_call_output","call_id":"dup","output":{"a":1}},
              {"type":"function_call_output","call_id":"dup","output":42},
              {"type":"function_call_output","call_id":"dup","output":null},
              {"type":"function_call_output","call_id":"dup","output":[{"type":"input_image"}]},
              {"type":"function_call_output","call_id":"dup","output":[{"type":"text","text":"t"}]},
              {"type":"function_call_output","call_id":"dup"},
              {"type":"mystery_item","output":"unknown type"},
              {"type":7,"role":"user","content":"typed oddly"},
              {"type":"message","role":"user"},
              "junk", []]})",
            true,
            {"/input/0/output tool turn=0", "/input/4/output tool turn=1 tool=second",
             "/input/5/output tool turn=1"},
            5,
            {},
            {"tool/0", "assistant/1", "assistant/1", "assistant/1", "tool/1", "tool/1", "tool/1",
             "tool/1", "tool/1", "tool/1", "tool/1", "tool/1", "other/1", "other/1", "user/1",
             "other/1", "other/1"}},
        AdapterCase{
            "responses_input_as_text",
            InputFormat::kOpenAiResponsesJson,
            R"({"instructions":null,"input":"Say hi."})",
            true,
            {},
            0,
            {"Say hi."},
            {"user/0"}},
        AdapterCase{
            "gemini_function_responses",
            InputFormat::kGeminiJson,
            R"({"systemInstruction":{"parts":[{"text":"Be terse."}]},"contents":[
              {"role":"user","parts":[{"text":"go"}]},
              {"role":"model","parts":[{"functionCall":{"name":"sh","args":{}}},
                {"functionCall":{"name":"get","args":{}}}]},
              {"role":"user","parts":[
                {"functionResponse":{"name":"sh","response":{"output":"a b c"}}},
                {"functionResponse":{"name":"get","response":{"status":"ok","items":[1,2]}}},
                {"function_response":{"name":"sh","response":{"output":"x","error":"exit 1"}}},
                {"functionResponse":{"name":"get","response":{"a/b~":"odd key"}}},
                {"functionResponse":{"name":"get","response":{"__qm_result1__":"marked"}}}]},
              {"role":"model","parts":[{"text":"done"}]},
              {"parts":[{"text":"Look:"},{"inlineData":{"mimeType":"image/png","data":"AAAA"}},
                {"functionResponse":{"name":"sh","response":{"output":"last"}}}]}]})",
            true,
            {"/contents/2/parts/0/functionResponse/response/output user turn=1 tool=sh",
             "/contents/2/parts/1/functionResponse/response user turn=1 tool=get object",
             "/contents/2/parts/2/function_response/response user turn=1 tool=sh error object",
             "/contents/2/parts/3/functionResponse/response/a~1b~0 user turn=1 tool=get",
             "/contents/2/parts/4/functionResponse/response user turn=1 tool=get object",
             "/contents/4/parts/2/functionResponse/response/output user turn=2 tool=sh"},
            0,
            {R"({"parts":[{"text":"Be terse."}]})",
             R"([{"text":"Look:"},{"inlineData":{"mimeType":"image/png","data":"AAAA"}}])"},
            {"user/0", "assistant/1", "user/1", "assistant/2", "user/2"}},
        AdapterCase{
            "gemini_bad_parts",
            InputFormat::kGeminiJson,
            R"({"system_instruction":"plain","contents":[
              {"role":"user","parts":[{"text":"task"}]},
              {"role":"function","parts":[
                {"functionResponse":{"name":"f"}},
                {"functionResponse":{"name":"f","response":"not an object"}},
                {"functionResponse":{"name":"f","response":[1]}},
                {"functionResponse":{"response":{"error":null,"output":"unnamed"}}},
                {"functionResponse":"not an object"},
                {"text":"beside"}, 3]},
              {"role":"user","parts":[{"functionResponse":{"name":"g","response":{"r":"only"}}}]},
              {"role":"user","parts":"not an array"},
              {"role":"model"}]})",
            true,
            {"/contents/1/parts/3/functionResponse/response tool turn=0 object",
             "/contents/2/parts/0/functionResponse/response/r user turn=0 tool=g"},
            3,
            {"plain", "not an array"},
            {"user/0", "tool/0", "user/0", "user/0", "assistant/1"}},
        AdapterCase{
            "not_a_request_object",
            InputFormat::kAnthropicJson,
            R"(["messages"])",
            true,
            {},
            0,
            {},
            {}}),
    [](const ::testing::TestParamInfo<AdapterCase>& info) { return info.param.name; });

// Walks every InputFormat by casting each index below kInputFormatCount, so every format the
// enumeration counts is checked; only the four chat formats may have an adapter.
TEST(AdapterFor, OnlyChatFormatsHaveOne) {
  for (std::size_t i = 0; i < kInputFormatCount; ++i) {
    const auto format = static_cast<InputFormat>(i);
    const bool chat = format == InputFormat::kOpenAiJson ||
                      format == InputFormat::kAnthropicJson ||
                      format == InputFormat::kOpenAiResponsesJson ||
                      format == InputFormat::kGeminiJson;
    EXPECT_EQ(adapter_for(format) != nullptr, chat) << input_format_name(format);
  }
}

// Text that is no JSON never makes a scan hang or read past the text.
TEST(AdapterScan, EndsOnTextThatIsNotJson) {
  // Truncated documents, unbalanced brackets, stray commas, a bare key and a string that ends
  // after an escaped backslash, shaped for each of the four request layouts, including one cut off
  // right after a __qm_result1__ key.
  const std::vector<std::string> texts = {
      "", "{", R"({"messages":[)", R"({"messages":[}])", R"({"messages":[{"role":"tool","content":")",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[)", "{\"a\"}",
      R"({"messages":[,,,]})", R"({"messages":[{"role":"tool","content":"\\\"}]})",
      R"({"input":[{"type":"function_call_output","output":[)", R"({"input":[}])",
      R"({"contents":[{"parts":[{"functionResponse":{"response":{)",
      R"({"contents":[{"parts":[{"functionResponse":{"response":{"__qm_result1__":)"};
  // Every text runs through every chat adapter with default options, so a text shaped for one
  // format also tests how the others handle foreign input.
  for (InputFormat format : {InputFormat::kOpenAiJson, InputFormat::kAnthropicJson,
                             InputFormat::kOpenAiResponsesJson, InputFormat::kGeminiJson}) {
    for (const std::string& text : texts) {
      const RequestLayout layout = adapter_for(format)->scan(text, {});
      // Any slots are accepted for broken input, as long as each span is ordered and ends within
      // the text.
      for (const Slot& slot : layout.slots) {
        EXPECT_LE(slot.value.end, text.size()) << text;
        EXPECT_LE(slot.value.begin, slot.value.end) << text;
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::chat
