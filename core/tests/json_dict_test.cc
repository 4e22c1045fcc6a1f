/*
 * Tests the value-dictionary transform, which replaces values repeated in a JSON text with
 * reference objects pointing into a dictionary array, and its inverse, which expands them back.
 * Randomized rounds drawing from FrameShapes generators check that each text-level function
 * (verification, frame detection, replacement, expansion) answers exactly as its document-level
 * counterpart, over both compact and indented spacing. Table tests then fix exact outputs: which
 * values qualify, how references are numbered, and which frames expansion accepts. The remaining
 * tests cover reference objects already in the input, the nesting limit, bounded expansion, and a
 * corpus round trip combined with field folding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frames_test_util.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"

namespace quillmere {
namespace {

// One table row: the name shown by SCOPED_TRACE, the input text, and the exact text the function
// under test must return.
struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

// 22 and 21 ASCII characters: quoted, 24 and 23 bytes.
const std::string k24 = "\"abcdefghijklmnopqrstuv\"";
const std::string k23 = "\"abcdefghijklmnopqrstu\"";
// An object whose compact text is 33 bytes, and a string it holds.
const std::string kS = "\"https://example.com/x/y/z\"";
// kW holds kS once, so a document with kW twice also meets kS twice inside the copies; the
// replacement table uses this to show how nested repeats are counted.
const std::string kW = "{\"s\":" + kS + ",\"n\":1}";

// Verification compares without building the expanded copy; it must say what
// comparing that copy says, frame shapes of every kind included.
TEST(ValueDictTest, VerificationAgreesWithExpandingAndComparing) {
  // Each round draws an after value and checks three befores against it: its exact expansion, a
  // changed copy of that expansion, and an unrelated draw, so both verdicts occur.
  testing_util::FrameShapes shapes(11);
  int agreed_true = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value after = shapes.value();
    for (const json::Value& before :
         {expand_value_dict(after), shapes.changed(expand_value_dict(after)), shapes.value()}) {
      // The reference verdict builds the expansion and compares deeply; verify_value_dict_document
      // must reach the same verdict without building that copy.
      const bool expected = json::deep_equal(expand_value_dict(after), before);
      ASSERT_EQ(verify_value_dict_document(before, after), expected)
          << json::write_compact(before) << " / " << json::write_compact(after);
      agreed_true += expected ? 1 : 0;
    }
  }
  EXPECT_GT(agreed_true, 1000);  // the positive side was exercised too
}

// Decoding asks whether a text holds a frame without building its document;
// the answer must be the document's, for every frame shape and near miss.
TEST(FrameDetectionTest, TextAgreesWithDocument) {
  testing_util::FrameShapes shapes(23);
  int framed = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value value = shapes.value();
    const std::string text =
        round % 2 == 0 ? json::write_indented(value) : json::write_compact(value);
    const bool expected = holds_frame(value);
    ASSERT_EQ(holds_frame_text(text), expected) << text;
    ASSERT_EQ(is_dictionary_frame_text(text), is_dictionary_frame(value)) << text;
    framed += expected ? 1 : 0;
  }
  EXPECT_GT(framed, 500);
  EXPECT_LT(framed, 2500);  // both answers were exercised
  // Near misses that parse but must not count as frames: rows of unequal length, an escape marker
  // with a non-object value, a non-string column, rows given as an object, markers present only as
  // array strings, and an escape object with a second member.
  for (const std::string text :
       {R"({"__qm_cols__":["a"],"__qm_rows__":[[1],[2,3]]})", R"({"__qm_esc__":1})",
        R"({"__qm_cols__":["a",1],"__qm_rows__":[]})", R"({"__qm_cols__":[],"__qm_rows__":{}})",
        R"(["__qm_esc__",{"__qm_dict__":[]}])", R"({"a":{"__qm_esc__":{},"b":1}})"}) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_FALSE(holds_frame(*value)) << text;
    EXPECT_FALSE(holds_frame_text(text)) << text;
  }
  // Frames that must be found: an escape marker two arrays deep, a tabular frame under a key with
  // its members reversed, and a dictionary frame with reversed members and a space after the
  // comma, even though its data is a bare 1 and its dictionary is empty.
  for (const std::string text : {R"([[{"__qm_esc__":{}}]])",
                                 R"({"x":{"__qm_rows__":[[]],"__qm_cols__":[]}})",
                                 R"({"__qm_data__":1, "__qm_dict__":[]})"}) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(holds_frame(*value)) << text;
    EXPECT_TRUE(holds_frame_text(text)) << text;
  }
}

// Verification reads the texts in place; it must say what verifying the
// documents they read as says.
TEST(ValueDictTest, TextVerificationAgreesWithDocumentVerification) {
  testing_util::FrameShapes shapes(17);
  std::mt19937 random(9);
  int agreed_true = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value after = shapes.value();
    const json::Value expanded = expand_value_dict(after);
    // Four befores per after: the expansion, the same with members reordered by the seeded
    // generator, a changed copy, and an unrelated value.
    for (const json::Value& before : {expanded, testing_util::reordered(expanded, random),
                                      shapes.changed(expanded), shapes.value()}) {
      // Before is indented every third round and after every second, so within each six rounds all
      // four pairings of spacing occur.
      const std::string before_text =
          round % 3 == 0 ? json::write_indented(before) : json::write_compact(before);
      const std::string after_text =
          round % 2 == 0 ? json::write_indented(after) : json::write_compact(after);
      const bool expected = verify_value_dict_document(before, after);
      ASSERT_EQ(verify_value_dict(before_text, after_text), expected)
          << before_text << " / " << after_text;
      agreed_true += expected ? 1 : 0;
    }
  }
  EXPECT_GT(agreed_true, 1000);
}

// The text is framed in place, by hashes of its values; that must give
// what framing the document gives, byte for byte, and the same refusals.
TEST(ValueDictTest, FramingTheTextAgreesWithFramingTheDocument) {
  testing_util::FrameShapes shapes(19);
  std::mt19937 random(23);
  int framed_some = 0;
  for (int round = 0; round < 3000; ++round) {
    // Values that repeat, whole and inside one another.
    const json::Value a = shapes.value();
    const json::Value b = shapes.value();
    json::Array doc{a, b, json::Array{a, b}, json::Object{{"x", a}, {"y", shapes.value()}}, a};
    std::shuffle(doc.begin(), doc.end(), random);
    const std::string text =
        round % 2 ? json::write_indented(json::Value(doc)) : json::write_compact(json::Value(doc));
    json::Value framed;
    // The document path fills framed and returns either an error or an optional text; the text
    // path must return the same shape from the text alone, and on refusal the same message.
    auto expected = apply_value_dict_document(json::Value(doc), framed);
    auto got = value_dict_text(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (!got) {
      EXPECT_EQ(got.error().message, expected.error().message);
      continue;
    }
    ASSERT_EQ(got->has_value(), expected->has_value()) << text;
    // When both sides return an empty optional the round ends there and is not counted.
    if (!*got) continue;
    ASSERT_EQ(**got, **expected) << text;
    // Frame shapes in the document (unescaped here) may keep it from
    // verifying; either way both checks say the same.
    EXPECT_EQ(verify_value_dict(text, **got), verify_value_dict_document(json::Value(doc), framed))
        << text;
    ++framed_some;
  }
  EXPECT_GT(framed_some, 1000);
}

// Expanding reads the text in place; it must write what expanding the
// document gives, frame shapes of every kind included.
TEST(ValueDictTest, ExpandingTheTextAgreesWithExpandingTheDocument) {
  testing_util::FrameShapes shapes(31);
  for (int round = 0; round < 3000; ++round) {
    const json::Value doc = shapes.value();
    // Odd rounds feed indented text and even rounds compact; the text path must always write
    // compact output equal to the written document expansion.
    const std::string text = round % 2 ? json::write_indented(doc) : json::write_compact(doc);
    auto got = expand_value_dict_text(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(*got, json::write_compact(expand_value_dict(doc))) << text;
  }
}

TEST(ValueDictTest, ReplacesRepeatedLargeValues) {
  // The cases place the size cut between 23 and 24 bytes of compact text, with more than one
  // occurrence needed: k24 twice is replaced, while k23 twice comes back byte for byte, spacing
  // included. The eleven \n escapes make 22 bytes plus quotes, so escapes count as written.
  // {"a":"0123456789","b":1} is 24 bytes, yet the reordered object is a different value. The
  // number -1.2345678901234567e-300 is 24 characters, but numbers never qualify, and keys never
  // count.
  const std::vector<TextCase> cases = {
      {"24 bytes twice", "[" + k24 + "," + k24 + "]",
       "{\"__qm_dict__\":[" + k24 + "],\"__qm_data__\":[{\"__qm_ref__\":0},{\"__qm_ref__\":0}]}"},
      {"23 bytes twice stays byte for byte", "[ " + k23 + " ,\n " + k23 + " ]",
       "[ " + k23 + " ,\n " + k23 + " ]"},
      {"24 bytes once stays", "[" + k24 + ",1]", "[" + k24 + ",1]"},
      {"key order matters", R"([{"a":"0123456789","b":1},{"b":1,"a":"0123456789"}])",
       R"([{"a":"0123456789","b":1},{"b":1,"a":"0123456789"}])"},
      {"string, integer and double of the same digits stay apart",
       R"([["1","padpadpadpadpadpadpad"],[1,"padpadpadpadpadpadpad"],[1.0,"padpadpadpadpadpadpad"]])",
       R"([["1","padpadpadpadpadpadpad"],[1,"padpadpadpadpadpadpad"],[1.0,"padpadpadpadpadpadpad"]])"},
      {"array and object over the same texts stay apart",
       R"([["k","padpadpadpadpadpad"],{"k":"padpadpadpadpadpad"}])",
       R"([["k","padpadpadpadpadpad"],{"k":"padpadpadpadpadpad"}])"},
      {"numbers are never candidates", "[-1.2345678901234567e-300,-1.2345678901234567e-300]",
       "[-1.2345678901234567e-300,-1.2345678901234567e-300]"},
      {"keys are not counted", "{" + k24 + ":1,\"x\":{" + k24 + ":1}}",
       "{" + k24 + ":1,\"x\":{" + k24 + ":1}}"},
      {"outer value replaced, inner strings not", "[" + kW + "," + kW + "]",
       "{\"__qm_dict__\":[" + kW + "],\"__qm_data__\":[{\"__qm_ref__\":0},{\"__qm_ref__\":0}]}"},
      {"value repeated only inside a repeated value still gets its entry",
       "{\"w1\":" + kW + ",\"w2\":" + kW + ",\"s\":" + kS + "}",
       "{\"__qm_dict__\":[" + kW + "," + kS +
           "],\"__qm_data__\":{\"w1\":{\"__qm_ref__\":0},\"w2\":{\"__qm_ref__\":0},\"s\":{\"__qm_"
           "ref__\":1}}}"},
      {"indexes in first-replacement order",
       "{\"x\":" + kS + ",\"y\":" + k24 + ",\"z\":" + k24 + ",\"w\":" + kS + "}",
       "{\"__qm_dict__\":[" + kS + "," + k24 +
           "],\"__qm_data__\":{\"x\":{\"__qm_ref__\":0},\"y\":{\"__qm_ref__\":1},\"z\":{\"__qm_ref_"
           "_\":1},"
           "\"w\":{\"__qm_ref__\":0}}}"},
      {"escapes count in the length", R"(["\n\n\n\n\n\n\n\n\n\n\n","\n\n\n\n\n\n\n\n\n\n\n"])",
       R"({"__qm_dict__":["\n\n\n\n\n\n\n\n\n\n\n"],"__qm_data__":[{"__qm_ref__":0},{"__qm_ref__":0}]})"},
      {"rows of a tabular frame are deduplicated",
       R"({"__qm_cols__":["u"],"__qm_rows__":[["https://example.com/a/b"],["https://example.com/a/b"]]})",
       R"({"__qm_dict__":[["https://example.com/a/b"]],"__qm_data__":{"__qm_cols__":["u"],)"
       R"("__qm_rows__":[{"__qm_ref__":0},{"__qm_ref__":0}]}})"},
      {"empty input", "", ""},
  };
  // kS sits inside each kW: its two occurrences inside two replaced copies of kW get no entry, but
  // a third occurrence outside gives it entry 1 after kW's. Indexes follow the order in which
  // values are first replaced, so kS at x takes 0 and k24 at y takes 1.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply_value_dict(c.input);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
    // Only non-empty inputs are checked to verify against their output.
    if (!c.input.empty()) {
      EXPECT_TRUE(verify_value_dict(c.input, *out));
    }
  }
  // A truncated array is refused as invalid input rather than passed through.
  auto bad = apply_value_dict("[1,");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidInput);
}

TEST(ValueDictTest, ExpandsTopLevelFramesOnly) {
  const std::string dict3 = R"("__qm_dict__":["aaaaaaaa","b","c"])";
  const std::vector<TextCase> cases = {
      {"in-range references",
       "{" + dict3 + R"(,"__qm_data__":[{"__qm_ref__":0},{"k":{"__qm_ref__":2}}]})",
       R"(["aaaaaaaa",{"k":"c"}])"},
      {"members in the other order", R"({"__qm_data__":{"__qm_ref__":0},"__qm_dict__":[1]})", "1"},
      {"out-of-range reference stays", "{" + dict3 + R"(,"__qm_data__":{"__qm_ref__":5}})",
       R"({"__qm_ref__":5})"},
      {"huge reference stays",
       "{" + dict3 + R"(,"__qm_data__":{"__qm_ref__":18446744073709551615}})",
       R"({"__qm_ref__":18446744073709551615})"},
      {"negative, double and string indexes are plain objects",
       "{" + dict3 + R"(,"__qm_data__":[{"__qm_ref__":-1},{"__qm_ref__":0.0},{"__qm_ref__":"0"}]})",
       R"([{"__qm_ref__":-1},{"__qm_ref__":0.0},{"__qm_ref__":"0"}])"},
      {"references inside a non-reference object resolve",
       "{" + dict3 + R"(,"__qm_data__":{"__qm_ref__":[{"__qm_ref__":1}],"x":{"__qm_ref__":1}}})",
       R"({"__qm_ref__":["b"],"x":"b"})"},
      {"entries are not resolved further",
       R"({"__qm_dict__":[{"__qm_ref__":1},"b"],"__qm_data__":{"__qm_ref__":0}})",
       R"({"__qm_ref__":1})"},
      {"dictionary that is not an array", R"({"__qm_dict__":{},"__qm_data__":{"__qm_ref__":0}})",
       R"({"__qm_dict__":{},"__qm_data__":{"__qm_ref__":0}})"},
      {"a third member", R"({"__qm_dict__":[1],"__qm_data__":{"__qm_ref__":0},"z":1})",
       R"({"__qm_dict__":[1],"__qm_data__":{"__qm_ref__":0},"z":1})"},
      {"frame below the top level", R"([{"__qm_dict__":[1],"__qm_data__":{"__qm_ref__":0}}])",
       R"([{"__qm_dict__":[1],"__qm_data__":{"__qm_ref__":0}}])"},
      {"plain document in compact form", " { \"a\" : [ ] } ", R"({"a":[]})"},
      {"empty input", "", ""},
  };
  // Expansion takes only a top-level object with exactly the two dictionary members and an array
  // dictionary, and it resolves only references that are non-negative integers below the
  // dictionary length; anything else comes back unchanged as compact text, including the maximum
  // 64-bit index. A resolved reference yields its entry as written, without expanding it again. An
  // object holding __qm_ref__ beside another member is a plain object, though references inside it
  // still resolve.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = expand_value_dict_text(c.input);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
  }
  EXPECT_FALSE(expand_value_dict_text("{\"__qm_dict__\":").has_value());
}

TEST(ValueDictTest, DocumentsHoldingReferenceObjects) {
  // Outside every replaced value, an in-range reference object would be
  // expanded, so the result fails verification (and the driver rolls back).
  const std::string outside = "{\"a\":" + kS + ",\"b\":" + kS + ",\"r\":{\"__qm_ref__\":0}}";
  // kS twice is replaced by reference 0, and expansion then also turns the literal reference
  // object at r into kS, so the round trip no longer matches the input.
  auto out = apply_value_dict(outside);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(*out, outside);
  EXPECT_FALSE(verify_value_dict(outside, *out));

  // Inside a replaced value it is copied back unchanged and does no harm.
  const std::string w = "{\"r\":{\"__qm_ref__\":0},\"p\":\"padding\"}";
  const std::string inside = "[" + w + "," + w + "]";
  out = apply_value_dict(inside);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"__qm_dict__\":[" + w +
                      "],\"__qm_data__\":[{\"__qm_ref__\":0},{\"__qm_ref__\":0}]}");
  EXPECT_TRUE(verify_value_dict(inside, *out));

  // An input that is itself a dictionary frame is expanded by the inverse.
  const std::string frame = R"({"__qm_dict__":[1],"__qm_data__":{"__qm_ref__":0}})";
  // The inverse expands this frame to 1, which differs from the frame text, so verification fails.
  EXPECT_FALSE(verify_value_dict(frame, frame));
}

TEST(ValueDictTest, VerificationFailures) {
  const std::string doc = "[" + k24 + "," + k24 + "]";
  // Each after differs from doc once expanded: one reference where doc has two, then an empty
  // dictionary whose references stay literal objects, then text that does not parse; last, a
  // before that does not parse also fails.
  EXPECT_FALSE(verify_value_dict(
      doc, "{\"__qm_dict__\":[" + k24 + "],\"__qm_data__\":[{\"__qm_ref__\":0}]}"));
  EXPECT_FALSE(verify_value_dict(
      doc, "{\"__qm_dict__\":[],\"__qm_data__\":[{\"__qm_ref__\":0},{\"__qm_ref__\":0}]}"));
  EXPECT_FALSE(verify_value_dict(doc, "{\"__qm_dict__\":["));
  EXPECT_FALSE(verify_value_dict("[", doc));
}

// Values of ever larger nested objects: every level is a candidate, and the
// replacement must still produce a readable frame.
TEST(ValueDictTest, StaysWithinTheNestingLimit) {
  // chain(d) nests d objects around one string of 25 bytes quoted, so its containers are d deep.
  auto chain = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
    s += "\"leaf value that is long\"";
    s.append(depth, '}');
    return s;
  };
  // [chain, chain]: the frame puts the chain inside the dictionary array,
  // one level deeper than in the input.
  auto pair = [&](std::size_t depth) {
    std::string s = "[";
    s += chain(depth);
    s += ",";
    s += chain(depth);
    s += "]";
    return s;
  };
  // pair(kMaxDepth - 2) has kMaxDepth - 1 levels of containers and its frame has kMaxDepth, so it
  // fits; pair(kMaxDepth - 1) parses at kMaxDepth, but its frame would need one level more, so the
  // transform refuses it as invalid input.
  const std::string fits = pair(json::kMaxDepth - 2);
  auto out = apply_value_dict(fits);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(json::parses(*out));
  EXPECT_TRUE(verify_value_dict(fits, *out));

  const std::string at_limit = pair(json::kMaxDepth - 1);
  ASSERT_TRUE(json::parses(at_limit));
  auto declined = apply_value_dict(at_limit);
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().kind, ErrorKind::kInvalidInput);
}

// One long entry referenced many times: a few kilobytes of frame that
// expand to a megabyte.
TEST(ValueDictTest, BoundedExpansionRefusesAmplification) {
  // One entry of 1000 v characters, 1002 bytes quoted, and 1000 references to it; expanded, that
  // is 1000 copies plus commas, over a million bytes.
  std::string frame = "{\"__qm_dict__\":[\"" + std::string(1000, 'v') + "\"],\"__qm_data__\":[";
  for (int i = 0; i < 1000; ++i) frame += i ? ",{\"__qm_ref__\":0}" : "{\"__qm_ref__\":0}";
  frame += "]}";
  auto unlimited = expand_value_dict_text(frame);
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_GT(unlimited->size(), 1000000u);

  // With a 100000-byte limit the call fails as invalid input, and the message names the limit.
  auto refused = expand_value_dict_text(frame, 100000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message, "expanded document would exceed 100000 bytes");

  // A limit above the full expanded size gives the same text as the unlimited call.
  auto fits = expand_value_dict_text(frame, unlimited->size() + frame.size());
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*fits, *unlimited);
  // Not a frame: nothing to expand, whatever the limit.
  EXPECT_EQ(expand_value_dict_text("[1, 2]", 1).value(), "[1,2]");
}

TEST(ValueDictTest, RoundTripsTheCorpusAfterFolding) {
  // The test is skipped rather than failed when no files of the json or chat groups are found.
  auto files = testing_util::read_corpus({"json", "chat"});
  if (files.empty())
    GTEST_SKIP() << "shared corpus not found under " << testing_util::corpus_root();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    auto folded = apply_field_fold(file.bytes);
    ASSERT_TRUE(folded.has_value());
    // Both the raw file and its folded form must pass through the dictionary transform, still
    // parse, and verify against their own input.
    for (const std::string& input : {file.bytes, *folded}) {
      auto out = apply_value_dict(input);
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_TRUE(json::parses(*out));
      EXPECT_TRUE(verify_value_dict(input, *out));
    }
    // Decoding order: the dictionary first, then the tables.
    auto dict = apply_value_dict(*folded);
    auto expanded = expand_value_dict_text(*dict);
    ASSERT_TRUE(expanded.has_value());
    auto decoded = unfold_fields_text(*expanded);
    ASSERT_TRUE(decoded.has_value());
    // The comparison is between parsed documents, so spacing may differ from the original file.
    EXPECT_TRUE(json::deep_equal(*json::parse(*decoded), *json::parse(file.bytes)));
  }
}

}  // namespace
}  // namespace quillmere
