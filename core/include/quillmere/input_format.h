// What a payload is, as the caller states it: the input formats, their
// spellings, and which of them must be JSON.
#ifndef QUILLMERE_INPUT_FORMAT_H_
#define QUILLMERE_INPUT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {

enum class InputFormat : std::uint8_t {
  kAuto = 0,
  kOpenAiJson = 1,
  kAnthropicJson = 2,
  kJson = 3,
  kPlainText = 4,
  kCommandOutput = 5,
  kGitDiff = 6,
  kOpenAiResponsesJson = 7,
  kGeminiJson = 8,
};

inline constexpr std::size_t kInputFormatCount = 9;

// The lower-case spelling, as written into reports.
std::string_view input_format_name(InputFormat value);

// The spelling to value direction; nullopt for an unknown spelling.
std::optional<InputFormat> input_format_from_name(std::string_view name);

// True for the formats whose payload must be valid JSON.
bool is_json_format(InputFormat format);

}  // namespace quillmere

#endif  // QUILLMERE_INPUT_FORMAT_H_
