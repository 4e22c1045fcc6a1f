/*
 * Tests the field-fold transform, which rewrites an array of like objects as a frame object
 * holding a column list and row arrays, and its inverse, unfold. Randomized rounds from
 * FrameShapes generators check that text-level verification and unfolding agree with their
 * document-level counterparts, and that folding a document agrees with folding its text. Table
 * tests fix which arrays fold, which frame shapes unfold, and which before and after pairs verify.
 * The remaining tests cover reader errors, the nesting limit, bounded unfolding, and a corpus
 * round trip.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frames_test_util.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"

namespace quillmere {
namespace {

// One table row: the traced name, the input text, and the exact text expected back.
struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

// `v` with its escapes removed, frames left as they are: how verification
// reads the text before folding.
json::Value without_escapes(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.get_array()) out.push_back(without_escapes(e));
    return out;
  }
  if (!v.is_object()) return v;
  const json::Object* inner = nullptr;
  const json::Object& members = read_escape(v.get_object(), inner) ? *inner : v.get_object();
  json::Object out;
  for (const auto& m : members) out.emplace(m.key(), without_escapes(m.value()));
  return out;
}

// Verification compares without building the unfolded copy; it must say what
// comparing that copy says, frame shapes of every kind included.
TEST(FieldFoldTest, VerificationAgreesWithUnfoldingAndComparing) {
  testing_util::FrameShapes shapes(7);
  int agreed_true = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value after = shapes.value();
    for (const json::Value& before :
         {unfold_fields(after), shapes.changed(unfold_fields(after)), shapes.value()}) {
      // The reference verdict compares the unfolded after with before stripped of escapes, so an
      // escaped input verifies as its unescaped form.
      const bool expected = json::deep_equal(unfold_fields(after), without_escapes(before));
      ASSERT_EQ(verify_field_fold_document(before, after), expected)
          << json::write_compact(before) << " / " << json::write_compact(after);
      agreed_true += expected ? 1 : 0;
    }
  }
  EXPECT_GT(agreed_true, 1000);  // the positive side was exercised too
}

// Verification reads the texts in place; it must say what verifying the
// documents they read as says, however the texts are spaced and whatever
// order the original's members come in.
TEST(FieldFoldTest, TextVerificationAgreesWithDocumentVerification) {
  testing_util::FrameShapes shapes(13);
  std::mt19937 random(5);
  int agreed_true = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value after = shapes.value();
    const json::Value unfolded = unfold_fields(after);
    // Four befores: the unfolded after, the same with member order shuffled by the seeded
    // generator, a changed copy, and an unrelated value.
    for (const json::Value& before : {unfolded, testing_util::reordered(unfolded, random),
                                      shapes.changed(unfolded), shapes.value()}) {
      // Before is indented every third round and after every second, so all pairings of spacing
      // occur.
      const std::string before_text =
          round % 3 == 0 ? json::write_indented(before) : json::write_compact(before);
      const std::string after_text =
          round % 2 == 0 ? json::write_indented(after) : json::write_compact(after);
      const bool expected = verify_field_fold_document(before, after);
      ASSERT_EQ(verify_field_fold(before_text, after_text), expected)
          << before_text << " / " << after_text;
      agreed_true += expected ? 1 : 0;
    }
  }
  EXPECT_GT(agreed_true, 1000);
  // When either text fails to parse, the answer is false rather than an error.
  EXPECT_FALSE(verify_field_fold("[1]", "[1"));
  EXPECT_FALSE(verify_field_fold("[1", "[1]"));
}

// Unfolding reads the text in place; it must write what unfolding the
// document gives, frame shapes of every kind included.
TEST(FieldFoldTest, UnfoldingTheTextAgreesWithUnfoldingTheDocument) {
  testing_util::FrameShapes shapes(29);
  for (int round = 0; round < 3000; ++round) {
    const json::Value doc = shapes.value();
    // Odd rounds are indented and even rounds compact; the output is always compact.
    const std::string text = round % 2 ? json::write_indented(doc) : json::write_compact(doc);
    auto got = unfold_fields_text(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(*got, json::write_compact(unfold_fields(doc))) << text;
  }
}

// The driver folds the document it has already read into a new one; that
// must give what folding the text gives, byte for byte, and the same refusals.
TEST(FieldFoldTest, FoldingADocumentAgreesWithFoldingItsText) {
  testing_util::FrameShapes shapes(11);
  int folded_some = 0;
  for (int round = 0; round < 3000; ++round) {
    // Each round tests one raw draw and the unfolding of another draw.
    for (const json::Value& doc : {shapes.value(), unfold_fields(shapes.value())}) {
      const std::string text = json::write_compact(doc);
      auto expected = apply_field_fold(text);
      json::Value folded;
      // The document path writes the folded document into folded and returns its text; both paths
      // must succeed or fail together, and the text must match both the other path and the written
      // document.
      auto got = apply_field_fold_document(doc, folded);
      ASSERT_EQ(got.has_value(), expected.has_value()) << text;
      if (!got) continue;
      ASSERT_EQ(*got, *expected) << text;
      EXPECT_EQ(json::write_compact(folded), *got);
      // A round counts as folded when the output differs from the compact input.
      folded_some += *got != text ? 1 : 0;
    }
  }
  EXPECT_GT(folded_some, 200);  // qualifying arrays were met, not only plain values
}

TEST(FieldFoldTest, FoldsQualifyingArraysOnly) {
  // An array folds only when it has at least two elements, all objects with the same non-empty key
  // set and none carrying a frame key. Columns follow the first object's order, and the fold is
  // made even when it is longer: [{"a":1},{"a":2}] is 17 bytes and its frame is 45. An outer array
  // of two frames stays an array, while an array that does not fold still has the arrays inside
  // its elements folded.
  const std::vector<TextCase> cases = {
      {"one object is not folded", R"([{"a":1}])", R"([{"a":1}])"},
      {"two like objects", R"([{"a":1,"b":2},{"a":3,"b":4}])",
       R"({"__qm_cols__":["a","b"],"__qm_rows__":[[1,2],[3,4]]})"},
      {"rows follow the first object's key order", R"([{"a":1,"b":2},{"b":4,"a":3}])",
       R"({"__qm_cols__":["a","b"],"__qm_rows__":[[1,2],[3,4]]})"},
      {"folded even when longer", R"([{"a":1},{"a":2}])",
       R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]})"},
      {"extra key anywhere", R"([{"a":1},{"a":2,"b":3},{"a":4}])",
       R"([{"a":1},{"a":2,"b":3},{"a":4}])"},
      {"missing key", R"([{"a":1,"b":2},{"a":3}])", R"([{"a":1,"b":2},{"a":3}])"},
      {"same size, other key", R"([{"a":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
      {"first element empty object", R"([{},{}])", R"([{},{}])"},
      {"first element not an object", R"([1,{"a":1},{"a":2}])", R"([1,{"a":1},{"a":2}])"},
      {"later element not an object", R"([{"a":1},[1]])", R"([{"a":1},[1]])"},
      {"objects carrying the column key", R"([{"__qm_cols__":1},{"__qm_cols__":2}])",
       R"([{"__qm_cols__":1},{"__qm_cols__":2}])"},
      {"objects carrying the row key", R"([{"__qm_rows__":1,"x":0},{"x":0,"__qm_rows__":2}])",
       R"([{"__qm_rows__":1,"x":0},{"x":0,"__qm_rows__":2}])"},
      {"folded at both levels", R"([{"k":[{"x":1},{"x":2}]},{"k":[{"x":3},{"x":4}]}])",
       R"({"__qm_cols__":["k"],"__qm_rows__":[[{"__qm_cols__":["x"],"__qm_rows__":[[1],[2]]}],)"
       R"([{"__qm_cols__":["x"],"__qm_rows__":[[3],[4]]}]]})"},
      {"array of frames is not folded again", R"([[{"a":1},{"a":2}],[{"a":3},{"a":4}]])",
       R"([{"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]},{"__qm_cols__":["a"],"__qm_rows__":[[3],[4]]}])"},
      {"elements of an unfolded array are still folded", R"([{"a":[{"x":1},{"x":2}]},{"b":1}])",
       R"([{"a":{"__qm_cols__":["x"],"__qm_rows__":[[1],[2]]}},{"b":1}])"},
      {"number kinds and spellings survive",
       R"([{"a":1.0,"b":-0,"c":-5},{"a":1e300,"b":18446744073709551615,"c":0.5}])",
       R"({"__qm_cols__":["a","b","c"],"__qm_rows__":[[1.0,-0,-5],[1e300,18446744073709551615,0.5]]})"},
      {"no qualifying array gives the compact form",
       " { \"a\" : [ 1 , 2 ] , \"s\" : \"\\u00e9\\n\" } ", "{\"a\":[1,2],\"s\":\"\xc3\xa9\\n\"}"},
      {"empty input", "", ""},
  };
  // Numbers keep their spelling and kind inside rows. With nothing to fold, the compact form comes
  // back with its escapes rewritten.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply_field_fold(c.input);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
    if (!c.input.empty()) {
      EXPECT_TRUE(verify_field_fold(c.input, *out));
    }
  }
}

// Every refusal equals json::parse's own error for that text, including content after the value
// and input that is only whitespace, though empty input is accepted.
TEST(FieldFoldTest, InvalidJsonIsTheReadersError) {
  for (const char* text : {"[1,", "{\"a\":}", "[1] 2", " "}) {
    auto out = apply_field_fold(text);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(out.error(), json::parse(text).error());
  }
}

TEST(FieldFoldTest, UnfoldsWellFormedFramesAndKeepsTheRest) {
  const std::vector<TextCase> cases = {
      {"frame", R"({"__qm_cols__":["a","b"],"__qm_rows__":[[1,2],[3,4]]})",
       R"([{"a":1,"b":2},{"a":3,"b":4}])"},
      {"members in the other order", R"({"__qm_rows__":[[1]],"__qm_cols__":["a"]})",
       R"([{"a":1}])"},
      {"no rows", R"({"__qm_cols__":["a"],"__qm_rows__":[]})", "[]"},
      {"no columns", R"({"__qm_cols__":[],"__qm_rows__":[[],[]]})", "[{},{}]"},
      {"frame inside rows and arrays",
       R"([{"__qm_cols__":["k"],"__qm_rows__":[[{"__qm_cols__":["x"],"__qm_rows__":[[1]]}]]}])",
       R"([[{"k":[{"x":1}]}]])"},
      {"row of the wrong length keeps the object, members unfolded",
       R"({"__qm_cols__":["a"],"__qm_rows__":[[{"__qm_cols__":["x"],"__qm_rows__":[[1],[2]]}],[1,2]]})",
       R"({"__qm_cols__":["a"],"__qm_rows__":[[[{"x":1},{"x":2}]],[1,2]]})"},
      {"column that is not a string", R"({"__qm_cols__":["a",1],"__qm_rows__":[[1,2]]})",
       R"({"__qm_cols__":["a",1],"__qm_rows__":[[1,2]]})"},
      {"row that is not an array", R"({"__qm_cols__":["a"],"__qm_rows__":[1]})",
       R"({"__qm_cols__":["a"],"__qm_rows__":[1]})"},
      {"rows that are not an array", R"({"__qm_cols__":["a"],"__qm_rows__":{}})",
       R"({"__qm_cols__":["a"],"__qm_rows__":{}})"},
      {"a third member", R"({"__qm_cols__":["a"],"__qm_rows__":[[1]],"z":0})",
       R"({"__qm_cols__":["a"],"__qm_rows__":[[1]],"z":0})"},
      {"repeated column keeps its first place and last value",
       R"({"__qm_cols__":["a","b","a"],"__qm_rows__":[[1,2,3]]})", R"([{"a":3,"b":2}])"},
      {"plain document in compact form", " [ 1 , { \"a\" : null } ] ", R"([1,{"a":null}])"},
      {"empty input", "", ""},
  };
  // A frame unfolds only when it has exactly its two members, string columns, and every row an
  // array as long as the columns; otherwise the object is kept, though frames within it still
  // unfold. A repeated column keeps its first position and takes its last value, so [1,2,3] over
  // a, b, a gives a:3 and b:2.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = unfold_fields_text(c.input);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
  }
  EXPECT_FALSE(unfold_fields_text("{").has_value());
}

TEST(FieldFoldTest, VerificationCatchesInputsThatLookLikeFrames) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    bool expected;
  };
  // Inputs that already hold frame shapes fail, even when unchanged, because unfolding the output
  // would not give them back; member order in later objects is free, but a 1 written as 1.0 fails.
  const std::vector<Case> cases = {
      {"input already in frame shape", R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]})",
       R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2]]})", false},
      {"frame shape nested in a folded array",
       R"([{"v":{"__qm_cols__":[],"__qm_rows__":[]}},{"v":1}])",
       R"({"__qm_cols__":["v"],"__qm_rows__":[[{"__qm_cols__":[],"__qm_rows__":[]}],[1]]})", false},
      {"member order of later objects is free", R"([{"a":1,"b":2},{"b":4,"a":3}])",
       R"({"__qm_cols__":["a","b"],"__qm_rows__":[[1,2],[3,4]]})", true},
      {"number kind differs", R"([{"a":1},{"a":2}])",
       R"({"__qm_cols__":["a"],"__qm_rows__":[[1.0],[2]]})", false},
      {"output does not parse", R"([{"a":1},{"a":2}])", R"({"__qm_cols__":["a"],)", false},
      {"input does not parse", R"([{"a":1},)", R"([{"a":1}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_field_fold(c.before, c.after), c.expected);
  }
}

// Input at the reader's nesting limit: folding adds a level per folded
// array, so a fold that would leave the limit is declined instead of
// producing text that cannot be read back.
TEST(FieldFoldTest, StaysWithinTheNestingLimit) {
  auto nested = [](std::size_t wrappers) {
    return std::string(wrappers, '[') + R"([{"a":1},{"a":2}])" + std::string(wrappers, ']');
  };
  // Height of the input is wrappers + 2; the fold adds one.
  auto fits = apply_field_fold(nested(json::kMaxDepth - 3));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_TRUE(json::parses(*fits));
  EXPECT_TRUE(verify_field_fold(nested(json::kMaxDepth - 3), *fits));

  // With kMaxDepth - 2 wrappers the input is kMaxDepth deep and parses, but folding would need one
  // level more, so the fold is refused as invalid input.
  const std::string at_limit = nested(json::kMaxDepth - 2);
  ASSERT_TRUE(json::parses(at_limit));
  auto declined = apply_field_fold(at_limit);
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().kind, ErrorKind::kInvalidInput);
  // The same from the document already read, and one level less still fits.
  json::Value folded;
  // The document path refuses the same input with the same message, and with one wrapper fewer it
  // gives the same text as the text path.
  auto declined_document = apply_field_fold_document(*json::parse(at_limit), folded);
  ASSERT_FALSE(declined_document.has_value());
  EXPECT_EQ(declined_document.error().message, declined.error().message);
  auto fits_document = apply_field_fold_document(*json::parse(nested(json::kMaxDepth - 3)), folded);
  ASSERT_TRUE(fits_document.has_value());
  EXPECT_EQ(*fits_document, *fits);

  // Nothing to fold at the limit: the compact form comes back.
  const std::string plain = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  auto same = apply_field_fold(plain);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, plain);
}

// A long column name used by many rows: a few kilobytes of frame that
// unfold to a megabyte.
TEST(FieldFoldTest, BoundedUnfoldRefusesAmplification) {
  // A 1000-character column name, 1002 bytes quoted, and 1000 one-value rows; each unfolded object
  // repeats the name, so the result passes a million bytes.
  std::string frame = "{\"__qm_cols__\":[\"" + std::string(1000, 'k') + "\"],\"__qm_rows__\":[";
  for (int i = 0; i < 1000; ++i) frame += i ? ",[0]" : "[0]";
  frame += "]}";
  auto unlimited = unfold_fields_text(frame);
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_GT(unlimited->size(), 1000000u);

  // A 100000-byte limit makes the call fail with the limit in its message; a limit above the full
  // size gives the same text as no limit.
  auto refused = unfold_fields_text(frame, 100000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message, "unfolded document would exceed 100000 bytes");

  auto fits = unfold_fields_text(frame, unlimited->size() + frame.size());
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*fits, *unlimited);
}

TEST(FieldFoldTest, RoundTripsTheCorpus) {
  auto files = testing_util::read_corpus({"json", "chat"});
  if (files.empty())
    GTEST_SKIP() << "shared corpus not found under " << testing_util::corpus_root();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    // Each corpus file must fold, still parse, verify, and unfold to a document deeply equal to
    // the original.
    auto folded = apply_field_fold(file.bytes);
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_TRUE(json::parses(*folded));
    EXPECT_TRUE(verify_field_fold(file.bytes, *folded));
    auto unfolded = unfold_fields_text(*folded);
    ASSERT_TRUE(unfolded.has_value());
    EXPECT_TRUE(json::deep_equal(*json::parse(*unfolded), *json::parse(file.bytes)));
  }
}

}  // namespace
}  // namespace quillmere
