// The three lossless frames and their exact inverses:
//
// - tabular field folding: every array of like objects becomes
//   {"__qm_cols__":[names...],"__qm_rows__":[[values...],...]};
// - the value dictionary: every string, array or object whose compact text is
//   at least 24 bytes long and occurs at least twice is stored once, as
//   {"__qm_dict__":[entries...],"__qm_data__":document}, and referenced as
//   {"__qm_ref__":index};
// - log field folding: lines that differ only in their numbers share one
//   template, written once in a text frame headed "__qm_logfold1__" (or
//   "__qm_logfold2__" when some lines are written as they stand).
//
// The folds return their result (or an error when the transform does not
// apply); the inverses never fail and leave whatever is not a well-formed
// frame as it is. Each verification decodes a candidate and compares it with
// the text it was made from: deep equality for the JSON frames, byte
// equality for the log frame. All of them run in time linear in their input.
#ifndef QUILLMERE_FRAMES_H_
#define QUILLMERE_FRAMES_H_

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.h"
#include "quillmere/json.h"

namespace quillmere {

inline constexpr std::string_view kFrameColsKey = "__qm_cols__";
inline constexpr std::string_view kFrameRowsKey = "__qm_rows__";
inline constexpr std::string_view kFrameDictKey = "__qm_dict__";
inline constexpr std::string_view kFrameDataKey = "__qm_data__";
inline constexpr std::string_view kFrameRefKey = "__qm_ref__";
inline constexpr std::string_view kLogFoldHeader = "__qm_logfold1__";
// The second version adds lines written as they stand: a record that does
// not start with a digit or "+" is a line of its own, followed by a line
// feed.
inline constexpr std::string_view kLogFoldHeader2 = "__qm_logfold2__";
inline constexpr std::string_view kFrameEscapeKey = "__qm_esc__";

// A text form laid out as its header line, a line holding a JSON array, and
// a body: the array and the body. nullopt when `text` is not laid out so.
struct FormTable {
  json::Array table;
  std::string_view body;
};
std::optional<FormTable> read_form_table(std::string_view text, std::string_view header);

// The inverses can make far more output than they read: a frame names a
// column, a dictionary entry or a template once and uses it in every row,
// reference or record. The `_text` inverses and unfold_log_fields_bounded
// take a limit on the size of what they produce (approximate for the JSON
// frames: counted from the input's size plus the bytes that the repetition
// adds) and fail with a kInvalidInput error past it, so that a caller
// decoding untrusted frames can bound its memory. The default sets no limit.
inline constexpr std::size_t kUnlimitedOutput = std::numeric_limits<std::size_t>::max();

// The folds and the dictionary decline a document that repeats a key in any
// object, with a kInvalidInput error of exactly this text: writing such a
// document anew would keep only the last value of the key.
inline constexpr std::string_view kDuplicateKeysMessage =
    "the document repeats a key in an object; rewriting it would drop a value";

// `text` read as a document that the folds and the dictionary accept: invalid
// JSON gives the reader's error, a repeated key the error above.
Result<json::Value> read_without_repeated_keys(std::string_view text);

// --- Caller data shaped like a frame -----------------------------------------
//
// Decoding cannot tell a caller's object that happens to look like a frame
// from a frame, so the compressor escapes such objects before any transform
// runs: {"__qm_esc__":object} stands for `object` taken as it is (its members'
// values are still decoded). An object is escaped when it is a well-formed
// tabular frame, a dictionary frame at the top level, a one-member object
// keyed "__qm_ref__", or itself an escape. Frames made before escapes existed
// decode as they always did.

// The compact document with every frame-shaped object escaped, or nullopt
// when nothing needs escaping (or `json_text` is not JSON). A document that
// repeats a key is never escaped: written anew it would lose a value, and
// decoding reads no frame in such a document (the folds and the dictionary
// decline it, so the compressor never makes one there).
std::optional<std::string> escape_frame_shapes(std::string_view json_text);

// True when `object` is an escape; `inner` is then the escaped object.
bool read_escape(const json::Object& object, const json::Object*& inner);

// True when decoding would change `value`: it is a dictionary frame, or holds
// a tabular frame or an escape at any depth.
bool holds_frame(const json::Value& value);

// holds_frame of the document `json_text`, read in place. The text must be
// valid JSON that repeats no key (json::check says so).
bool holds_frame_text(std::string_view json_text);

// A text that decoding would read as a log-fold frame comes back as a frame
// whose decoding is that text (every line its own template); any other text
// comes back unchanged. `text` must be valid UTF-8.
std::string escape_log_fold_frame(std::string_view text);

// --- Tabular field folding -------------------------------------------------

// Folds every qualifying array of objects (at least two elements, all objects
// with the same non-empty key set as the first, which has neither frame key)
// into a tabular frame, children before parents, and writes the document
// compactly. Empty input gives empty output; invalid JSON gives the reader's
// error. A document whose folded form would nest deeper than the reader
// accepts (json::kMaxDepth) is declined with a kInvalidInput error, since
// its output could not be read back.
Result<std::string> apply_field_fold(std::string_view text);

// The same, with nullopt where the folded text is the input itself.
Result<std::optional<std::string>> field_fold_text(std::string_view text);

// The same for a document already read (without repeated keys): `folded`
// becomes the folded copy of `document` (in `folded`'s storage), and the
// result is its compact text, so the caller has the document of what it
// got. On error `folded` holds nothing of use.
Result<std::string> apply_field_fold_document(const json::Value& document, json::Value& folded);

// The inverse: every well-formed tabular frame, at any depth, becomes an
// array of objects; everything else is copied. Never fails. Recursion is
// bounded by the nesting depth of `value`.
json::Value unfold_fields(const json::Value& value);

// Parses `text`, unfolds it and writes it compactly; empty input gives empty
// output, invalid JSON the reader's error, output that would exceed
// `max_output` bytes a kInvalidInput error.
Result<std::string> unfold_fields_text(std::string_view text,
                                       std::size_t max_output = kUnlimitedOutput);

// True when `object` is a well-formed tabular frame.
bool is_tabular_frame(const json::Object& object);

// True when `after` parses and unfolds to a value deep-equal to `before`, read
// with its escapes removed (frame shapes in `before` are taken as data).
bool verify_field_fold(std::string_view before, std::string_view after);

// The same check on documents already read: `after` unfolds to `before`
// without its escapes.
bool verify_field_fold_document(const json::Value& before, const json::Value& after);

// --- Value dictionary --------------------------------------------------------

// Replaces every repeated large value (compact text longer than 23 bytes,
// occurring at least twice, counted at every place it stands) by a reference,
// top-down and in document order, and writes the dictionary frame compactly.
// Entries are numbered in the order they are first replaced. When nothing is
// replaced the input comes back byte for byte. Empty input gives empty
// output; invalid JSON the reader's error; a frame that would nest deeper
// than the reader accepts is declined with a kInvalidInput error.
Result<std::string> apply_value_dict(std::string_view text);

// The same, with nullopt where nothing is replaced (the input stands as it
// is), so that the caller need not compare the output with the input.
Result<std::optional<std::string>> value_dict_text(std::string_view text);

// The same for a document already read (without repeated keys). Nothing
// repeated gives nullopt: the input stands as it is. Otherwise `framed`
// becomes the dictionary frame (in `framed`'s storage) and the result is its
// compact text. On error `framed` holds nothing of use.
Result<std::optional<std::string>> apply_value_dict_document(const json::Value& document,
                                                             json::Value& framed);

// The inverse, applied at the top level only: a dictionary frame becomes its
// data with each in-range reference replaced by a copy of its entry; any
// other value comes back unchanged. Never fails.
json::Value expand_value_dict(const json::Value& value);

// Parses `text`, expands it and writes it compactly; empty input gives empty
// output, invalid JSON the reader's error, output that would exceed
// `max_output` bytes a kInvalidInput error.
Result<std::string> expand_value_dict_text(std::string_view text,
                                           std::size_t max_output = kUnlimitedOutput);

// True when `value` is a dictionary frame.
bool is_dictionary_frame(const json::Value& value);

// is_dictionary_frame of the document `json_text` (valid JSON), read in place.
bool is_dictionary_frame_text(std::string_view json_text);

// True when `after` parses and expands to a value deep-equal to `before`.
bool verify_value_dict(std::string_view before, std::string_view after);

// The same check on documents already read: `after` expands to `before`.
bool verify_value_dict_document(const json::Value& before, const json::Value& after);

// --- Log field folding -------------------------------------------------------

// Splits every line into a template (its variables replaced by U+0000) and
// its variables, and writes the log-fold frame. A variable is a word of
// hexadecimal digits holding a decimal digit with no letter or digit on
// either side, else what "0x[0-9a-fA-F]+|[0-9]+" matches. A variable that
// holds one value on every line of its template is written into the
// template; a template is split by a variable of a few values when that
// saves more in the records than the extra templates cost. Returns the input
// unchanged when it is empty, is not valid UTF-8, holds a byte 0, has fewer
// than 3 lines, or no two lines share a template. Never fails.
//
// Lines are grouped by template within windows of about kLogFoldWindowBytes
// (whole lines, the last one crossing the mark; the last window takes what
// would be less than half a window after it), so that what a variable
// takes over a stretch of the log, not over all of it, decides whether it
// is written in or splits a template; a template that a later window makes
// again is the earlier one, so a window weighs the copies a split adds by
// its share of the lines.
inline constexpr std::size_t kLogFoldWindowBytes = std::size_t{1} << 20;
std::string fold_log_fields(std::string_view text);

// The same with windows of about `window_bytes`.
std::string fold_log_fields(std::string_view text, std::size_t window_bytes);

// Rebuilds the folded text from a well-formed log-fold frame; returns any
// other input, a damaged frame included, unchanged. Never fails.
std::string unfold_log_fields(std::string_view text);

// As unfold_log_fields, but a well-formed frame whose text would exceed
// `max_output` bytes gives a kInvalidInput error.
Result<std::string> unfold_log_fields_bounded(std::string_view text, std::size_t max_output);

// True when both texts are valid UTF-8 and `after` unfolds to `before` byte
// for byte.
bool verify_log_field_fold(std::string_view before, std::string_view after);

}  // namespace quillmere

#endif  // QUILLMERE_FRAMES_H_
