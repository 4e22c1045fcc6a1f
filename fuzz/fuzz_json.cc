// The JSON reader and writers: what parses writes back to text that parses to
// the same value, and writing is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quillmere/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmere::json::ParseInfo info;
  auto value = quillmere::json::parse(text, &info);
  if (!value) return 0;
  const std::string compact = quillmere::json::write_compact(*value);
  auto again = quillmere::json::parse(compact);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(quillmere::json::deep_equal(*again, *value));
  QM_FUZZ_CHECK(quillmere::json::write_compact(*again) == compact);
  auto indented = quillmere::json::parse(quillmere::json::write_indented(*value));
  QM_FUZZ_CHECK(indented.has_value() && quillmere::json::deep_equal(*indented, *value));
  return 0;
}
