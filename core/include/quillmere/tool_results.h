// Tool results inside chat requests: each result is compressed on its own,
// by what it holds, and written back in place of its text; every other byte
// of the request stays as it was. The form of one result depends only on
// that result and the options, so a conversation compressed turn after turn
// keeps the same bytes for the turns it has already sent.
//
// What a compressed result can be, and how restore_tool_results reads it:
// - JSON (an object or an array) minified, or as a tabular or dictionary
//   frame (recognised by the frame keys "__qm_cols__" / "__qm_dict__"),
//   restored as compact JSON equal to the original document;
// - JSON as TOON, after the line "__qm_toon1__": TOON has no mark of its own
//   and any line of text reads as TOON, so the prefix makes it unambiguous;
// - text, rendered as a terminal shows it (not reversible) and maybe folded
//   into a log-fold frame ("__qm_logfold1__"), restored to the rendered text;
// - a unified diff with its context dropped, when the request enables
//   diff_compaction (not reversible);
// - text whose lines are numbered (file views, listings), in the
//   numbered-lines form of numbered_lines.h ("__qm_lines1__");
// - any of these, or the text itself, in the reference form of text_refs.h
//   ("__qm_refs1__"), when repeated URLs, paths or ids make that shorter.
// Results whose text already starts with "__qm_" or holds a frame key are
// never compressed. When restoring would change such a text (it reads as one
// of the forms above), it is written after the line "__qm_text1__", which
// restores to the rest of the text as it stands.
#ifndef QUILLMERE_TOOL_RESULTS_H_
#define QUILLMERE_TOOL_RESULTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/frames.h"
#include "quillmere/input_format.h"
#include "quillmere/tokens.h"

namespace quillmere {

inline constexpr std::string_view kToonResultHeader = "__qm_toon1__";
inline constexpr std::string_view kTextResultHeader = "__qm_text1__";

// Results shorter than this many bytes are left verbatim. Measured on the
// corpus's chat requests, 128 is the largest size that gives up nothing
// (256 would keep back 30 of the 145 tool-result tokens of the Korean
// function-calling dialog, whose JSON results are 150 to 250 bytes long);
// below it a result rarely has anything to remove.
inline constexpr std::size_t kToolResultMinBytes = 128;

struct ToolResultOptions {
  InputFormat format = InputFormat::kOpenAiJson;  // a chat format
  bool protect_last_user_message = true;
  // Read the user messages that a text-acting agent sends back after each
  // action as tool results (see chat::Slot::observation). Restoring and
  // escaping always read them, since a request does not say how it was
  // compressed.
  bool user_observations = false;
  std::vector<std::string> keep_tools;  // results of these tools stay verbatim
  // Set when session compaction ran: the JSON Pointers of the results it
  // replaced by stubs, which stay as they are (counted as verbatim_compacted).
  std::optional<std::vector<std::string>> compacted_paths;
  // The per-kind transforms that may run, as the request enables them.
  bool json_minify = true;
  bool json_field_fold = true;
  bool json_value_dict = true;
  bool toon = true;
  bool terminal_render = true;
  bool log_field_fold = true;
  bool diff_compaction = false;
  bool diff_keep_changes = true;
  std::size_t min_bytes = kToolResultMinBytes;
  // Set when every result that reads as one of the forms was escaped before
  // (escape_result_forms): such a result is then left as it stands. When
  // unset, compressing escapes them itself.
  bool forms_escaped = false;
};

// How many results were seen and what became of them, in report order.
struct ToolResultCounts {
  std::uint64_t results = 0;
  std::uint64_t compressed = 0;
  std::uint64_t as_json = 0;
  std::uint64_t as_toon = 0;
  std::uint64_t as_text = 0;
  std::uint64_t as_diff = 0;
  std::uint64_t verbatim_protected = 0;
  std::uint64_t verbatim_error = 0;
  std::uint64_t verbatim_small = 0;
  std::uint64_t verbatim_keep_tools = 0;
  std::uint64_t verbatim_not_text = 0;
  std::uint64_t verbatim_marked = 0;
  std::uint64_t verbatim_no_saving = 0;
  // Present when session compaction ran (and only then in the report).
  std::optional<std::uint64_t> verbatim_compacted;
  bool reversible = true;  // false once a rendering or a diff compaction changed a result

  std::vector<std::pair<std::string, std::uint64_t>> named() const;
};

struct ToolResultOutcome {
  std::string text;
  ToolResultCounts counts;
  // Tokens of `text` by the estimator that compress_tool_results was given,
  // counted by what changed; exactly its count_tokens(text).
  std::optional<std::uint64_t> tokens;
};

// Compresses every eligible tool result of a chat request (compact or not).
// A result is replaced only when its JSON string literal gets fewer tokens
// and its own inverse gives back what it was made from. `request_text` should
// be JSON: an object is taken as it is (the pipeline has checked it), and
// anything else that does not parse fails with kInvalidInput. Only string
// literals that parse are ever replaced. A request without messages comes
// back unchanged.
// `counted`, when given, is `estimator`'s counter of a text equal to
// `request_text`, so that it need not be counted again.
Result<ToolResultOutcome> compress_tool_results(std::string_view request_text,
                                                const ToolResultOptions& options,
                                                const TokenEstimator& estimator,
                                                const EditCounter* counted = nullptr);

// Restores every compressed tool result of a chat request; everything else,
// results that carry no mark included, stays byte for byte. Errors:
// kInvalidInput for input that is not JSON, a marked result that does not
// decode, or a request that would grow past `max_output` bytes (each result
// is expanded within what is left of the limit, so a bomb costs no more).
// The request with every result text that restoring would read as one of the
// forms (and so change, or refuse) written after the escape line, protected
// or not; nullopt when no result needs it. The driver runs this on every chat
// request before its transforms, so that decoding the output gives back each
// result as the caller wrote it, whether or not a transform then applies.
std::optional<std::string> escape_result_forms(std::string_view request_text,
                                               InputFormat format);

Result<std::string> restore_tool_results(std::string_view request_text, InputFormat format,
                                         std::size_t max_output = kUnlimitedOutput);

// Both texts must be JSON. True when `after` differs from `before` only in
// tool results, and each of
// them restores to its counterpart: an equal document for JSON, the rendered
// text for text.
bool verify_tool_results(std::string_view before, std::string_view after, InputFormat format);

}  // namespace quillmere

#endif  // QUILLMERE_TOOL_RESULTS_H_
