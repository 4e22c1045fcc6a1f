// UTF-8 validation and lossy decoding.
#ifndef QUILLMERE_UTF8_H_
#define QUILLMERE_UTF8_H_

#include <string>
#include <string_view>

namespace quillmere {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 comes back unchanged; each maximal invalid subsequence (as the
// Unicode standard defines it for lossy decoding) becomes U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace quillmere

#endif  // QUILLMERE_UTF8_H_
