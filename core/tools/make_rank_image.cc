// Build step: turns a rank table in the standard text form into the binary
// image that the library compiles in, so that building the tokenizer at run
// time reads the table in place instead of parsing it.
//
//   qm_make_rank_image INPUT.tiktoken OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tokenizer/rank_table.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qm_make_rank_image INPUT OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  auto table = quillmere::tokenizer::RankTable::parse(text);
  if (!table) {
    std::cerr << argv[1] << ": " << table.error().message << "\n";
    return 1;
  }
  std::string image = table->serialize();
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out.flush()) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "cannot rename " << tmp << "\n";
    return 1;
  }
  return 0;
}
