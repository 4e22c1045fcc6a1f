// Throughput of the TOON codec on the corpus's JSON files: encoding from JSON
// text (parse and encode) and decoding TOON text into values, best of several
// runs. bench_toon.py runs this next to the reference toon-format and prints
// the ratios.
//   quillmere_bench_toon [JSON_DIR] [--json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/toon.h"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

// Runs at least three times and then keeps going until the runs add up to min_total seconds,
// returning the fastest: at 0.1 s per run and a min_total of 0.5, it stops after five runs.
double best_seconds(const std::function<void()>& run, double min_total) {
  double best = 1e300;
  double total = 0;
  for (int i = 0; i < 3 || total < min_total; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    total += s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(QM_SHARED_DIR) / "corpus" / "json";
  bool as_json = false;
  // Any argument other than --json is taken as the directory, and the last one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      as_json = true;
    } else {
      dir = argv[i];
    }
  }
  if (!fs::is_directory(dir)) {
    std::fprintf(stderr, "corpus not found at %s\n", dir.c_str());
    return 1;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Only .json files directly in the directory are read, without descending into subdirectories.
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  if (as_json) std::printf("[");
  bool first = true;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The TOON text that decoding is timed on comes from encoding the file once up front; if that
    // fails, the run stops with status 1.
    auto text = encode_toon(payload);
    if (!text) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), text.error().message.c_str());
      return 1;
    }
    std::size_t sink = 0;
    // The encode time includes json::parse, since the input is JSON text.
    double enc = best_seconds(
        [&] {
          auto v = json::parse(payload);
          sink += toon::encode(*v)->size();
        },
        0.5);
    double dec = best_seconds([&] { sink += toon::decode(*text)->is_object(); }, 0.5);
    std::string name = path.filename().string();
    double enc_mbps = static_cast<double>(payload.size()) / enc / 1e6;
    // Each rate is taken over its own input: encoding over the JSON bytes, decoding over the TOON
    // bytes.
    double dec_mbps = static_cast<double>(text->size()) / dec / 1e6;
    if (as_json) {
      // With --json the rows form one JSON array, and `first` keeps the comma off the first
      // element.
      std::printf(
          "%s{\"file\":\"%s\",\"json_bytes\":%zu,\"toon_bytes\":%zu,\"encode_s\":%.9f,\"decode_s\":"
          "%.9f}",
          first ? "" : ",", name.c_str(), payload.size(), text->size(), enc, dec);
    } else {
      std::printf("%-44s json %9zu B  toon %9zu B  encode %8.1f MB/s  decode %8.1f MB/s\n",
                  name.c_str(), payload.size(), text->size(), enc_mbps, dec_mbps);
    }
    first = false;
    // Reading the sink makes the timed results observable, so the work cannot be dropped as
    // unused.
    if (sink == 0) std::fprintf(stderr, " ");
  }
  if (as_json) std::printf("]\n");
  return 0;
}
