// decode_payload on untrusted payloads, in every source format and with a
// small output limit: it never produces more than its limit. More modes put
// the input behind the reference form's header (on its own and as the tool
// result of a chat request) and behind the numbered-lines form's header, and
// check that building either form of any text gives back that text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quillmere/decode.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/numbered_lines.h"
#include "quillmere/text_refs.h"

namespace {

// The source formats of decode_payload, kAuto to kGeminiJson.
constexpr unsigned kDecodeFormats = 9;

void check_decode(std::string_view payload, quillmere::DecodeFormat format) {
  quillmere::DecodeOptions options;
  options.max_output = 64 * 1024;
  auto out = quillmere::decode_payload(payload, format, options);
  if (out) QM_FUZZ_CHECK(out->size() <= *options.max_output);
  if (!out) QM_FUZZ_CHECK(out.error().kind == quillmere::ErrorKind::kInvalidInput);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % (kDecodeFormats + 3);
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode < kDecodeFormats) {
    check_decode(payload, static_cast<quillmere::DecodeFormat>(mode));
    return 0;
  }
  if (mode == kDecodeFormats + 2) {
    constexpr std::size_t kLimit = 64 * 1024;
    const std::string form =
        std::string(quillmere::kNumberedLinesHeader) + "\n" + std::string(payload);
    auto restored = quillmere::restore_line_numbers(form, kLimit);
    if (restored && *restored) QM_FUZZ_CHECK((*restored)->size() <= kLimit);
    if (!restored) QM_FUZZ_CHECK(restored.error().kind == quillmere::ErrorKind::kInvalidInput);
    if (auto stripped = quillmere::strip_line_numbers(payload)) {
      auto back = quillmere::restore_line_numbers(*stripped, quillmere::kUnlimitedOutput);
      QM_FUZZ_CHECK(back && *back && **back == payload);
    }
    std::string request = R"({"messages":[{"role":"tool","content":)";
    quillmere::json::append_string_literal(form, request);
    request += "}]}";
    check_decode(request, quillmere::DecodeFormat::kOpenAiJson);
    return 0;
  }
  const std::string form = std::string(quillmere::kRefsHeader) + "\n" + std::string(payload);
  if (mode == kDecodeFormats) {
    constexpr std::size_t kLimit = 64 * 1024;
    auto expanded = quillmere::expand_text_refs(form, kLimit);
    if (expanded && *expanded) QM_FUZZ_CHECK((*expanded)->size() <= kLimit);
    if (!expanded) QM_FUZZ_CHECK(expanded.error().kind == quillmere::ErrorKind::kInvalidInput);
    if (auto built = quillmere::build_text_refs(payload)) {
      auto back = quillmere::expand_text_refs(*built, quillmere::kUnlimitedOutput);
      QM_FUZZ_CHECK(back && *back && **back == payload);
    }
    return 0;
  }
  std::string request = R"({"messages":[{"role":"tool","content":)";
  quillmere::json::append_string_literal(form, request);
  request += "}]}";
  check_decode(request, quillmere::DecodeFormat::kOpenAiJson);
  // The same form as the marked object of a Gemini function response.
  request = R"({"contents":[{"parts":[{"functionResponse":{"response":{"__qm_result1__":)";
  quillmere::json::append_string_literal(form, request);
  request += "}}}]}]}";
  check_decode(request, quillmere::DecodeFormat::kGeminiJson);
  return 0;
}
