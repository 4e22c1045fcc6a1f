#include "quillmere/json_prune.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

// At most this many exact measurements per candidate array and prune.
constexpr int kExactChecksPerCandidate = 16;
// A marker puts two objects where the item was. An item whose array already
// sits this deep would make the output deeper than the reader accepts, so it
// is never dropped.
constexpr std::size_t kMarkerDepth = 2;

struct Candidate {
  std::string path;
  std::string pointer;
  const json::Array* items = nullptr;  // inside PreparedPrune::State::document
  std::size_t depth = 0;               // containers from the root to the array, itself included
  bool preserved = false;
  // Record index per position; empty for a preserved candidate.
  std::vector<std::size_t> records;
};

struct Record {
  std::string json;
  std::string shape;
  std::string hash;
  std::string marker;
  double score = 0.0;
  bool signal = false;
  bool edge = false;
  std::size_t candidate = 0;
  std::size_t index = 0;
  std::int64_t item_tokens = 0;
  std::int64_t item_bytes = 0;
  std::int64_t marker_tokens = 0;
  std::int64_t marker_bytes = 0;
  bool prunable = false;
};

struct Stats {
  double median = 0.0;
  double mad = 0.0;
};

// RFC 6901: "~" first, then "/".
void append_pointer_token(std::string_view name, std::string& out) {
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// Visits the candidate arrays of `value` in document order: each value before
// the values inside it, members and items in their order. A candidate's items
// are not visited; the item of a one-item array is, under the same path.
template <class Visit>
void walk_candidates(const json::Value& value, const std::string& path, const std::string& pointer,
                     std::size_t depth, Visit& visit) {
  if (value.is_array()) {
    const json::Array& arr = value.get_array();
    if (arr.size() >= 2) {
      visit(arr, path, pointer, depth + 1);
      return;
    }
    if (arr.size() == 1) walk_candidates(arr[0], path, pointer + "/0", depth + 1, visit);
    return;
  }
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      std::string_view name(member.key().data(), member.key().size());
      std::string child_path = path.empty() ? std::string(name) : path + "." + std::string(name);
      std::string child_pointer = pointer + "/";
      append_pointer_token(name, child_pointer);
      walk_candidates(member.value(), child_path, child_pointer, depth + 1, visit);
    }
  }
}

// The same walk over a mutable document, yielding only the arrays, in the
// same order and so with the same candidate numbers.
template <class Visit>
void walk_candidate_arrays(json::Value& value, Visit& visit) {
  if (value.is_array()) {
    json::Array& arr = value.get_array();
    if (arr.size() >= 2) {
      visit(arr);
      return;
    }
    if (arr.size() == 1) walk_candidate_arrays(arr[0], visit);
    return;
  }
  if (value.is_object()) {
    for (auto& member : value.get_object()) walk_candidate_arrays(member.value(), visit);
  }
}

// Whether some value sits at the dotted `rest` below `value`: objects are
// entered by member name (a name may hold dots itself), arrays through every
// item, as positions do not appear in paths. The path from the document's
// root to a value is fixed, so each value is visited at most once.
bool reaches(const json::Value& value, std::string_view rest) {
  if (value.is_array()) {
    for (const auto& item : value.get_array()) {
      if (reaches(item, rest)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& member : value.get_object()) {
    std::string_view name(member.key().data(), member.key().size());
    if (rest == name) return true;
    if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '.' &&
        reaches(member.value(), rest.substr(name.size() + 1))) {
      return true;
    }
  }
  return false;
}

// A candidate is preserved when a preserve path names it, or names something
// inside its items (dropping an item would take that along). A path that
// leads nowhere in the document protects nothing, the root array included.
bool is_preserved(const Candidate& c, const std::vector<std::string>& preserve_paths) {
  for (const std::string& p : preserve_paths) {
    if (p == c.path) return true;
    std::string_view rest = p;
    if (!c.path.empty()) {
      if (!(p.size() > c.path.size() && rest.starts_with(c.path) && p[c.path.size()] == '.')) {
        continue;
      }
      rest.remove_prefix(c.path.size() + 1);
    }
    for (const auto& item : *c.items) {
      if (reaches(item, rest)) return true;
    }
  }
  return false;
}

std::optional<double> as_double(const json::Value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

double median_of_sorted(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

std::unordered_map<std::string, Stats> candidate_stats(const json::Array& items) {
  std::unordered_map<std::string, std::vector<double>> values;
  for (const auto& item : items) {
    if (auto x = as_double(item)) {
      values["$self"].push_back(*x);
    } else if (item.is_object()) {
      for (const auto& member : item.get_object()) {
        if (auto y = as_double(member.value())) {
          values[std::string(member.key().data(), member.key().size())].push_back(*y);
        }
      }
    }
  }
  std::unordered_map<std::string, Stats> stats;
  for (auto& [key, xs] : values) {
    if (xs.size() < 2) continue;
    std::sort(xs.begin(), xs.end());
    Stats s;
    s.median = median_of_sorted(xs);
    std::vector<double> deviations;
    deviations.reserve(xs.size());
    for (double x : xs) deviations.push_back(std::fabs(x - s.median));
    std::sort(deviations.begin(), deviations.end());
    s.mad = median_of_sorted(deviations);
    stats.emplace(key, s);
  }
  return stats;
}

double z_score(double x, const Stats& s) {
  if (s.mad > 0) return std::fabs(x - s.median) / (1.4826 * s.mad);
  return x == s.median ? 0.0 : 1000.0;
}

double item_score(const json::Value& item, const std::unordered_map<std::string, Stats>& stats) {
  if (auto x = as_double(item)) {
    auto it = stats.find("$self");
    return it == stats.end() ? 0.0 : z_score(*x, it->second);
  }
  if (!item.is_object()) return 0.0;
  double best = 0.0;
  bool any = false;
  for (const auto& member : item.get_object()) {
    auto y = as_double(member.value());
    if (!y) continue;
    auto it = stats.find(std::string(member.key().data(), member.key().size()));
    if (it == stats.end()) continue;
    double z = z_score(*y, it->second);
    if (!any || z > best) best = z;
    any = true;
  }
  return best;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool member_signals(std::string_view lowered, const json::Value& v) {
  static constexpr std::string_view kFlags[] = {"ok", "valid", "passed", "success", "healthy"};
  static constexpr std::string_view kCounts[] = {"error_count", "retry_count", "failure_count",
                                                 "failures",    "errors",      "retries"};
  static constexpr std::string_view kStatuses[] = {"status", "status_code", "http_status", "code"};
  auto listed = [&](const auto& names) {
    return std::find(std::begin(names), std::end(names), lowered) != std::end(names);
  };
  if (listed(kFlags)) return v.is_bool() && !v.get_bool();
  if (listed(kCounts)) {
    auto x = as_double(v);
    return x && *x > 0;
  }
  if (listed(kStatuses)) {
    if (v.is_int64()) return v.get_int64() >= 400 && v.get_int64() <= 599;
    if (v.is_uint64()) return v.get_uint64() >= 400 && v.get_uint64() <= 599;
  }
  return false;
}

bool item_signals(const json::Value& item) {
  if (!item.is_object()) return false;
  for (const auto& member : item.get_object()) {
    if (member_signals(ascii_lower(std::string_view(member.key().data(), member.key().size())),
                       member.value())) {
      return true;
    }
  }
  return false;
}

std::string item_shape(const json::Value& item) {
  switch (item.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      break;
  }
  std::vector<std::string_view> names;
  for (const auto& member : item.get_object()) {
    names.emplace_back(member.key().data(), member.key().size());
  }
  std::sort(names.begin(), names.end());  // char_traits<char> compares bytes unsigned
  std::string shape;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) shape += ',';
    shape += names[i];
  }
  return shape;
}

// Whether record `a` is restored before record `b`: signal first, then the
// higher score, then edge items. Scores that cannot be compared (NaN) tie.
bool restores_before(const Record& a, const Record& b) {
  if (a.signal != b.signal) return a.signal;
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  if (a.edge != b.edge) return a.edge;
  return false;
}

// Stable merge sort. Unlike std::stable_sort it needs no strict weak order:
// a comparator with incomparable values (NaN scores) still gives a
// well-defined permutation.
template <class T, class Before>
void stable_merge_sort(std::vector<T>& v, Before before) {
  const std::size_t n = v.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n);
      std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = before(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) buffer[k++] = v[i++];
      while (j < hi) buffer[k++] = v[j++];
    }
    v.swap(buffer);
  }
}

}  // namespace

struct PreparedPrune::State {
  PruneOutcomeKind early = PruneOutcomeKind::kPruned;  // kPruned: prune at the given ratio
  std::string error;
  json::Value document;
  std::string store_namespace;
  std::vector<Candidate> candidates;
  std::vector<Record> records;
  std::vector<std::size_t> order;  // prunable records in restoration order
  std::int64_t marker_tokens = 0;  // TM
  std::int64_t item_tokens = 0;    // TI
  std::int64_t marker_bytes = 0;   // BM
  const TokenEstimator* counter = nullptr;
};

PreparedPrune::PreparedPrune(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedPrune::PreparedPrune(PreparedPrune&&) noexcept = default;
PreparedPrune& PreparedPrune::operator=(PreparedPrune&&) noexcept = default;
PreparedPrune::~PreparedPrune() = default;

PreparedPrune prepare_prune(std::string_view text, const PruneParams& params,
                            const TokenEstimator& counter) {
  auto st = std::make_unique<PreparedPrune::State>();
  st->counter = &counter;
  st->store_namespace = params.store_namespace;
  if (text.empty()) {
    st->early = PruneOutcomeKind::kNothingToPrune;
    return PreparedPrune(std::move(st));
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    st->early = PruneOutcomeKind::kNotApplicable;
    st->error = parsed.error().message;
    return PreparedPrune(std::move(st));
  }
  st->document = std::move(*parsed);

  auto visit = [&](const json::Array& arr, const std::string& path, const std::string& pointer,
                   std::size_t depth) {
    Candidate c;
    c.path = path;
    c.pointer = pointer;
    c.items = &arr;
    c.depth = depth;
    st->candidates.push_back(std::move(c));
  };
  walk_candidates(st->document, std::string(), std::string(), 0, visit);

  for (std::size_t ci = 0; ci < st->candidates.size(); ++ci) {
    Candidate& c = st->candidates[ci];
    c.preserved = is_preserved(c, params.preserve_paths);
    if (c.preserved) continue;
    const auto stats = candidate_stats(*c.items);
    const bool markable = c.depth + kMarkerDepth <= json::kMaxDepth;
    const std::size_t n = c.items->size();
    c.records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const json::Value& item = (*c.items)[i];
      Record r;
      r.json = json::write_compact(item);
      r.shape = item_shape(item);
      r.hash = sha256_hex(r.json);
      r.marker = reference_marker_json(r.hash, params.store_namespace);
      r.score = item_score(item, stats);
      r.signal = item_signals(item);
      r.edge = i == 0 || i + 1 == n;
      r.candidate = ci;
      r.index = i;
      r.item_tokens = static_cast<std::int64_t>(counter.count_tokens(r.json));
      r.item_bytes = static_cast<std::int64_t>(r.json.size());
      r.marker_tokens = static_cast<std::int64_t>(counter.count_tokens(r.marker));
      r.marker_bytes = static_cast<std::int64_t>(r.marker.size());
      r.prunable = markable && r.marker_tokens < r.item_tokens;
      c.records.push_back(st->records.size());
      st->records.push_back(std::move(r));
    }
  }

  // Restoration order: group by shape, best first within a group, groups by
  // their best record (ties in byte order of the shape), then take turns.
  std::map<std::string, std::vector<std::size_t>> by_shape;
  for (std::size_t ri = 0; ri < st->records.size(); ++ri) {
    const Record& r = st->records[ri];
    if (!r.prunable) continue;
    by_shape[r.shape].push_back(ri);
    st->marker_tokens += r.marker_tokens;
    st->item_tokens += r.item_tokens;
    st->marker_bytes += r.marker_bytes;
  }
  const auto& records = st->records;
  auto before = [&](std::size_t a, std::size_t b) {
    return restores_before(records[a], records[b]);
  };
  std::vector<std::vector<std::size_t>> groups;
  groups.reserve(by_shape.size());
  for (auto& [shape, members] : by_shape) {
    stable_merge_sort(members, before);
    groups.push_back(std::move(members));
  }
  std::vector<std::size_t> active(groups.size());  // group numbers, best first record first
  for (std::size_t g = 0; g < groups.size(); ++g) active[g] = g;
  stable_merge_sort(
      active, [&](std::size_t a, std::size_t b) { return before(groups[a][0], groups[b][0]); });
  // Take turns; a group leaves the turn once it is used up, so the whole
  // order costs one step per record however uneven the groups are.
  st->order.reserve(st->records.size());
  for (std::size_t round = 0; !active.empty(); ++round) {
    std::size_t still = 0;
    for (std::size_t g : active) {
      st->order.push_back(groups[g][round]);
      if (round + 1 < groups[g].size()) active[still++] = g;
    }
    active.resize(still);
  }
  return PreparedPrune(std::move(st));
}

PruneSelection select_items(const PreparedPrune& prepared, double keep_ratio) {
  const PreparedPrune::State& st = *prepared.state_;
  PruneSelection sel;
  if (keep_ratio >= 1.0) return sel;  // nothing to prune
  if (st.early != PruneOutcomeKind::kPruned) {
    sel.kind_ = st.early;
    sel.error_ = st.error;
    return sel;
  }
  if (!(keep_ratio > 0.0)) keep_ratio = 0.0;  // below 0 (or NaN) counts as 0

  // Keep flags: records that are not prunable stay from the start.
  std::vector<char>& keep = sel.keep_;
  keep.assign(st.records.size(), 0);
  for (std::size_t ri = 0; ri < st.records.size(); ++ri) keep[ri] = st.records[ri].prunable ? 0 : 1;

  const std::int64_t extra =
      std::llround(static_cast<double>(st.item_tokens - st.marker_tokens) * keep_ratio);
  const std::int64_t budget = st.marker_tokens + extra;

  // Exact measurements. The candidate array as it is written now (B) is kept
  // per candidate with the offset of every item, built when first needed and
  // again only after a cheap-bound restore changed it; the array with one
  // more item kept (A) is B with that item's marker swapped for the item.
  struct CurrentArray {
    bool valid = false;
    std::string text;
    std::vector<std::size_t> offsets;  // where each position's text begins
    std::int64_t tokens = 0;
  };
  std::vector<int> checks(st.candidates.size(), 0);
  std::vector<CurrentArray> current(st.candidates.size());
  std::string with_text;
  auto build_current = [&](std::size_t ci) {
    const Candidate& c = st.candidates[ci];
    CurrentArray& cur = current[ci];
    cur.text.clear();
    cur.offsets.resize(c.records.size());
    cur.text += '[';
    for (std::size_t pos = 0; pos < c.records.size(); ++pos) {
      const std::size_t ri = c.records[pos];
      if (pos > 0) cur.text += ',';
      cur.offsets[pos] = cur.text.size();
      cur.text += keep[ri] ? st.records[ri].json : st.records[ri].marker;
    }
    cur.text += ']';
    cur.tokens = static_cast<std::int64_t>(st.counter->count_tokens(cur.text));
    cur.valid = true;
  };

  std::int64_t t = st.marker_tokens;
  std::int64_t b = st.marker_bytes;
  std::int64_t n = 0;
  for (std::size_t ri : st.order) {
    const Record& r = st.records[ri];
    const std::int64_t b2 = b + r.item_bytes - r.marker_bytes;
    const std::int64_t t2 = t + r.item_tokens - r.marker_tokens;
    const std::int64_t slack = 32 + n / 2;
    if (b2 <= budget || t2 + slack <= budget) {
      keep[ri] = 1;
      t = t2;
      b = b2;
      ++n;
      current[r.candidate].valid = false;
      continue;
    }
    if (checks[r.candidate] >= kExactChecksPerCandidate) continue;
    ++checks[r.candidate];
    CurrentArray& cur = current[r.candidate];
    if (!cur.valid) build_current(r.candidate);
    const std::size_t at = cur.offsets[r.index];
    with_text.assign(cur.text, 0, at);
    with_text += r.json;
    with_text.append(cur.text, at + r.marker.size(), std::string::npos);
    const std::int64_t with_item = static_cast<std::int64_t>(st.counter->count_tokens(with_text));
    const std::int64_t without_item = cur.tokens;
    if (t + (with_item - without_item) <= budget) {
      keep[ri] = 1;
      t += with_item - without_item;
      b = b2;
      ++n;
      cur.text.swap(with_text);
      cur.tokens = with_item;
      // An item may have fewer bytes than its marker: add, then subtract.
      for (std::size_t pos = r.index + 1; pos < cur.offsets.size(); ++pos) {
        cur.offsets[pos] = cur.offsets[pos] + r.json.size() - r.marker.size();
      }
    }
  }
  for (char k : keep) {
    if (!k) {
      sel.kind_ = PruneOutcomeKind::kPruned;
      break;
    }
  }
  if (sel.kind_ != PruneOutcomeKind::kPruned) keep.clear();  // nothing to prune
  return sel;
}

namespace {

// The compact writer's output for the pruned document, written straight from
// the parsed document and the records: the same walk as the candidate search.
void write_pruned_value(const std::vector<Candidate>& candidates,
                        const std::vector<Record>& records, const std::vector<char>& keep,
                        const json::Value& value, std::size_t& next_candidate, std::string& out) {
  if (value.is_array()) {
    const json::Array& arr = value.get_array();
    if (arr.size() >= 2) {
      const Candidate& c = candidates[next_candidate++];
      if (c.preserved) {
        json::append_compact(value, out);
        return;
      }
      out += '[';
      for (std::size_t pos = 0; pos < c.records.size(); ++pos) {
        if (pos > 0) out += ',';
        const Record& r = records[c.records[pos]];
        out += keep[c.records[pos]] ? r.json : r.marker;
      }
      out += ']';
      return;
    }
    out += '[';
    if (arr.size() == 1) write_pruned_value(candidates, records, keep, arr[0], next_candidate, out);
    out += ']';
    return;
  }
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& member : value.get_object()) {
      if (!first) out += ',';
      first = false;
      json::append_string_literal(std::string_view(member.key().data(), member.key().size()), out);
      out += ':';
      write_pruned_value(candidates, records, keep, member.value(), next_candidate, out);
    }
    out += '}';
    return;
  }
  json::append_compact(value, out);
}

}  // namespace

std::string write_pruned(const PreparedPrune& prepared, const PruneSelection& selection) {
  if (selection.kind_ != PruneOutcomeKind::kPruned) return std::string();
  const PreparedPrune::State& st = *prepared.state_;
  std::string out;
  std::size_t next_candidate = 0;
  write_pruned_value(st.candidates, st.records, selection.keep_, st.document, next_candidate, out);
  return out;
}

std::vector<DroppedItem> dropped_items(const PreparedPrune& prepared,
                                       const PruneSelection& selection) {
  std::vector<DroppedItem> dropped;
  if (selection.kind_ != PruneOutcomeKind::kPruned) return dropped;
  const PreparedPrune::State& st = *prepared.state_;
  for (const Candidate& c : st.candidates) {
    for (std::size_t pos = 0; pos < c.records.size(); ++pos) {
      const std::size_t ri = c.records[pos];
      if (selection.keep_[ri]) continue;
      const Record& r = st.records[ri];
      dropped.push_back(DroppedItem{r.hash, r.json, c.pointer + "/" + std::to_string(pos)});
    }
  }
  return dropped;
}

PruneOutcome materialize(const PreparedPrune& prepared, const PruneSelection& selection) {
  PruneOutcome out;
  out.kind = selection.kind_;
  out.error = selection.error_;
  if (selection.kind_ != PruneOutcomeKind::kPruned) return out;
  const PreparedPrune::State& st = *prepared.state_;
  out.dropped = dropped_items(prepared, selection);
  out.document = st.document;
  std::size_t ci = 0;
  auto replace = [&](json::Array& arr) {
    const Candidate& c = st.candidates[ci++];
    for (std::size_t pos = 0; pos < c.records.size(); ++pos) {
      const Record& r = st.records[c.records[pos]];
      if (!selection.keep_[c.records[pos]]) {
        arr[pos] = reference_marker_value(r.hash, st.store_namespace);
      }
    }
  };
  walk_candidate_arrays(out.document, replace);
  return out;
}

PruneOutcome prune_prepared(const PreparedPrune& prepared, double keep_ratio) {
  return materialize(prepared, select_items(prepared, keep_ratio));
}

PruneOutcome prune_json(std::string_view text, const PruneParams& params,
                        const TokenEstimator& counter) {
  if (text.empty() || params.keep_ratio >= 1.0) return PruneOutcome{};
  return prune_prepared(prepare_prune(text, params, counter), params.keep_ratio);
}

std::uint64_t count_reference_markers(const json::Value& value) {
  std::uint64_t n = 0;
  if (value.is_object()) {
    const json::Object& obj = value.get_object();
    if (obj.contains("$qm_ref")) ++n;
    for (const auto& member : obj) n += count_reference_markers(member.value());
  } else if (value.is_array()) {
    for (const auto& item : value.get_array()) n += count_reference_markers(item);
  }
  return n;
}

std::uint64_t count_array_items(const json::Value& value) {
  std::uint64_t n = 0;
  if (value.is_object()) {
    for (const auto& member : value.get_object()) n += count_array_items(member.value());
  } else if (value.is_array()) {
    const json::Array& arr = value.get_array();
    n += arr.size();
    for (const auto& item : arr) n += count_array_items(item);
  }
  return n;
}

}  // namespace quillmere
