/*
 * Builds the two-stage class table from the run list, which must be in ascending order of first
 * code point. Each block of 256 code points is filled from the run that covers each point.
 * Identical blocks are stored only once. stage1_ maps each block number to the index of its stored
 * copy.
 */
#include "tokenizer/unicode_classes.h"

#include <cstring>
#include <map>
#include <string>

namespace quillmere::tokenizer {
namespace {

struct Run {
  std::uint32_t first;
  std::uint8_t bits;
};

constexpr Run kRuns[] = {
#include "tokenizer/unicode_classes.inc"
};

}  // namespace

UnicodeClasses::UnicodeClasses() {
  std::map<std::string, std::uint16_t> seen;
  std::uint8_t block[256];
  std::size_t run = 0;
  constexpr std::size_t kRunCount = sizeof(kRuns) / sizeof(kRuns[0]);
  for (std::uint32_t b = 0; b < 0x1100; ++b) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t cp = b * 256 + i;
      while (run + 1 < kRunCount && kRuns[run + 1].first <= cp) ++run;
      block[i] = kRuns[run].bits;
    }
    std::string key(reinterpret_cast<const char*>(block), 256);
    auto [it, inserted] = seen.emplace(key, static_cast<std::uint16_t>(seen.size()));
    if (inserted) blocks_.insert(blocks_.end(), block, block + 256);
    stage1_[b] = it->second;
  }
}

}  // namespace quillmere::tokenizer
