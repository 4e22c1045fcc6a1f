// Counts o200k_base tokens with the core's exact estimator.
//
//   qm_count_tokens FILE...          one count per file, one per line
//   qm_count_tokens --records        stdin holds records "<byte length>\n<bytes>";
//                                    prints one count per record
//   qm_count_tokens --time FILE...   per file: bytes, tokens, best thread CPU seconds
//                                    per count
//   qm_count_tokens --time-cold FILE...
//                                    as --time, but every count runs on a new
//                                    thread, whose piece cache starts empty
//   qm_count_tokens --time-split BYTES FILE
//                                    cuts FILE into consecutive parts of BYTES
//                                    (at UTF-8 boundaries) and counts each part:
//                                    bytes, tokens, best thread CPU seconds per pass
//   qm_count_tokens --cold TEXT      builds the estimator and counts TEXT once,
//                                    printing the count and the milliseconds that
//                                    took (run in a fresh process: cold start)
//   qm_count_tokens --memory [FILE...]  resident memory (KB) before the build,
//                                    after it and one short count, and after
//                                    counting the files
//
// Exit status 2 on usage or I/O errors, 3 when the exact estimator cannot be built.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillmere/tokens.h"

namespace {

using quillmere::TokenEstimator;

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

const TokenEstimator* exact() {
  const auto& slot = quillmere::shared_estimator();
  if (!slot) {
    std::cerr << "exact estimator unavailable: " << slot.error().message << "\n";
    return nullptr;
  }
  return *slot;
}

int count_records(const TokenEstimator& est) {
  std::string header, body, out;
  while (std::getline(std::cin, header)) {
    std::size_t len = std::stoull(header);
    body.resize(len);
    if (!std::cin.read(body.data(), static_cast<std::streamsize>(len))) {
      std::cerr << "truncated record\n";
      return 2;
    }
    out += std::to_string(est.count_tokens(body));
    out += '\n';
  }
  std::cout << out;
  return 0;
}

// CPU time of this thread: on a shared machine it leaves out the time the
// thread waited for a core.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// With `cold`, every count runs on a thread of its own, so that it starts
// with an empty per-thread piece cache; the thread's CPU time is measured
// from inside it.
int time_files(const TokenEstimator& est, int argc, char** argv, bool cold) {
  for (int i = 2; i < argc; ++i) {
    std::string data;
    if (!read_file(argv[i], data)) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 2;
    }
    std::uint64_t tokens = 0;
    double best = 1e300, spent = 0;
    int runs = 0;
    while (runs < 3 || (spent < 0.3 && runs < 10000)) {
      double s = 0;
      auto timed = [&] {
        double t0 = thread_seconds();
        tokens = est.count_tokens(data);
        s = thread_seconds() - t0;
      };
      if (cold) {
        std::thread(timed).join();
      } else {
        timed();
      }
      best = s < best ? s : best;
      spent += s;
      ++runs;
    }
    std::printf("%zu %llu %.9f\n", data.size(), static_cast<unsigned long long>(tokens), best);
  }
  return 0;
}

int time_split(const TokenEstimator& est, std::size_t part, const char* path) {
  std::string data;
  if (!read_file(path, data) || part == 0) {
    std::cerr << "cannot read " << path << "\n";
    return 2;
  }
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t end = pos + part < data.size() ? pos + part : data.size();
    while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
    parts.emplace_back(data.data() + pos, end - pos);
    pos = end;
  }
  std::uint64_t tokens = 0;
  double best = 1e300, spent = 0;
  for (int runs = 0; runs < 3 || (spent < 0.3 && runs < 1000); ++runs) {
    double t0 = thread_seconds();
    std::uint64_t n = 0;
    for (std::string_view p : parts) n += est.count_tokens(p);
    double s = thread_seconds() - t0;
    tokens = n;
    best = s < best ? s : best;
    spent += s;
  }
  std::printf("%zu %llu %.9f\n", data.size(), static_cast<unsigned long long>(tokens), best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    std::cerr << "usage: qm_count_tokens FILE... | --records | --time FILE... | "
                 "--time-cold FILE... | --time-split BYTES FILE | --cold TEXT | "
                 "--memory [FILE...]\n";
    return 2;
  }
  std::string_view mode = argv[1];
  if (mode == "--cold") {
    if (argc != 3) return 2;
    auto t0 = std::chrono::steady_clock::now();
    const TokenEstimator* est = exact();
    if (est == nullptr) return 3;
    std::uint64_t n = est->count_tokens(argv[2]);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%llu %.3f\n", static_cast<unsigned long long>(n), ms);
    return 0;
  }
  if (mode == "--memory") {
    long before = resident_kb();
    const TokenEstimator* est = exact();
    if (est == nullptr) return 3;
    est->count_tokens("hello world");
    long built = resident_kb();
    for (int i = 2; i < argc; ++i) {
      std::string data;
      if (!read_file(argv[i], data)) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 2;
      }
      est->count_tokens(data);
      data.clear();
      data.shrink_to_fit();
    }
    std::printf("%ld %ld %ld\n", before, built, resident_kb());
    return 0;
  }
  const TokenEstimator* est = exact();
  if (est == nullptr) return 3;
  if (mode == "--records") return count_records(*est);
  if (mode == "--time") return time_files(*est, argc, argv, false);
  if (mode == "--time-cold") return time_files(*est, argc, argv, true);
  if (mode == "--time-split") {
    if (argc != 4) return 2;
    return time_split(*est, std::stoull(argv[2]), argv[3]);
  }
  for (int i = 1; i < argc; ++i) {
    std::string data;
    if (!read_file(argv[i], data)) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 2;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(est->count_tokens(data)));
  }
  return 0;
}
