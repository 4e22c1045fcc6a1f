/*
 * Tests the text:: routines, which work on JSON source text in place without building a value.
 * Each one is checked against the value-building path, where parse, write_compact and deep_equal
 * give the expected answer. A table of spellings feeds a parameterized suite. It checks compact
 * writing in place, value ends, the compactness test and key order against what parsing and then
 * writing give. Other tests check that check fails exactly where parse does and flags repeated
 * keys, that keys_in_order_equal looks at keys only, and that Comparer agrees with deep_equal on
 * generated values and on numbers spelled differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frames_test_util.h"
#include "json/text_view.h"
#include "quillmere/json.h"

namespace quillmere::json {
namespace {

// Pairs a readable case name, used to name each parameterized instance, with the JSON text under
// test.
struct NamedText {
  std::string name;
  std::string text;
};

// Texts that read alike can be written in many ways: white space, escapes
// of every kind, number spellings the writer keeps, nesting.
const std::vector<NamedText>& spellings() {
  // Built once on the first call. The deep case wraps one number in 300 arrays. Only "compact
  // already" is in the writer's exact form, so it is the one text for which is_compact must hold.
  static const std::vector<NamedText> texts = {
      {"scalars", R"([null, true, false, 0, -1, 12345678901234567890, 1.5, -0.0, 0.0])"},
      {"number spellings kept", R"([1.50, -0, 1E2, 1e+2, 1e400, 1e-400, 100000000000000000001])"},
      {"white space everywhere", " \n{ \"a\" :\t[ 1 , { } , [ ] ] ,\r\n \"b\" : \"x\" }\n "},
      {"two-byte escapes", R"({"q\"k": "a\\b\/c\b\f\n\r\t"})"},
      {"unicode escapes", R"(["\u0041\u00e9\u20ac", "\ud83d\ude00", "\u0000\u001f"])"},
      {"raw UTF-8", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
      {"backslash runs before quotes", R"(["\\", "\\\"", "a\\\\\"b\\"])"},
      {"escaped keys", R"({"\u0061": 1, "b\u0000": {"\"": []}})"},
      {"deep", std::string(300, '[') + "7" + std::string(300, ']')},
      {"empty containers", R"({"a": {}, "b": [], "c": [{}, []]})"},
      {"top-level string", R"("just \"text\"")"},
      {"top-level number", " -12.5e-3 "},
      {"compact already", R"({"a":[1,"b\n"],"c":{"\"":null}})"},
  };
  return texts;
}

class TextInPlaceTest : public ::testing::TestWithParam<NamedText> {};

// Writing a text's value in place gives what the compact writer gives for
// the value read.
TEST_P(TextInPlaceTest, AppendCompactWritesWhatTheReaderReads) {
  const std::string& t = GetParam().text;
  auto read = parse(t);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  std::string written;
  // append_compact starts at the first non-space byte, appends the compact form to written, and
  // returns the offset just past the value. The checks below require that only white space follows
  // that offset and that value_end finds the same offset.
  const std::size_t start = text::skip_space(t, 0);
  const std::size_t end = text::append_compact(t, start, written);
  EXPECT_EQ(written, write_compact(*read));
  EXPECT_EQ(text::skip_space(t, end), t.size());
  EXPECT_EQ(text::value_end(t, start), end);
  // A text is compact exactly when it is what the writer writes.
  EXPECT_EQ(text::is_compact(t), t == written);
  EXPECT_TRUE(text::is_compact(written));
}

// check says what parse says, and builds nothing; every text here repeats
// no key.
TEST_P(TextInPlaceTest, CheckAgreesWithParse) {
  // check only fills info here; with no key repeated, duplicate_keys must stay false.
  ParseInfo info;
  EXPECT_TRUE(check(GetParam().text, &info).has_value());
  EXPECT_FALSE(info.duplicate_keys);
}

// Keys in document order are those of the value read.
TEST_P(TextInPlaceTest, KeysAgreeWithTheirCompactForm) {
  const std::string& t = GetParam().text;
  // parse is dereferenced unchecked; the first test asserts that every text in the table parses.
  const std::string compact = write_compact(*parse(t));
  EXPECT_TRUE(text::keys_in_order_equal(t, compact));
}

// Parameter names take NamedText::name with every non-alphanumeric byte turned into '_', so
// "two-byte escapes" becomes "two_byte_escapes".
INSTANTIATE_TEST_SUITE_P(Texts, TextInPlaceTest, ::testing::ValuesIn(spellings()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

struct ErrorCase {
  std::string name;
  std::string text;
};

// For each malformed text, parse and check must both fail with the same kind and message, and
// parses must say false. "too deep" opens kMaxDepth + 1 arrays, one past the limit.
TEST(CheckTest, SameErrorsAsParse) {
  const std::vector<ErrorCase> cases = {
      {"empty", ""},
      {"trailing characters", "[1] x"},
      {"unterminated", "{\"a\": [1, 2"},
      {"bad literal", "[tru]"},
      {"invalid UTF-8", "[\"\xff\"]"},
      {"lone surrogate", R"(["\ud800"])"},
      {"too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')},
      {"trailing comma", "[1,]"},
      {"comment", "[1] // no"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text);
    auto checked = check(c.text);
    ASSERT_FALSE(parsed.has_value());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, parsed.error().kind);
    EXPECT_EQ(checked.error().message, parsed.error().message);
    EXPECT_FALSE(parses(c.text));
  }
  // A key repeated inside a nested object ("c" twice) does not make check fail; it only sets
  // duplicate_keys.
  ParseInfo info;
  ASSERT_TRUE(check(R"([{"a": 1}, {"b": {"c": 1, "c": 2}}])", &info).has_value());
  EXPECT_TRUE(info.duplicate_keys);
}

TEST(TextKeysTest, KeysInOrder) {
  struct Case {
    std::string name;
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same keys, other spacing", R"({"a": {"b": 1}, "c": [{"d": 2}]})",
       R"({"a":{"b":1},"c":[{"d":2}]})", true},
      {"escaped alike", R"({"\u0061": 1})", R"({"a": 1})", true},
      {"strings that are values are no keys", R"({"a": "b"})", R"({"a": "c"})", true},
      {"order matters", R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", false},
      {"a key dropped", R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {"a key renamed", R"([{"a": 1}])", R"([{"x": 1}])", false},
      {"a colon inside a string", R"({"a": "x:y"})", R"({"a": "x:y"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::keys_in_order_equal(c.a, c.b), c.equal);
  }
}

// The comparer in place says what deep_equal says of the values read, with
// members in any order on either side, numbers by kind included.
TEST(ComparerTest, AgreesWithDeepEqual) {
  // Fixed sizes and seed make the run repeatable. Each round compares a generated value with a
  // reordering of itself, a changed copy and an unrelated fresh value.
  testing_util::FrameShapes shapes(5);
  std::mt19937 random(3);
  int equal = 0;
  for (int round = 0; round < 3000; ++round) {
    const Value a = shapes.value();
    for (const Value& b : {testing_util::reordered(a, random), shapes.changed(a), shapes.value()}) {
      // Odd rounds write the left side indented, so the comparer must skip white space on one side
      // only.
      const std::string ta = round % 2 ? write_indented(a) : write_compact(a);
      const std::string tb = write_compact(b);
      text::Comparer compare(ta, tb);
      std::size_t a_end = 0;
      std::size_t b_end = 0;
      // equal takes the start offsets of both values and writes the offset past each value into
      // a_end and b_end.
      const bool got =
          compare.equal(text::skip_space(ta, 0), text::skip_space(tb, 0), a_end, b_end);
      // The run stops if the comparer gave up on a pair, so each answer checked below is an actual
      // comparison.
      ASSERT_FALSE(compare.gave_up());
      const bool expected = deep_equal(a, b);
      ASSERT_EQ(got, expected) << ta << " / " << tb;
      equal += expected ? 1 : 0;
    }
  }
  // Requires a large share of the 9000 pairs to be equal, so the equal branch of the comparer is
  // exercised and not only the unequal one.
  EXPECT_GT(equal, 2500);
  // Spellings such as 0.0 against -0.0 or 1 against 1.0; the expected answer for each pair comes
  // from deep_equal on the parsed values, not from this table.
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"0.0", "-0.0"}, {"1", "1.0"}, {"1.5", "1.50"}, {"-0", "0"}, {"1e2", "100.0"},
      {"5", "5"},      {"-0", "-0"}, {"1E2", "1e2"},  {"0", "0.0"}};
  for (const auto& [x, y] : numbers) {
    SCOPED_TRACE(x + " " + y);
    EXPECT_EQ(text::numbers_equal(x, y), deep_equal(*parse(x), *parse(y)));
  }
}

}  // namespace
}  // namespace quillmere::json
