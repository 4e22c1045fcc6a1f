// decode_payload on untrusted payloads, in every source format and with a
// small output limit: it never produces more than its limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "quillmere/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto format = static_cast<quillmere::DecodeFormat>(data[0] % 4);
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  quillmere::DecodeOptions options;
  options.max_output = 64 * 1024;
  auto out = quillmere::decode_payload(payload, format, options);
  if (out) QM_FUZZ_CHECK(out->size() <= *options.max_output);
  if (!out) QM_FUZZ_CHECK(out.error().kind == quillmere::ErrorKind::kInvalidInput);
  return 0;
}
