// The o200k_base byte-pair encoding, for counting tokens. Built once from the
// rank table compiled into the library; read-only afterwards, so one instance
// serves any number of threads.
#ifndef QUILLMERE_TOKENIZER_O200K_H_
#define QUILLMERE_TOKENIZER_O200K_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "quillmere/error.h"
#include "tokenizer/backtrack.h"
#include "tokenizer/piece_index.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/rank_table.h"
#include "tokenizer/unicode_classes.h"

namespace quillmere::tokenizer {

// Token counts of recently seen pieces, one per thread.
struct PieceCache;

class O200kTokenizer {
 public:
  // Builds from the compiled-in o200k_base rank table.
  static Result<std::unique_ptr<O200kTokenizer>> build();

  // Tokens of valid UTF-8 `text`, every special token allowed: each spelling
  // of <|endoftext|> or <|endofprompt|> counts as one token. Any number of
  // threads may count at once; each keeps its own cache of piece counts.
  std::uint64_t count(std::string_view text) const;

  const RankTable& ranks() const { return ranks_; }

  // Tokens of one pre-tokenized piece (n >= 1), without the piece cache:
  // short pieces by the merge loop, long ones by the backtracking encoder.
  std::size_t count_piece(const unsigned char* p, std::size_t n) const;

  // Tokens of one piece, through this thread's piece cache.
  std::size_t piece_tokens(const unsigned char* p, std::size_t n) const;

  // This thread's piece cache, and the tokens of one piece through it: for a
  // caller that counts a run of pieces, which then finds the cache once.
  // Valid on this thread until it counts with another tokenizer.
  PieceCache& piece_cache() const;
  std::size_t piece_tokens(PieceCache& cache, const unsigned char* p, std::size_t n) const;

  // Appends every piece of `s[0, n)` to `out`: valid UTF-8 without special
  // tokens, n < 2^32.
  void index_pieces(const unsigned char* s, std::size_t n, PieceIndex& out) const;

  const PreTokenizer& pretokenizer() const { return pre_; }

  // Whether `text` spells a special token anywhere.
  static bool has_special(std::string_view text);

  // The backtracking encoder, built on first use.
  const BacktrackEncoder& backtrack() const;

  // Takes over `ranks`, which must be the o200k_base table.
  explicit O200kTokenizer(RankTable ranks) : ranks_(std::move(ranks)), pre_(classes_) {}
  O200kTokenizer(const O200kTokenizer&) = delete;
  O200kTokenizer& operator=(const O200kTokenizer&) = delete;

 private:
  // Tokens of text that holds no special token.
  std::uint64_t count_ordinary(const unsigned char* s, std::size_t n) const;

  RankTable ranks_;
  UnicodeClasses classes_;
  PreTokenizer pre_;
  mutable std::once_flag backtrack_once_;
  mutable std::unique_ptr<BacktrackEncoder> backtrack_;
};

// The compiled-in o200k_base rank table, as RankTable::serialize() wrote it.
std::string_view embedded_o200k_base_image();

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_O200K_H_
