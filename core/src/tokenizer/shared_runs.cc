// Shared runs are found the way content-defined chunking finds them: a gear
// hash of the last 64 bytes marks anchors wherever its top bits are zero,
// which depends on the bytes alone, so a run both texts hold has the same
// anchors in both. The anchors of `before` are chained by hash in the order
// they stand, `before` read only as far as the search has got; each anchor of `after` looks its
// hash up, and a hit is checked and widened by comparing the bytes themselves. A stretch of one
// repeated short pattern may hold no anchor at all: its runs are then not found, which costs only
// the saving.
#include "tokenizer/shared_runs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace quillmere::tokenizer {
namespace {

constexpr std::size_t kWindow = 64;  // the bytes a gear hash depends on
// One position in 32 is an anchor, on average.
constexpr std::uint64_t kAnchorBits = 0xF800000000000000ull;
// Anchors of `before` with the same hash tried for one anchor of `after`.
constexpr std::size_t kTries = 4;
// How far into `after` the search reads before it may give up.
constexpr std::size_t kProbe = 1024;

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& g : gear) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    g = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

std::uint64_t step(std::uint64_t h, char c) {
  return (h << 1) + kGear[static_cast<unsigned char>(c)];
}

// How many bytes a and b agree on from the start, up to n.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// How many bytes a and b agree on going back from their ends, up to n.
std::size_t common_suffix(const char* a_end, const char* b_end, std::size_t n) {
  std::size_t i = 0;
  while (i < n &&
         a_end[-1 - static_cast<std::ptrdiff_t>(i)] == b_end[-1 - static_cast<std::ptrdiff_t>(i)]) {
    ++i;
  }
  return i;
}

bool continuation(std::string_view t, std::size_t i) {
  return i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
}

}  // namespace

SharedRunFinder::SharedRunFinder(std::string_view before) : before_(before) {}

std::size_t SharedRunFinder::slot_of(std::uint64_t hash) const {
  return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 40) & (table_.size() - 1);
}

SharedRunFinder::Chain& SharedRunFinder::chain_of(std::uint64_t hash) {
  std::size_t i = slot_of(hash);
  while (table_[i].head != kNone && table_[i].hash != hash) i = (i + 1) & (table_.size() - 1);
  table_[i].hash = hash;
  return table_[i];
}

void SharedRunFinder::read_before(std::size_t to) {
  if (to <= read_) return;
  // Read in steps of at least 4 KB, so that a search does not stop for
  // each anchor.
  to = std::min(std::max(to, read_ + 2048), before_.size());
  std::uint64_t h = hash_;
  for (std::size_t i = read_; i < to; ++i) {
    h = step(h, before_[i]);
    if (i + 1 < kWindow || (h & kAnchorBits) != 0) continue;
    if (2 * (chains_ + 1) > table_.size()) {
      std::vector<Chain> old(std::max<std::size_t>(64, 2 * table_.size()));
      old.swap(table_);
      for (const Chain& c : old) {
        if (c.head != kNone) chain_of(c.hash) = c;
      }
    }
    Chain& c = chain_of(h);
    const std::size_t index = anchors_.size();
    anchors_.push_back({i + 1, kNone});
    if (c.head == kNone) {
      c = Chain{h, index, index, index, 0};
      ++chains_;
    } else {
      anchors_[c.tail].next = index;
      c.tail = index;
    }
  }
  hash_ = h;
  read_ = to;
}

std::size_t SharedRunFinder::nearest(std::uint64_t hash, std::size_t from, std::size_t* out) {
  if (table_.empty()) return 0;
  std::size_t i = slot_of(hash);
  while (table_[i].head != kNone && table_[i].hash != hash) i = (i + 1) & (table_.size() - 1);
  Chain& c = table_[i];
  if (c.head == kNone) return 0;
  // Within one search `from` only grows, so each chain is walked once per
  // search however often a repeated stretch looks it up.
  std::size_t at = c.search == search_ ? c.cursor : c.head;
  while (at != kNone && anchors_[at].end < from) at = anchors_[at].next;
  c.cursor = at;
  c.search = search_;
  std::size_t n = 0;
  for (; at != kNone && n < kTries; at = anchors_[at].next) out[n++] = anchors_[at].end;
  return n;
}

std::vector<SharedRun> SharedRunFinder::find(std::string_view after, std::size_t min_run,
                                             std::size_t min_share) {
  const std::string_view before = before_;
  min_run = std::max(min_run, kWindow);
  std::vector<SharedRun> runs;
  if (before.size() < min_run || after.size() < min_run) return runs;
  ++search_;
  // `before` is hashed only as far as a run may be looked for: ahead of the
  // last run by the gap in `after` so far, scaled by how much longer
  // `before` is, and a margin.
  const std::size_t stretch = std::max<std::size_t>(2, 2 * before.size() / after.size() + 1);

  std::size_t next_a = 0;  // where the last run ended, in each text
  std::size_t next_b = 0;
  std::size_t kept = 0;
  std::uint64_t h = 0;
  std::size_t warm = 0;  // bytes hashed since the last run ended
  std::size_t found[kTries];
  // Past its first bytes, a text that keeps too little gives up (a stretch
  // without anchors too).
  std::size_t give_up_at = kProbe + min_share;
  for (std::size_t j = 0; j < after.size(); ++j) {
    if (j >= give_up_at) return {};
    h = step(h, after[j]);
    if (++warm < kWindow || (h & kAnchorBits) != 0) continue;
    const std::size_t end_b = j + 1;
    if (read_ < before.size()) read_before(next_a + stretch * (end_b - next_b) + kProbe);
    // The anchors of `before` with this hash past the last run, nearest
    // first.
    const std::size_t n = nearest(h, next_a + kWindow, found);
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t end_a = found[t];
      const std::size_t back = common_suffix(before.data() + end_a, after.data() + end_b,
                                             std::min(end_a - next_a, end_b - next_b));
      if (back < kWindow) continue;  // the hashes met by chance
      std::size_t start_a = end_a - back;
      std::size_t start_b = end_b - back;
      std::size_t stop_a =
          end_a + common_prefix(before.data() + end_a, after.data() + end_b,
                                std::min(before.size() - end_a, after.size() - end_b));
      // Both ends on character starts: the bytes inside agree, so one text
      // tells for the start; the bytes after the run differ, so both tell
      // for the end (and once the end has moved back, they agree again).
      while (start_a < stop_a && continuation(before, start_a)) {
        ++start_a;
        ++start_b;
      }
      while (stop_a > start_a &&
             (continuation(before, stop_a) || continuation(after, start_b + (stop_a - start_a)))) {
        --stop_a;
      }
      if (stop_a - start_a < min_run) continue;
      const std::size_t length = stop_a - start_a;
      runs.push_back({start_a, start_b, length});
      kept += length;
      give_up_at = kProbe + (kept + 1) * min_share;
      next_a = stop_a;
      next_b = start_b + length;
      j = next_b - 1;
      h = 0;
      warm = 0;
      break;
    }
  }
  return runs;
}

}  // namespace quillmere::tokenizer
