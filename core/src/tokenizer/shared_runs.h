// Long runs of bytes that two texts share, in order: how a rewritten copy of
// a text (minified, reframed, with references put in) keeps most of it.
#ifndef QUILLMERE_TOKENIZER_SHARED_RUNS_H_
#define QUILLMERE_TOKENIZER_SHARED_RUNS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere::tokenizer {

struct SharedRun {
  std::size_t before = 0;  // where the run starts in `before`
  std::size_t after = 0;   // and in `after`
  std::size_t length = 0;
};

// Finds the runs of at least `min_run` bytes (64 or more) that `before` and
// a text `after` hold byte for byte, greedily from the start: each run lies
// after the previous one in both texts, so the runs and the gaps between
// them spell `after` as a series of edits of `before`. Runs start and end on
// character starts of both texts (a run never cuts a UTF-8 sequence that
// either text holds). The search is content-defined and linear in the two
// sizes: a run much longer than 64 bytes is found, a short one may be
// missed; a run is only ever reported where the bytes agree. A search that
// finds, after its first 1 KB, less than one byte in `min_share` kept gives
// up and reports no runs. `before` is read once, as far as the searches
// need it, for any number of `after` texts; it must outlive the finder.
class SharedRunFinder {
 public:
  explicit SharedRunFinder(std::string_view before);
  std::vector<SharedRun> find(std::string_view after, std::size_t min_run, std::size_t min_share);
  std::string_view before() const { return before_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Anchor {
    std::size_t end;   // the anchor's window ends here
    std::size_t next;  // the next anchor with the same hash
  };
  // The anchors with one hash, in order, and how far the current search
  // has walked them.
  struct Chain {
    std::uint64_t hash = 0;
    std::size_t head = kNone;  // kNone: an empty slot
    std::size_t tail = kNone;
    std::size_t cursor = kNone;
    std::uint64_t search = 0;  // the search the cursor belongs to
  };
  // Hashes `before` on to `to` at least, filing its anchors.
  void read_before(std::size_t to);
  // Up to kTries anchors with `hash` whose windows end at `from` or later,
  // nearest first, into `out`; how many.
  std::size_t nearest(std::uint64_t hash, std::size_t from, std::size_t* out);
  std::size_t slot_of(std::uint64_t hash) const;
  Chain& chain_of(std::uint64_t hash);

  std::string_view before_;
  std::size_t read_ = 0;         // how far `before` is hashed
  std::uint64_t hash_ = 0;       // the gear hash there
  std::vector<Anchor> anchors_;  // in the order they stand
  std::vector<Chain> table_;     // by hash, open addressing, at most half full
  std::size_t chains_ = 0;
  std::uint64_t search_ = 0;
};

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_SHARED_RUNS_H_
