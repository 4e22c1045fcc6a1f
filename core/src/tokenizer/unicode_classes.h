// Code point classes of the o200k_base pre-tokenization pattern, looked up in
// a two-stage table built once from the generated run list.
#ifndef QUILLMERE_TOKENIZER_UNICODE_CLASSES_H_
#define QUILLMERE_TOKENIZER_UNICODE_CLASSES_H_

#include <array>
#include <cstdint>
#include <vector>

namespace quillmere::tokenizer {

// Class bits of one code point (tools/gen_unicode_classes.py writes the same).
inline constexpr std::uint8_t kUpperish = 1;  // \p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}
inline constexpr std::uint8_t kLowerish = 2;  // \p{Ll}\p{Lm}\p{Lo}\p{M}
inline constexpr std::uint8_t kLetter = 4;    // \p{L}
inline constexpr std::uint8_t kNumber = 8;    // \p{N}
inline constexpr std::uint8_t kSpace = 16;    // \s (White_Space)
inline constexpr std::uint8_t kMark = 32;     // \p{M}

class UnicodeClasses {
 public:
  // Builds the table from the compiled-in runs (about a millisecond).
  UnicodeClasses();

  std::uint8_t of(std::uint32_t cp) const {
    if (cp > 0x10FFFF) return 0;
    return blocks_[static_cast<std::size_t>(stage1_[cp >> 8]) * 256 + (cp & 0xFF)];
  }

 private:
  std::array<std::uint16_t, 0x1100> stage1_{};
  std::vector<std::uint8_t> blocks_;  // 256 classes per distinct block
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_UNICODE_CLASSES_H_
