// How an edit is counted. The pre-tokenizer matches each piece from its start
// onward and never looks behind it, but it may look ahead past the piece's
// end: a letter piece reads on through the letters after it (the upper-case
// run of a word backtracks), a white-space piece through the white space
// after it (a run of spaces and line breaks backtracks to its last break),
// then one more character; a contraction reads at most three bytes. So the
// bytes a piece ending at `e` reads all lie before
//
//   horizon(e) = max(end of the letter run at e, end of the space run at e) + 4
//
// and horizon() never decreases as `e` grows. A piece boundary `p` before an
// edit at `q` with horizon(p) <= q is therefore a boundary of the edited text
// too, and so is every boundary before it: counting restarts there. From a
// boundary on, the pieces depend only on the text that follows, so once a
// piece of the edited text ends where a piece of the base ends (shifted by
// what the edits added), with the same text after it up to the next edit's
// restart point, the base's counts hold again. A run that the edit changes
// and that never resyncs is simply read to the end: the count stays exact and
// costs at most one full count. A large edit that keeps long runs of what it
// replaces (a rewritten copy of a long text) is split around those runs into
// smaller edits that spell the same edited text, so only the gaps are read.
#include "tokenizer/edit_count.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmere/utf8.h"
#include "tokenizer/piece_index.h"
#include "tokenizer/shared_runs.h"

namespace quillmere::tokenizer {
namespace {

constexpr std::uint8_t kLetterRun = kUpperish | kLowerish;
constexpr std::size_t kLookahead = 4;
// Longest special token, less one: how far a spelling of one can reach past
// an edit on either side.
constexpr std::size_t kSpecialReach = 14;
// Edits smaller than this on either side are counted as they stand; a
// larger one is counted around the runs of at least kSharedRun bytes that it
// keeps of what it replaces.
constexpr std::size_t kSharedFrom = 8192;
constexpr std::size_t kSharedRun = 64;

// End of the run of characters with any of `bits` that starts at `i`,
// looked for no further than `cap`.
std::size_t run_end(const PreTokenizer& pre, const unsigned char* s, std::size_t i, std::size_t cap,
                    std::uint8_t bits) {
  while (i < cap) {
    std::size_t len;
    if (!(pre.class_at(s, i, len) & bits)) break;
    i += len;
  }
  return i;
}

// The edited text, as the base and the edits placed in it.
class EditedText {
 public:
  struct Placed {
    std::size_t old_begin, old_end, new_begin, new_end;
    std::string_view bytes;
  };

  EditedText(std::string_view base, std::span<const TextEdit> edits) : base_(base) {
    std::size_t shift_in = 0;
    std::size_t shift_out = 0;
    placed_.reserve(edits.size());
    for (const TextEdit& e : edits) {
      const std::size_t nb = e.offset + shift_in - shift_out;
      placed_.push_back({e.offset, e.offset + e.length, nb, nb + e.bytes.size(), e.bytes});
      shift_in += e.bytes.size();
      shift_out += e.length;
    }
    size_ = base.size() + shift_in - shift_out;
  }

  std::size_t size() const { return size_; }
  const std::vector<Placed>& placed() const { return placed_; }

  // New position of base position `pos`, which lies after edit k - 1 and not
  // inside edit k.
  std::size_t to_new(std::size_t pos, std::size_t k) const {
    if (k == 0) return pos;
    const Placed& p = placed_[k - 1];
    return pos - p.old_end + p.new_end;
  }
  // Base position of new position `pos`, which lies after edit k - 1 (at or
  // past its new end) and not inside edit k.
  std::size_t to_base(std::size_t pos, std::size_t k) const {
    if (k == 0) return pos;
    const Placed& p = placed_[k - 1];
    return pos - p.new_end + p.old_end;
  }

  unsigned char byte_at(std::size_t pos) const {
    const std::size_t k = first_edit_ending_after(pos);
    if (k < placed_.size() && pos >= placed_[k].new_begin) {
      return static_cast<unsigned char>(placed_[k].bytes[pos - placed_[k].new_begin]);
    }
    return static_cast<unsigned char>(base_[to_base(pos, k)]);
  }

  // Appends the edited text's bytes [from, to) to `out`.
  void copy(std::size_t from, std::size_t to, std::string& out) const {
    std::size_t k = first_edit_ending_after(from);
    std::size_t pos = from;
    while (pos < to) {
      while (k < placed_.size() && placed_[k].new_end <= pos) ++k;
      if (k == placed_.size() || pos < placed_[k].new_begin) {
        const std::size_t stop = std::min(to, k == placed_.size() ? size_ : placed_[k].new_begin);
        out.append(base_.substr(to_base(pos, k), stop - pos));
        pos = stop;
      } else {
        const std::size_t stop = std::min(to, placed_[k].new_end);
        out.append(placed_[k].bytes.substr(pos - placed_[k].new_begin, stop - pos));
        pos = stop;
      }
    }
  }

 private:
  std::size_t first_edit_ending_after(std::size_t pos) const {
    return static_cast<std::size_t>(
        std::upper_bound(placed_.begin(), placed_.end(), pos,
                         [](std::size_t p, const Placed& e) { return p < e.new_end; }) -
        placed_.begin());
  }

  std::string_view base_;
  std::vector<Placed> placed_;
  std::size_t size_ = 0;
};

// A stretch of the edited text copied out for the pre-tokenizer. A piece
// found in it is the edited text's piece when the window reaches the end of
// the text, or when the piece's horizon lies inside the window.
class Window {
 public:
  Window(const EditedText& text, const PreTokenizer& pre, std::size_t reach)
      : text_(text), pre_(pre), reach_(reach) {}

  // End (in the edited text) of the piece that starts at `pos`; `must_reach`
  // is how far the window should extend when it has to be (re)built.
  std::size_t piece_end(std::size_t pos, std::size_t must_reach) {
    for (;;) {
      if (pos < start_ || pos >= start_ + buf_.size()) {
        fill(pos, must_reach, 0);
      }
      const auto* s = reinterpret_cast<const unsigned char*>(buf_.data());
      const std::size_t local = pos - start_;
      const std::size_t e = pre_.piece_end(s, local, buf_.size());
      if (full_ || (any_safe_ && e <= safe_)) return start_ + e;
      fill(pos, must_reach, 2 * buf_.size());
    }
  }

  const unsigned char* data_at(std::size_t pos) const {
    return reinterpret_cast<const unsigned char*>(buf_.data()) + (pos - start_);
  }

 private:
  void fill(std::size_t pos, std::size_t must_reach, std::size_t at_least) {
    std::size_t to = std::max({must_reach + reach_ / 16, pos + std::max(at_least, reach_)});
    to = std::min(to, text_.size());
    // Never split a character: the pre-tokenizer reads whole ones.
    while (to < text_.size() && (text_.byte_at(to) & 0xC0) == 0x80) ++to;
    buf_.clear();
    text_.copy(pos, to, buf_);
    start_ = pos;
    full_ = to == text_.size();
    find_safe_end();
  }

  // The last piece end whose horizon lies inside the window. A piece ending
  // at `e` reads only inside it when a character that is not a letter and
  // one that is not white space both start in [e, size - 4]: the letter and
  // the space run at `e` then end by size - 4. horizon() never decreases, so
  // every earlier end is safe too.
  void find_safe_end() {
    any_safe_ = false;
    if (full_ || buf_.size() <= kLookahead) return;
    const auto* s = reinterpret_cast<const unsigned char*>(buf_.data());
    std::size_t i = buf_.size() - kLookahead;
    while (i > 0 && (s[i] & 0xC0) == 0x80) --i;
    std::size_t not_letter = kNone;
    std::size_t not_space = kNone;
    for (;;) {
      std::size_t len;
      const std::uint8_t bits = pre_.class_at(s, i, len);
      if (not_letter == kNone && !(bits & kLetterRun)) not_letter = i;
      if (not_space == kNone && !(bits & kSpace)) not_space = i;
      if ((not_letter != kNone && not_space != kNone) || i == 0) break;
      do {
        --i;
      } while (i > 0 && (s[i] & 0xC0) == 0x80);
    }
    if (not_letter == kNone || not_space == kNone) return;
    any_safe_ = true;
    safe_ = std::min(not_letter, not_space);
  }

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  const EditedText& text_;
  const PreTokenizer& pre_;
  const std::size_t reach_;
  std::string buf_;
  std::size_t start_ = 0;
  bool full_ = false;
  bool any_safe_ = false;
  std::size_t safe_ = 0;
};

class IndexedEditCounter final : public EditCounter {
 public:
  IndexedEditCounter(const O200kTokenizer& tok, const TokenEstimator& full, std::string_view base,
                     std::size_t window)
      : tok_(tok), full_(full), base_(base), window_(window) {
    // Room for pieces of two bytes on average (escaped text and numbers come
    // near that): an estimate, not a cap, and pages never written cost no
    // memory.
    index_.reserve(base.size() / 2 + 16);
    tok.index_pieces(reinterpret_cast<const unsigned char*>(base.data()), base.size(), index_);
  }

  std::uint64_t base_tokens() const override { return index_.total(); }

  Result<std::uint64_t> count_edited(std::span<const TextEdit> edits) const override {
    std::size_t pos = 0;
    for (const TextEdit& e : edits) {
      if (e.offset < pos || e.offset > base_.size() || e.length > base_.size() - e.offset) {
        return make_error(ErrorKind::kInvalidInput,
                          "edits must be sorted, inside the text and not overlapping");
      }
      pos = e.offset + e.length;
    }
    if (edits.empty()) return index_.total();
    if (auto known = from_single_edits(edits)) return *known;
    if (edits.size() == 1) {
      if (auto total = by_shared_runs(edits.front())) return *total;
    }
    if (!by_pieces(edits)) {
      auto text = apply_edits(base_, edits);
      if (!text) return std::unexpected(text.error());
      return full_.count_tokens(*text);
    }
    Scan scan;
    const std::uint64_t total = count_by_pieces(EditedText(base_, edits), scan);
    if (edits.size() == 1) remember(edits.front(), scan);
    return total;
  }

 private:
  bool char_start(std::size_t i) const {
    return i == base_.size() || (static_cast<unsigned char>(base_[i]) & 0xC0) != 0x80;
  }

  // Whether the edited text is valid UTF-8 without special tokens, which
  // counting by pieces needs (the base is known to be).
  bool by_pieces(std::span<const TextEdit> edits) const {
    for (const TextEdit& e : edits) {
      if (!char_start(e.offset) || !char_start(e.offset + e.length) || !is_valid_utf8(e.bytes)) {
        return false;
      }
    }
    const EditedText text(base_, edits);
    std::string near;
    for (const auto& p : text.placed()) {
      near.clear();
      text.copy(p.new_begin > kSpecialReach ? p.new_begin - kSpecialReach : 0,
                std::min(text.size(), p.new_end + kSpecialReach), near);
      if (O200kTokenizer::has_special(near)) return false;
    }
    return true;
  }

  // One large edit that keeps long runs of the bytes it replaces (a
  // rewritten copy of them) is counted as the edits between those runs:
  // the runs are read from the base's counts. nullopt when the edit keeps
  // too little to pay for the search, or its parts cannot be counted by
  // pieces.
  std::optional<std::uint64_t> by_shared_runs(const TextEdit& e) const {
    if (e.length < kSharedFrom || e.bytes.size() < kSharedFrom) return std::nullopt;
    const std::string_view old_bytes = base_.substr(e.offset, e.length);
    // The candidates for one place are all counted against the same bytes.
    if (!finder_ || finder_->before().data() != old_bytes.data() ||
        finder_->before().size() != old_bytes.size()) {
      finder_.emplace(old_bytes);
    }
    // Below about a third kept, searching and counting the parts costs
    // more than counting the edit whole.
    const std::vector<SharedRun> runs = finder_->find(e.bytes, kSharedRun, 3);
    std::size_t kept = 0;
    for (const SharedRun& r : runs) kept += r.length;
    if (kept < e.bytes.size() / 3) return std::nullopt;
    std::vector<TextEdit> parts;
    parts.reserve(runs.size() + 1);
    std::size_t a = 0;
    std::size_t b = 0;
    auto add = [&](std::size_t to_a, std::size_t to_b) {
      if (to_a > a || to_b > b) {
        parts.push_back({e.offset + a, to_a - a, e.bytes.substr(b, to_b - b)});
      }
    };
    for (const SharedRun& r : runs) {
      add(r.before, r.after);
      a = r.before + r.length;
      b = r.after + r.length;
    }
    add(old_bytes.size(), e.bytes.size());
    if (parts.empty()) return index_.total();
    if (!by_pieces(parts)) return std::nullopt;
    Scan scan;
    const std::uint64_t total = count_by_pieces(EditedText(base_, parts), scan);
    remember(e, scan);
    return total;
  }

  // The last piece boundary at or before `q` whose pieces before it cannot
  // read the base at `q` or later (see horizon() above), as a piece index.
  std::size_t restart(std::size_t q) const {
    const auto* s = reinterpret_cast<const unsigned char*>(base_.data());
    const PreTokenizer& pre = tok_.pretokenizer();
    std::size_t i = index_.pieces_ending_by(q);
    if (i == 0) return 0;
    std::size_t p = index_.boundary(i);
    std::size_t letters = run_end(pre, s, p, q, kLetterRun);
    std::size_t spaces = run_end(pre, s, p, q, kSpace);
    while (i > 0) {
      if (std::max(letters, spaces) + kLookahead <= q) return i;
      // A run from the previous boundary goes on into this one only when it
      // covers the whole previous piece.
      const std::size_t prev = index_.boundary(i - 1);
      const std::size_t l = run_end(pre, s, prev, p, kLetterRun);
      const std::size_t w = run_end(pre, s, prev, p, kSpace);
      letters = l == p ? letters : l;
      spaces = w == p ? spaces : w;
      p = prev;
      --i;
    }
    return 0;
  }

  // How one edit alone was counted: from base piece `from`, `tokens` in the
  // edited text up to base piece `synced` (kNone: to the end of the text).
  struct Scan {
    std::size_t from = 0;
    std::size_t synced = kNone;
    std::uint64_t tokens = 0;
  };
  struct Remembered {
    std::size_t length;
    std::size_t size;
    std::size_t hash;
    Scan scan;
  };
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  static std::size_t hash_of(std::string_view bytes) {
    return std::hash<std::string_view>{}(bytes);
  }

  void remember(const TextEdit& e, const Scan& scan) const {
    remembered_.emplace(e.offset, Remembered{e.length, e.bytes.size(), hash_of(e.bytes), scan});
  }

  // Edits that were each counted alone before, far enough apart that each
  // one's pieces resync before the next one's (safe) restart point, whose
  // look-ahead the last piece read cannot pass either, count together
  // as the sum of their changes: counting them together would read exactly
  // the same pieces.
  std::optional<std::uint64_t> from_single_edits(std::span<const TextEdit> edits) const {
    if (remembered_.empty()) return std::nullopt;
    std::uint64_t total = 0;
    std::size_t synced = 0;
    for (const TextEdit& e : edits) {
      const Scan* found = nullptr;
      auto [lo, hi] = remembered_.equal_range(e.offset);
      for (auto it = lo; it != hi && found == nullptr; ++it) {
        const Remembered& r = it->second;
        if (r.length == e.length && r.size == e.bytes.size() && r.hash == hash_of(e.bytes)) {
          found = &r.scan;
        }
      }
      // Only a restart point after the first piece is known to be one that
      // no earlier piece reads past (restart() falls back to the start).
      if (found == nullptr || synced == kNone) return std::nullopt;
      if (&e != edits.data() && found->from <= synced) return std::nullopt;
      total += index_.tokens_before(found->from) - index_.tokens_before(synced) + found->tokens;
      synced = found->synced;
    }
    if (synced == kNone) return total;
    return total + index_.total() - index_.tokens_before(synced);
  }

  std::uint64_t count_by_pieces(const EditedText& text, Scan& scan) const {
    const auto& placed = text.placed();
    const std::size_t m = placed.size();
    Window window(text, tok_.pretokenizer(), window_);
    PieceCache& cache = tok_.piece_cache();
    std::uint64_t total = 0;
    std::size_t synced = 0;  // piece index of the base where the counts hold
    std::size_t k = 0;       // the first edit not yet read past
    std::size_t from = restart(placed[0].old_begin);
    scan.from = from;
    while (k < m) {
      total += index_.tokens_before(from) - index_.tokens_before(synced);
      std::size_t pos = text.to_new(index_.boundary(from), k);
      const std::size_t first = k;
      bool resynced = false;
      while (!resynced) {
        if (pos == text.size()) {
          scan.tokens = total - index_.tokens_before(scan.from);
          return total;
        }
        const std::size_t e = window.piece_end(pos, placed[k < m ? k : m - 1].new_end);
        total += tok_.piece_tokens(cache, window.data_at(pos), e - pos);
        pos = e;
        while (k < m && pos >= placed[k].new_end) ++k;
        if (k == first || (k < m && pos > placed[k].new_begin)) continue;
        std::size_t at;
        if (!index_.is_boundary(text.to_base(pos, k), at)) continue;
        if (k == m) {
          synced = at;
          scan.synced = at;
          resynced = true;
          break;
        }
        const std::size_t next = restart(placed[k].old_begin);
        if (at <= next) {
          synced = at;
          from = next;
          resynced = true;
        }
      }
    }
    scan.tokens = total - index_.tokens_before(scan.from);
    return total + index_.total() - index_.tokens_before(synced);
  }

  const O200kTokenizer& tok_;
  const TokenEstimator& full_;
  std::string_view base_;
  std::size_t window_;
  PieceIndex index_;
  // The bytes the last large edit replaced, searched for the runs that
  // the next edit of them keeps.
  mutable std::optional<SharedRunFinder> finder_;
  // Single edits counted so far, by offset. A counter serves one thread.
  mutable std::unordered_multimap<std::size_t, Remembered> remembered_;
};

}  // namespace

std::unique_ptr<EditCounter> make_edit_counter(const O200kTokenizer& tok,
                                               const TokenEstimator& full, std::string_view base,
                                               std::size_t window) {
  if (base.size() < std::numeric_limits<std::uint32_t>::max() && is_valid_utf8(base) &&
      !O200kTokenizer::has_special(base)) {
    return std::make_unique<IndexedEditCounter>(tok, full, base, std::max<std::size_t>(window, 1));
  }
  return full.TokenEstimator::count_for_edits(base);
}

}  // namespace quillmere::tokenizer
