// Where the pre-tokenizer's pieces of a text end and how many tokens each
// holds, kept compactly: four bytes of offset and one byte of count per piece
// (pieces of 255 tokens or more are listed apart), and a running total every
// kBlock pieces.
#ifndef QUILLMERE_TOKENIZER_PIECE_INDEX_H_
#define QUILLMERE_TOKENIZER_PIECE_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quillmere::tokenizer {

class PieceIndex {
 public:
  static constexpr std::size_t kBlock = 64;

  void add(std::uint32_t end, std::size_t tokens) {
    if (ends_.size() % kBlock == 0) block_before_.push_back(total_);
    if (tokens < kLarge) {
      counts_.push_back(static_cast<std::uint8_t>(tokens));
    } else {
      counts_.push_back(kLarge);
      large_.emplace_back(static_cast<std::uint32_t>(ends_.size()), tokens);
    }
    ends_.push_back(end);
    total_ += tokens;
  }

  // Room for about `pieces` pieces, so that indexing a text grows nothing.
  void reserve(std::size_t pieces) {
    ends_.reserve(pieces);
    counts_.reserve(pieces);
    block_before_.reserve(pieces / kBlock + 1);
  }

  std::size_t pieces() const { return ends_.size(); }
  std::uint64_t total() const { return total_; }

  // The start of piece `i` (i <= pieces(): the end of the text for i ==
  // pieces()).
  std::size_t boundary(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  // How many pieces end at or before `pos`.
  std::size_t pieces_ending_by(std::size_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), pos) -
                                    ends_.begin());
  }

  // Whether a piece starts at `pos` (or `pos` is the end of the text); `i`
  // receives its index.
  bool is_boundary(std::size_t pos, std::size_t& i) const {
    if (pos == 0) {
      i = 0;
      return true;
    }
    auto it = std::lower_bound(ends_.begin(), ends_.end(), pos);
    if (it == ends_.end() || *it != pos) return false;
    i = static_cast<std::size_t>(it - ends_.begin()) + 1;
    return true;
  }

  // Tokens of the pieces before piece `i` (i <= pieces()).
  std::uint64_t tokens_before(std::size_t i) const {
    if (i == ends_.size()) return total_;
    const std::size_t block = i / kBlock;
    std::uint64_t sum = block_before_[block];
    for (std::size_t j = block * kBlock; j < i; ++j) {
      sum += counts_[j] == kLarge ? large_count(j) : counts_[j];
    }
    return sum;
  }

 private:
  static constexpr std::uint8_t kLarge = 255;

  std::uint64_t large_count(std::size_t piece) const {
    auto it = std::lower_bound(large_.begin(), large_.end(), piece,
                               [](const std::pair<std::uint32_t, std::uint64_t>& e, std::size_t p) {
                                 return e.first < p;
                               });
    return it->second;
  }

  std::vector<std::uint32_t> ends_;
  std::vector<std::uint8_t> counts_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> large_;  // (piece, tokens)
  std::vector<std::uint64_t> block_before_;
  std::uint64_t total_ = 0;
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_PIECE_INDEX_H_
