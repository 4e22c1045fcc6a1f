// Token counts of long pieces in linear time, without running the merge loop.
//
// The merge loop's output is decided locally: a sequence of tokens that
// spells a piece is the one the loop produces if and only if every adjacent
// pair of tokens is what the loop produces for those two tokens' bytes on
// their own (a "valid pair"). The encoder builds that sequence left to right,
// taking at each position the longest token that matches there, and falls
// back to the next shorter prefix token whenever the new pair is not valid;
// a position from which no continuation exists is remembered, so each one is
// abandoned at most once. Whether a pair is valid is decided by undoing the
// merges that built the two tokens, from a table of each token's last merge.
#ifndef QUILLMERE_TOKENIZER_BACKTRACK_H_
#define QUILLMERE_TOKENIZER_BACKTRACK_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tokenizer/rank_table.h"

namespace quillmere::tokenizer {

class BacktrackEncoder {
 public:
  // Derives the tables from `ranks`, which must outlive the encoder; for
  // o200k_base that takes about 0.2 s and 17 MB, hence building on demand.
  explicit BacktrackEncoder(const RankTable& ranks);
  BacktrackEncoder(const BacktrackEncoder&) = delete;
  BacktrackEncoder& operator=(const BacktrackEncoder&) = delete;

  // False when the table cannot be handled this way (a byte that is no token
  // of its own, or too many tokens); count() must not be called then.
  bool usable() const { return usable_; }

  // Number of tokens that the piece [p, p + n) (n >= 1) encodes to; the same
  // as the merge loop's count. kFailed would mean that no sequence of valid
  // pairs spells the piece, which the merge loop's own output rules out; the
  // caller then falls back to the merge loop.
  static constexpr std::size_t kFailed = static_cast<std::size_t>(-1);
  std::size_t count(const unsigned char* p, std::size_t n) const;

  // Tokens that the merge loop never produces, not even from their own bytes.
  std::size_t unreachable_tokens() const { return unreachable_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr unsigned kTokenBits = 20;  // tokens are numbered below 2^20

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  std::uint32_t add_child(std::uint32_t node, unsigned char byte);
  // The longest token (that the merge loop can produce) starting at p; with
  // `depth`, also how many bytes of p the answer depends on.
  std::uint32_t longest_match(const unsigned char* p, std::size_t n,
                              std::size_t* depth = nullptr) const;
  std::uint32_t pair_token(std::uint32_t left, std::uint32_t right) const;
  void add_pair(std::uint32_t left, std::uint32_t right, std::uint32_t token);
  bool valid_pair(std::uint32_t left, std::uint32_t right) const;

  // Pieces from this length on use memos of matches and pair validity.
  static constexpr std::size_t kMemoPiece = 1024;

  bool usable_ = false;
  std::size_t max_len_ = 0;
  std::size_t unreachable_ = 0;
  // A trie of the token bytes. Node 1 + b is the one-byte prefix b; two-byte
  // prefixes are found through pair_node_, longer ones through edges_, an
  // open-addressing table of (node << 8 | byte) << 32 | child.
  std::vector<std::uint32_t> pair_node_;
  std::vector<std::uint64_t> edges_;
  unsigned edge_shift_ = 64;
  std::size_t edge_count_ = 0;
  std::vector<std::uint32_t> node_token_;  // the token a node spells, or kNone
  // Per token: its length, the longest shorter token that is its prefix, and
  // the two tokens of its last merge (itself twice for single bytes).
  std::vector<std::uint8_t> len_;
  std::vector<std::uint32_t> next_prefix_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> split_;
  // (left << 20 | right) << 20 | merged token, open addressing.
  std::vector<std::uint64_t> pairs_;
  unsigned pair_shift_ = 64;
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_BACKTRACK_H_
