// JSON pruning: the one lossy transform. It drops items from the arrays of a
// JSON document and puts a reference marker in the place of each dropped item,
// keeping the items most worth keeping within a token budget set by a keep
// ratio. It is a pure operation: filing the dropped originals in the retrieval
// store and deciding whether the pruned text is adopted are the caller's.
//
// Which items stay, in this order of precedence:
//  1. an item whose marker would not cost fewer tokens than the item itself is
//     never dropped;
//  2. the other items are restored, in priority order, until the budget is
//     used up. Items that signal a problem (a false "ok", a non-zero error
//     count, an HTTP error status) come first, then statistical outliers among
//     the array's numbers, then the first and last item of the array; and the
//     order takes turns among item shapes, so that the best item of every
//     shape comes before the second item of any shape.
//
// Candidate arrays are the arrays of at least two items; an array nested in a
// candidate is part of an item and is kept or dropped with it.
#ifndef QUILLMERE_JSON_PRUNE_H_
#define QUILLMERE_JSON_PRUNE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/json.h"
#include "quillmere/tokens.h"

namespace quillmere {

struct PruneParams {
  // Dotted paths (member names joined with ".", no array positions, "" for
  // the root) of arrays that must not be pruned. A path protects the array at
  // that path and every candidate on the way to it whose items hold something
  // at the rest of the path. A path that leads nowhere protects nothing.
  std::vector<std::string> preserve_paths;
  // Written into every marker.
  std::string store_namespace = "default";
  // Share of the possible savings given back to keeping items: below 0 counts
  // as 0; 1 or more means no pruning at all.
  double keep_ratio = 0.0;
};

// One item that the pruner replaced by its marker.
struct DroppedItem {
  std::string hash;     // lower-case hex SHA-256 of `json`, as in the marker
  std::string json;     // the item's compact JSON: the bytes retrieval gives back
  std::string pointer;  // RFC 6901 pointer of the item in the document
};

enum class PruneOutcomeKind { kNothingToPrune, kNotApplicable, kPruned };

struct PruneOutcome {
  PruneOutcomeKind kind = PruneOutcomeKind::kNothingToPrune;
  // kNotApplicable: the reader's error for text that is not valid JSON.
  std::string error;
  // kPruned: the document with every dropped item replaced by its marker
  // (array lengths unchanged), and the dropped items in document order.
  json::Value document;
  std::vector<DroppedItem> dropped;
};

// Prunes `text` with `params`, counting tokens with `counter`. Never fails:
// text that is not JSON gives kNotApplicable.
PruneOutcome prune_json(std::string_view text, const PruneParams& params,
                        const TokenEstimator& counter);

class PruneSelection;

// The part of pruning that does not depend on the keep ratio (parsing, the
// candidate arrays, statistics, item records, their costs and their
// restoration order), done once so that one text can be pruned at several
// keep ratios cheaply. prune_prepared(prepare_prune(t, p, c), r) gives
// exactly what prune_json(t, p with keep_ratio r, c) gives.
class PreparedPrune {
 public:
  PreparedPrune(PreparedPrune&&) noexcept;
  PreparedPrune& operator=(PreparedPrune&&) noexcept;
  ~PreparedPrune();

 private:
  struct State;
  explicit PreparedPrune(std::unique_ptr<State> state);
  friend class PruneSelection;
  friend PreparedPrune prepare_prune(std::string_view, const PruneParams&, const TokenEstimator&);
  friend PruneSelection select_items(const PreparedPrune&, double);
  friend std::string write_pruned(const PreparedPrune&, const PruneSelection&);
  friend std::vector<DroppedItem> dropped_items(const PreparedPrune&, const PruneSelection&);
  friend PruneOutcome materialize(const PreparedPrune&, const PruneSelection&);
  std::unique_ptr<State> state_;
};

// `params.keep_ratio` is not read. The text and the parameters are copied;
// `counter` is referenced and must outlive the result.
PreparedPrune prepare_prune(std::string_view text, const PruneParams& params,
                            const TokenEstimator& counter);

// Which items one keep ratio keeps: the outcome's kind without its document.
// Only meaningful with the PreparedPrune it was made from.
class PruneSelection {
 public:
  PruneOutcomeKind kind() const { return kind_; }
  const std::string& error() const { return error_; }

 private:
  friend PruneSelection select_items(const PreparedPrune&, double);
  friend std::string write_pruned(const PreparedPrune&, const PruneSelection&);
  friend std::vector<DroppedItem> dropped_items(const PreparedPrune&, const PruneSelection&);
  friend PruneOutcome materialize(const PreparedPrune&, const PruneSelection&);
  PruneOutcomeKind kind_ = PruneOutcomeKind::kNothingToPrune;
  std::string error_;
  std::vector<char> keep_;  // one flag per item record
};

PruneSelection select_items(const PreparedPrune& prepared, double keep_ratio);

// For a kPruned selection: the pruned document written as compact JSON, made
// without building the document (byte for byte write_compact of it); its
// dropped items in document order; and the whole outcome. For any other kind
// these give "", nothing, and an outcome of that kind.
std::string write_pruned(const PreparedPrune& prepared, const PruneSelection& selection);
std::vector<DroppedItem> dropped_items(const PreparedPrune& prepared,
                                       const PruneSelection& selection);
PruneOutcome materialize(const PreparedPrune& prepared, const PruneSelection& selection);

// materialize(prepared, select_items(prepared, keep_ratio)).
PruneOutcome prune_prepared(const PreparedPrune& prepared, double keep_ratio);

// Number of objects, at any depth, that have a member "$qm_ref".
std::uint64_t count_reference_markers(const json::Value& value);

// Number of array elements at every depth (markers included).
std::uint64_t count_array_items(const json::Value& value);

}  // namespace quillmere

#endif  // QUILLMERE_JSON_PRUNE_H_
