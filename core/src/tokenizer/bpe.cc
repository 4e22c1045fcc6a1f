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

// One merge of a chunk, as the boundary check needs it: its rank, and the
// new end of the chunk's first token or the new start of its last token when
// the merge changed them (kUnchanged otherwise), relative to the chunk.
struct MergeEvent {
  static constexpr std::uint32_t kUnchanged = 0xFFFFFFFFu;
  std::uint32_t rank;
  std::uint32_t first_end;
  std::uint32_t last_start;
};

// The same merge order with a doubly linked list of parts and a min-heap of
// (rank, start) keys; stale heap entries are skipped when popped. A part's
// links and pair rank share one record, so a merge touches few cache lines.
// With `events`, every merge is also recorded there.
template <class Index>
std::size_t count_long(const RankTable& ranks, const unsigned char* p, std::size_t n,
                       std::vector<MergeEvent>* events = nullptr) {
  struct Part {
    Index next;
    Index prev;
    std::uint32_t rank;  // rank of this part merged with the next one
  };
  std::vector<Part> parts(n);
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  auto key = [](std::uint32_t rank, std::size_t start) {
    return (static_cast<std::uint64_t>(rank) << 40) | start;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t r = i + 1 < n ? ranks.rank(p + i, 2) : kNoRank;
    parts[i] = Part{static_cast<Index>(i + 1), static_cast<Index>(i == 0 ? 0 : i - 1), r};
    if (r != kNoRank) heap.push_back(key(r, i));
  }
  std::greater<std::uint64_t> later;
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](std::uint32_t rank, std::size_t start) {
    heap.push_back(key(rank, start));
    std::push_heap(heap.begin(), heap.end(), later);
  };
  std::size_t count = n;
  while (!heap.empty()) {
    std::uint64_t top = heap.front();
    std::pop_heap(heap.begin(), heap.end(), later);
    heap.pop_back();
    std::size_t i = static_cast<std::size_t>(top & ((std::uint64_t{1} << 40) - 1));
    Part& pi = parts[i];
    if (pi.rank != static_cast<std::uint32_t>(top >> 40)) continue;
    std::size_t j = pi.next;
    std::size_t k = parts[j].next;
    parts[j].rank = kNoRank;  // j is gone; its entries are stale from now on
    pi.next = static_cast<Index>(k);
    --count;
    if (events != nullptr) {
      events->push_back(
          MergeEvent{static_cast<std::uint32_t>(top >> 40),
                     i == 0 ? static_cast<std::uint32_t>(k) : MergeEvent::kUnchanged,
                     k == n ? static_cast<std::uint32_t>(i) : MergeEvent::kUnchanged});
    }
    if (i > 0) ranks.prefetch(p + pi.prev, k - pi.prev);
    if (k < n) {
      parts[k].prev = static_cast<Index>(i);
      pi.rank = ranks.rank(p + i, parts[k].next - i);
      if (pi.rank != kNoRank) push(pi.rank, i);
    } else {
      pi.rank = kNoRank;
    }
    if (i > 0) {
      std::size_t h = pi.prev;
      parts[h].rank = ranks.rank(p + h, k - h);
      if (parts[h].rank != kNoRank) push(parts[h].rank, h);
    }
  }
  return count;
}

// A long piece is merged in chunks of about kChunk bytes, each on its own,
// which keeps the work in cache and linear in the piece length. Splitting is
// exact when no merge of the whole piece would cross a chunk boundary. Run
// the two chunks' merges interleaved as the whole piece would order them
// (lowest rank first, the left chunk first on ties): the pair across the
// boundary (the left chunk's current last token and the right one's current
// first token) must never be a token that would be picked before the next
// merge of either side. If it could be, the two chunks are merged as one and
// checked again with their left neighbour; should that keep happening, the
// whole piece goes to the heap instead.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kMaxJoinedChunk = 32 * kChunk;

struct Chunk {
  std::size_t start;
  std::size_t end;
  std::size_t count;
  std::vector<MergeEvent> events;
  bool events_dropped = false;  // to bound memory; recomputed if needed again
};

Chunk merge_chunk(const RankTable& ranks, const unsigned char* p, std::size_t start,
                  std::size_t end) {
  Chunk c{start, end, 0, {}};
  c.events.reserve(end - start);
  c.count = count_long<std::uint32_t>(ranks, p + start, end - start, &c.events);
  return c;
}

// Whether the whole piece's merges never cross the boundary between a and b.
bool boundary_holds(const RankTable& ranks, const unsigned char* p, const Chunk& a,
                    const Chunk& b) {
  std::size_t last_start = a.end - 1;   // the left chunk's last token
  std::size_t first_end = b.start + 1;  // the right chunk's first token
  std::uint32_t across = ranks.rank(p + last_start, first_end - last_start);
  std::size_t ia = 0, ib = 0;
  for (;;) {
    std::uint32_t ha = ia < a.events.size() ? a.events[ia].rank : kNoRank;
    std::uint32_t hb = ib < b.events.size() ? b.events[ib].rank : kNoRank;
    if (across != kNoRank && across < ha && across <= hb) return false;
    if (ha == kNoRank && hb == kNoRank) return true;
    if (ha <= hb) {
      std::uint32_t moved = a.events[ia++].last_start;
      if (moved == MergeEvent::kUnchanged) continue;
      last_start = a.start + moved;
    } else {
      std::uint32_t moved = b.events[ib++].first_end;
      if (moved == MergeEvent::kUnchanged) continue;
      first_end = b.start + moved;
    }
    across = ranks.rank(p + last_start, first_end - last_start);
  }
}

// A chunk end near `target`: the boundary whose byte pair ranks highest (or
// is no token at all), so that merges are least likely to want to cross it;
// `target` itself on ties, which keeps runs of one repeated byte aligned.
std::size_t split_point(const RankTable& ranks, const unsigned char* p, std::size_t target) {
  constexpr std::size_t kReach = 64;
  std::size_t best = target;
  std::uint32_t best_rank = ranks.rank(p + target - 1, 2);
  for (std::size_t b = target - kReach; b < target + kReach && best_rank != kNoRank; ++b) {
    std::uint32_t r = ranks.rank(p + b - 1, 2);
    if (r > best_rank) {
      best_rank = r;
      best = b;
      if (r == kNoRank) break;
    }
  }
  return best;
}

std::size_t count_chunked(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  std::vector<Chunk> done;  // chunks whose left boundaries hold
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t end = n - pos < 2 * kChunk ? n : split_point(ranks, p, pos + kChunk);
    Chunk c = merge_chunk(ranks, p, pos, end);
    pos = end;
    while (!done.empty()) {
      if (done.back().events_dropped) {
        done.back() = merge_chunk(ranks, p, done.back().start, done.back().end);
      }
      if (boundary_holds(ranks, p, done.back(), c)) break;
      if (c.end - done.back().start > kMaxJoinedChunk) {
        return merge_count_heap(ranks, p, n);
      }
      c = merge_chunk(ranks, p, done.back().start, c.end);
      done.pop_back();
    }
    // The next boundary needs only the newest chunk's merges.
    if (!done.empty()) {
      std::vector<MergeEvent>().swap(done.back().events);
      done.back().events_dropped = true;
    }
    done.push_back(std::move(c));
  }
  std::size_t total = 0;
  for (const Chunk& c : done) total += c.count;
  return total;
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
  if (n < 4 * kChunk) return merge_count_heap(ranks, p, n);
  return count_chunked(ranks, p, n);
}

}  // namespace quillmere::tokenizer
