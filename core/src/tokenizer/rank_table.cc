#include "tokenizer/rank_table.h"

#include <array>
#include <bit>
#include <string>

namespace quillmere::tokenizer {
namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Base64 alphabet value of each byte, or 0xFF.
constexpr std::array<std::uint8_t, 256> make_base64_values() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kBase64 = make_base64_values();

// Appends the decoded bytes of `b64` to `out`; false on malformed input.
bool decode_base64(std::string_view b64, std::vector<unsigned char>& out) {
  if (b64.empty() || b64.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (b64.back() == '=') ++pad;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    std::uint32_t acc = 0;
    std::size_t real = (i + 4 == b64.size()) ? 4 - pad : 4;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = 0;
      if (k < real) {
        v = kBase64[static_cast<unsigned char>(b64[i + k])];
        if (v == 0xFF) return false;
      }
      acc = (acc << 6) | v;
    }
    out.push_back(static_cast<unsigned char>(acc >> 16));
    if (real > 2) out.push_back(static_cast<unsigned char>(acc >> 8));
    if (real > 3) out.push_back(static_cast<unsigned char>(acc));
  }
  return true;
}

}  // namespace

std::uint64_t RankTable::hash_long(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (std::rotl(h, 23) ^ w) * kMul;
  }
  if (i < n) h = (std::rotl(h, 23) ^ load_short(p + i, n - i)) * kMul;
  return (h ^ (h >> 29) ^ n) * kMul;
}

std::uint32_t RankTable::rank_long(const unsigned char* p, std::size_t n) const {
  std::uint64_t key;
  std::memcpy(&key, p, 8);
  for (std::size_t i = hash_long(p, n) >> shift_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.len == 0) return kNoRank;
    if (s.len == n && s.key == key &&
        std::memcmp(pool_.data() + offsets_[s.rank] + 8, p + 8, n - 8) == 0) {
      return s.rank;
    }
  }
}

void RankTable::insert(const unsigned char* p, std::size_t n, std::uint32_t rank) {
  std::uint64_t key = n <= 8 ? load_short(p, n) : 0;
  if (n > 8) std::memcpy(&key, p, 8);
  std::size_t i = (n <= 8 ? hash_short(key, n) : hash_long(p, n)) >> shift_;
  while (slots_[i].len != 0) i = (i + 1) & mask_;
  slots_[i] = Slot{key, rank, static_cast<std::uint32_t>(n)};
}

Result<RankTable> RankTable::parse(std::string_view text) {
  RankTable t;
  t.pool_.reserve(text.size() / 2);
  t.offsets_.reserve(text.size() / 12);
  t.offsets_.push_back(0);
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    ++line_no;
    std::size_t space = line.find(' ');
    std::uint64_t rank = 0;
    bool ok = space != std::string_view::npos && space + 1 < line.size();
    for (std::size_t k = space + 1; ok && k < line.size(); ++k) {
      if (line[k] < '0' || line[k] > '9' || rank > 0xFFFFFFF) ok = false;
      else rank = rank * 10 + static_cast<unsigned>(line[k] - '0');
    }
    ok = ok && rank == t.offsets_.size() - 1 && decode_base64(line.substr(0, space), t.pool_);
    if (!ok) {
      return make_error(ErrorKind::kEstimator,
                        "malformed rank table at line " + std::to_string(line_no));
    }
    t.offsets_.push_back(static_cast<std::uint32_t>(t.pool_.size()));
  }
  std::size_t count = t.offsets_.size() - 1;
  if (count == 0) return make_error(ErrorKind::kEstimator, "empty rank table");
  // At most half full, so that the many misses of the merge loop end fast.
  std::size_t bits = 1;
  while ((std::size_t{1} << bits) < 2 * count) ++bits;
  t.slots_.assign(std::size_t{1} << bits, Slot{0, 0, 0});
  t.mask_ = (std::size_t{1} << bits) - 1;
  t.shift_ = 64 - static_cast<unsigned>(bits);
  for (std::size_t r = 0; r < count; ++r) {
    const unsigned char* p = t.pool_.data() + t.offsets_[r];
    std::size_t n = t.offsets_[r + 1] - t.offsets_[r];
    if (t.rank(p, n) != kNoRank) {
      return make_error(ErrorKind::kEstimator,
                        "duplicate token in rank table at rank " + std::to_string(r));
    }
    if (n > t.max_len_) t.max_len_ = n;
    t.insert(p, n, static_cast<std::uint32_t>(r));
  }
  return t;
}

}  // namespace quillmere::tokenizer
