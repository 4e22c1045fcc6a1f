#include "tokenizer/bpe.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillmere::tokenizer {
namespace {

std::size_t scan(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;  // rank of this part merged with the next one
  };
  Part parts[kShortPiece + 1];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    parts[i] = {static_cast<std::uint32_t>(i), ranks.rank(p + i, 2)};
  }
  parts[n - 1] = {static_cast<std::uint32_t>(n - 1), kNoRank};
  parts[n] = {static_cast<std::uint32_t>(n), kNoRank};
  std::size_t len = n + 1;
  // Rank of parts i and i + 1 merged with part i + 2 (after the pending merge).
  auto rank_after = [&](std::size_t i) {
    if (i + 3 >= len) return kNoRank;
    return ranks.rank(p + parts[i].start, parts[i + 3].start - parts[i].start);
  };
  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < len; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNoRank) break;
    if (at > 0) parts[at - 1].rank = rank_after(at - 1);
    parts[at].rank = rank_after(at);
    std::copy(parts + at + 2, parts + len, parts + at + 1);
    --len;
  }
  return len - 1;
}

// The same merge order with a doubly linked list of parts and a min-heap of
// (rank, start) keys; stale heap entries are skipped when popped.
template <class Index>
std::size_t count_long(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  std::vector<Index> next(n), prev(n);
  std::vector<std::uint32_t> pair_rank(n, kNoRank);
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  auto key = [](std::uint32_t rank, std::size_t start) {
    return (static_cast<std::uint64_t>(rank) << 40) | start;
  };
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<Index>(i + 1);
    prev[i] = static_cast<Index>(i == 0 ? 0 : i - 1);
    if (i + 1 < n) {
      pair_rank[i] = ranks.rank(p + i, 2);
      if (pair_rank[i] != kNoRank) heap.push_back(key(pair_rank[i], i));
    }
  }
  std::greater<std::uint64_t> later;
  std::make_heap(heap.begin(), heap.end(), later);
  std::size_t count = n;
  while (!heap.empty()) {
    std::uint64_t top = heap.front();
    std::pop_heap(heap.begin(), heap.end(), later);
    heap.pop_back();
    std::size_t i = static_cast<std::size_t>(top & ((std::uint64_t{1} << 40) - 1));
    if (pair_rank[i] != static_cast<std::uint32_t>(top >> 40)) continue;
    std::size_t j = next[i];
    std::size_t k = next[j];
    pair_rank[j] = kNoRank;  // j is gone; its entries are stale from now on
    next[i] = static_cast<Index>(k);
    if (k < n) prev[k] = static_cast<Index>(i);
    --count;
    pair_rank[i] = k < n ? ranks.rank(p + i, next[k] - i) : kNoRank;
    if (pair_rank[i] != kNoRank) {
      heap.push_back(key(pair_rank[i], i));
      std::push_heap(heap.begin(), heap.end(), later);
    }
    if (i > 0) {
      std::size_t h = prev[i];
      pair_rank[h] = ranks.rank(p + h, k - h);
      if (pair_rank[h] != kNoRank) {
        heap.push_back(key(pair_rank[h], h));
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  return count;
}

}  // namespace

std::size_t merge_count_scan(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  return scan(ranks, p, n);
}

std::size_t merge_count_heap(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  if (n < 0xFFFFFFFFu) return count_long<std::uint32_t>(ranks, p, n);
  return count_long<std::uint64_t>(ranks, p, n);
}

std::size_t count_piece_tokens(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  if (n == 1 || ranks.rank(p, n) != kNoRank) return 1;
  if (n <= kShortPiece) return scan(ranks, p, n);
  return merge_count_heap(ranks, p, n);
}

}  // namespace quillmere::tokenizer
