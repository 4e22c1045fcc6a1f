/*
 * Builds the definition of the retrieval tool in each chat API's tool shape and inserts it into a
 * request's tool list by splicing text, so every other byte of the request stays as it was.
 * retrieval_tool_json chooses the shape by format. add_retrieval_tool finds "tools" through spans
 * and appends the definition there, or adds a "tools" member that holds only it. It leaves the
 * request alone when the tool is already listed in any of the shapes that names_the_tool
 * recognises.
 */
#include "chat/retrieval_tool.h"

#include <vector>

#include "json/spans.h"
#include "quillmere/json.h"

namespace quillmere::chat {
namespace {

constexpr std::string_view kDescription =
    "Fetch the full text of a tool result that was shortened to save tokens: call it with the "
    "handle (qm:...) that the shortened result names, only when you need the lines left out. "
    "The hash of a $qm_ref marker is a handle too.";

constexpr std::string_view kHandleDescription = "qm: and 15 digits, or a $qm_ref hash";

constexpr std::string_view kNamespaceDescription = "a $qm_ref marker's namespace, if it has one";

// Embeds a constant as a JSON string literal, so the name and descriptions go into the hand-built
// JSON below as valid string values.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_string_literal(text, out);
  return out;
}

// The JSON schema of the arguments. Gemini reads a subset of OpenAPI's
// schema without additionalProperties.
std::string parameters_json(bool closed) {
  // The arguments are a required string "handle" and an optional string "namespace"; `closed`
  // forbids any other argument.
  std::string out = "{\"type\":\"object\",\"properties\":{\"handle\":{\"type\":\"string\","
                    "\"description\":" +
                    quoted(kHandleDescription) +
                    "},\"namespace\":{\"type\":\"string\",\"description\":" +
                    quoted(kNamespaceDescription) + "}},\"required\":[\"handle\"]";
  if (closed) out += ",\"additionalProperties\":false";
  out += '}';
  return out;
}

// Matches only an object whose "name" is a string equal to kRetrievalToolName; a name of any other
// JSON type never matches.
bool has_the_name(std::string_view text, json::Span object) {
  if (json::first_byte(text, object) != '{') return false;
  const auto members = json::object_members(text, object);
  return json::string_member(text, json::find_member(members, "name")) == kRetrievalToolName;
}

// Whether an element of a request's tool list names the tool: by its own
// "name" (Anthropic, Responses), its "function" (Chat Completions) or one of
// its function declarations (Gemini).
bool names_the_tool(std::string_view text, json::Span tool) {
  if (json::first_byte(text, tool) != '{') return false;
  if (has_the_name(text, tool)) return true;
  const auto members = json::object_members(text, tool);
  if (const json::SpanMember* function = json::find_member(members, "function")) {
    if (has_the_name(text, function->value)) return true;
  }
  // Both spellings of the Gemini key are searched, and any one declaration of the tool counts.
  for (std::string_view key : {"functionDeclarations", "function_declarations"}) {
    const json::SpanMember* declarations = json::find_member(members, key);
    if (declarations == nullptr || json::first_byte(text, declarations->value) != '[') continue;
    for (json::Span declaration : json::array_elements(text, declarations->value)) {
      if (has_the_name(text, declaration)) return true;
    }
  }
  return false;
}

}  // namespace

std::string retrieval_tool_json(InputFormat format) {
  const std::string name = quoted(kRetrievalToolName);
  const std::string description = quoted(kDescription);
  switch (format) {
    case InputFormat::kOpenAiJson:
      return "{\"type\":\"function\",\"function\":{\"name\":" + name +
             ",\"description\":" + description + ",\"parameters\":" + parameters_json(true) +
             "}}";
    case InputFormat::kAnthropicJson:
      return "{\"name\":" + name + ",\"description\":" + description +
             ",\"input_schema\":" + parameters_json(true) + "}";
    case InputFormat::kOpenAiResponsesJson:
      // Strict mode would make the optional namespace required.
      return "{\"type\":\"function\",\"name\":" + name + ",\"description\":" + description +
             ",\"parameters\":" + parameters_json(true) + ",\"strict\":false}";
    case InputFormat::kGeminiJson:
      return "{\"functionDeclarations\":[{\"name\":" + name + ",\"description\":" +
             description + ",\"parameters\":" + parameters_json(false) + "}]}";
    // Every other format gets an empty string, which add_retrieval_tool reads as having no shape,
    // so it returns nullopt.
    default:
      return {};
  }
}

// Returns nullopt, with no text, when the format has no tool shape, the root is no object, "tools"
// is present but no array, or an element already names the tool. The reserve covers the tool plus
// a comma and the 10 bytes of "tools":[ and ], which is 11 of the 16.
std::optional<std::string> add_retrieval_tool(std::string_view text, InputFormat format) {
  const std::string tool = retrieval_tool_json(format);
  if (tool.empty()) return std::nullopt;
  const json::Span root = json::root_span(text);
  if (json::first_byte(text, root) != '{') return std::nullopt;
  const auto members = json::object_members(text, root);
  std::string out;
  out.reserve(text.size() + tool.size() + 16);
  if (const json::SpanMember* tools = json::find_member(members, "tools")) {
    if (json::first_byte(text, tools->value) != '[') return std::nullopt;
    const std::vector<json::Span> listed = json::array_elements(text, tools->value);
    for (json::Span element : listed) {
      if (names_the_tool(text, element)) return std::nullopt;
    }
    // Before the closing bracket, after the last element.
    const std::size_t close = tools->value.end - 1;
    out.append(text.substr(0, close));
    // Example: with "tools":[] the list becomes [T]; with [A] it becomes [A,T]. A comma goes in
    // only after an existing element.
    if (!listed.empty()) out += ',';
    out += tool;
    out.append(text.substr(close));
    return out;
  }
  // The closing brace: white space may follow the root value.
  const std::size_t close = json::skip_value(text, root.begin) - 1;
  out.append(text.substr(0, close));
  // Example: {"model":"m"} becomes {"model":"m","tools":[T]}, while {} becomes {"tools":[T]} with
  // no comma.
  if (!members.empty()) out += ',';
  out += "\"tools\":[" + tool + "]";
  out.append(text.substr(close));
  return out;
}

}  // namespace quillmere::chat
