// Compresses one file with the core and prints the output, then the report.
//   quillmere_compress FILE [FORMAT] [PRESET]
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "quillmere/json.h"
#include "quillmere/pipeline.h"

// Exits 2 on usage errors (no file, unopenable file, unknown format or preset name) and 1 when
// compression fails. Format defaults to "json" and preset to "balanced"; the file is read as raw
// bytes.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quillmere_compress FILE [FORMAT] [PRESET]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto format = quillmere::input_format_from_name(argc > 2 ? argv[2] : "json");
  auto preset = quillmere::preset_from_name(argc > 3 ? argv[3] : "balanced");
  if (!format || !preset) {
    std::cerr << "unknown format or preset\n";
    return 2;
  }
  quillmere::CompressionRequest request;
  request.preset = *preset;
  // Only the preset is set; every other request field keeps its default.
  auto outcome = quillmere::compress_payload(payload, *format, request);
  if (!outcome) {
    std::cerr << quillmere::error_kind_name(outcome.error().kind) << ": "
              << outcome.error().message << "\n";
    return 1;
  }
  // The compressed output goes first, then the report as indented JSON, both on stdout; failures
  // print the error kind's name and message on stderr.
  std::cout << outcome->output << "\n"
            << quillmere::json::write_indented(quillmere::report_to_json(outcome->report)) << "\n";
  return 0;
}
