// The text-to-text transforms of the registry that need no state of their
// own. Each returns the new text, or an error meaning that the transform does
// not apply to this text.
#ifndef QUILLMERE_TRANSFORMS_H_
#define QUILLMERE_TRANSFORMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/json.h"

namespace quillmere {

// Removes the white space between JSON tokens and nothing else: member order,
// duplicate keys, number spellings and string escapes stay as written.
Result<std::string> minify_json(std::string_view text);

// minify_json's rewrite alone, for a text the caller has already parsed as
// JSON (on other text the result means nothing).
std::string minify_parsed_json(std::string_view text);

// The same, or nullopt when the rewrite would leave the text as it is.
std::optional<std::string> minify_parsed_json_changes(std::string_view text);

// Keeps the first `example_limit` entries of every "examples" array and
// writes the document back compactly.
Result<std::string> compact_schema(std::string_view text, std::uint64_t example_limit);

// The same for a document already read: `compacted` becomes the cut copy of
// `document` (in `compacted`'s storage), and the result is its compact text.
std::string compact_schema_document(const json::Value& document, std::uint64_t example_limit,
                                    json::Value& compacted);

// Reduces every run of three or more identical consecutive lines to the
// line, a "[repeated {n}x]" marker and the line.
std::string compact_log(std::string_view text);

// Drops the context lines of a unified diff (and its change lines too when
// `keep_changes` is false), marking each dropped stretch with its count.
std::string compact_diff(std::string_view text, bool keep_changes);

// The text a terminal would show for captured output: ANSI/VT escape
// sequences (CSI, OSC and the other string sequences, charset selections)
// removed, carriage returns, backspaces, line erasures and horizontal cursor
// moves applied to their line, other control characters dropped. Line feeds
// (CRLF ones included) and tabs stay. Not reversible; rendering its own
// output changes nothing.
std::string render_terminal(std::string_view text);

// True when `after` is what rendering `before` gives and rendering `after`
// again changes nothing.
bool verify_terminal_render(std::string_view before, std::string_view after);

// Splits at line feeds, dropping each line feed and a carriage return before
// it; a final line feed gives no empty last line.
std::vector<std::string_view> split_terminated_lines(std::string_view text);

}  // namespace quillmere

#endif  // QUILLMERE_TRANSFORMS_H_
