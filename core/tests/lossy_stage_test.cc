// The lossy stage seen through compress_payload: when pruning is tried, what
// is filed where, what is put back, and what the report says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "prune_test_support.h"
#include "quillmere/json.h"
#include "quillmere/json_prune.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/transforms.h"

namespace quillmere {
namespace {

using testing_support::ByteEstimator;
using testing_support::RecordGenerator;
using testing_support::restore_markers;
using testing_support::ScratchDir;

// An array of API records with a varied status and a long, distinct message
// each, so that folding the array (which saves the keys) leaves most of it
// and pruning has something to gain. Indented, so that minifying it is a real
// saving too.
std::string api_records(int n, std::string_view extra_member = "") {
  // A message picks 40 of these 15 words by (i*7 + w*w*3 + w) % 15. For i=0, w=1 that is 4,
  // "shipping"; for i=1, w=0 it is 7, "refund". Messages therefore differ from item to item.
  static const char* const kWords[] = {"order",   "line",    "product", "customer",  "shipping",
                                       "invoice", "payment", "refund",  "warehouse", "carrier",
                                       "region",  "queue",   "retry",   "cache",     "replica"};
  std::string text = "{\n  \"items\": [\n";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ",\n";
    std::string message = "request " + std::to_string(i) + " touched";
    for (int w = 0; w < 40; ++w) {
      message += ' ';
      message += kWords[(i * 7 + w * w * 3 + w) % 15];
    }
    // Status is 503 where i % 7 == 3 (items 3, 10, 17, ...) and 200 otherwise. Latency is 20 +
    // (i*37) % 50, within 20..69; for i=3 it is 20 + 11 = 31.
    text += "    {\"id\": " + std::to_string(i) +
            ", \"status\": " + std::to_string(i % 7 == 3 ? 503 : 200) +
            ", \"latency_ms\": " + std::to_string(20 + (i * 37) % 50) +
            ", \"path\": \"/v1/orders/" + std::to_string(i) + "/lines\", \"message\": \"" +
            message + "\"";
    // The extra member goes only into item n/2 (item 20 of 40), after "message". A name already
    // used, such as "status", makes that one item repeat a key.
    if (i == n / 2 && !extra_member.empty()) text += ", " + std::string(extra_member);
    text += "}";
  }
  // The closing "total" equals n, and the final line feed ends the document.
  text += "\n  ],\n  \"total\": " + std::to_string(n) + "\n}\n";
  return text;
}

// A heuristic lossy request with the given token target (nullopt means none) and keep ratio.
// Dropped items are filed in a store below the scratch directory, and every call for the same dir
// uses the same store path.
CompressionRequest pruning_request(const ScratchDir& dir, std::optional<std::uint64_t> target,
                                   double ratio = 0.0) {
  CompressionRequest r;
  r.lossy_path = LossyPath::kHeuristic;
  r.lossy_ratio = ratio;
  r.target_tokens = target;
  r.retrieval_store = (dir.path() / "store").string();
  return r;
}

// Returns the first transform row with that id, pointing into report, or nullptr when no row has
// it.
const TransformReport* find_transform(const CompressionReport& report, std::string_view id) {
  for (const auto& t : report.transforms) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::vector<std::string> transform_ids(const CompressionReport& report) {
  std::vector<std::string> ids;
  for (const auto& t : report.transforms) ids.push_back(t.id);
  return ids;
}

// The .bin files of a store that are not the raw capture of `payload`.
std::size_t pruned_files(const std::filesystem::path& root, std::string_view payload) {
  // Returns 0 when root is absent. Iteration errors go into ec instead of throwing, and files
  // equal to payload are left out so a raw capture is not counted.
  std::size_t n = 0;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (buffer.str() != payload) ++n;
  }
  return n;
}

// A failed parse is recorded as a test failure and yields an empty string.
std::string compact(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value());
  return v ? json::write_compact(*v) : std::string();
}

// Text that does not parse counts zero markers.
std::uint64_t markers_in(std::string_view text) {
  auto v = json::parse(text);
  return v ? count_reference_markers(*v) : 0;
}

// A chat payload: json_prune is skipped as not applicable. The pruning record still shows it was
// requested, and there is no quality record since nothing was pruned.
TEST(LossyStageTest, ChatFormatsAreNotPruned) {
  ScratchDir dir;
  const std::string payload =
      R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})";
  auto out = compress_payload(payload, InputFormat::kOpenAiJson, pruning_request(dir, std::nullopt),
                              heuristic_estimator());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const TransformReport* prune = find_transform(out->report, "json_prune");
  ASSERT_NE(prune, nullptr);
  EXPECT_EQ(prune->status, TransformStatus::kSkipped);
  EXPECT_EQ(prune->skipped_reason, SkippedReason::kNotApplicableToFormat);
  ASSERT_TRUE(out->report.pruning.has_value());
  EXPECT_TRUE(out->report.pruning->requested);
  EXPECT_FALSE(out->report.pruning->applied);
  EXPECT_FALSE(out->report.quality.has_value());
}

// Pruning writes the kept document anew, which would keep only the last
// value of a key that an item repeats.
TEST(LossyStageTest, DocumentThatRepeatsAKeyIsNotPruned) {
  ScratchDir dir;
  // Gives the middle item a second "status" member.
  const std::string payload = api_records(40, "\"status\": 1");
  const ByteEstimator bytes;
  // Even with a tight target and ratio 0.2, pruning is skipped for duplicate keys. No item is
  // filed, and the output is just the minified payload.
  auto out = compress_payload(payload, InputFormat::kJson, pruning_request(dir, 100, 0.2), bytes);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const TransformReport* prune = find_transform(out->report, "json_prune");
  ASSERT_NE(prune, nullptr);
  EXPECT_EQ(prune->status, TransformStatus::kSkipped);
  EXPECT_EQ(prune->skipped_reason, SkippedReason::kDuplicateKeys);
  EXPECT_EQ(pruned_files(dir.path() / "store", payload), 0u);
  auto minified = minify_json(payload);
  ASSERT_TRUE(minified.has_value());
  EXPECT_EQ(out->output, *minified);
}

TEST(LossyStageTest, TargetMetWithoutPruningFilesNothing) {
  ScratchDir dir;
  const std::string payload = api_records(40);
  const ByteEstimator bytes;
  // A target equal to the minified size, in ByteEstimator units, is met by minifying alone, so
  // prune reports kTargetAlreadyMet.
  const std::uint64_t minified = compact(payload).size();
  auto out = compress_payload(payload, InputFormat::kJson, pruning_request(dir, minified), bytes);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const TransformReport* prune = find_transform(out->report, "json_prune");
  ASSERT_NE(prune, nullptr);
  EXPECT_EQ(prune->status, TransformStatus::kSkipped);
  EXPECT_EQ(prune->skipped_reason, SkippedReason::kTargetAlreadyMet);
  EXPECT_EQ(out->output, compact(payload));
  // Every transform still gets a row in this order when pruning is skipped.
  EXPECT_EQ(transform_ids(out->report),
            (std::vector<std::string>{"secret_redaction", "json_minify", "json_prune",
                                      "json_field_fold", "json_value_dict"}));
  EXPECT_EQ(pruned_files(dir.path() / "store", payload), 0u);
  EXPECT_FALSE(out->report.pruning->applied);
}

TEST(LossyStageTest, PreviewPrunesWithoutTouchingTheDisk) {
  ScratchDir dir;
  const std::string payload = api_records(40);
  // preview prunes and reports markers, but the store directory is never created. There are no
  // evidence refs and no retrieval record, and quality is marked "unvalidated".
  CompressionRequest request = pruning_request(dir, 200);
  request.preview = true;
  auto out = compress_payload(payload, InputFormat::kJson, request, heuristic_estimator());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "store"));
  EXPECT_GT(markers_in(out->output), 0u);
  ASSERT_TRUE(out->report.pruning.has_value());
  EXPECT_TRUE(out->report.pruning->applied);
  EXPECT_TRUE(out->report.pruning->preview);
  EXPECT_EQ(out->report.pruning->pruned_items, markers_in(out->output));
  EXPECT_EQ(out->report.pruning->evidence_refs, 0u);
  EXPECT_FALSE(out->report.retrieval.has_value());
  ASSERT_TRUE(out->report.quality.has_value());
  EXPECT_EQ(out->report.quality->eval_profile_id, "unvalidated");
}

TEST(LossyStageTest, AcceptedPruningFilesEveryDroppedItem) {
  ScratchDir dir;
  const std::string payload = api_records(60);
  auto out = compress_payload(payload, InputFormat::kJson, pruning_request(dir, 400),
                              heuristic_estimator());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const CompressionReport& report = out->report;
  const TransformReport* prune = find_transform(report, "json_prune");
  ASSERT_NE(prune, nullptr);
  ASSERT_EQ(prune->status, TransformStatus::kApplied);
  // prune's tokens_after equals the final count because the folds that come after it are skipped
  // and change nothing.
  EXPECT_EQ(prune->tokens_after, report.compressed_tokens);

  // The held-back folds follow json_prune, reported incompatible.
  EXPECT_EQ(transform_ids(report),
            (std::vector<std::string>{"secret_redaction", "json_minify", "json_prune",
                                      "json_field_fold", "json_value_dict"}));
  for (std::string_view id : {"json_field_fold", "json_value_dict"}) {
    const TransformReport* row = find_transform(report, id);
    EXPECT_EQ(row->status, TransformStatus::kSkipped);
    EXPECT_EQ(row->skipped_reason, SkippedReason::kIncompatibleWithLossy);
    // Each skipped fold sees the final token count as its tokens_before.
    EXPECT_EQ(row->tokens_before, report.compressed_tokens);
  }

  // Every marker resolves in the filesystem store and the input comes back.
  auto store = open_retrieval_store("filesystem", "sha256", dir.path() / "store");
  ASSERT_TRUE(store.has_value());
  auto doc = json::parse(out->output);
  ASSERT_TRUE(doc.has_value());
  const std::uint64_t pruned = count_reference_markers(*doc);
  ASSERT_GT(pruned, 0u);
  json::Value rebuilt = *doc;
  restore_markers(rebuilt, *store);
  EXPECT_EQ(json::write_compact(rebuilt), compact(payload));

  ASSERT_TRUE(report.pruning.has_value());
  EXPECT_TRUE(report.pruning->applied);
  EXPECT_EQ(report.pruning->pruned_items, pruned);
  EXPECT_EQ(report.pruning->evidence_refs, pruned);
  // candidate_items counts array items in the output, with markers standing in for the items they
  // replaced; retained is candidates minus pruned.
  EXPECT_EQ(report.pruning->candidate_items, count_array_items(*doc));
  EXPECT_EQ(report.pruning->retained_items, report.pruning->candidate_items - pruned);
  ASSERT_TRUE(report.quality.has_value());
  EXPECT_EQ(report.quality->task_scope, "all");
  EXPECT_FALSE(report.quality->gate_passed);

  // The retrieval record counts the markers in the output and the items
  // behind them, and nothing else: without raw capture the payload itself is
  // not filed.
  ASSERT_TRUE(report.retrieval.has_value());
  // Sums the bytes of each filed item fetched by its marker's hash. The persisted count must equal
  // this sum, so nothing but dropped items was filed.
  std::uint64_t dropped_bytes = 0;
  for (const auto& item : doc->at("items").get_array()) {
    if (!item.is_object() || !item.get_object().contains("$qm_ref")) continue;
    auto got =
        get_original(*store, std::string(item.at("$qm_ref").at("hash").get_string()), "default");
    dropped_bytes += got.bytes.size();
  }
  EXPECT_EQ(report.retrieval->persisted_original_bytes, dropped_bytes);
  EXPECT_EQ(report.retrieval->marker_count, pruned);
  // 604800 seconds is seven days.
  EXPECT_EQ(report.retrieval->ttl_seconds, std::optional<std::uint64_t>(604800));
  // raw_capture is off, so the whole payload's hash must be absent from the store.
  EXPECT_EQ(get_original(*store, sha256_hex(payload), "default").status,
            LookupStatus::kNotFound);
}

// prune_json with keep_ratio 0 gives the first fraction's document. The test treats ByteEstimator
// counts as byte sizes when comparing targets with output lengths.
TEST(LossyStageTest, SearchUsesTheLargestFractionThatFits) {
  ScratchDir dir;
  const std::string payload = api_records(40);
  const ByteEstimator bytes;
  PruneParams params;
  params.keep_ratio = 0.0;
  PruneOutcome first = prune_json(compact(payload), params, bytes);
  ASSERT_EQ(first.kind, PruneOutcomeKind::kPruned);
  const std::string first_text = json::write_compact(first.document);

  // A target that only the first fraction meets: the search never improves.
  auto tight =
      compress_payload(payload, InputFormat::kJson, pruning_request(dir, first_text.size()), bytes);
  ASSERT_TRUE(tight.has_value()) << tight.error().message;
  EXPECT_EQ(tight->output, first_text);

  // A roomier target: the search keeps more items, and stays within it.
  const std::uint64_t roomy = (first_text.size() + compact(payload).size()) / 2;
  auto wide = compress_payload(payload, InputFormat::kJson, pruning_request(dir, roomy), bytes);
  ASSERT_TRUE(wide.has_value()) << wide.error().message;
  EXPECT_LE(wide->output.size(), roomy);
  // Fewer markers than the first fraction means the search kept more items.
  EXPECT_LT(markers_in(wide->output), markers_in(first_text));
  EXPECT_GT(wide->output.size(), first_text.size());

  // Without a target the first fraction is used as it is.
  auto untargeted =
      compress_payload(payload, InputFormat::kJson, pruning_request(dir, std::nullopt), bytes);
  ASSERT_TRUE(untargeted.has_value());
  EXPECT_EQ(untargeted->output, first_text);
}

// Redaction reads the escaped credential decoded and replaces it before the
// lossy stage; the store, which reads escapes too, refuses the original
// payload that still holds it. No file of the store holds it, in any form.
TEST(LossyStageTest, EscapedSecretIsNeverFiled) {
  ScratchDir dir;
  const std::string payload =
      api_records(40, R"("token": "sk-\u0041bcdefghijklmnopqrstuvwxyz0123")");
  ASSERT_FALSE(contains_secret(payload, SecretReading::kText));
  ASSERT_TRUE(contains_secret(payload));
  CompressionRequest request = pruning_request(dir, 200);
  // Raw capture is on, so the store is asked to file the whole payload, and the two folds are
  // turned off for this request.
  request.raw_capture = true;
  request.policy.disabled = {"json_field_fold", "json_value_dict"};
  auto out = compress_payload(payload, InputFormat::kJson, request, heuristic_estimator());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(find_transform(out->report, "secret_redaction")->status, TransformStatus::kApplied);
  const TransformReport* prune = find_transform(out->report, "json_prune");
  ASSERT_NE(prune, nullptr);
  EXPECT_EQ(prune->status, TransformStatus::kApplied);
  EXPECT_TRUE(out->report.pruning->applied);
  EXPECT_GT(markers_in(out->output), 0u);
  EXPECT_FALSE(contains_secret(out->output));
  // The raw capture was refused; every dropped item was filed.
  ASSERT_TRUE(out->report.retrieval.has_value());
  // The whole payload counts as skipped: the store refused the raw capture that still held the
  // credential.
  EXPECT_EQ(out->report.retrieval->skipped_original_bytes, payload.size());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "store")) {
    if (entry.path().extension() != ".bin") continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_FALSE(contains_secret(bytes.str())) << entry.path();
  }
  // One .bin file per marker: only the dropped items were filed, none holding the credential.
  EXPECT_EQ(files, markers_in(out->output));
}

TEST(LossyStageTest, UnwritableStorePutsEveryItemBack) {
  ScratchDir dir;
  // The store root lies below a regular file, so it can never be created.
  std::ofstream(dir.path() / "blocker") << "x";
  const std::string records = compact(api_records(40));
  // Items go back by pointer, through escaped member names too.
  for (const std::string& payload : {records, R"({"a/b~c":[{"x~1":)" + records + R"(}],"n":1})"}) {
    SCOPED_TRACE(payload.substr(0, 30));
    CompressionRequest request = pruning_request(dir, 200);
    request.retrieval_store = (dir.path() / "blocker" / "store").string();
    auto out = compress_payload(payload, InputFormat::kJson, request, heuristic_estimator());
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Everything put back rebuilds the compact stage text: pruning changed
    // nothing, and the result is the lossless one.
    const TransformReport* prune = find_transform(out->report, "json_prune");
    ASSERT_NE(prune, nullptr);
    EXPECT_EQ(prune->status, TransformStatus::kNoOp);
    // The reference run has no lossy settings but the same target, so equal outputs show the
    // pruned run ended lossless.
    CompressionRequest lossless;
    lossless.target_tokens = request.target_tokens;
    auto reference = compress_payload(payload, InputFormat::kJson, lossless, heuristic_estimator());
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(out->output == reference->output);  // not printed: it is long
    EXPECT_EQ(markers_in(out->output), 0u);
    ASSERT_TRUE(out->report.retrieval.has_value());
    EXPECT_EQ(out->report.retrieval->marker_count, 0u);
    // The put-back items count as skipped, and only they.
    EXPECT_GT(out->report.retrieval->skipped_original_bytes, 0u);
    EXPECT_LT(out->report.retrieval->skipped_original_bytes, payload.size());
    // The report says that pruning could not run, and why.
    std::vector<const Warning*> store_warnings;
    for (const Warning& w : out->report.warnings) {
      if (w.code == WarningCode::kRetrievalStoreUnavailable) store_warnings.push_back(&w);
    }
    ASSERT_EQ(store_warnings.size(), 1u);
    EXPECT_EQ(store_warnings[0]->severity, Severity::kWarn);
    EXPECT_EQ(store_warnings[0]->transform, std::optional<std::string>("json_prune"));
    EXPECT_TRUE(store_warnings[0]->message.starts_with(
        "json_prune kept every item: the retrieval store could not file them: "))
        << store_warnings[0]->message;
    // The system's error text for a path through a regular file must appear in the warning.
    EXPECT_NE(store_warnings[0]->message.find("Not a directory"), std::string::npos)
        << store_warnings[0]->message;
  }
}

TEST(LossyStageTest, ExistingMarkersCountAsPruned) {
  ScratchDir dir;
  // A marker for the hash of "1" under "default", placed among two plain items. That gives 3
  // candidates, 1 pruned and 2 retained, while json_prune itself does nothing (kNoOp).
  const std::string marker = reference_marker_json(sha256_hex("1"), "default");
  const std::string payload = R"({"kept":[)" + marker + R"(],"n":[1,2]})";
  auto out =
      compress_payload(payload, InputFormat::kJson, pruning_request(dir, 1), heuristic_estimator());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(find_transform(out->report, "json_prune")->status, TransformStatus::kNoOp);
  const PruningReport& p = *out->report.pruning;
  EXPECT_FALSE(p.applied);
  EXPECT_EQ(p.pruned_items, 1u);
  EXPECT_EQ(p.candidate_items, 3u);
  EXPECT_EQ(p.retained_items, 2u);
  EXPECT_EQ(p.evidence_refs, 1u);
}

// ---- Nothing is lost, through the whole call --------------------------------

// Compresses with pruning into a filesystem store, then puts every item the
// store holds back in its marker's place. Returns whether pruning applied.
bool rebuilds_through_store(const std::string& payload, std::uint64_t target,
                            const std::vector<std::string>& preserve, double ratio,
                            const ScratchDir& dir) {
  // Runs one pruning request and returns false when the call or the parse fails. Any expectation
  // failure is recorded under the caller's trace.
  CompressionRequest request = pruning_request(dir, target, ratio);
  request.preserve_paths = preserve;
  auto out = compress_payload(payload, InputFormat::kJson, request, heuristic_estimator());
  EXPECT_TRUE(out.has_value()) << out.error().message;
  if (!out) return false;
  auto doc = json::parse(out->output);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return false;
  const PruningReport& p = *out->report.pruning;
  // The pruned count must match the markers in the output, and retained must be candidates minus
  // pruned, whether or not pruning applied.
  EXPECT_EQ(p.pruned_items, count_reference_markers(*doc));
  EXPECT_EQ(p.retained_items, p.candidate_items - p.pruned_items);
  // When pruning did not apply, no marker may be counted as pruned.
  if (!p.applied) {
    EXPECT_EQ(p.pruned_items, 0u);
    return false;
  }
  auto store = open_retrieval_store("filesystem", "sha256", dir.path() / "store");
  EXPECT_TRUE(store.has_value());
  json::Value rebuilt = *doc;
  restore_markers(rebuilt, *store);
  // Redaction runs before pruning, so the rebuild must equal the redacted payload in compact form,
  // not the raw payload.
  EXPECT_EQ(json::write_compact(rebuilt),
            compact(redact_secrets(payload, SecretReading::kJson).text));
  return true;
}

TEST(LossyStageProperty, GeneratedRecordsRebuildAtAnyTarget) {
  ScratchDir dir;
  const std::vector<std::vector<std::string>> preserve_sets = {
      {}, {"items"}, {"data.events"}, {"single.logs"}, {"x"}};
  std::size_t applied = 0;
  for (unsigned seed = 0; seed < 60; ++seed) {
    // Each seed gives one generated document. The target is 1 + tokens * pick(12) / 10; for
    // example, 500 tokens and pick 3 give 151. The ratio is pick(5) / 4.0, so pick 2 gives 0.5.
    RecordGenerator gen(seed);
    const std::string payload = json::write_indented(gen.document());
    const std::uint64_t tokens = heuristic_estimator().count_tokens(payload);
    // From a single token to more than the payload needs.
    const std::uint64_t target = 1 + tokens * static_cast<std::uint64_t>(gen.pick(12)) / 10;
    const double ratio = gen.pick(5) / 4.0;
    SCOPED_TRACE("seed " + std::to_string(seed) + " target " + std::to_string(target));
    if (rebuilds_through_store(payload, target,
                               preserve_sets[static_cast<std::size_t>(gen.pick(5))], ratio, dir)) {
      ++applied;
    }
  }
  EXPECT_GT(applied, 10u);  // the generator does reach the pruner
}

TEST(LossyStageProperty, CorpusFilesRebuildAtATenthOfTheirTokens) {
  // QM_SHARED_DIR comes from the build; the test is skipped when the JSON corpus folder is absent.
  const std::filesystem::path corpus = std::filesystem::path(QM_SHARED_DIR) / "corpus" / "json";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no JSON corpus at " << corpus;
  ScratchDir dir;
  std::size_t files = 0;
  std::size_t applied = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string payload = buffer.str();
    // Files that do not parse are left out and not counted.
    if (!json::parses(payload)) continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    const std::uint64_t tokens = heuristic_estimator().count_tokens(payload);
    // A tenth of the file's tokens plus one, so 2345 tokens give a target of 235.
    if (rebuilds_through_store(payload, tokens / 10 + 1, {}, 0.0, dir)) ++applied;
  }
  // Skipped, not failed, when no file in the folder parses.
  if (files == 0) GTEST_SKIP() << "no parseable JSON file in " << corpus;
  EXPECT_GT(applied, 0u);
}

}  // namespace
}  // namespace quillmere
