/*
 * Builds the byte-pair rank table in one of two ways. parse() decodes the text form into owned
 * vectors, sizes an open-addressing slot table, checks and inserts every token, then builds the
 * hash filter. serialize() writes a flat binary image, and from_image() points a table at such an
 * image in place. Tokens longer than eight bytes are found through hash_long and a byte comparison
 * against the pool. build_filter walks every token, so it runs after the slots and offsets are
 * complete.
 */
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
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kBase64 = make_base64_values();

// Appends the decoded bytes of `b64` to `out`; false on malformed input.
bool decode_base64(std::string_view b64, std::vector<unsigned char>& out) {
  // Input must come in whole groups of four characters. The pad count trims only the final group;
  // an '=' anywhere else maps to 0xFF and fails.
  if (b64.empty() || b64.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (b64.back() == '=') ++pad;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    std::uint32_t acc = 0;
    // For a final group "TQ==", pad is 2 and real is 2. All four positions still shift in, with
    // the pads as zero, so acc holds 24 bits and only its top byte is emitted.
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
  // A tail of 1 to 7 bytes goes through load_short, so no byte past p + n is read.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (std::rotl(h, 23) ^ w) * kMul;
  }
  if (i < n) h = (std::rotl(h, 23) ^ load_short(p + i, n - i)) * kMul;
  // Mixing in n separates inputs whose zero-padded tail words coincide but whose lengths differ.
  return (h ^ (h >> 29) ^ n) * kMul;
}

void RankTable::build_filter() {
  // 2^22 bits in 64-bit words: 65536 words, or 512 KB.
  std::vector<std::uint64_t> filter((std::size_t{1} << kFilterBits) / 64, 0);
  for (std::size_t r = 0; r < count_; ++r) {
    const unsigned char* p = pool_ + offsets_[r];
    std::size_t n = offsets_[r + 1] - offsets_[r];
    // This must pick the same hash that rank() uses for this length; otherwise a present token
    // would be filtered out.
    std::uint64_t h = n <= 8 ? hash_short(load_short(p, n), n) : hash_long(p, n);
    std::size_t bit = filter_bit(h);
    filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  filter_ = std::move(filter);
}

std::uint32_t RankTable::rank_long(const unsigned char* p, std::size_t n) const {
  std::uint64_t key;
  // rank() sends only n > 8 here, so this eight-byte read stays inside the token.
  std::memcpy(&key, p, 8);
  std::uint64_t h = hash_long(p, n);
  if (!maybe_token(h)) return kNoRank;
  for (std::size_t i = h >> shift_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    // The table always keeps an empty slot: parse sizes it at least twice the count, and
    // from_image requires count below the slot count. So this probe ends.
    if (s.len == 0) return kNoRank;
    if (s.len == n && s.key == key &&
        std::memcmp(pool_ + offsets_[s.rank] + 8, p + 8, n - 8) == 0) {
      return s.rank;
    }
  }
}

void RankTable::insert(const unsigned char* p, std::size_t n, std::uint32_t rank) {
  // Short keys are zero-padded little-endian words; long keys keep their first eight bytes, the
  // same key rank_long compares.
  std::uint64_t key = n <= 8 ? load_short(p, n) : 0;
  if (n > 8) std::memcpy(&key, p, 8);
  std::size_t i = (n <= 8 ? hash_short(key, n) : hash_long(p, n)) >> shift_;
  while (own_slots_[i].len != 0) i = (i + 1) & mask_;
  own_slots_[i] = Slot{key, rank, static_cast<std::uint32_t>(n)};
}

Result<RankTable> RankTable::parse(std::string_view text) {
  RankTable t;
  auto& pool = t.own_pool_;
  auto& offsets = t.own_offsets_;
  pool.reserve(text.size() / 2);
  offsets.reserve(text.size() / 12);
  // With a leading 0, token r spans offsets[r] to offsets[r + 1], and offsets.size() - 1 is the
  // number of tokens read so far.
  offsets.push_back(0);
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Blank lines are skipped without counting, so the line number in errors counts non-empty
    // lines.
    if (line.empty()) continue;
    ++line_no;
    std::size_t space = line.find(' ');
    std::uint64_t rank = 0;
    bool ok = space != std::string_view::npos && space + 1 < line.size();
    for (std::size_t k = space + 1; ok && k < line.size(); ++k) {
      // Stopping once rank exceeds 0xFFFFFFF keeps rank * 10 + 9 below 2^32.
      if (line[k] < '0' || line[k] > '9' || rank > 0xFFFFFFF) {
        ok = false;
      } else {
        rank = rank * 10 + static_cast<unsigned>(line[k] - '0');
      }
    }
    // Ranks must run 0, 1, 2, ... in line order, and the decoded bytes are appended straight to
    // the pool.
    ok = ok && rank == offsets.size() - 1 && decode_base64(line.substr(0, space), pool);
    if (!ok) {
      return make_error(ErrorKind::kEstimator,
                        "malformed rank table at line " + std::to_string(line_no));
    }
    offsets.push_back(static_cast<std::uint32_t>(pool.size()));
  }
  std::size_t count = offsets.size() - 1;
  if (count == 0) return make_error(ErrorKind::kEstimator, "empty rank table");
  // At most half full, so that the many misses of the merge loop end fast.
  std::size_t bits = 1;
  while ((std::size_t{1} << bits) < 2 * count) ++bits;
  t.own_slots_.assign(std::size_t{1} << bits, Slot{0, 0, 0});
  t.slots_ = t.own_slots_.data();
  t.mask_ = (std::size_t{1} << bits) - 1;
  t.shift_ = 64 - static_cast<unsigned>(bits);
  t.pool_ = pool.data();
  t.pool_size_ = pool.size();
  t.offsets_ = offsets.data();
  t.count_ = count;
  for (std::size_t r = 0; r < count; ++r) {
    const unsigned char* p = pool.data() + offsets[r];
    std::size_t n = offsets[r + 1] - offsets[r];
    // The filter is still empty here, so rank() probes the slots inserted so far. A repeated byte
    // string is caught at its second rank, because its first copy already raised max_len_ to at
    // least n.
    if (t.rank(p, n) != kNoRank) {
      return make_error(ErrorKind::kEstimator,
                        "duplicate token in rank table at rank " + std::to_string(r));
    }
    if (n > t.max_len_) t.max_len_ = n;
    t.insert(p, n, static_cast<std::uint32_t>(r));
  }
  t.build_filter();
  return t;
}

namespace {

// Image layout: Header, slots, offsets, token bytes; each array starts on a
// 16-byte boundary.
struct Header {
  char magic[8];
  std::uint64_t count;
  std::uint64_t slot_bits;
  std::uint64_t max_len;
  std::uint64_t pool_size;
  std::uint64_t slot_size;
  std::uint64_t reserved[2];
};
static_assert(sizeof(Header) == 64);
constexpr char kMagic[8] = {'Q', 'M', 'R', 'A', 'N', 'K', 'S', '1'};

constexpr std::size_t align16(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

}  // namespace

std::string RankTable::serialize() const {
  Header h{};
  std::memcpy(h.magic, kMagic, 8);
  h.count = count_;
  // slot_bits is recovered from the shift, since 64 - shift_ equals bits.
  h.slot_bits = 64 - shift_;
  h.max_len = max_len_;
  h.pool_size = pool_size_;
  h.slot_size = sizeof(Slot);
  std::size_t slots_bytes = (mask_ + 1) * sizeof(Slot);
  std::size_t offsets_bytes = (count_ + 1) * sizeof(std::uint32_t);
  // The buffer starts zero-filled, so padding bytes and the reserved header words are zero. Slot
  // is 16 bytes after the 64-byte header, which keeps each array 16-aligned.
  std::string out(sizeof(Header) + slots_bytes + align16(offsets_bytes) + align16(pool_size_),
                  '\0');
  char* o = out.data();
  std::memcpy(o, &h, sizeof h);
  o += sizeof h;
  std::memcpy(o, slots_, slots_bytes);
  o += slots_bytes;
  std::memcpy(o, offsets_, offsets_bytes);
  o += align16(offsets_bytes);
  std::memcpy(o, pool_, pool_size_);
  return out;
}

Result<RankTable> RankTable::from_image(std::string_view image) {
  auto bad = [](const char* what) {
    return make_error(ErrorKind::kEstimator, std::string("corrupt rank table image: ") + what);
  };
  Header h;
  if (image.size() < sizeof h) return bad("too short");
  // The arrays are used in place through typed pointers, so the image base must be 16-aligned.
  if (reinterpret_cast<std::uintptr_t>(image.data()) % 16 != 0) return bad("misaligned");
  std::memcpy(&h, image.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, 8) != 0) return bad("bad magic");
  // count below 2^slot_bits guarantees an empty slot for probes to stop at. pool_size must fit the
  // 32-bit offsets.
  if (h.slot_size != sizeof(Slot) || h.slot_bits < 1 || h.slot_bits > 40 || h.count == 0 ||
      h.count >= (std::uint64_t{1} << h.slot_bits) || h.max_len == 0 || h.pool_size > 0xFFFFFFFFu) {
    return bad("bad header");
  }
  std::size_t slots_bytes = (std::size_t{1} << h.slot_bits) * sizeof(Slot);
  std::size_t offsets_bytes = (h.count + 1) * sizeof(std::uint32_t);
  // An exact size match places every array inside the image.
  if (image.size() != sizeof h + slots_bytes + align16(offsets_bytes) + align16(h.pool_size)) {
    return bad("bad size");
  }
  RankTable t;
  const char* base = image.data() + sizeof h;
  t.slots_ = reinterpret_cast<const Slot*>(base);
  t.offsets_ = reinterpret_cast<const std::uint32_t*>(base + slots_bytes);
  t.pool_ = reinterpret_cast<const unsigned char*>(base + slots_bytes + align16(offsets_bytes));
  t.count_ = h.count;
  t.pool_size_ = h.pool_size;
  t.max_len_ = h.max_len;
  t.mask_ = (std::size_t{1} << h.slot_bits) - 1;
  t.shift_ = 64 - static_cast<unsigned>(h.slot_bits);
  if (t.offsets_[0] != 0 || t.offsets_[h.count] != h.pool_size) return bad("bad offsets");
  // The filter is not stored in the image; it is rebuilt from the token bytes.
  t.build_filter();
  return t;
}

}  // namespace quillmere::tokenizer
