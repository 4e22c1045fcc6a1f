// Runs compress_payload on a file, for profiling and timing the pipeline
// without the Python binding around it.
//
//   qm_compress FORMAT PRESET ENCODING REPEATS FILE
//
// FORMAT, PRESET and ENCODING are the names the module takes ("json",
// "balanced", "json"|"toon"|"auto"). Prints the best thread CPU seconds per
// call and the output's token count. Exit status 2 on usage or I/O errors,
// 1 when compression fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "quillmere/formats.h"
#include "quillmere/pipeline.h"
#include "quillmere/request.h"

namespace {

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  if (argc != 6) {
    std::fprintf(stderr, "usage: qm_compress FORMAT PRESET ENCODING REPEATS FILE\n");
    return 2;
  }
  auto format = input_format_from_name(argv[1]);
  auto preset = preset_from_name(argv[2]);
  const std::string encoding_name = argv[3];
  std::optional<OutputEncoding> encoding;
  if (encoding_name == "json") encoding = OutputEncoding::kJson;
  if (encoding_name == "toon") encoding = OutputEncoding::kToon;
  if (encoding_name == "auto") encoding = OutputEncoding::kAuto;
  if (!format || !preset || !encoding) {
    std::fprintf(stderr, "unknown format, preset or encoding\n");
    return 2;
  }
  std::ifstream in(argv[5], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[5]);
    return 2;
  }
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CompressionRequest request;
  request.preset = *preset;
  request.encoding = *encoding;
  const int repeats = std::max(1, std::atoi(argv[4]));
  double best = 1e300;
  std::uint64_t tokens = 0;
  for (int i = 0; i < repeats; ++i) {
    const double start = thread_seconds();
    auto outcome = compress_payload(payload, *format, request);
    best = std::min(best, thread_seconds() - start);
    if (!outcome) {
      std::fprintf(stderr, "compress failed: %s\n", outcome.error().message.c_str());
      return 1;
    }
    tokens = outcome->report.compressed_tokens;
  }
  std::printf("%.6f %llu\n", best, static_cast<unsigned long long>(tokens));
  return 0;
}
