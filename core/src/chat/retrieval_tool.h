// The quillmere_retrieve tool in each API's own tool shape, and adding it to
// a request. Compaction adds it to every request it handles, so that the
// tool list is the same on every turn and a cached prefix survives.
#ifndef QUILLMERE_CHAT_RETRIEVAL_TOOL_H_
#define QUILLMERE_CHAT_RETRIEVAL_TOOL_H_

#include <optional>
#include <string>
#include <string_view>

#include "quillmere/input_format.h"

namespace quillmere::chat {

inline constexpr std::string_view kRetrievalToolName = "quillmere_retrieve";

// The tool's definition as compact JSON, in the shape `format`'s API lists
// a tool in; empty for a format without tools.
std::string retrieval_tool_json(InputFormat format);

// `request_text` with the tool appended to its top-level "tools" array, or
// with a "tools" member holding only the tool added at the end of the request
// object when there is none. nullopt leaves the request as it is: it already
// offers a tool of that name, its "tools" is not an array, it is not an
// object, or its format has no tools. `request_text` should be JSON.
std::optional<std::string> add_retrieval_tool(std::string_view request_text, InputFormat format);

}  // namespace quillmere::chat

#endif  // QUILLMERE_CHAT_RETRIEVAL_TOOL_H_
