// Input formats: the protected segments of each format and the protected
// floor of the token budget.
#ifndef QUILLMERE_FORMATS_H_
#define QUILLMERE_FORMATS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"

#include "quillmere/json.h"
#include "quillmere/report.h"
#include "quillmere/request.h"
#include "quillmere/tokens.h"

namespace quillmere {

// Text that every transform must leave verbatim: system prompts and the last
// user message of chat payloads, header lines of diffs. Never fails; a
// payload that cannot be read yields no segments.
std::vector<std::string> extract_protected_segments(std::string_view text, InputFormat format,
                                                    const CompressionRequest& request);
// The same for a chat payload already read (other formats yield none).
std::vector<std::string> extract_protected_segments(const json::Value& root, InputFormat format,
                                                    const CompressionRequest& request);

// Tokens of all segments joined without separator.
std::uint64_t protected_floor(const std::vector<std::string>& segments,
                              const TokenEstimator& estimator);

BudgetStatus budget_status(std::optional<std::uint64_t> target, std::uint64_t floor,
                           std::uint64_t achieved);

// --- Detecting the format of a payload ---------------------------------------
//
// InputFormat::kDetect asks for the format to be read off the payload, in
// this order:
// 1. a NUL byte among the first kBinaryProbeBytes: binary (as git and
//    ripgrep judge it), refused with a kInvalidInput error of the text
//    kBinaryInputMessage;
// 2. a JSON document: detect_json_format;
// 3. any other text: detect_text_format.
inline constexpr std::size_t kBinaryProbeBytes = 8192;
inline constexpr std::string_view kBinaryInputMessage =
    "binary input (it holds NUL bytes); quillmere reads text and JSON";

// True when a NUL byte stands among the first kBinaryProbeBytes of `payload`.
bool looks_binary(std::string_view payload);

// True when the first byte after white space may begin a JSON document: only
// then is it worth reading the payload as JSON.
bool may_be_json(std::string_view payload);

// A JSON document: a chat request in the shape of one of the APIs, else
// kJson. A chat request is an object with a "messages" array: Anthropic's
// (kAnthropicJson) when it has a top-level "system" key, a tool with an
// "input_schema", or a message content block of type "tool_use",
// "tool_result" or "thinking"; otherwise OpenAI's (kOpenAiJson).
// An object whose "input" array holds an object with a "type" is an OpenAI
// Responses request (kOpenAiResponsesJson); one whose "contents" array holds
// an object with "parts" is a Gemini request (kGeminiJson).
InputFormat detect_json_format(const json::Value& document);

// Text that is not JSON: kGitDiff when its first line starts with
// "diff --git ", or a line starting "--- " is followed by one starting "+++ "
// and then one starting "@@ "; otherwise kCommandOutput.
InputFormat detect_text_format(std::string_view text);

// The whole rule above; never kAuto or kDetect. The only error is binary
// input.
Result<InputFormat> detect_input_format(std::string_view payload);

}  // namespace quillmere

#endif  // QUILLMERE_FORMATS_H_
