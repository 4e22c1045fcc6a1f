#include "tokenizer/backtrack.h"

#include <algorithm>
#include <cstring>

namespace quillmere::tokenizer {
namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

// log2 of a power of two at least twice `n` (a table at most half full).
unsigned table_bits(std::size_t n) {
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * n) ++bits;
  return bits;
}

}  // namespace

std::uint32_t BacktrackEncoder::child(std::uint32_t node, unsigned char byte) const {
  std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | byte;
  std::size_t mask = edges_.size() - 1;
  for (std::size_t i = (key * kMul) >> edge_shift_;; i = (i + 1) & mask) {
    std::uint64_t e = edges_[i];
    if (e == kEmpty) return kNone;
    if ((e >> 32) == key) return static_cast<std::uint32_t>(e);
  }
}

std::uint32_t BacktrackEncoder::add_child(std::uint32_t node, unsigned char byte) {
  std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | byte;
  std::size_t mask = edges_.size() - 1;
  std::size_t i = (key * kMul) >> edge_shift_;
  for (; edges_[i] != kEmpty; i = (i + 1) & mask) {
    if ((edges_[i] >> 32) == key) return static_cast<std::uint32_t>(edges_[i]);
  }
  auto made = static_cast<std::uint32_t>(node_token_.size());
  node_token_.push_back(kNone);
  edges_[i] = (key << 32) | made;
  ++edge_count_;
  return made;
}

std::uint32_t BacktrackEncoder::pair_token(std::uint32_t left, std::uint32_t right) const {
  std::uint64_t key = (static_cast<std::uint64_t>(left) << kTokenBits) | right;
  std::size_t mask = pairs_.size() - 1;
  for (std::size_t i = (key * kMul) >> pair_shift_;; i = (i + 1) & mask) {
    std::uint64_t e = pairs_[i];
    if (e == kEmpty) return kNone;
    if ((e >> kTokenBits) == key) {
      return static_cast<std::uint32_t>(e & ((std::uint64_t{1} << kTokenBits) - 1));
    }
  }
}

void BacktrackEncoder::add_pair(std::uint32_t left, std::uint32_t right, std::uint32_t token) {
  std::uint64_t key = (static_cast<std::uint64_t>(left) << kTokenBits) | right;
  std::size_t mask = pairs_.size() - 1;
  std::size_t i = (key * kMul) >> pair_shift_;
  while (pairs_[i] != kEmpty) i = (i + 1) & mask;
  pairs_[i] = (key << kTokenBits) | token;
}

// Whether the merge loop, run on the bytes of `left` followed by those of
// `right`, ends with exactly these two tokens. Undo the merges that built
// them, latest first (a merge's rank is the rank of the token it made):
// before each undone merge, the pair across the boundary must not be a token
// the loop would have merged first, i.e. one of lower rank than the merge
// being undone.
bool BacktrackEncoder::valid_pair(std::uint32_t left, std::uint32_t right) const {
  std::uint32_t limit = kNone;
  for (;;) {
    std::uint32_t across = pair_token(left, right);
    if (across != kNone && across < limit) return false;
    if (left > right) {
      limit = left;
      left = split_[left].second;
      if (left == limit) {
        limit = right + 1;
        right = split_[right].first;
        if (right + 1 == limit) return true;
      }
    } else {
      limit = right + 1;
      right = split_[right].first;
      if (right + 1 == limit) {
        limit = left;
        left = split_[left].second;
        if (left == limit) return true;
      }
    }
  }
}

BacktrackEncoder::BacktrackEncoder(const RankTable& ranks) {
  std::size_t count = ranks.size();
  if (count >= (std::size_t{1} << kTokenBits) - 1 || ranks.max_token_length() > 255) return;
  std::vector<bool> single(256, false);
  std::size_t total_bytes = 0;
  for (std::uint32_t t = 0; t < count; ++t) {
    total_bytes += ranks.token_size(t);
    if (ranks.token_size(t) == 1) single[ranks.token_data(t)[0]] = true;
  }
  for (bool s : single) {
    if (!s) return;
  }

  // The trie. Every edge below the two-byte level is one token byte, so the
  // token bytes bound the edges.
  node_token_.assign(257, kNone);
  pair_node_.assign(65536, kNone);
  unsigned bits = table_bits(total_bytes / 2);
  edges_.assign(std::size_t{1} << bits, kEmpty);
  edge_shift_ = 64 - bits;
  max_len_ = ranks.max_token_length();
  len_.resize(count);
  // While building: each node's parent, and each token's node, so that a
  // token's prefixes are found by walking up rather than by trie lookups.
  std::vector<std::uint32_t> parent(257, 0);
  std::vector<std::uint32_t> token_node(count);
  auto node_at = [&](const unsigned char* p, std::size_t n) {
    std::uint32_t node = 1 + p[0];
    for (std::size_t i = 1; i < n; ++i) {
      std::uint32_t made = static_cast<std::uint32_t>(node_token_.size());
      std::uint32_t next;
      if (i == 1) {
        std::uint32_t& second = pair_node_[(std::size_t{p[0]} << 8) | p[1]];
        if (second == kNone) {
          second = made;
          node_token_.push_back(kNone);
        }
        next = second;
      } else {
        next = add_child(node, p[i]);
      }
      if (next == made) parent.push_back(node);
      node = next;
    }
    return node;
  };
  for (std::uint32_t t = 0; t < count; ++t) {
    std::size_t n = ranks.token_size(t);
    len_[t] = static_cast<std::uint8_t>(n);
    if (n == 0) return;
    token_node[t] = node_at(ranks.token_data(t), n);
    node_token_[token_node[t]] = t;
    if (edge_count_ * 2 > edges_.size()) return;  // cannot happen: bounded above
  }
  // The bound was loose (token prefixes are shared): move the edges to a
  // table sized for their real number.
  std::vector<std::uint64_t> loose = std::move(edges_);
  bits = table_bits(edge_count_);
  edges_.assign(std::size_t{1} << bits, kEmpty);
  edge_shift_ = 64 - bits;
  for (std::uint64_t e : loose) {
    if (e == kEmpty) continue;
    std::size_t i = ((e >> 32) * kMul) >> edge_shift_;
    while (edges_[i] != kEmpty) i = (i + 1) & (edges_.size() - 1);
    edges_[i] = e;
  }
  loose = {};

  // The last merge of every token, in rank order, so that the tokens of a
  // candidate split already have theirs: the longest prefix token whose rest
  // is a token too and forms a valid pair with it. A token with no such split
  // is never produced by the merge loop and is left out of the trie.
  split_.resize(count);
  bits = table_bits(count);
  pairs_.assign(std::size_t{1} << bits, kEmpty);
  pair_shift_ = 64 - bits;
  std::vector<bool> reachable(count, false);
  for (std::uint32_t t = 0; t < count; ++t) {
    const unsigned char* p = ranks.token_data(t);
    std::size_t n = len_[t];
    split_[t] = {t, t};
    if (n == 1) {
      reachable[t] = true;
      continue;
    }
    for (std::uint32_t node = parent[token_node[t]]; node != 0; node = parent[node]) {
      std::uint32_t left = node_token_[node];
      if (left == kNone || left >= t || !reachable[left]) continue;
      std::uint32_t right = ranks.rank(p + len_[left], n - len_[left]);
      if (right == kNoRank || right >= t || !reachable[right]) continue;
      if (!valid_pair(left, right)) continue;
      add_pair(left, right, t);
      split_[t] = {left, right};
      reachable[t] = true;
      break;
    }
    if (!reachable[t]) ++unreachable_;
  }
  for (std::uint32_t t = 0; t < count; ++t) {
    if (!reachable[t]) node_token_[token_node[t]] = kNone;
  }
  next_prefix_.assign(count, kNone);
  for (std::uint32_t t = 0; t < count; ++t) {
    for (std::uint32_t node = parent[token_node[t]]; node != 0; node = parent[node]) {
      if (node_token_[node] != kNone) {
        next_prefix_[t] = node_token_[node];
        break;
      }
    }
  }
  usable_ = true;
}

std::uint32_t BacktrackEncoder::longest_match(const unsigned char* p, std::size_t n,
                                              std::size_t* depth) const {
  std::uint32_t best = node_token_[1 + p[0]];
  std::size_t i = 1;
  if (n > 1) {
    std::uint32_t node = pair_node_[(std::size_t{p[0]} << 8) | p[1]];
    for (i = 2; node != kNone; ++i) {
      if (node_token_[node] != kNone) best = node_token_[node];
      if (i == n) break;
      node = child(node, p[i]);
    }
  }
  if (depth != nullptr) *depth = i;  // the bytes that decided the match
  return best;
}

std::size_t BacktrackEncoder::count(const unsigned char* p, std::size_t n) const {
  // Long pieces repeat the same pairs and the same spellings (runs of one
  // mark, of one letter, of a few letters): small direct-mapped memos of pair
  // validity and of the longest match, keyed by the bytes that decide it. The
  // match depends on at most the longest token's length plus one bytes; the
  // first memo holds matches decided within 16 bytes, the second the others,
  // with their deciding bytes.
  constexpr std::size_t kMemoBits = 10;
  constexpr std::size_t kDeepBits = 8;
  constexpr std::size_t kDeepBytes = 256;
  const bool memo = n >= kMemoPiece;
  std::vector<std::uint64_t> valid_memo(memo ? std::size_t{1} << kMemoBits : 0, kEmpty);
  auto valid = [&](std::uint32_t left, std::uint32_t right) {
    if (!memo) return valid_pair(left, right);
    std::uint64_t key = (static_cast<std::uint64_t>(left) << kTokenBits) | right;
    std::uint64_t& slot = valid_memo[(key * kMul) >> (64 - kMemoBits)];
    if ((slot >> 1) == key) return (slot & 1) != 0;
    bool v = valid_pair(left, right);
    slot = (key << 1) | (v ? 1 : 0);
    return v;
  };
  constexpr std::uint32_t kDeep = kNone - 1;  // decided beyond 16 bytes
  struct MatchMemo {
    std::uint64_t k0 = 0, k1 = 0;
    std::uint32_t token = kNone;
  };
  struct DeepMemo {
    std::size_t len = 0;
    std::uint32_t token = kNone;
    unsigned char bytes[kDeepBytes];
  };
  std::vector<MatchMemo> match_memo(memo ? std::size_t{1} << kMemoBits : 0);
  std::vector<DeepMemo> deep_memo;
  auto match = [&](std::size_t at) -> std::uint32_t {
    if (!memo || n - at < 17) return longest_match(p + at, n - at);
    std::uint64_t k0, k1;
    std::memcpy(&k0, p + at, 8);
    std::memcpy(&k1, p + at + 8, 8);
    MatchMemo& slot = match_memo[((k0 * kMul) ^ k1) * kMul >> (64 - kMemoBits)];
    bool known = slot.token != kNone && slot.k0 == k0 && slot.k1 == k1;
    if (known && slot.token != kDeep) return slot.token;
    std::size_t window = std::min(n - at, max_len_ + 1);
    DeepMemo* deep = nullptr;
    if (known && window <= kDeepBytes) {
      if (deep_memo.empty()) deep_memo.resize(std::size_t{1} << kDeepBits);
      std::uint64_t h = k0;
      for (std::size_t i = 16; i + 8 <= window; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + at + i, 8);
        h = (h ^ w) * kMul;
      }
      deep = &deep_memo[((h ^ window) * kMul) >> (64 - kDeepBits)];
      if (deep->len == window && std::memcmp(deep->bytes, p + at, window) == 0) {
        return deep->token;
      }
    }
    std::size_t depth = 0;
    std::uint32_t token = longest_match(p + at, n - at, &depth);
    slot = MatchMemo{k0, k1, depth <= 16 ? token : kDeep};
    if (deep != nullptr && depth <= window) {
      deep->len = window;
      deep->token = token;
      std::memcpy(deep->bytes, p + at, window);
    }
    return token;
  };
  // tokens: the sequence so far; open bit i: position i may still start a
  // continuation (cleared once every token from there has failed).
  std::vector<std::uint32_t> tokens;
  tokens.reserve(n / 4 + 16);
  std::vector<std::uint64_t> open((n + 64) / 64, ~std::uint64_t{0});
  auto is_open = [&](std::size_t i) { return (open[i >> 6] >> (i & 63)) & 1; };
  std::size_t pos = 0;
  std::uint32_t next = match(0);
  while (next != kNone) {
    std::uint32_t token = next;
    std::uint32_t last = tokens.empty() ? kNone : tokens.back();
    for (;;) {
      std::size_t end = pos + len_[token];
      if (is_open(end) && (last == kNone || valid(last, token))) {
        tokens.push_back(token);
        pos = end;
        next = end < n ? match(end) : kNone;
        break;
      }
      if (next_prefix_[token] != kNone) {
        token = next_prefix_[token];
        continue;
      }
      // Nothing continues from here: give up the last token, and this
      // position for good. The first position always continues, since the
      // merge loop's own sequence is valid.
      if (last == kNone) return kFailed;
      open[pos >> 6] &= ~(std::uint64_t{1} << (pos & 63));
      tokens.pop_back();
      pos -= len_[last];
      next = last;
      break;
    }
  }
  return tokens.size();
}

}  // namespace quillmere::tokenizer
