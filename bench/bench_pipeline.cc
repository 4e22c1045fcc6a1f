// Throughput of each pipeline stage on the corpus and of redaction on hostile
// input. Prints MB/s per file and stage (best of several runs).
//   quillmere_bench_pipeline [CORPUS_DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quillmere/formats.h"
#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/redaction.h"
#include "quillmere/transforms.h"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

// Keeps the shortest of `repeats` wall-clock runs on the steady clock, so a run slowed by other
// work on the machine does not count; with zero repeats it returns 1e300.
double best_seconds(const std::function<void()>& run, int repeats) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(end - start).count());
  }
  return best;
}

// MB here is 10^6 bytes, not MiB: 2,000,000 bytes in 0.01 s prints 200.0 MB/s.
void report(const std::string& file, const std::string& stage, std::size_t bytes, double seconds) {
  std::printf("%-48s %-22s %10zu B %9.1f MB/s\n", file.c_str(), stage.c_str(), bytes,
              static_cast<double>(bytes) / seconds / 1e6);
}

// The format comes only from the name of the directory holding the file, never from its content:
// corpus/chat/anthropic_1.json reads as Anthropic JSON, any other chat file as OpenAI JSON, and
// files in unknown directories or the corpus root as plain text.
InputFormat format_for(const fs::path& path) {
  std::string dir = path.parent_path().filename().string();
  if (dir == "json") return InputFormat::kJson;
  if (dir == "chat") {
    return path.filename().string().starts_with("anthropic") ? InputFormat::kAnthropicJson
                                                             : InputFormat::kOpenAiJson;
  }
  if (dir == "diff") return InputFormat::kGitDiff;
  if (dir == "cmd") return InputFormat::kCommandOutput;
  return InputFormat::kPlainText;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path(QM_SHARED_DIR) / "corpus";
  const int repeats = 5;
  std::vector<fs::path> files;
  if (fs::exists(corpus)) {
    for (const auto& e : fs::recursive_directory_iterator(corpus)) {
      // The walk is recursive so that each file keeps its format directory as parent; .md files
      // are skipped and not timed.
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
  } else {
    std::printf("corpus not found at %s: only the hostile-input runs\n", corpus.c_str());
  }
  // Directory iteration order is unspecified, so sorting keeps the rows in the same order from run
  // to run.
  std::sort(files.begin(), files.end());
  const TokenEstimator& estimator = select_estimator();
  std::printf("estimator: %s\n", estimator.estimator_info().backend.c_str());

  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = path.parent_path().filename().string() + "/" + path.filename().string();
    InputFormat format = format_for(path);
    // One request per file with the aggressive preset, both compaction stages enabled and
    // experimental stages on, so the compress_payload row times the pipeline with these stages
    // switched on.
    CompressionRequest request;
    request.preset = Preset::kAggressive;
    request.policy.enabled = {"schema_compaction", "log_compaction"};
    request.experimental = true;
    request.task_scope = TaskScope::kChangeSummary;

    // Redaction reads JSON formats string by string: its pre-check is set
    // against the one pass over the text as it stands, its peer.
    const SecretReading reading =
        is_json_format(format) ? SecretReading::kJson : SecretReading::kText;
    report(name, "redact_secrets", payload.size(),
           best_seconds([&] { (void)redact_secrets(payload, reading); }, repeats));
    report(name, "scan_secrets", payload.size(),
           best_seconds([&] { (void)scan_secrets(payload, reading); }, repeats));
    report(name, "contains_secret (text)", payload.size(),
           best_seconds([&] { (void)contains_secret(payload, SecretReading::kText); }, repeats));
    report(name, "count_tokens", payload.size(),
           best_seconds([&] { (void)estimator.count_tokens(payload); }, repeats));
    // JSON formats get the JSON stages; every other format runs both log and diff compaction,
    // whether the file is a log, a diff or neither.
    if (is_json_format(format)) {
      report(name, "json::parse", payload.size(),
             best_seconds([&] { (void)json::parse(payload); }, repeats));
      report(name, "minify_json", payload.size(),
             best_seconds([&] { (void)minify_json(payload); }, repeats));
      report(name, "compact_schema", payload.size(),
             best_seconds([&] { (void)compact_schema(payload, 1); }, repeats));
    } else {
      report(name, "compact_log", payload.size(),
             best_seconds([&] { (void)compact_log(payload); }, repeats));
      report(name, "compact_diff", payload.size(),
             best_seconds([&] { (void)compact_diff(payload, true); }, repeats));
    }
    report(name, "compress_payload", payload.size(),
           best_seconds([&] { (void)compress_payload(payload, format, request, estimator); },
                        repeats));
  }

  // Redaction must stay linear on input built to make patterns backtrack.
  for (const char* unit : {"https://a:", "Bearer ", "eyJa.", "sk-"}) {
    // Sizes are decimal MB to match report; whole units are appended until the size reaches at
    // least mb × 10^6, so "sk-" at 1 MB gives 333,334 units, 1,000,002 bytes.
    for (std::size_t mb : {1, 4, 10}) {
      std::string hostile;
      while (hostile.size() < mb * 1000000) hostile += unit;
      std::string label = std::string("hostile '") + unit + "' x" + std::to_string(mb) + "MB";
      // Two repeats only, since these inputs are large; this call uses redact_secrets' default
      // reading.
      report(label, "redact_secrets", hostile.size(),
             best_seconds([&] { (void)redact_secrets(hostile); }, 2));
    }
  }
  return 0;
}
