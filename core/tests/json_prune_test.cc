/*
 * Tests the JSON pruner, which turns array items into reference markers that carry a hash and a
 * store namespace. The tests check which items survive at a given keep ratio, which preserve paths
 * protect an array, and what the markers and dropped entries record. Items are padded to one
 * compact size, so a keep ratio maps to an exact count of kept items and the restoration-order
 * cases can name positions. Property tests put the dropped items back into a memory store and
 * require the rebuilt document to equal the compact input. They also check that prepare_prune
 * followed by select_items, materialize or write_pruned agrees with a single prune_json call.
 */
#include "quillmere/json_prune.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prune_test_support.h"
#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

using testing_support::ByteEstimator;
using testing_support::RecordGenerator;
using testing_support::restore_markers;

// padded subtracts each item's unpadded compact size from this, so every item passed to it must
// start shorter than this many bytes.
constexpr std::size_t kPaddedLength = 300;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a failed
// parse is reported with its text, and a default Value is returned so the test keeps running.
json::Value parse_or_die(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Appends a "pad" member so that the object's compact form is exactly
// kPaddedLength bytes: every item then costs the same, well above its marker.
json::Value padded(json::Value item) {
  json::Object& obj = item.get_object();
  // Setting an empty pad first makes the measured length include the key and its quotes. Each x
  // then adds exactly one byte: {"a":1,"pad":""} is 16 bytes, so pad gets 284 x's and the item is
  // 300.
  obj["pad"] = "";
  const std::size_t length = json::write_compact(item).size();
  obj["pad"] = std::string(kPaddedLength - length, 'x');
  return item;
}

std::string padded_array(std::string_view items_json) {
  json::Array out;
  const json::Value items = parse_or_die(items_json);
  // Every element of items_json must be an object, since padded calls get_object on it.
  for (const auto& item : items.get_array()) out.push_back(padded(item));
  return json::write_compact(json::Value(std::move(out)));
}

// Any object holding "$qm_ref" counts, whatever the member's value is.
bool is_marker(const json::Value& v) { return v.is_object() && v.get_object().contains("$qm_ref"); }

// Positions of a root array that survived pruning.
std::set<std::size_t> kept_positions(const PruneOutcome& out, std::size_t size) {
  std::set<std::size_t> kept;
  // Outcomes other than kPruned count as keeping the whole array, and the document is not read.
  if (out.kind != PruneOutcomeKind::kPruned) {
    for (std::size_t i = 0; i < size; ++i) kept.insert(i);
    return kept;
  }
  const json::Array& arr = out.document.get_array();
  // Markers take the dropped items' places, so an index in the pruned array is the item's original
  // position.
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!is_marker(arr[i])) kept.insert(i);
  }
  return kept;
}

// With equal-sized items and one token per byte, a keep ratio of
// (k + 0.5) / n pays for exactly k restored items: the first k of the
// restoration order.
PruneOutcome keep_first(std::string_view text, std::size_t n, std::size_t k) {
  // Kept static so that the one estimator outlives every outcome built from it.
  static const ByteEstimator bytes;
  PruneParams params;
  // For n = 5 and k = 1 the ratio is 1.5 / 5 = 0.3; the extra half item places the budget midway
  // between k and k + 1 items, so neither boundary is met exactly.
  params.keep_ratio = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
  return prune_json(text, params, bytes);
}

// One restoration-order case: items are the unpadded array, keep is how many items the ratio pays
// for, and expected holds the root positions that must stay unmarked.
struct OrderCase {
  std::string name;
  std::string items;  // objects, padded before pruning
  std::size_t keep;
  std::set<std::size_t> expected;
};

class RestorationOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RestorationOrderTest, KeepsTheFirstItemsOfTheOrder) {
  const OrderCase& c = GetParam();
  const std::string text = padded_array(c.items);
  // n is counted from the padded text rather than from c.items, though both have the same length.
  const std::size_t n = parse_or_die(text).get_array().size();
  PruneOutcome out = keep_first(text, n, c.keep);
  // A case that pruned nothing would pass kept_positions trivially, so pruning must actually
  // happen.
  ASSERT_EQ(out.kind, PruneOutcomeKind::kPruned);
  EXPECT_EQ(kept_positions(out, n), c.expected);
}

// These cases fix the order in which items are restored. Failure signals come first: an integer
// HTTP error status (not 600, not 503.0), a false flag but not a null one, a flag name matched in
// lower case, and any error or retry count above zero, fractional counts included. Next come
// numeric outliers; when the MAD is zero, any value off the median scores. Then come the first and
// last items, and then the rest in document order. Items of different shapes take turns, and a
// shape holding a signal goes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestorationOrderTest,
    ::testing::Values(
        OrderCase{"http_error_status_first", R"([{"status":200},{"status":503}])", 1, {1}},
        OrderCase{
            "fractional_status_does_not_signal", R"([{"status":200},{"status":503.0}])", 1, {0}},
        OrderCase{"status_600_does_not_signal", R"([{"status":200},{"status":600}])", 1, {0}},
        OrderCase{"string_code_does_not_signal", R"([{"code":"200"},{"code":"500"}])", 1, {0}},
        OrderCase{"false_ok_first", R"([{"ok":true},{"ok":false}])", 1, {1}},
        OrderCase{
            "names_compared_in_lower_case", R"([{"Healthy":true},{"Healthy":false}])", 1, {1}},
        OrderCase{"null_ok_does_not_signal", R"([{"ok":true},{"ok":null}])", 1, {0}},
        OrderCase{"error_count_above_zero", R"([{"errors":0},{"errors":3}])", 1, {1}},
        OrderCase{"fractional_retry_count", R"([{"retry_count":0},{"retry_count":0.5}])", 1, {1}},
        OrderCase{
            "outlier_first", R"([{"ms":10},{"ms":11},{"ms":500},{"ms":12},{"ms":11}])", 1, {2}},
        OrderCase{"signal_before_outlier",
                  R"([{"ms":10,"ok":true},{"ms":11,"ok":true},{"ms":500,"ok":true},
                      {"ms":12,"ok":false},{"ms":11,"ok":true}])",
                  1,
                  {3}},
        OrderCase{"outlier_after_signal",
                  R"([{"ms":10,"ok":true},{"ms":11,"ok":true},{"ms":500,"ok":true},
                      {"ms":12,"ok":false},{"ms":11,"ok":true}])",
                  2,
                  {2, 3}},
        OrderCase{"zero_mad_scores_every_other_value",
                  R"([{"v":5},{"v":5},{"v":5},{"v":7},{"v":5}])",
                  1,
                  {3}},
        OrderCase{"edges_first", R"([{"a":1},{"a":1},{"a":1},{"a":1},{"a":1}])", 2, {0, 4}},
        OrderCase{
            "then_document_order", R"([{"a":1},{"a":1},{"a":1},{"a":1},{"a":1}])", 3, {0, 1, 4}},
        OrderCase{
            "one_of_each_shape", R"([{"a":1},{"a":1},{"a":1},{"b":1},{"b":1},{"b":1}])", 2, {0, 5}},
        OrderCase{"uneven_shapes", R"([{"a":1},{"a":1},{"a":1},{"b":1}])", 3, {0, 1, 3}},
        OrderCase{"shapes_take_turns",
                  R"([{"a":1},{"a":1},{"a":1},{"b":1},{"b":1},{"b":1}])",
                  4,
                  {0, 1, 3, 5}},
        OrderCase{"shape_with_a_signal_goes_first",
                  R"([{"a":1,"ok":true},{"a":1,"ok":true},{"a":1,"ok":true},
                      {"b":1,"ok":true},{"b":1,"ok":false},{"b":1,"ok":true}])",
                  1,
                  {4}},
        OrderCase{"other_shape_follows_signal",
                  R"([{"a":1,"ok":true},{"a":1,"ok":true},{"a":1,"ok":true},
                      {"b":1,"ok":true},{"b":1,"ok":false},{"b":1,"ok":true}])",
                  2,
                  {0, 4}}),
    [](const auto& info) { return info.param.name; });

// A document whose only array of two or more items sits at `path`; with a
// non-empty `item_member`, every item holds that member (a short array).
std::string document_with_array_at(const std::string& path, const std::string& item_member = "") {
  // With an item_member, items become {"a":1,"tags":[1,2]} and the like, so each item contains a
  // two-item array under that name.
  std::string items_json = R"([{"a":1},{"a":2},{"a":3}])";
  if (!item_member.empty()) {
    json::Value items = parse_or_die(items_json);
    for (auto& item : items.get_array()) item.get_object()[item_member] = json::Array{1, 2};
    items_json = json::write_compact(items);
  }
  const std::string items = padded_array(items_json);
  // An empty path makes the padded array itself the root.
  if (path.empty()) return items;
  std::vector<std::string> names;
  std::stringstream in(path);
  // Splitting is on '.' only, so "a/b~c" stays a single member name.
  for (std::string name; std::getline(in, name, '.');) names.push_back(name);
  std::string text = items;
  // Wrapping from the last name outward turns "data.events" into {"data":{"events":[...]}}.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string key;
    // The name goes through the JSON escaper, so slashes and tildes reach the document as written.
    json::append_string_literal(*it, key);
    text = "{" + key + ":" + text + "}";
  }
  return text;
}

// path is where the array sits, item_member is the short-array member each item gets, and
// preserved says whether the preserve paths must stop all pruning.
struct PreserveCase {
  std::string name;
  std::string path;
  std::string item_member;
  std::vector<std::string> preserve;
  bool preserved;
};

class PreservePathTest : public ::testing::TestWithParam<PreserveCase> {};

TEST_P(PreservePathTest, ProtectsTheArrayAndTheArraysOnTheWay) {
  const PreserveCase& c = GetParam();
  PruneParams params;
  params.preserve_paths = c.preserve;
  // A ratio of zero prunes any unprotected array, so kNothingToPrune can only mean the array was
  // protected.
  params.keep_ratio = 0.0;
  PruneOutcome out =
      prune_json(document_with_array_at(c.path, c.item_member), params, heuristic_estimator());
  EXPECT_EQ(out.kind, c.preserved ? PruneOutcomeKind::kNothingToPrune : PruneOutcomeKind::kPruned);
}

// Paths compare as whole member names joined by dots, case-sensitively and without escaping. A
// path matches its own array, and it protects an array on the way only when an array really lies
// further along that path. A member literally named x.y matches "x.y", and the empty path protects
// the root. Longer, shorter or deeper names do not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreservePathTest,
    ::testing::Values(
        PreserveCase{"same_path", "data.events", "", {"data.events"}, true},
        PreserveCase{"array_on_the_way", "data", "events", {"data.events"}, true},
        PreserveCase{"on_the_way_to_nothing", "data", "", {"data.events"}, false},
        PreserveCase{"longer_last_name", "data.eventsX", "", {"data.events"}, false},
        PreserveCase{"shorter_last_name", "data.ev", "", {"data.events"}, false},
        PreserveCase{"deeper_array", "data.events.items", "", {"data.events"}, false},
        PreserveCase{"case_sensitive", "Data", "", {"data"}, false},
        PreserveCase{"root_by_a_path_into_its_items", "", "tags", {"tags"}, true},
        PreserveCase{"root_by_a_dotted_member_name", "", "x.y", {"x.y"}, true},
        PreserveCase{"root_not_by_a_missing_path", "", "", {"nope"}, false},
        PreserveCase{"root_not_by_a_deeper_missing_path", "", "tags", {"tags.more"}, false},
        PreserveCase{"root_by_the_empty_path", "", "", {""}, true},
        PreserveCase{"root_without_paths", "", "", {}, false},
        PreserveCase{"slash_and_tilde_left_in_paths", "a/b~c", "", {"a/b~c"}, true},
        PreserveCase{"second_of_several", "logs", "", {"x", "logs"}, true}),
    [](const auto& info) { return info.param.name; });

// Pointers follow JSON Pointer escaping, with '~' written as ~0 and '/' as ~1. They include the
// index of the one-item array on the way, even though that array is never pruned.
TEST(JsonPruneTest, PointersFollowOneItemArraysAndEscapeNames) {
  struct Case {
    std::string text;
    std::string pointer_prefix;
  };
  const std::string items = padded_array(R"([{"a":1},{"a":2},{"a":3}])");
  for (const Case& c :
       {Case{R"({"data":[{"events":)" + items + "}]}", "/data/0/events/"},
        Case{R"({"a/b~c":)" + items + "}", "/a~1b~0c/"}, Case{"[" + items + "]", "/0/"}}) {
    PruneParams params;
    // With default parameters, all three padded items are dropped in each case.
    PruneOutcome out = prune_json(c.text, params, heuristic_estimator());
    ASSERT_EQ(out.kind, PruneOutcomeKind::kPruned) << c.text;
    ASSERT_EQ(out.dropped.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out.dropped[i].pointer, c.pointer_prefix + std::to_string(i));
    }
  }
  // The one-item array's path is its parent's: "data.events" protects it.
  PruneParams keep_events;
  keep_events.preserve_paths = {"data.events"};
  EXPECT_EQ(
      prune_json(R"({"data":[{"events":)" + items + "}]}", keep_events, heuristic_estimator()).kind,
      PruneOutcomeKind::kNothingToPrune);
}

// Ratios of 1.0 and above return kNothingToPrune before parsing. At lower ratios, bad input ("{not
// json", trailing "x") is kNotApplicable, while empty input is not. An array only pays off if its
// items cost more than their markers ([1,2,3] does not), and a one-item array is never pruned,
// though a two-item array nested inside it is.
TEST(JsonPruneTest, NothingToPruneAndNotApplicable) {
  struct Case {
    std::string text;
    double ratio;
    PruneOutcomeKind kind;
  };
  const std::string big = padded_array(R"([{"a":1},{"a":2}])");
  for (const Case& c : {
           Case{"[1,2,3]", 0.5, PruneOutcomeKind::kNothingToPrune},  // markers cost more
           Case{"", 0.0, PruneOutcomeKind::kNothingToPrune},
           Case{"{not json", 1.0, PruneOutcomeKind::kNothingToPrune},  // never parsed
           Case{big, 1.0, PruneOutcomeKind::kNothingToPrune},
           Case{big, 7.0, PruneOutcomeKind::kNothingToPrune},
           Case{R"({"a":[)" + big + "]}", 0.0, PruneOutcomeKind::kPruned},
           Case{R"({"a":1,"b":[{"c":"d"}]})", 0.0, PruneOutcomeKind::kNothingToPrune},
           Case{"{not json", 0.0, PruneOutcomeKind::kNotApplicable},
           Case{big + "x", 0.3, PruneOutcomeKind::kNotApplicable},
       }) {
    PruneParams params;
    params.keep_ratio = c.ratio;
    PruneOutcome out = prune_json(c.text, params, heuristic_estimator());
    EXPECT_EQ(out.kind, c.kind) << c.text.substr(0, 40) << " at " << c.ratio;
    // An error message is set exactly when the outcome is kNotApplicable.
    EXPECT_EQ(out.error.empty(), c.kind != PruneOutcomeKind::kNotApplicable);
  }
}

// Even at ratio zero, the number, the short string, null and the two-number array stay, because
// only the padded objects cost more than a marker.
TEST(JsonPruneTest, ItemsNotDearerThanTheirMarkersStay) {
  const json::Value big = padded(parse_or_die(R"({"a":1})"));
  json::Array arr{1, big, "short", big, nullptr, json::Array{1, 2}};
  const std::string text = json::write_compact(json::Value(arr));
  PruneParams params;
  params.keep_ratio = 0.0;
  PruneOutcome out = prune_json(text, params, heuristic_estimator());
  ASSERT_EQ(out.kind, PruneOutcomeKind::kPruned);
  EXPECT_EQ(kept_positions(out, arr.size()), (std::set<std::size_t>{0, 2, 4, 5}));
}

TEST(JsonPruneTest, NegativeRatioBehavesAsZero) {
  const std::string text = padded_array(R"([{"a":1},{"a":2},{"b":3},{"a":4}])");
  PruneParams zero, negative;
  negative.keep_ratio = -3.5;
  // zero keeps default parameters; the negative ratio must give the same pruned document.
  PruneOutcome a = prune_json(text, zero, heuristic_estimator());
  PruneOutcome b = prune_json(text, negative, heuristic_estimator());
  ASSERT_EQ(a.kind, PruneOutcomeKind::kPruned);
  EXPECT_EQ(json::write_compact(a.document), json::write_compact(b.document));
}

TEST(JsonPruneTest, MarkersAndDroppedItemsDescribeTheOriginals) {
  const json::Value item = padded(parse_or_die(R"({"a":1})"));
  const json::Value other = padded(parse_or_die(R"({"a":2})"));
  const json::Value original(json::Object{{"list", json::Array{item, other, item}}});
  PruneParams params;
  // The namespace is written into every marker.
  params.store_namespace = "ns1";
  PruneOutcome out = prune_json(json::write_compact(original), params, heuristic_estimator());
  ASSERT_EQ(out.kind, PruneOutcomeKind::kPruned);
  ASSERT_EQ(out.dropped.size(), 3u);
  // Same array length, every item replaced by its marker.
  const json::Array& arr = out.document.at("list").get_array();
  ASSERT_EQ(arr.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const DroppedItem& d = out.dropped[i];
    EXPECT_EQ(d.pointer, "/list/" + std::to_string(i));
    // Each dropped entry holds the compact text of the original item, and its hash is the SHA-256
    // hex of that text.
    EXPECT_EQ(d.json, json::write_compact(original.at("list").at(i)));
    EXPECT_EQ(d.hash, sha256_hex(d.json));
    EXPECT_EQ(json::write_compact(arr[i]), reference_marker_json(d.hash, "ns1"));
  }
  // Identical items: identical markers, two entries with different pointers.
  EXPECT_EQ(out.dropped[0].hash, out.dropped[2].hash);
  EXPECT_NE(out.dropped[0].hash, out.dropped[1].hash);
  // Duplicate items each get their own marker, so there is one marker per dropped entry.
  EXPECT_EQ(count_reference_markers(out.document), 3u);
}

// Each root item is itself an array of two padded items, so a root item can go whole or its inner
// items could go one by one.
TEST(JsonPruneTest, ArraysInsideCandidatesGoWholeOrNotAtAll) {
  const std::string inner = padded_array(R"([{"a":1},{"a":2}])");
  const std::string text = "[" + inner + "," + inner + "," + inner + "]";
  PruneParams params;
  PruneOutcome out = prune_json(text, params, heuristic_estimator());
  ASSERT_EQ(out.kind, PruneOutcomeKind::kPruned);
  for (const auto& item : out.document.get_array()) {
    if (is_marker(item)) continue;
    // A surviving root item must be the unchanged inner array.
    EXPECT_EQ(json::write_compact(item), inner);
  }
  // Indexes are below 3, so a two-character pointer means a whole root item was dropped, never an
  // item inside one.
  for (const auto& d : out.dropped) EXPECT_EQ(d.pointer.size(), 2u);  // "/N"
}

// Counts the calls made to the estimator.
class CountingEstimator final : public TokenEstimator {
 public:
  EstimatorInfo estimator_info() const override { return heuristic_estimator().estimator_info(); }
  std::uint64_t count_tokens(std::string_view bytes) const override {
    ++calls;
    return heuristic_estimator().count_tokens(bytes);
  }
  mutable std::size_t calls = 0;
};

TEST(JsonPruneTest, ExactMeasurementsAreBoundedPerArray) {
  // Two arrays of 200 items: once the small budget is spent, every further
  // item fails both cheap bounds and asks for an exact measurement.
  json::Array items;
  for (int i = 0; i < 200; ++i) items.push_back(padded(json::Value(json::Object{{"i", i}})));
  const json::Value doc(json::Object{{"x", items}, {"y", items}});
  CountingEstimator counter;
  PruneParams params;
  // Preparing happens once; the counter is reset before each ratio, so only prune_prepared's calls
  // are bounded.
  const PreparedPrune prepared = prepare_prune(json::write_compact(doc), params, counter);
  for (double ratio : {0.0, 0.05, 0.5, 0.9}) {
    counter.calls = 0;
    PruneOutcome out = prune_prepared(prepared, ratio);
    ASSERT_EQ(out.kind, PruneOutcomeKind::kPruned);
    // Two counts per measurement, 16 measurements per array.
    EXPECT_LE(counter.calls, 2u * 16u * 2u) << ratio;
    // Every ratio needs at least one exact measurement.
    EXPECT_GT(counter.calls, 0u) << ratio;
  }
}

TEST(JsonPruneTest, MarkersNeverNestDeeperThanTheReaderAccepts) {
  const std::string pair = padded_array(R"([{"a":1},{"a":2}])");
  for (std::size_t wrappers : {505u, 508u, 509u, 510u}) {
    // Each extra '[' adds a nesting level above the two padded items.
    const std::string text = std::string(wrappers, '[') + pair + std::string(wrappers, ']');
    // The input itself stays within the reader's depth limit, so any failure to prune comes from
    // the marker depth.
    ASSERT_TRUE(json::parses(text)) << wrappers;
    PruneParams params;
    PruneOutcome out = prune_json(text, params, heuristic_estimator());
    // 509 wrappers put the items at level 511 and the marker's inner object
    // at the reader's limit of 512; one more and the items must stay.
    EXPECT_EQ(out.kind == PruneOutcomeKind::kPruned, wrappers <= 509u) << wrappers;
    if (out.kind == PruneOutcomeKind::kPruned) {
      // A pruned document must still be readable at the limit.
      EXPECT_TRUE(json::parses(json::write_compact(out.document))) << wrappers;
    }
  }
}

// Both counts look at every depth. In [1,[2,3],{"a":[4]}] the items are 3 + 2 + 1 = 6, and an
// object holding $qm_ref counts as a marker even inside another marker's value.
TEST(JsonPruneTest, CountsMarkersAndArrayItems) {
  struct Case {
    std::string text;
    std::uint64_t markers;
    std::uint64_t items;
  };
  for (const Case& c :
       {Case{"1", 0, 0}, Case{"[]", 0, 0}, Case{"[1,[2,3],{\"a\":[4]}]", 0, 6},
        Case{R"({"$qm_ref":1})", 1, 0},
        Case{R"([{"$qm_ref":{"hash":"x"}},{"b":{"$qm_ref":[{"$qm_ref":2}]}}])", 3, 3}}) {
    const json::Value v = parse_or_die(c.text);
    EXPECT_EQ(count_reference_markers(v), c.markers) << c.text;
    EXPECT_EQ(count_array_items(v), c.items) << c.text;
  }
}

// ---- Nothing is lost ---------------------------------------------------------

// Puts every dropped item in a memory store, rebuilds the document from its
// markers and compares with the compact input.
void expect_rebuilds(std::string_view text, const PruneOutcome& out) {
  // An input that cannot be parsed fails this check; when nothing was pruned there is nothing to
  // rebuild.
  ASSERT_NE(out.kind, PruneOutcomeKind::kNotApplicable);
  if (out.kind == PruneOutcomeKind::kNothingToPrune) return;
  RetrievalStore store = new_memory_store();
  std::vector<PersistRequest> batch;
  for (const auto& d : out.dropped)
    batch.push_back(PersistRequest{d.json, "default", std::nullopt});
  ASSERT_TRUE(put_originals(store, batch).has_value());
  EXPECT_EQ(count_reference_markers(out.document), out.dropped.size());
  json::Value rebuilt = out.document;
  // restore_markers swaps each marker for its stored original.
  restore_markers(rebuilt, store);
  // Both sides are written compactly, so whitespace in the input does not matter.
  EXPECT_EQ(json::write_compact(rebuilt), json::write_compact(parse_or_die(text)));
}

TEST(JsonPruneProperty, PuttingDroppedItemsBackRebuildsTheInput) {
  const ByteEstimator bytes;
  // One of these sets is picked per seed, including the empty path, which protects the root.
  const std::vector<std::vector<std::string>> preserve_sets = {
      {}, {"items"}, {"data.events"}, {"data"}, {"single.logs", "x"}, {""}};
  std::size_t pruned = 0;
  for (unsigned seed = 0; seed < 150; ++seed) {
    RecordGenerator gen(seed);
    const std::string text = json::write_compact(gen.document());
    PruneParams params;
    params.preserve_paths = preserve_sets[static_cast<std::size_t>(gen.pick(6))];
    const TokenEstimator& counter =
        gen.pick(2) ? static_cast<const TokenEstimator&>(bytes) : heuristic_estimator();
    // Prepared before keep_ratio is set; the ratio reaches this path only through select_items
    // below.
    const PreparedPrune prepared = prepare_prune(text, params, counter);
    // Zero, a random ratio in [0, 1), just under one, and one; prune_json is rerun from the text
    // each time.
    for (double ratio : {0.0, gen.pick(1000) / 1000.0, 0.999, 1.0}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " ratio " + std::to_string(ratio));
      params.keep_ratio = ratio;
      PruneOutcome out = prune_json(text, params, counter);
      expect_rebuilds(text, out);
      if (out.kind == PruneOutcomeKind::kPruned) ++pruned;
      // Analysing once and pruning at a ratio gives the same result, and
      // writing the selection directly gives the compact document.
      PruneSelection selection = select_items(prepared, ratio);
      // Both ways must agree on the outcome kind before their documents are compared.
      ASSERT_EQ(selection.kind(), out.kind);
      PruneOutcome again = materialize(prepared, selection);
      EXPECT_EQ(json::write_compact(again.document), json::write_compact(out.document));
      EXPECT_EQ(again.dropped.size(), out.dropped.size());
      if (out.kind == PruneOutcomeKind::kPruned) {
        // write_pruned must produce the compact text without building a document.
        EXPECT_EQ(write_pruned(prepared, selection), json::write_compact(out.document));
      }
    }
  }
  EXPECT_GT(pruned, 150u);  // the generator does reach the pruner
}

// Every parseable .json file under the shared corpus directory is pruned at three ratios and must
// rebuild; unparseable files are skipped.
TEST(JsonPruneProperty, CorpusFilesRebuild) {
  const std::filesystem::path dir = std::filesystem::path(QM_SHARED_DIR) / "corpus" / "json";
  // The test is skipped rather than failed when the corpus is absent, and again at the end when no
  // file parsed.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no JSON corpus at " << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (!json::parses(text)) continue;
    ++files;
    PruneParams params;
    const PreparedPrune prepared = prepare_prune(text, params, heuristic_estimator());
    for (double ratio : {0.0, 0.1, 0.5}) {
      SCOPED_TRACE(entry.path().filename().string() + " at " + std::to_string(ratio));
      expect_rebuilds(text, prune_prepared(prepared, ratio));
    }
  }
  if (files == 0) GTEST_SKIP() << "no parseable JSON file in " << dir;
}

}  // namespace
}  // namespace quillmere
