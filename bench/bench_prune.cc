// Lossy pruning through compress_payload: an array of API records of 1, 4 and
// 16 MB pruned to a target of a tenth of its tokens. Prints the time per MB of
// each size (it should stay flat), and beside it the time of one token count
// of the same input with the call's estimator.
//   quillmere_bench_prune [STORE_PARENT_DIR]
// The filesystem store goes under STORE_PARENT_DIR (default: /dev/shm when it
// exists, else the temporary directory) and is removed afterwards. The store
// flushes every file it writes, so on a disk its cost dominates; the
// "preview" row runs the same call with a memory store to show the pruning
// alone, and "search" a preview whose target makes the stage try all 13 keep
// fractions; "lossless" is the same call without pruning, for reference.
// Best of three runs each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/pipeline.h"
#include "quillmere/tokens.h"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

double seconds_of(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A free-text message of some forty words, different for every record: the
// part of a record that folding cannot shorten and pruning can.
std::string message(std::size_t i) {
  static const char* const kWords[] = {"order",   "line",    "product", "customer",  "shipping",
                                       "invoice", "payment", "refund",  "warehouse", "carrier",
                                       "region",  "queue",   "retry",   "cache",     "replica"};
  std::string text = "handled request " + std::to_string(i) + ":";
  for (std::size_t w = 0; w < 40; ++w) {
    text += ' ';
    text += kWords[(i * 7 + w * w * 3 + w) % 15];
  }
  return text;
}

// A JSON array of API records, about `bytes` long, indented as an API would
// return it. Deterministic: record i depends only on i.
std::string api_records(std::size_t bytes) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  static const char* const kServices[] = {"orders", "billing", "catalog", "search", "auth"};
  std::string text = "[\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ",\n";
    const unsigned status = i % 97 == 13 ? 503 : (i % 31 == 7 ? 404 : 200);
    text += "  {\"id\": " + std::to_string(100000 + i) + ", \"method\": \"" + kMethods[i % 4] +
            "\", \"service\": \"" + kServices[i % 5] + "\", \"path\": \"/v2/" +
            kServices[(i / 5) % 5] + "/" + std::to_string(i * 7919 % 100003) +
            "/items\", \"status\": " + std::to_string(status) +
            ", \"latency_ms\": " + std::to_string(12 + (i * 37) % 180 + (i % 211 == 5 ? 4000 : 0)) +
            ", \"ok\": " + (status == 200 ? "true" : "false") +
            ", \"user\": {\"id\": " + std::to_string(i % 1000) + ", \"region\": \"eu-west-" +
            std::to_string(i % 3) + "\"}, \"tags\": [\"v2\", \"" + kServices[i % 5] +
            "\"], \"message\": \"" + message(i) + "\"}";
  }
  text += "\n]\n";
  return text;
}

fs::path default_parent() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path parent = argc > 1 ? fs::path(argv[1]) : default_parent();
  const fs::path root = parent / ("qm_bench_prune_" + std::to_string(::getpid()));
  const TokenEstimator& estimator = select_estimator();
  const EstimatorInfo info = estimator.estimator_info();
  std::printf("estimator: %s%s; store under %s\n", info.backend.c_str(),
              info.is_exact ? " (exact)" : "", parent.c_str());
  std::printf("%-8s %-10s %10s %10s %8s %10s %12s %9s %12s\n", "size", "mode", "bytes", "tokens",
              "target", "output", "pruned", "ms", "ms/MB");

  std::map<std::string, std::vector<double>> per_mb;
  for (std::size_t mb : {1u, 4u, 16u}) {
    const std::string payload = api_records(mb << 20);
    double count_seconds = 1e300;
    std::uint64_t tokens = 0;
    for (int i = 0; i < 3; ++i) {
      count_seconds =
          std::min(count_seconds, seconds_of([&] { tokens = estimator.count_tokens(payload); }));
    }
    struct Mode {
      const char* name;
      bool preview;
      std::uint64_t target;
      bool lossy = true;
    };
    // "search" has a target that the first prune meets and folding alone
    // does not, so all 12 further keep fractions are tried.
    for (const Mode& mode :
         {Mode{"filesystem", false, tokens / 10}, Mode{"preview", true, tokens / 10},
          Mode{"search", true, tokens / 2}, Mode{"lossless", true, tokens / 10, false}}) {
      CompressionRequest request;
      if (mode.lossy) request.lossy_path = LossyPath::kHeuristic;
      request.lossy_ratio = 0.0;
      request.target_tokens = mode.target;
      request.retrieval_store = root.string();
      request.preview = mode.preview;
      Result<CompressionOutcome> out;
      double s = 1e300;
      for (int i = 0; i < 3; ++i) {
        s = std::min(s, seconds_of([&] {
                       out = compress_payload(payload, InputFormat::kJson, request, estimator);
                     }));
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!out) {
          std::printf("error: %s\n", out.error().message.c_str());
          return 1;
        }
      }
      const double size_mb = static_cast<double>(payload.size()) / (1 << 20);
      const std::uint64_t pruned = out->report.pruning ? out->report.pruning->pruned_items : 0;
      std::printf("%-8s %-10s %10zu %10llu %8llu %10llu %12llu %9.1f %12.1f\n",
                  (std::to_string(mb) + " MB").c_str(), mode.name, payload.size(),
                  static_cast<unsigned long long>(tokens),
                  static_cast<unsigned long long>(mode.target),
                  static_cast<unsigned long long>(out->report.compressed_tokens),
                  static_cast<unsigned long long>(pruned), s * 1e3, s * 1e3 / size_mb);
      per_mb[mode.name].push_back(s / size_mb);
    }
    std::printf("%-8s one token count of the input: %.3f ms (%.3f ms/MB)\n",
                (std::to_string(mb) + " MB").c_str(), count_seconds * 1e3,
                count_seconds * 1e3 / (static_cast<double>(payload.size()) / (1 << 20)));
  }
  // The lossy stage alone: each mode's time less the lossless call's (the
  // stage runs the same folds on its copy).
  const std::vector<double>& base = per_mb["lossless"];
  for (const auto& [name, values] : per_mb) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::printf("time per MB (%s), largest over smallest: %.2fx", name.c_str(), *hi / *lo);
    if (name != "lossless") {
      std::vector<double> stage;
      for (std::size_t i = 0; i < values.size(); ++i) stage.push_back(values[i] - base[i]);
      const auto [slo, shi] = std::minmax_element(stage.begin(), stage.end());
      std::printf("; stage alone %.1f to %.1f ms/MB, %.2fx", *slo * 1e3, *shi * 1e3, *shi / *slo);
    }
    std::printf("\n");
  }
  return 0;
}
