// Decoding the compressor's output back into plain data: TOON into JSON,
// tabular and dictionary frames into ordinary JSON, log-fold frames into the
// text they were folded from. Pure functions of their input.
#ifndef QUILLMERE_DECODE_H_
#define QUILLMERE_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/cancel.h"
#include "quillmere/error.h"

namespace quillmere {

enum class DecodeFormat : std::uint8_t {
  kAuto = 0,
  kJson = 1,
  kToon = 2,
  kText = 3,
  kOpenAiJson = 4,
  kAnthropicJson = 5,
  kOpenAiResponsesJson = 6,
  kGeminiJson = 7,
};

// What decoding may produce. Frames and TOON tables name a column, an entry
// or a template once and repeat it on expansion, so a few kilobytes can stand
// for gigabytes. Unless the caller sets `max_output`, the limit is
// kDecodeLimitFloor + kDecodeLimitRatio x the payload's size: far above what
// the compressor's own outputs expand to (its folds save well under 97%),
// far below what a bomb asks for. Going over the limit is a kInvalidInput
// error "decoded output would exceed the limit of {n} bytes", found before
// the output is built (the expansions count what they would add), so the
// time spent is bounded by the limit, not by what the payload asks for.
inline constexpr std::size_t kDecodeLimitFloor = std::size_t{64} << 20;  // 64 MiB
inline constexpr std::size_t kDecodeLimitRatio = 32;

struct DecodeOptions {
  std::optional<std::size_t> max_output;  // absent: default_decode_limit
  const CancelFlag* cancel = nullptr;     // read between steps; see cancel.h
};

// kDecodeLimitFloor + kDecodeLimitRatio x input_size, saturating.
std::size_t default_decode_limit(std::size_t input_size);

// Expands a dictionary frame, then unfolds every tabular frame (so frames
// that stood inside dictionary entries are unfolded too) and writes compact
// JSON; empty input gives empty output. A JSON reader error is kInvalidInput
// "invalid Quillmere JSON frame: {e}".
// The output may be at most `max_output` bytes.
Result<std::string> decode_json_frame(std::string_view json_text,
                                      std::size_t max_output = SIZE_MAX);

// Decodes `payload` read as `format`:
// - kJson: decode_json_frame;
// - kToon: UTF-8 check ("TOON is not valid UTF-8: {e}"), strict two-space
//   TOON decoding ("invalid TOON: {e}"), then decode_json_frame of its
//   compact JSON;
// - kOpenAiJson, kAnthropicJson, kOpenAiResponsesJson, kGeminiJson: a chat
//   request of that API whose compressed tool results are restored
//   (restore_tool_results); everything else in it stays byte for byte.
//   Input that is not JSON: "invalid JSON: {e}";
// - kText: UTF-8 check ("text is not valid UTF-8: {e}"), then the log-fold
//   frame restored, any other text returned unchanged;
// - kAuto: UTF-8 check ("encoded input is not valid UTF-8: {e}"); a payload
//   of at least 16 bytes starting "__qm_logfold1__\n" is text; otherwise a
//   payload that parses as JSON is JSON, and only one that does not is tried
//   as TOON. Every single line is a valid TOON document (a lone token is a
//   root primitive), so preferring TOON would misread compact JSON; the
//   encoder's own outputs that also parse as JSON (a number, true, false,
//   null, a quoted string, []) mean the same value either way. Neither:
//   "cannot detect encoded input; pass --from json, toon, or text".
// Every error is kInvalidInput.
Result<std::string> decode_payload(std::string_view payload, DecodeFormat format,
                                   const DecodeOptions& options = {});

}  // namespace quillmere

#endif  // QUILLMERE_DECODE_H_
