// Helpers shared by the frame tests: the shared corpus of real payloads.
#ifndef QUILLMERE_TESTS_FRAMES_TEST_UTIL_H_
#define QUILLMERE_TESTS_FRAMES_TEST_UTIL_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing_util {

struct CorpusFile {
  std::string name;  // relative to the corpus root
  std::string bytes;
};

inline std::filesystem::path corpus_root() {
  return std::filesystem::path(QM_SHARED_DIR) / "corpus";
}

// The files of the given corpus subdirectories, in name order; empty when the
// shared corpus is not there.
inline std::vector<CorpusFile> read_corpus(const std::vector<std::string>& subdirs) {
  std::vector<CorpusFile> files;
  for (const std::string& sub : subdirs) {
    std::error_code ec;
    std::filesystem::directory_iterator it(corpus_root() / sub, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream buf;
      buf << in.rdbuf();
      files.push_back({sub + "/" + entry.path().filename().string(), buf.str()});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

}  // namespace quillmere::testing_util

#endif  // QUILLMERE_TESTS_FRAMES_TEST_UTIL_H_
