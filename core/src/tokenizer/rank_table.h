// The mergeable ranks of a byte-pair encoding: token bytes -> rank, in a flat
// open-addressing table whose slots hold tokens of up to eight bytes inline,
// so that most lookups touch a single cache line.
#ifndef QUILLMERE_TOKENIZER_RANK_TABLE_H_
#define QUILLMERE_TOKENIZER_RANK_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"

namespace quillmere::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

// Up to eight bytes at `p` (1 <= n <= 8) as a little-endian integer, zero
// padded, without reading outside [p, p + n).
inline std::uint64_t load_short(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    // The two loads overlap when n < 8; overlapping bytes land on the same
    // positions, so OR-ing them is exact.
    return static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
  }
  return static_cast<std::uint64_t>(p[0]) |
         (static_cast<std::uint64_t>(p[n >> 1]) << (8 * (n >> 1))) |
         (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

// A table either owns its arrays (parsed from text) or reads them in place
// from an image that serialize() wrote, such as the one compiled into the
// library; the image must then outlive the table.
class RankTable {
 public:
  RankTable() = default;
  RankTable(RankTable&&) = default;
  RankTable& operator=(RankTable&&) = default;
  RankTable(const RankTable&) = delete;
  RankTable& operator=(const RankTable&) = delete;

  // Parses the standard text form, one "<base64 token> <rank>" per line,
  // ranks 0, 1, 2, ... in order.
  static Result<RankTable> parse(std::string_view text);

  // The table as one binary image for from_image(): a header, the slots, the
  // offsets and the token bytes, laid out as this build of the code reads them.
  std::string serialize() const;

  // A table over `image` (16-byte aligned) without copying it; checks that
  // the image is consistent, not that it is the o200k_base table.
  static Result<RankTable> from_image(std::string_view image);

  // Rank of the token with the bytes [p, p + n), or kNoRank.
  std::uint32_t rank(const unsigned char* p, std::size_t n) const {
    if (n == 0 || n > max_len_) return kNoRank;
    if (n <= 8) {
      std::uint64_t key = load_short(p, n);
      std::uint64_t h = hash_short(key, n);
      if (!maybe_token(h)) return kNoRank;
      for (std::size_t i = h >> shift_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.len == n && s.key == key) return s.rank;
        if (s.len == 0) return kNoRank;
      }
    }
    return rank_long(p, n);
  }

  // Starts loading the slot where a lookup of [p, p + n) begins, so that
  // independent lookups can overlap their cache misses.
  void prefetch(const unsigned char* p, std::size_t n) const {
    if (n == 0 || n > 8) return;
    __builtin_prefetch(&slots_[hash_short(load_short(p, n), n) >> shift_]);
  }

  // Bytes of the token of rank `rank` (< size()).
  const unsigned char* token_data(std::uint32_t rank) const { return pool_ + offsets_[rank]; }
  std::size_t token_size(std::uint32_t rank) const {
    return offsets_[rank + 1] - offsets_[rank];
  }

  std::size_t size() const { return count_; }
  std::size_t max_token_length() const { return max_len_; }

 private:
  struct Slot {
    std::uint64_t key;  // the first eight bytes, zero padded
    std::uint32_t rank;
    std::uint32_t len;  // 0 marks an empty slot
  };

  // False when no token has the hash h: one bit per hash value in a 512 KB
  // filter that stays in a near cache, so that most lookups of non-tokens,
  // which the merge loop makes more than of tokens, never touch the 8 MB slot
  // table.
  bool maybe_token(std::uint64_t h) const {
    if (filter_.empty()) return true;
    std::size_t bit = filter_bit(h);
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }
  // The slot index comes from the hash's top bits, which depend on every key
  // byte and the length; the filter mixes them into a bit number of its own.
  static std::size_t filter_bit(std::uint64_t h) {
    return static_cast<std::size_t>(((h ^ (h >> 29)) * 0xD6E8FEB86659FD93ull) >>
                                    (64 - kFilterBits));
  }
  // Sets the filter's bit of every token; the table is complete before.
  void build_filter();
  static constexpr unsigned kFilterBits = 22;

  static std::uint64_t hash_short(std::uint64_t key, std::size_t n) {
    return (key ^ (static_cast<std::uint64_t>(n) << 59)) * 0x9E3779B97F4A7C15ull;
  }
  static std::uint64_t hash_long(const unsigned char* p, std::size_t n);
  std::uint32_t rank_long(const unsigned char* p, std::size_t n) const;
  void insert(const unsigned char* p, std::size_t n, std::uint32_t rank);

  const Slot* slots_ = nullptr;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t max_len_ = 0;
  std::size_t count_ = 0;
  std::size_t pool_size_ = 0;
  const unsigned char* pool_ = nullptr;     // token bytes in rank order
  const std::uint32_t* offsets_ = nullptr;  // token r is pool_[offsets_[r], offsets_[r + 1])

  std::vector<std::uint64_t> filter_;  // empty until build_filter()

  // Storage of a parsed table; empty for one read from an image.
  std::vector<Slot> own_slots_;
  std::vector<std::uint32_t> own_offsets_;
  std::vector<unsigned char> own_pool_;
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_RANK_TABLE_H_
