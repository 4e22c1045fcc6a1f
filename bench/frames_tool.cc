// Runs one frame routine over a batch of inputs, for tests driven from
// outside the process (the Python property tests).
//
//   qm_frames MODE < records
//
// Input: records, each "<length in bytes>\n<bytes>". Output: one record per
// result, "ok <length>\n<bytes>" or "err <length>\n<message>".
//
// Modes that transform one record each: field_fold, unfold_fields,
// value_dict, expand_value_dict, log_fold, log_unfold. Modes that read records
// in pairs (before, after) and answer "true" or "false": verify_field_fold,
// verify_value_dict, verify_log_field_fold.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "quillmere/frames.h"

using namespace quillmere;

namespace {

bool read_record(std::istream& in, std::string& out) {
  std::string header;
  if (!std::getline(in, header)) return false;
  std::size_t length = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  out.assign(length, '\0');
  return length == 0 ||
         static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(length)));
}

void write_record(std::string_view tag, std::string_view bytes) {
  std::cout << tag << ' ' << bytes.size() << '\n';
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_result(const Result<std::string>& r) {
  if (r) {
    write_record("ok", *r);
  } else {
    write_record("err", r.error().message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm_frames MODE < records\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::map<std::string, std::function<Result<std::string>(std::string_view)>> transforms = {
      {"field_fold", apply_field_fold},
      {"unfold_fields", [](std::string_view t) { return unfold_fields_text(t); }},
      {"value_dict", apply_value_dict},
      {"expand_value_dict", [](std::string_view t) { return expand_value_dict_text(t); }},
      {"log_fold", [](std::string_view t) -> Result<std::string> { return fold_log_fields(t); }},
      {"log_unfold",
       [](std::string_view t) -> Result<std::string> { return unfold_log_fields(t); }},
  };
  const std::map<std::string, std::function<bool(std::string_view, std::string_view)>> checks = {
      {"verify_field_fold", verify_field_fold},
      {"verify_value_dict", verify_value_dict},
      {"verify_log_field_fold", verify_log_field_fold},
  };
  std::string a;
  std::string b;
  if (auto t = transforms.find(mode); t != transforms.end()) {
    while (read_record(std::cin, a)) write_result(t->second(a));
  } else if (auto c = checks.find(mode); c != checks.end()) {
    while (read_record(std::cin, a) && read_record(std::cin, b))
      write_record("ok", c->second(a, b) ? "true" : "false");
  } else {
    std::fprintf(stderr, "qm_frames: unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::cout.flush();
  return 0;
}
