// The TOON codec beyond the published fixtures: hostile decoder input,
// number forms at the edges of the plain range, value equality, and a
// seeded round trip over generated documents in every delimiter and indent.

#include "quillmere/toon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmere/json.h"

namespace quillmere {
namespace {

// Tests the TOON codec beyond the fixtures. Small builders make very deep or very long text, and
// parameterized suites check that hostile inputs fail with exact messages. The pipeline's
// encode_toon either reproduces a JSON document exactly or refuses it, and compare_written sorts
// pairs of documents into kSame, kNumbersRespelled or kDifferent. A seeded Generator builds random
// documents that are encoded under each delimiter and indent and then decoded again. A mutation
// test checks that anything the decoder accepts survives a second round trip, and that any
// rejection names a line.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Lines "a:", "  a:", "    a:", ... nested `levels` deep.
std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) {
    out.append(2 * i, ' ');
    out += "a:\n";
  }
  return out;
}

// With levels 2 this yields "x[1]:\n  - [1]:\n    - [1]:\n", each list item declaring a
// one-element array whose item is the next level.
std::string nested_list_items(std::size_t levels) {
  std::string out = "x[1]:\n";
  for (std::size_t i = 1; i <= levels; ++i) {
    out.append(2 * i, ' ');
    out += "- [1]:\n";
  }
  return out;
}

// The decoder's error message must equal message exactly, so any wording change in the decoder
// must be mirrored here.
struct BadInput {
  const char* name;
  std::string text;
  const char* message;  // expected error message
};

// gtest prints the parameter through this, so failures show the short name instead of hundreds of
// lines of nested text.
void PrintTo(const BadInput& input, std::ostream* os) { *os << input.name; }

class ToonHostileInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(ToonHostileInput, FailsWithAClearMessage) {
  auto result = toon::decode(GetParam().text);
  // The compact write runs only if the assertion fails, which is when result holds a value.
  ASSERT_FALSE(result.has_value()) << json::write_compact(*result);
  EXPECT_EQ(result.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(result.error().message, GetParam().message);
}

// The 600-level cases exceed the limit stated in the message. DeepFieldGroups needs 601 closing
// braces: 600 for the repeated "a{" groups and one for the table's own "{". LengthBeyond64Bits
// shows a declared length too large for 64 bits being reported as the uint64 maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToonHostileInput,
    ::testing::Values(
        BadInput{"DeepObjects", nested_objects(600), "nesting deeper than 512 levels at line 512"},
        BadInput{"DeepListItems", nested_list_items(600),
                 "nesting deeper than 512 levels at line 512"},
        BadInput{"DeepFieldGroups", "t[1]{" + repeat("a{", 600) + "b" + repeat("}", 601) + ":\n  1",
                 "field groups nested too deeply at line 1"},
        BadInput{"HugeInlineLength", "a[999999999]: x",
                 "array declares 999999999 values but has 1 at line 1"},
        BadInput{"HugeListLength", "a[999999999]:\n  - x",
                 "array declares 999999999 items but has 1 at line 1"},
        BadInput{"HugeTableLength", "a[999999999]{k}:\n  1",
                 "array declares 999999999 rows but has 1 at line 1"},
        BadInput{"LengthBeyond64Bits", "a[99999999999999999999999]: x",
                 "array declares 18446744073709551615 values but has 1 at line 1"},
        BadInput{"UnterminatedQuote", "a: 1\nb: \"abc", "unterminated quoted string at line 2"},
        BadInput{"UnterminatedEscape", "a: \"abc\\",
                 "unterminated escape in quoted string at line 1"},
        BadInput{"ShortUnicodeEscape", "a: \"\\u12\"",
                 "\\u escape needs four hexadecimal digits at line 1"},
        BadInput{"UnknownEscape", "a: \"\\x41\"", "invalid escape sequence \"\\\\x\" at line 1"},
        BadInput{"UnterminatedQuotedKey", "\"abc: 1", "unterminated quoted string at line 1"},
        BadInput{"InvalidUtf8", std::string("a: 1\nb: \xff\xfe"), "invalid UTF-8 at line 2"},
        BadInput{"TruncatedUtf8", std::string("a: caf\xc3"), "invalid UTF-8 at line 1"},
        BadInput{"EncodedSurrogate", std::string("a: \xed\xa0\x80"), "invalid UTF-8 at line 1"},
        BadInput{"RawControlInQuotes", std::string("a: \"x\x01y\""),
                 "control character in quoted string at line 1"},
        BadInput{"BadIndentation", "a:\n  b: 1\n   c: 2",
                 "indentation of 3 spaces is not a multiple of 2 at line 3"},
        BadInput{"DuplicateKey", "a: 1\nb: 2\na: 3", "duplicate key \"a\" at line 3"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(ToonDecode, LongFlatDocumentsAreLinear) {
  // 200000 sibling fields and a 200000-row table: no quadratic scans.
  std::string fields;
  // Keys k0, k1, ... are all distinct, so the duplicate-key check accepts the document and the
  // object size must equal the field count.
  for (int i = 0; i < 200000; ++i) {
    fields += 'k';
    fields += std::to_string(i);
    fields += ": 1\n";
  }
  auto obj = toon::decode(fields);
  ASSERT_TRUE(obj.has_value()) << obj.error().message;
  EXPECT_EQ(obj->as_object().size(), 200000u);
  // The header declares exactly as many rows as the loop appends, each row being "  <i>,x", so a
  // length mismatch cannot be what fails.
  std::string table = "t[200000]{a,b}:\n";
  for (int i = 0; i < 200000; ++i) {
    table += "  ";
    table += std::to_string(i);
    table += ",x\n";
  }
  auto arr = toon::decode(table);
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->as_object().at("t").as_array().size(), 200000u);
}

struct NumberForm {
  json::Value value;
  const char* text;
};

// The cases cover whole doubles written as integers, negative zero written as 0, and both sides of
// each switch to exponent form: 1e20 is written in full but 1e21 is not, and 1e-6 is plain but
// 1e-7 is not. NaN and infinity are both written as null.
TEST(ToonEncode, NumbersUseTheCanonicalForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<NumberForm> cases = {
      {json::Value(2.0), "2"},
      {json::Value(-0.0), "0"},
      {json::Value(1e5), "100000"},
      {json::Value(1e20), "100000000000000000000"},
      {json::Value(3.944462474516398e16), "39444624745163984"},
      {json::Value(-1.8446744073709552e19), "-18446744073709551616"},
      {json::Value(1e21), "1e+21"},
      {json::Value(1.5e300), "1.5e+300"},
      {json::Value(1e-6), "0.000001"},
      {json::Value(1e-7), "1e-7"},
      {json::Value(-2.5e-10), "-2.5e-10"},
      {json::Value(0.1), "0.1"},
      {json::Value(nan), "null"},
      {json::Value(std::numeric_limits<double>::infinity()), "null"},
      {json::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto out = toon::encode(c.value);
    // Default EncodeOptions are used throughout; only the number text is under test.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.text);
  }
}

struct DecodedNumber {
  const char* text;
  json::Value expected;  // compared by kind and value
};

// Integers beyond 64 bits and numbers out of double range are kept as
// written, never rounded (to a double, to 0, or to null).
TEST(ToonDecode, NumbersBeyondNativeRangeKeepTheirText) {
  // These overflow uint64 or int64, or fall outside double range in either direction, so each must
  // decode to a number literal that keeps its source text.
  for (const char* text : {"1e400", "-1e400", "1e-400", "18446744073709551616",
                           "-9223372036854775809", "100000000000000000001"}) {
    auto out = toon::decode(text);
    ASSERT_TRUE(out.has_value()) << text;
    ASSERT_TRUE(json::is_number_literal(*out)) << text;
    EXPECT_EQ(json::number_literal_text(*out), text);
    EXPECT_EQ(json::write_compact(*out), text);
  }
}

// Integral values of any spelling (1.0, -1E+03, -0.0) become int64, fractions and 1e300 become
// double, and a value past int64 but within uint64 becomes uint64.
TEST(ToonDecode, NumberTokensMapOntoTheThreeKinds) {
  const std::vector<DecodedNumber> cases = {
      {"1.0", json::Value(std::int64_t{1})},
      {"-1E+03", json::Value(std::int64_t{-1000})},
      {"-0.0", json::Value(std::int64_t{0})},
      {"1.5", json::Value(1.5)},
      {"1e300", json::Value(1e300)},
      {"18446744073709551615", json::Value(std::numeric_limits<std::uint64_t>::max())},
  };
  for (const auto& c : cases) {
    auto out = toon::decode(c.text);
    ASSERT_TRUE(out.has_value()) << c.text;
    // The kind is checked separately, so the right value held in the wrong kind still fails.
    EXPECT_EQ(out->kind(), c.expected.kind()) << c.text;
    EXPECT_TRUE(json::deep_equal(*out, c.expected))
        << c.text << " -> " << json::write_compact(*out);
  }
}

TEST(ToonEquality, ComparesNumbersByValueAndIgnoresMemberOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The false rows show that a large integer is not rounded through double before comparing, that
  // -1 and uint64 max stay distinct, and that a number never equals a string. Member order is
  // ignored, but array order and extra members are not.
  const std::vector<Case> cases = {
      {"2", "2.0", true},
      {"100000", "1e5", true},
      {"0", "-0.0", true},
      {"9007199254740993", "9007199254740992.0", false},
      {"18446744073709551615", "18446744073709551616.0", false},
      {"-1", "18446744073709551615", false},
      {"1", "\"1\"", false},
      {"{\"a\":1,\"b\":[1,2.5]}", "{\"b\":[1.0,2.5],\"a\":1.0}", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":null}", "{\"a\":null,\"b\":null}", false},
  };
  for (const auto& c : cases) {
    auto a = json::parse(c.a);
    auto b = json::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(toon::equal_by_value(*a, *b), c.equal) << c.a << " vs " << c.b;
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(toon::equal_by_value(*b, *a), c.equal) << c.b << " vs " << c.a;
  }
}

// Random documents biased towards what TOON treats specially: strings that
// need quoting, whole doubles, uniform rows (tables, keyed tables, nested
// field groups), empty containers and arrays of arrays.
class Generator {
 public:
  // mt19937 is deterministic for a given seed, so every run generates the same documents and
  // failures reproduce.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Past depth 3 only cases 0–3 (null, bool, number, string) can be drawn, which stops recursion;
  // below that, containers, tables and keyed tables are also possible.
  json::Value value(int depth) {
    switch (pick(depth > 3 ? 4 : 8)) {
      case 0:
        return json::Value(nullptr);
      case 1:
        return json::Value(pick(2) == 0);
      case 2:
        return number();
      case 3:
        return json::Value(string());
      case 4:
        return object(depth);
      case 5:
        return array(depth);
      case 6:
        return rows(depth);
      default:
        return keyed(depth);
    }
  }

 private:
  // The draw is uniform over [0, n-1]; n must be at least 1.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Four number sources: a signed value centred on zero, one of the three largest uint64 values, a
  // listed edge-case double, or a uniform double in [-1e6, 1e6).
  json::Value number() {
    static const double kDoubles[] = {2.0,
                                      -0.0,
                                      1e5,
                                      1e21,
                                      1e-7,
                                      0.1,
                                      -3.25,
                                      1.5e300,
                                      5e-324,
                                      9007199254740993.0,
                                      3.944462474516398e16,
                                      1.2345678901234567e20};
    switch (pick(4)) {
      case 0:
        // mt19937 yields 32-bit values, so subtracting 2^31 gives [-2147483648, 2147483647]; an
        // output of 0 gives -2147483648.
        return json::Value(static_cast<std::int64_t>(rng_()) - (1ll << 31));
      case 1:
        return json::Value(std::numeric_limits<std::uint64_t>::max() - pick(3));
      case 2:
        return json::Value(kDoubles[pick(std::size(kDoubles))]);
      default:
        return json::Value(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
    }
  }

  // The strings collide with TOON syntax: delimiters, colons, brackets, comment and list markers,
  // keywords, number-like text, surrounding spaces, quotes, backslashes, line breaks, control
  // characters, non-ASCII text and the empty string.
  std::string string() {
    static const char* kStrings[] = {
        "",      "plain", "-",       "- item", "#",       "#tag",        "a,b",
        "a|b",   "a\tb",  "a:b",     "true",   "null",    "05",          "1e5",
        "-3.14", " pad ", "[1]",     "{x}",    "q\"uote", "back\\slash", "line\nbreak",
        "cr\r",  "\x01",  "café 👋", "x y",    "[]"};
    return kStrings[pick(std::size(kStrings))];
  }

  // The keys include the empty key and keys holding delimiters, quotes, brackets or spaces, all of
  // which the encoder must quote to survive.
  std::string key() {
    static const char* kKeys[] = {"id",         "name", "a.b", "_x", "my-key", "",    "1st", "a:b",
                                  "with space", "é",    "q\"", "#k", "[k]",    "k,l", "k|l"};
    return kKeys[pick(std::size(kKeys))];
  }

  json::Value object(int depth) {
    json::Object obj;
    std::size_t n = pick(4);
    // key() can repeat, and operator[] then overwrites, so an object has 0 to 3 distinct members.
    for (std::size_t i = 0; i < n; ++i) obj[key()] = value(depth + 1);
    return obj;
  }

  json::Value array(int depth) {
    json::Array arr;
    std::size_t n = pick(4);
    // One array in three holds only arrays, which exercises arrays of arrays.
    bool inner_arrays = pick(3) == 0;
    for (std::size_t i = 0; i < n; ++i)
      arr.push_back(inner_arrays ? array(depth + 1) : value(depth + 1));
    return arr;
  }

  // Objects sharing one key set, with primitive or nested-uniform columns.
  json::Object row(const std::vector<std::string>& keys, const std::vector<bool>& nested,
                   int depth) {
    // Nested columns become {x, y} objects of primitives, giving nested field groups. One plain
    // cell in ten is any value, which can break the uniformity a table needs.
    json::Object obj;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (nested[k]) {
        json::Object sub;
        sub["x"] = primitive();
        sub["y"] = primitive();
        obj[keys[k]] = std::move(sub);
      } else {
        obj[keys[k]] = pick(10) == 0 ? value(depth + 1) : primitive();
      }
    }
    return obj;
  }

  // null one time in four, a number one in four, a string half the time; booleans are never drawn
  // here.
  json::Value primitive() {
    switch (pick(4)) {
      case 0:
        return json::Value(nullptr);
      case 1:
        return number();
      default:
        return json::Value(string());
    }
  }

  // One to three key draws are made, and repeats are skipped, so the shape has one to three
  // distinct columns, each nested with probability 1/4. The results are appended to the vectors
  // passed in, which rows and keyed always pass empty.
  void shape(std::vector<std::string>& keys, std::vector<bool>& nested) {
    std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      std::string k = key();
      bool seen = false;
      for (const auto& x : keys) seen = seen || x == k;
      if (seen) continue;
      keys.push_back(k);
      nested.push_back(pick(4) == 0);
    }
  }

  // One to three rows sharing one shape, a candidate for table form.
  json::Value rows(int depth) {
    std::vector<std::string> keys;
    std::vector<bool> nested;
    shape(keys, nested);
    json::Array arr;
    std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) arr.push_back(row(keys, nested, depth));
    return arr;
  }

  // Two or three members, each a row of the same shape. Member keys can repeat and overwrite,
  // leaving as few as one.
  json::Value keyed(int depth) {
    std::vector<std::string> keys;
    std::vector<bool> nested;
    shape(keys, nested);
    json::Object obj;
    std::size_t n = 2 + pick(2);
    for (std::size_t i = 0; i < n; ++i) obj[key()] = row(keys, nested, depth);
    return obj;
  }

  std::mt19937 rng_;
};

// Each of the 3000 documents is encoded under all six delimiter and indent combinations, then
// decoded in strict mode with the same indent.
TEST(ToonRoundTrip, GeneratedDocumentsDecodeToThemselves) {
  Generator gen(20261213);
  const toon::Delimiter delimiters[] = {toon::Delimiter::kComma, toon::Delimiter::kTab,
                                        toon::Delimiter::kPipe};
  for (int i = 0; i < 3000; ++i) {
    json::Value doc = gen.value(0);
    for (toon::Delimiter d : delimiters) {
      for (std::size_t indent : {std::size_t{2}, std::size_t{3}}) {
        auto text = toon::encode(doc, {indent, d});
        ASSERT_TRUE(text.has_value());
        auto back = toon::decode(*text, {indent, true});
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n"
                                      << json::write_compact(doc) << "\n"
                                      << *text;
        // The comparison is by value, so numbers that change kind (such as 2.0 decoding as 2)
        // still match.
        ASSERT_TRUE(toon::equal_by_value(*back, doc)) << json::write_compact(doc) << "\n" << *text;
      }
    }
  }
}

// Mutated TOON text: whatever the decoder accepts must round-trip through the
// encoder, and whatever it refuses must be refused with a line number.
TEST(ToonDecode, MutatedInputIsDecodedConsistentlyOrRefusedWithALine) {
  // The seeds mix nested objects, quoted cells, field groups, list items, delimiter marks in
  // headers, a comment line, escapes and empty arrays, so mutations reach many parser paths.
  const std::vector<std::string> seeds = {
      "a: 1\nb:\n  c[2]: x,\"y,z\"\n  d: -",
      "items[2]{id,meta{k,v}}:\n  1,a,\"b\\n\"\n  2,c,d",
      "[3]:\n  - [2]: 1,2\n  - x: 1\n    y[1|]: a|b\n  -",
      "m[2:]{v}:\n  a: 1\n  \"b:c\": 2\n# note\nz: \"\\u00e9\"",
      "list[2]:\n  - k[2]{a}:\n      1\n      2\n    n: []\n  - []",
  };
  // The alphabet holds structural characters, whitespace, escape starters, hex digits and
  // non-ASCII bytes, so edits can also produce malformed UTF-8.
  const std::string alphabet = "-:[]{}\",|\t \n#\\u019ax\xff\xc3";
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[pick(seeds.size())];
    // One to four edits are made. at ranges over [0, size], and size is valid only for an insert,
    // hence the bounds checks on erase and overwrite.
    for (std::size_t k = 1 + pick(4); k > 0; --k) {
      std::size_t at = pick(text.size() + 1);
      char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    // Each mutant is decoded both strictly and leniently; either mode may accept or refuse
    // independently.
    for (bool strict : {true, false}) {
      auto value = toon::decode(text, {2, strict});
      if (!value) {
        EXPECT_NE(value.error().message.find(" at line "), std::string::npos)
            << value.error().message;
        continue;
      }
      // An accepted value is re-encoded with defaults and decoded again, then compared with the
      // first decode rather than with the mutated text, which may not be canonical.
      auto again = toon::encode(*value);
      ASSERT_TRUE(again.has_value());
      auto back = toon::decode(*again);
      ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *again;
      EXPECT_TRUE(toon::equal_by_value(*back, *value)) << text;
    }
  }
}

// Every document the JSON reader accepts, however deep, must survive the
// pipeline's TOON round trip.
TEST(ToonRoundTrip, DocumentsAtTheReaderNestingLimitSurvive) {
  // Each document reaches exactly n levels. For mixed with even n, that is 1 + 2(n/2 - 2) + 3 = n.
  // For rows it is n - 3 objects plus the array, a row object and its inner object.
  const std::size_t n = json::kMaxDepth;
  std::string arrays = repeat("[", n) + repeat("]", n);
  std::string objects = repeat("{\"a\":", n - 1) + "{}" + repeat("}", n - 1);
  std::string mixed(1, '[');
  mixed += repeat("[{\"k\":", n / 2 - 2);
  mixed += "[{\"x\":1,\"y\":[]}]";
  mixed += repeat("}]", n / 2 - 2);
  mixed += ']';
  std::string rows =
      repeat("{\"k\":", n - 3) + "[{\"a\":{\"b\":1}},{\"a\":{\"b\":2}}]" + repeat("}", n - 3);
  for (const std::string* doc : {&arrays, &objects, &mixed, &rows}) {
    auto parsed = json::parse(*doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // encode_toon takes JSON text and must accept every document that json::parse accepted.
    auto text = encode_toon(*doc);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    // One more enclosing array must push the reader past its limit, proving that each document
    // sits exactly at the limit.
    auto deeper = json::parse("[" + *doc + "]");
    EXPECT_FALSE(deeper.has_value());
  }
}

// The pipeline's calls take the TOON form only when it decodes to the
// document as written; a repeated key or a number that TOON writes otherwise
// is declined, not changed.
struct PipelineCallCase {
  const char* name;
  std::string json;
  std::string expected;  // the TOON text, or the refusal's message
  // Whether encode_toon must succeed; this decides how expected is read.
  bool encoded;
};

void PrintTo(const PipelineCallCase& c, std::ostream* os) { *os << c.name; }

class ToonPipelineCall : public ::testing::TestWithParam<PipelineCallCase> {};

TEST_P(ToonPipelineCall, EncodesExactlyOrDeclines) {
  const PipelineCallCase& c = GetParam();
  auto text = encode_toon(c.json);
  if (c.encoded) {
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.expected);
    // The decoded form must write back to the same compact JSON as the source, so no value, kind
    // or key order may change.
    auto back = decode_toon(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(json::write_compact(*back), json::write_compact(*json::parse(c.json)));
    return;
  }
  // *text is printed only when the assertion fails, which is when text holds a value.
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(text.error().message, c.expected);
  // A refusal is an invalid-input error that is_toon_refusal also recognises, unlike a JSON parse
  // failure.
  EXPECT_TRUE(is_toon_refusal(text.error()));
}

// The message constants are copied into strings so they can fill the std::string field of the
// cases.
const std::string kRepeated(kToonRepeatedKeyMessage);
const std::string kRespelled(kToonRespelledNumberMessage);

// Rows whose keys come in different orders are written as list items or plain objects rather than
// a table, keeping each order. Repeated keys are refused even with equal values. Each number
// spelled differently from TOON's canonical form is refused, including when it sits inside a
// table.
INSTANTIATE_TEST_SUITE_P(
    Documents, ToonPipelineCall,
    ::testing::Values(
        PipelineCallCase{"CanonicalNumbers",
                         R"({"a":1,"b":-7,"c":1.5,"d":1e300,"e":5e-324,"f":100000000000000000001})",
                         "a: 1\nb: -7\nc: 1.5\nd: 1e+300\ne: 5e-324\nf: 100000000000000000001",
                         true},
        PipelineCallCase{"Records", R"([{"id":0,"v":0.25},{"id":1,"v":-3}])",
                         "[2]{id,v}:\n  0,0.25\n  1,-3", true},
        PipelineCallCase{"RowsInAnotherKeyOrder", R"([{"id":0,"a":1},{"a":2,"id":3}])",
                         "[2]:\n  - id: 0\n    a: 1\n  - a: 2\n    id: 3", true},
        PipelineCallCase{"KeyedRowsInAnotherKeyOrder", R"({"x":{"id":0,"a":0},"y":{"a":0,"id":0}})",
                         "x:\n  id: 0\n  a: 0\ny:\n  a: 0\n  id: 0", true},
        PipelineCallCase{"RepeatedKey", R"({"id":0,"a":1,"a":2})", kRepeated, false},
        PipelineCallCase{"RepeatedKeySameValue", R"([{"a":{"b":1,"b":1}}])", kRepeated, false},
        PipelineCallCase{"NegativeZeroDouble", R"({"a":-0.0})", kRespelled, false},
        PipelineCallCase{"NegativeZeroInteger", R"({"a":-0})", kRespelled, false},
        PipelineCallCase{"WholeDouble", R"({"a":1.0})", kRespelled, false},
        PipelineCallCase{"WholeDoubleInATable", R"([{"x":3.0},{"x":4}])", kRespelled, false},
        PipelineCallCase{"PlusExponent", R"({"a":1e+2})", kRespelled, false},
        PipelineCallCase{"TrailingZero", R"({"a":2.50})", kRespelled, false},
        PipelineCallCase{"CapitalExponent", R"({"a":1E-5})", kRespelled, false},
        PipelineCallCase{"WholeDoubleBeyondTwoTo53", R"([1e16])", kRespelled, false}),
    [](const ::testing::TestParamInfo<PipelineCallCase>& info) {
      return std::string(info.param.name);
    });

TEST(ToonPipelineCall, InvalidJsonIsNoRefusal) {
  auto bad = encode_toon("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidInput);
  // rfind at position 0 returning 0 means the message starts with the prefix.
  EXPECT_EQ(bad.error().message.rfind("invalid JSON for TOON encoding: ", 0), 0u)
      << bad.error().message;
  EXPECT_FALSE(is_toon_refusal(bad.error()));
}

struct LikenessCase {
  const char* name;
  const char* decoded;
  const char* original;
  toon::Likeness expected;
};

void PrintTo(const LikenessCase& c, std::ostream* os) { *os << c.name; }

class ToonCompareWritten : public ::testing::TestWithParam<LikenessCase> {};

// Differences limited to number spelling give kNumbersRespelled. In NumberAndString a string also
// differs, and the result is kDifferent, so any difference other than spelling overrides a
// respelling.
TEST_P(ToonCompareWritten, TellsSpellingFromOtherDifferences) {
  const LikenessCase& c = GetParam();
  auto decoded = json::parse(c.decoded);
  auto original = json::parse(c.original);
  ASSERT_TRUE(decoded.has_value() && original.has_value());
  EXPECT_EQ(toon::compare_written(*decoded, *original), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ToonCompareWritten,
    ::testing::Values(
        LikenessCase{"Same", R"({"a":[1,1.5,"x",null,true]})", R"({"a":[1,1.5,"x",null,true]})",
                     toon::Likeness::kSame},
        LikenessCase{"LiteralsSameText", "[1E2,100000000000000000001]",
                     "[1E2,100000000000000000001]", toon::Likeness::kSame},
        LikenessCase{"IntegerForWholeDouble", "[1]", "[1.0]", toon::Likeness::kNumbersRespelled},
        LikenessCase{"ZeroForNegativeZero", "[0]", "[-0.0]", toon::Likeness::kNumbersRespelled},
        LikenessCase{"PositiveForNegativeZeroDouble", "[0.0]", "[-0.0]",
                     toon::Likeness::kNumbersRespelled},
        LikenessCase{"CanonicalForLiteral", "[100]", "[1e+2]", toon::Likeness::kNumbersRespelled},
        LikenessCase{"MemberOrder", R"({"a":1,"b":2})", R"({"b":2,"a":1})",
                     toon::Likeness::kDifferent},
        LikenessCase{"NumberAndString", R"(["1",1])", R"(["2",1.0])", toon::Likeness::kDifferent},
        LikenessCase{"StringForNumber", R"(["1"])", "[1]", toon::Likeness::kDifferent},
        LikenessCase{"Length", "[1,2]", "[1]", toon::Likeness::kDifferent}),
    [](const ::testing::TestParamInfo<LikenessCase>& info) {
      // The case name becomes the test name, so names must be unique valid identifiers.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace quillmere
