#include "tokenizer/o200k.h"

#include <cstring>
#include <memory>

#include "tokenizer/bpe.h"

namespace quillmere::tokenizer {

// Token counts of recently seen short pieces, one cache per thread, so that
// the pieces that repeat in JSON and logs skip the rank table and the merge.
// Direct mapped: a colliding piece simply replaces the old one.
struct PieceCache {
  static constexpr std::size_t kMaxPiece = 16;
  static constexpr std::size_t kBits = 14;
  struct Entry {
    std::uint64_t k0 = 0, k1 = 0;
    std::uint32_t len = 0;  // 0: empty
    std::uint32_t count = 0;
  };
  // Longer pieces (rules of dashes, runs of spaces, long words) in a second,
  // smaller table that keeps their bytes.
  static constexpr std::size_t kMaxLongPiece = 128;
  static constexpr std::size_t kLongBits = 9;
  struct LongEntry {
    std::uint32_t len = 0;  // 0: empty
    std::uint32_t count = 0;
    unsigned char bytes[kMaxLongPiece];
  };
  const void* owner = nullptr;  // the tokenizer whose counts these are
  Entry entries[std::size_t{1} << kBits];
  LongEntry long_entries[std::size_t{1} << kLongBits];
};

namespace {

constexpr std::string_view kEndOfText = "<|endoftext|>";
constexpr std::string_view kEndOfPrompt = "<|endofprompt|>";

// Pieces from this length on go to the backtracking encoder, whose tables are
// built on first use; up to here, the merge loop is faster (it needs no trie
// walk per token) on the medium pieces of CJK text and of random bytes.
constexpr std::size_t kBacktrackPiece = 4096;

PieceCache& thread_piece_cache(const void* owner) {
  thread_local std::unique_ptr<PieceCache> cache;
  if (!cache) cache = std::make_unique<PieceCache>();
  if (cache->owner != owner) {
    for (auto& e : cache->entries) e.len = 0;
    for (auto& e : cache->long_entries) e.len = 0;
    cache->owner = owner;
  }
  return *cache;
}

// Length of the special token spelled at text[i], or 0.
std::size_t special_at(std::string_view text, std::size_t i) {
  std::string_view rest = text.substr(i);
  if (rest.starts_with(kEndOfText)) return kEndOfText.size();
  if (rest.starts_with(kEndOfPrompt)) return kEndOfPrompt.size();
  return 0;
}

}  // namespace

Result<std::unique_ptr<O200kTokenizer>> O200kTokenizer::build() {
  auto ranks = RankTable::from_image(embedded_o200k_base_image());
  if (!ranks) return std::unexpected(ranks.error());
  return std::make_unique<O200kTokenizer>(std::move(*ranks));
}

const BacktrackEncoder& O200kTokenizer::backtrack() const {
  std::call_once(backtrack_once_,
                 [this] { backtrack_ = std::make_unique<BacktrackEncoder>(ranks_); });
  return *backtrack_;
}

std::size_t O200kTokenizer::count_piece(const unsigned char* p, std::size_t n) const {
  if (n >= kBacktrackPiece) {
    const BacktrackEncoder& b = backtrack();
    if (b.usable()) {
      std::size_t c = b.count(p, n);
      if (c != BacktrackEncoder::kFailed) return c;
    }
  }
  return count_piece_tokens(ranks_, p, n);
}

namespace {

// Tokens of one piece, through the thread's piece cache.
[[gnu::always_inline]] inline std::size_t cached_count(const O200kTokenizer& tok, PieceCache& cache,
                                                       const unsigned char* p, std::size_t len) {
  if (len == 1) return 1;
  if (len > PieceCache::kMaxPiece) {
    if (len > PieceCache::kMaxLongPiece) return tok.count_piece(p, len);
    std::uint64_t h = len;
    for (std::size_t i = 0; i < len; i += 8) {
      h = (h ^ load_short(p + i, len - i < 8 ? len - i : 8)) * 0x9E3779B97F4A7C15ull;
    }
    PieceCache::LongEntry& slot = cache.long_entries[h >> (64 - PieceCache::kLongBits)];
    if (slot.len == len && std::memcmp(slot.bytes, p, len) == 0) return slot.count;
    std::size_t count = tok.count_piece(p, len);
    slot.len = static_cast<std::uint32_t>(len);
    slot.count = static_cast<std::uint32_t>(count);
    std::memcpy(slot.bytes, p, len);
    return count;
  }
  std::uint64_t k0 = load_short(p, len < 8 ? len : 8);
  std::uint64_t k1 = len > 8 ? load_short(p + 8, len - 8) : 0;
  std::uint64_t h = ((k0 * 0x9E3779B97F4A7C15ull) ^ (k1 + len)) * 0xD6E8FEB86659FD93ull;
  PieceCache::Entry& slot = cache.entries[h >> (64 - PieceCache::kBits)];
  if (slot.len == len && slot.k0 == k0 && slot.k1 == k1) return slot.count;
  std::size_t count = tok.count_piece(p, len);
  slot =
      PieceCache::Entry{k0, k1, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(count)};
  return count;
}

}  // namespace

std::uint64_t O200kTokenizer::count_ordinary(const unsigned char* s, std::size_t n) const {
  if (n == 0) return 0;
  PieceCache& cache = thread_piece_cache(this);
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t e = pre_.piece_end(s, pos, n);
    total += cached_count(*this, cache, s + pos, e - pos);
    pos = e;
  }
  return total;
}

std::size_t O200kTokenizer::piece_tokens(const unsigned char* p, std::size_t n) const {
  return cached_count(*this, thread_piece_cache(this), p, n);
}

PieceCache& O200kTokenizer::piece_cache() const { return thread_piece_cache(this); }

std::size_t O200kTokenizer::piece_tokens(PieceCache& cache, const unsigned char* p,
                                         std::size_t n) const {
  return cached_count(*this, cache, p, n);
}

void O200kTokenizer::index_pieces(const unsigned char* s, std::size_t n, PieceIndex& out) const {
  PieceCache& cache = thread_piece_cache(this);
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t e = pre_.piece_end(s, pos, n);
    out.add(static_cast<std::uint32_t>(e), cached_count(*this, cache, s + pos, e - pos));
    pos = e;
  }
}

bool O200kTokenizer::has_special(std::string_view text) {
  return text.find(kEndOfText) != std::string_view::npos ||
         text.find(kEndOfPrompt) != std::string_view::npos;
}

std::uint64_t O200kTokenizer::count(std::string_view text) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t total = 0;
  std::size_t start = 0;
  std::size_t scan = 0;
  while (scan < text.size()) {
    const void* hit = std::memchr(s + scan, '<', text.size() - scan);
    if (hit == nullptr) break;
    std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
    std::size_t len = special_at(text, i);
    if (len == 0) {
      scan = i + 1;
      continue;
    }
    total += count_ordinary(s + start, i - start) + 1;
    start = scan = i + len;
  }
  return total + count_ordinary(s + start, text.size() - start);
}

}  // namespace quillmere::tokenizer
