// Byte-pair merging of one pre-tokenized piece, counting the tokens only.
#ifndef QUILLMERE_TOKENIZER_BPE_H_
#define QUILLMERE_TOKENIZER_BPE_H_

#include <cstddef>

#include "tokenizer/rank_table.h"

namespace quillmere::tokenizer {

// Number of tokens that the piece [p, p + n) (n >= 1) encodes to: the merge
// of the adjacent pair of lowest rank (the leftmost on ties) is applied until
// no adjacent pair forms a token. Pieces up to kShortPiece bytes use the
// plain quadratic scan, longer ones a heap; pieces of several kilobytes are
// merged in chunks whose boundaries are proven not to be crossed by any
// merge, which keeps a piece of megabytes linear in time and cache-friendly.
std::size_t count_piece_tokens(const RankTable& ranks, const unsigned char* p, std::size_t n);

inline constexpr std::size_t kShortPiece = 48;

// The two merge loops behind count_piece_tokens, exposed so that tests can
// hold them against each other: the quadratic scan (n <= kShortPiece) and
// the heap (any n >= 2). Both apply the same merges in the same order.
std::size_t merge_count_scan(const RankTable& ranks, const unsigned char* p, std::size_t n);
std::size_t merge_count_heap(const RankTable& ranks, const unsigned char* p, std::size_t n);

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_BPE_H_
