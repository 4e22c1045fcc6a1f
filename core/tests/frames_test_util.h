// Helpers shared by the frame tests: the shared corpus of real payloads.
#ifndef QUILLMERE_TESTS_FRAMES_TEST_UTIL_H_
#define QUILLMERE_TESTS_FRAMES_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/json.h"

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

// Random small values full of frame shapes: tabular frames (repeated column
// names and malformed ones included), references in and out of range,
// escapes, dictionary frames, and plain values with clashing keys and number
// kinds. For checks that compare two ways of computing the same answer.
class FrameShapes {
 public:
  explicit FrameShapes(unsigned seed) : random_(seed) {}

  json::Value value(int depth = 3) {
    switch (pick(depth > 0 ? 9 : 4)) {
      case 0:
        return nullptr;
      case 1:
        return static_cast<std::int64_t>(pick(3));
      case 2:
        if (pick(2)) return json::Value(1.0);
        return json::Value(pick(2) ? "s1" : "s0");
      case 3:
        return json::Value(std::string(30, static_cast<char>('a' + pick(2))));
      case 4: {
        json::Array a;
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      case 5: {
        json::Object o;
        for (int i = pick(4); i > 0; --i) o[kKeys[pick(3)]] = value(depth - 1);
        return o;
      }
      case 6: {  // a tabular frame, well formed unless a row is short
        json::Array cols;
        const int width = 1 + pick(3);
        for (int i = 0; i < width; ++i) cols.emplace_back(kKeys[pick(3)]);
        json::Array rows;
        for (int r = pick(3); r >= 0; --r) {
          json::Array row;
          for (int i = width - (pick(8) == 0 ? 1 : 0); i > 0; --i) row.push_back(value(depth - 1));
          rows.push_back(std::move(row));
        }
        return json::Object{{"__qm_cols__", std::move(cols)}, {"__qm_rows__", std::move(rows)}};
      }
      case 7:
        if (pick(2)) return json::Object{{"__qm_ref__", static_cast<std::int64_t>(pick(4)) - 1}};
        return json::Object{{"__qm_esc__", value(depth - 1)}};
      default: {
        json::Array dict;
        for (int i = pick(3); i > 0; --i) dict.push_back(value(depth - 1));
        return json::Object{{"__qm_dict__", std::move(dict)}, {"__qm_data__", value(depth - 1)}};
      }
    }
  }

  // `v` with one member or element, near the top, changed.
  json::Value changed(json::Value v) {
    if (v.is_array() && !v.get_array().empty()) {
      v.get_array().back() = "changed";
    } else if (v.is_object() && !v.get_object().empty()) {
      v.get_object().begin()->value() = "changed";
    } else {
      v = json::Array{v};
    }
    return v;
  }

 private:
  static constexpr const char* kKeys[] = {"a", "b", "c"};
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  std::mt19937 random_;
};

// `v` with the members of every object shuffled by `random`.
inline json::Value reordered(const json::Value& v, std::mt19937& random) {
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.get_array()) out.push_back(reordered(e, random));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& m : v.get_object()) members.push_back(&m);
  std::shuffle(members.begin(), members.end(), random);
  json::Object out;
  for (const auto* m : members) out.emplace(m->key(), reordered(m->value(), random));
  return out;
}

}  // namespace quillmere::testing_util

#endif  // QUILLMERE_TESTS_FRAMES_TEST_UTIL_H_
