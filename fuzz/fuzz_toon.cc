// The TOON decoder on untrusted text: what decodes encodes to TOON that
// decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "quillmere/toon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    quillmere::toon::DecodeOptions options;
    options.strict = strict;
    options.max_output = 1 << 20;
    auto value = quillmere::toon::decode(text, options);
    if (!value) continue;
    auto encoded = quillmere::toon::encode(*value);
    QM_FUZZ_CHECK(encoded.has_value());
    auto again = quillmere::toon::decode(*encoded);
    QM_FUZZ_CHECK(again.has_value());
    QM_FUZZ_CHECK(quillmere::toon::equal_by_value(*again, *value));
  }
  return 0;
}
