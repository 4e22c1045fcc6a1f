// Runs the published TOON conformance fixtures (encode and decode) against
// the codec: encodings byte for byte, decodings equal as TOON defines it
// (numbers by value, key order kept), every shouldError case rejected.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/toon.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QM_SHARED_DIR) / "toon" / "tests" / "fixtures";

// The list is sorted because directory_iterator yields entries in no specified order; sorting
// keeps the run order and failure reports the same on every filesystem.
std::vector<fs::path> fixture_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A parse failure is recorded as a non-fatal expectation, and the function returns a default Value
// so the caller keeps running.
json::Value load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto value = json::parse(ss.str());
  EXPECT_TRUE(value.has_value()) << file << ": " << (value ? "" : value.error().message);
  return value ? *value : json::Value();
}

// TOON equality with key order: the decoded key order is part of the result.
bool ordered_equal(const json::Value& a, const json::Value& b) {
  // Objects are walked in step, in iteration order. Checking the sizes first ensures that `it`
  // never runs past the end of y.
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& kv : x) {
      if (kv.key() != it->key() || !ordered_equal(kv.value(), it->value())) return false;
      ++it;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!ordered_equal(x[i], y[i])) return false;
    }
    return true;
  }
  // Any other pairing, including a primitive on either side, is left to equal_by_value, which
  // compares numbers by value.
  return toon::equal_by_value(a, b);
}

TEST(ToonConformance, Encode) {
  const fs::path dir = kFixtures / "encode";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "TOON fixtures not found at " << dir;
  for (const fs::path& file : fixture_files(dir)) {
    json::Value doc = load(file);
    for (const auto& test : doc.at("tests").as_array()) {
      const auto& t = test.as_object();
      SCOPED_TRACE(file.filename().string() + ": " + std::string(t.at("name").as_string()));
      toon::EncodeOptions options;
      // The options are read only when present and an object; keys other than the two below are
      // ignored.
      if (const auto* o = t.if_contains("options"); o != nullptr && o->is_object()) {
        if (const auto* d = o->as_object().if_contains("delimiter")) {
          // The first character of the string is cast straight to the enum, so this relies on each
          // Delimiter enumerator holding its own character code.
          options.delimiter = static_cast<toon::Delimiter>(d->as_string()[0]);
        }
        if (const auto* n = o->as_object().if_contains("indentSize")) {
          options.indent = static_cast<std::size_t>(n->to_number<std::int64_t>());
        }
      }
      auto out = toon::encode(t.at("input"), options);
      // An absent or false shouldError means the case must encode successfully.
      const auto* should_error = t.if_contains("shouldError");
      if (should_error != nullptr && should_error->as_bool()) {
        EXPECT_FALSE(out.has_value());
        continue;
      }
      if (!out) {
        ADD_FAILURE() << out.error().message;
        continue;
      }
      // Encodings are compared byte for byte, with no whitespace normalisation.
      EXPECT_EQ(*out, std::string(t.at("expected").as_string()));
    }
  }
}

TEST(ToonConformance, Decode) {
  const fs::path dir = kFixtures / "decode";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "TOON fixtures not found at " << dir;
  for (const fs::path& file : fixture_files(dir)) {
    json::Value doc = load(file);
    for (const auto& test : doc.at("tests").as_array()) {
      const auto& t = test.as_object();
      SCOPED_TRACE(file.filename().string() + ": " + std::string(t.at("name").as_string()));
      toon::DecodeOptions options;
      if (const auto* o = t.if_contains("options"); o != nullptr && o->is_object()) {
        // strict is overwritten only when the fixture names it; otherwise the DecodeOptions
        // default stands.
        if (const auto* s = o->as_object().if_contains("strict")) options.strict = s->as_bool();
        if (const auto* n = o->as_object().if_contains("indentSize")) {
          options.indent = static_cast<std::size_t>(n->to_number<std::int64_t>());
        }
      }
      const auto& input = t.at("input").as_string();
      auto out = toon::decode(std::string_view(input.data(), input.size()), options);
      const auto* should_error = t.if_contains("shouldError");
      if (should_error != nullptr && should_error->as_bool()) {
        // gtest builds the streamed message only when the expectation fails, which is when out
        // holds a value, so the dereference happens only on success.
        EXPECT_FALSE(out.has_value()) << "decoded to " << json::write_compact(*out);
        continue;
      }
      if (!out) {
        ADD_FAILURE() << out.error().message;
        continue;
      }
      // ordered_equal rather than equal_by_value, so a decode that keeps the values but reorders
      // keys fails.
      EXPECT_TRUE(ordered_equal(*out, t.at("expected")))
          << "got " << json::write_compact(*out) << ", expected "
          << json::write_compact(t.at("expected"));
    }
  }
}

}  // namespace
}  // namespace quillmere
