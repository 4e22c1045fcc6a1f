// Reference markers: what parses is a valid digest and namespace, and the
// JSON marker made from it parses back to the same reference.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quillmere::parse_reference(text);
  if (!parsed) return 0;
  QM_FUZZ_CHECK(parsed->hash.size() == 64);
  const std::string ns = parsed->store_namespace.value_or("default");
  QM_FUZZ_CHECK(quillmere::is_valid_utf8(ns));
  const std::string marker = quillmere::reference_marker_json(parsed->hash, ns);
  QM_FUZZ_CHECK(quillmere::json::parses(marker));
  auto again = quillmere::parse_reference(marker);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(again->hash == parsed->hash && again->store_namespace == ns);
  return 0;
}
