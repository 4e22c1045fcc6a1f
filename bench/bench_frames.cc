// Per-megabyte time of the three frames and their inverses as their input
// grows, next to the JSON reader's time on the same input: record lists and
// documents nested to the reader's limit from 1 MB to 16 MB, logs from 10,000
// to 1,000,000 lines. Linear work shows as a flat column; the last line of
// each table is the ratio of the slowest to the fastest per-MB time.
//   quillmere_bench_frames [--quick]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "quillmere/frames.h"
#include "quillmere/json.h"

using namespace quillmere;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// CPU time of this thread: the machine is shared, and wall time would count
// the time other processes hold the cores.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double best_seconds(const std::function<void()>& run, int repeats) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const double start = thread_seconds();
    run();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

// Keeps results alive so that the optimiser cannot drop the work.
std::size_t g_sink = 0;

std::string record_list(std::size_t target_bytes) {
  std::string s = "[";
  for (std::size_t i = 0; s.size() < target_bytes; ++i) {
    if (i > 0) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i % 1000) +
         "\",\"email\":\"user" + std::to_string(i % 1000) +
         "@example.com\",\"active\":" + (i % 3 ? "true" : "false") +
         ",\"score\":" + std::to_string(i % 97) + ".5,\"team\":{\"name\":\"team " +
         std::to_string(i % 20) + "\",\"url\":\"https://example.com/teams/" +
         std::to_string(i % 20) + "\"},\"tags\":[\"alpha\",\"beta\"]}";
  }
  return s + "]";
}

// An array of chains {"k":..,"s":..,"c":{...}} each `depth` objects deep, so
// the document is depth + 1 levels high; chains come in 7 variants, so the
// dictionary has whole chains to share.
std::string nested_list(std::size_t target_bytes, std::size_t depth) {
  std::string s = "[";
  for (std::size_t i = 0; s.size() < target_bytes; ++i) {
    if (i > 0) s += ',';
    const std::string k = std::to_string(i % 7);
    for (std::size_t d = 0; d < depth; ++d) s += "{\"k\":" + k + ",\"s\":\"level text\",\"c\":";
    s += "\"leaf " + k + "\"";
    s.append(depth, '}');
  }
  return s + "]";
}

std::string log_lines(std::size_t lines) {
  static const char* const kShapes[] = {
      "2024-05-%02zu 12:%02zu:%02zu INFO worker %zu handled request %zu in %zu ms\n",
      "2024-05-%02zu 12:%02zu:%02zu WARN cache miss for key 0x%zx after %zu tries (%zu)\n",
      "2024-05-%02zu 12:%02zu:%02zu INFO connection from 10.0.%zu.%zu closed (%zu bytes)\n",
  };
  std::string s;
  char buf[160];
  for (std::size_t i = 0; i < lines; ++i) {
    int n = std::snprintf(buf, sizeof buf, kShapes[i % 3], i % 28 + 1, i / 60 % 60, i % 60, i % 16,
                          i * 7919 % 100003, i % 1000);
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

struct Stage {
  const char* name;
  std::function<void(const std::string&, std::size_t)> run;  // input and its index
};

// Prints one row per input: ms per MiB of each stage and, for every stage
// after the first (the peer: the JSON reader, or a plain line copy for logs),
// its time as a multiple of the peer's on the same input, which cancels most
// of the machine's noise and cache effects. The last line gives, per column,
// the ratio of the largest value to the smallest: 1.0 is perfectly linear.
// `per` gives the texts whose sizes the times are divided by (the documents,
// for inverses, whose output the document is); null for the inputs' own.
void table(const char* title, const std::vector<std::string>& inputs,
           const std::vector<std::string>& labels, const std::vector<Stage>& stages,
           const std::vector<std::string>* per = nullptr) {
  std::printf("\n%s\n%-14s %7s", title, "input", "MiB");
  for (const Stage& st : stages) std::printf(" %13s", st.name);
  for (std::size_t j = 1; j < stages.size(); ++j)
    std::printf(" %13s", (std::string("x ") + stages[0].name).c_str());
  std::printf("   (CPU ms per MiB, then multiple of the peer)\n");
  const std::size_t columns = 2 * stages.size() - 1;
  std::vector<double> lo(columns, 1e300), hi(columns, 0);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const double mib = static_cast<double>((per ? (*per)[i] : inputs[i]).size()) / kMiB;
    const int repeats = mib > 20 ? 2 : mib > 6 ? 3 : 5;
    std::printf("%-14s %7.2f", labels[i].c_str(), mib);
    std::vector<double> row;
    for (std::size_t j = 0; j < stages.size(); ++j) {
      row.push_back(best_seconds([&] { stages[j].run(inputs[i], i); }, repeats) * 1e3 / mib);
    }
    for (std::size_t j = 1; j < stages.size(); ++j) row.push_back(row[j] / row[0]);
    for (std::size_t j = 0; j < columns; ++j) {
      lo[j] = std::min(lo[j], row[j]);
      hi[j] = std::max(hi[j], row[j]);
      std::printf(" %13.2f", row[j]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("%-14s %7s", "max/min", "");
  for (std::size_t j = 0; j < columns; ++j) std::printf(" %13.2f", hi[j] / lo[j]);
  std::printf("\n");
}

std::string must(Result<std::string> r) {
  if (!r) {
    std::fprintf(stderr, "unexpected error: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::vector<std::size_t> megabytes =
      quick ? std::vector<std::size_t>{1, 2} : std::vector<std::size_t>{1, 2, 4, 8, 16};

  // JSON stages work on the input of their own step: the fold on the
  // document, the dictionary on the folded text, each inverse on the frame.
  const std::vector<Stage> json_stages = {
      {"json::parse",
       [](const std::string& t, std::size_t) { g_sink += json::parse(t)->is_array(); }},
      {"field_fold",
       [](const std::string& t, std::size_t) { g_sink += must(apply_field_fold(t)).size(); }},
      {"value_dict",
       [](const std::string& t, std::size_t) { g_sink += must(apply_value_dict(t)).size(); }},
  };
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<std::string> inputs, labels;
    for (std::size_t mb : megabytes) {
      const std::size_t bytes = mb * 1024 * 1024;
      inputs.push_back(kind == 0 ? record_list(bytes) : nested_list(bytes, json::kMaxDepth - 2));
      labels.push_back(std::to_string(mb) + " MB");
    }
    const char* what = kind == 0 ? "record list" : "nested to the limit (512 levels)";
    table((std::string("JSON ") + what + ": forward transforms on the document").c_str(), inputs,
          labels, json_stages);

    // Inverses and verifications on the frames the forward transforms made.
    std::vector<std::string> field_frames, dict_frames;
    for (const std::string& in : inputs) {
      field_frames.push_back(must(apply_field_fold(in)));
      dict_frames.push_back(must(apply_value_dict(in)));
    }
    std::vector<Stage> inverse = {
        {"json::parse",
         [](const std::string& t, std::size_t) { g_sink += json::parse(t)->is_object(); }},
        {"unfold_text",
         [](const std::string& t, std::size_t) { g_sink += must(unfold_fields_text(t)).size(); }},
    };
    table((std::string("JSON ") + what + ": unfold on the tabular frame (per MiB of the document)")
              .c_str(),
          field_frames, labels, inverse, &inputs);
    std::vector<Stage> expand = {
        {"json::parse",
         [](const std::string& t, std::size_t) { g_sink += json::parse(t)->is_object(); }},
        {"expand_text", [](const std::string& t,
                           std::size_t) { g_sink += must(expand_value_dict_text(t)).size(); }},
    };
    table(
        (std::string("JSON ") + what + ": expand on the dictionary frame (per MiB of the document)")
            .c_str(),
        dict_frames, labels, expand, &inputs);

    std::vector<Stage> verify = {
        {"json::parse",
         [](const std::string& t, std::size_t) { g_sink += json::parse(t)->is_array(); }},
        {"verify_fold", [&](const std::string& t,
                            std::size_t i) { g_sink += verify_field_fold(t, field_frames[i]); }},
        {"verify_dict", [&](const std::string& t,
                            std::size_t i) { g_sink += verify_value_dict(t, dict_frames[i]); }},
    };
    table((std::string("JSON ") + what + ": verifications (per MiB of the document)").c_str(),
          inputs, labels, verify);
  }

  std::vector<std::string> logs, log_labels, log_frames;
  for (std::size_t lines : quick ? std::vector<std::size_t>{10000, 100000}
                                 : std::vector<std::size_t>{10000, 100000, 1000000}) {
    logs.push_back(log_lines(lines));
    log_labels.push_back(std::to_string(lines) + " lines");
  }
  for (const std::string& l : logs) log_frames.push_back(fold_log_fields(l));
  // The peer of the log stages: find every line and copy it out.
  auto line_copy = [](const std::string& t, std::size_t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t pos = 0; pos < t.size();) {
      std::size_t end = t.find('\n', pos);
      end = end == std::string::npos ? t.size() : end + 1;
      out.append(t, pos, end - pos);
      pos = end;
    }
    g_sink += out.size();
  };
  std::vector<Stage> log_stages = {
      {"line copy", line_copy},
      {"fold", [](const std::string& t, std::size_t) { g_sink += fold_log_fields(t).size(); }},
      {"verify", [&](const std::string& t,
                     std::size_t i) { g_sink += verify_log_field_fold(t, log_frames[i]); }},
  };
  table("Log lines: fold and verification (per MiB of the log)", logs, log_labels, log_stages);
  std::vector<Stage> unfold = {
      {"line copy", line_copy},
      {"unfold", [](const std::string& t, std::size_t) { g_sink += unfold_log_fields(t).size(); }}};
  table("Log lines: unfold (per MiB of the log)", log_frames, log_labels, unfold, &logs);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    std::printf("%-14s log %zu B -> frame %zu B\n", log_labels[i].c_str(), logs[i].size(),
                log_frames[i].size());
  }
  return g_sink == 42 ? 1 : 0;
}
