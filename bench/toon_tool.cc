// qm_toon: the core's TOON codec on standard input, for cross-checks and
// benchmarks from scripts.
//
//   qm_toon encode [--indent N] [--delimiter comma|tab|pipe]   JSON in, TOON out
//   qm_toon decode [--indent N] [--lenient]                    TOON in, compact JSON out
//
// Errors go to standard error with exit status 1; bad usage exits with 2.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "quillmere/json.h"
#include "quillmere/toon.h"

namespace {

int usage() {
  std::cerr
      << "usage: qm_toon encode|decode [--indent N] [--delimiter comma|tab|pipe] [--lenient]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  toon::EncodeOptions enc;
  toon::DecodeOptions dec;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--indent" && i + 1 < argc) {
      long n = std::strtol(argv[++i], nullptr, 10);
      if (n < 1) return usage();
      enc.indent = dec.indent = static_cast<std::size_t>(n);
    } else if (arg == "--delimiter" && i + 1 < argc) {
      std::string_view d = argv[++i];
      if (d == "comma") {
        enc.delimiter = toon::Delimiter::kComma;
      } else if (d == "tab") {
        enc.delimiter = toon::Delimiter::kTab;
      } else if (d == "pipe") {
        enc.delimiter = toon::Delimiter::kPipe;
      } else {
        return usage();
      }
    } else if (arg == "--lenient") {
      dec.strict = false;
    } else {
      return usage();
    }
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "encode") {
    auto value = json::parse(input);
    if (!value) {
      std::cerr << "invalid JSON: " << value.error().message << "\n";
      return 1;
    }
    auto text = toon::encode(*value, enc);
    if (!text) {
      std::cerr << text.error().message << "\n";
      return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  if (mode == "decode") {
    auto value = toon::decode(input, dec);
    if (!value) {
      std::cerr << value.error().message << "\n";
      return 1;
    }
    std::string out = json::write_compact(*value);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  return usage();
}
