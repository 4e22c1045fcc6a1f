/*
 * Tests the JSON reader and writers. The compact writer keeps each number's spelling as read and
 * keeps only the later value of a repeated key. Doubles are correctly rounded, and deep_equal
 * compares numbers exactly unless asked to compare by value. Reader errors name the line and
 * column, and over-deep nesting is an error. Values can be read into an arena held to a
 * MemoryBudget. The string-literal writer and string_literal_text are checked byte by byte against
 * a plain escaper and the full reader.
 */
#include "quillmere/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::json {
namespace {

struct CompactCase {
  std::string input;
  std::string expected;
};

class CompactWriterTest : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactWriterTest, WritesCanonicalCompactText) {
  auto parsed = parse(GetParam().input);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(write_compact(*parsed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CompactWriterTest,
    ::testing::Values(
        CompactCase{" { \"a\" : [ 1 , 2 ] } ", "{\"a\":[1,2]}"}, CompactCase{"1.0", "1.0"},
        CompactCase{"1e5", "1e5"}, CompactCase{"100000.0", "100000.0"},
        CompactCase{"[1e-400]", "[1e-400]"}, CompactCase{"2.0", "2.0"}, CompactCase{"1.5", "1.5"},
        CompactCase{"1e300", "1e300"}, CompactCase{"0.1", "0.1"}, CompactCase{"5e-324", "5e-324"},
        CompactCase{"1E-7", "1E-7"}, CompactCase{"-0", "-0"}, CompactCase{"-0.0", "-0.0"},
        CompactCase{"18446744073709551615", "18446744073709551615"},
        CompactCase{"-9223372036854775808", "-9223372036854775808"},
        CompactCase{"123456789012345678901234567890", "123456789012345678901234567890"},
        CompactCase{"[1e400,-1e400,1.50,1e+5]", "[1e400,-1e400,1.50,1e+5]"},
        CompactCase{"-9223372036854775809", "-9223372036854775809"},
        CompactCase{"\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\\/\\u00e9\"",
                    "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/é\""},
        CompactCase{"\"\\u001f\\u007f\"", "\"\\u001f\x7f\""},
        CompactCase{"{\"a\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"}));

TEST(JsonReaderTest, DoublesAreCorrectlyRounded) {
  // Boost's own number reader gets these wrong by one unit in the last place.
  for (const char* text : {"0.1", "1e300", "1.3927926388013963e-143", "5.409760742964738e124"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    // strtod serves as the correctly rounded reference.
    EXPECT_EQ(v->get_double(), std::strtod(text, nullptr)) << text;
  }
}

// Exact comparison: numbers that one double stands for stay distinct.
TEST(JsonReaderTest, NumbersThatShareADoubleStayDistinct) {
  auto a = parse("[100000000000000000001,1e-400,1.50]");
  auto b = parse("[100000000000000000002,0,1.5]");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto& x = a->get_array();
  const auto& y = b->get_array();
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_FALSE(deep_equal(x[i], y[i])) << i;
  }
  // By value, numbers are compared exactly rather than through a double: 1e20 + 1 and 1e20 + 2
  // differ, and so do 1e-400 and 0, while 1.50 equals 1.5 and 1E2 equals 100.
  EXPECT_FALSE(deep_equal(x[0], y[0], NumberEquality::kByValue));
  EXPECT_FALSE(deep_equal(x[1], y[1], NumberEquality::kByValue));
  EXPECT_TRUE(deep_equal(x[2], y[2], NumberEquality::kByValue));
  EXPECT_TRUE(deep_equal(*parse("1E2"), *parse("100"), NumberEquality::kByValue));
}

TEST(JsonReaderTest, ParsedStringsAreNeverNumberLiterals) {
  auto v = parse(R"(["\u00ff1", "1", "\u00ff"])");
  ASSERT_TRUE(v.has_value());
  // String contents that look like numbers, after an escape or alone, are never number literals.
  for (const auto& item : v->get_array()) EXPECT_FALSE(is_number_literal(item));
}

struct DuplicateCase {
  std::string name;
  std::string input;
  bool duplicate;
};

class DuplicateKeyTest : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateKeyTest, ReaderNotesRepeatedKeysAtAnyDepth) {
  ParseInfo info;
  auto v = parse(GetParam().input, &info);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(info.duplicate_keys, GetParam().duplicate);
}

// Only keys repeated within one object count, escaped spellings included; siblings and nested
// objects may reuse a key.
INSTANTIATE_TEST_SUITE_P(
    Keys, DuplicateKeyTest,
    ::testing::Values(DuplicateCase{"top", R"({"a":1,"a":2,"b":3})", true},
                      DuplicateCase{"nested", R"([{"x":{"k":1,"j":2,"k":3}}])", true},
                      DuplicateCase{"escaped_spelling", R"({"a":1,"\u0061":2})", true},
                      DuplicateCase{"same_key_in_siblings", R"([{"a":1},{"a":2}])", false},
                      DuplicateCase{"parent_and_child", R"({"a":{"a":1}})", false},
                      DuplicateCase{"none", R"({"a":1,"b":[1,1]})", false}),
    [](const ::testing::TestParamInfo<DuplicateCase>& info) { return info.param.name; });

TEST(JsonReaderTest, NumberKinds) {
  EXPECT_EQ(number_kind(*parse("0")), NumberKind::kNonNegativeInteger);
  // The whole unsigned 64-bit range is a non-negative integer, while any number written with a
  // fraction is a double.
  EXPECT_EQ(number_kind(*parse("18446744073709551615")), NumberKind::kNonNegativeInteger);
  EXPECT_EQ(number_kind(*parse("-1")), NumberKind::kNegativeInteger);
  EXPECT_EQ(number_kind(*parse("1.0")), NumberKind::kDouble);
  EXPECT_EQ(number_kind(*parse("\"1\"")), NumberKind::kNotANumber);
}

struct ErrorCase {
  std::string input;
  std::string message;
};

class JsonReaderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonReaderErrorTest, SaysWhatAndWhere) {
  auto v = parse(GetParam().input);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(v.error().message, GetParam().message);
}

// Lines and columns start at 1, and the column is the first offending byte. In "  \"a\": tru" the
// t sits at column 8, and in [1,] the ] is at column 4.
INSTANTIATE_TEST_SUITE_P(
    Errors, JsonReaderErrorTest,
    ::testing::Values(ErrorCase{"", "unexpected end of input at line 1, column 1"},
                      ErrorCase{"{\"a\":1}\n{\"b\":2}",
                                "trailing characters after the value at line 2, column 1"},
                      ErrorCase{"{\n  \"a\": tru\n}", "syntax error at line 2, column 8"},
                      ErrorCase{"[1,]", "syntax error at line 1, column 4"},
                      ErrorCase{"\"\xff\"", "invalid UTF-8 at line 1, column 2"}));

TEST(JsonReaderTest, NestingLimitIsAnErrorNotACrash) {
  // kMaxDepth levels parse; one more level fails with the column of the first bracket past the
  // limit.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "nesting deeper than 512 levels at line 1, column 513");
  // Ten million open brackets are an error rather than a stack overflow.
  std::string huge(10'000'000, '[');
  EXPECT_FALSE(parse(huge).has_value());
}

TEST(JsonWriterTest, IndentedForm) {
  auto v = parse(R"({"stored_at_unix":1,"ttl_seconds":604800,"nested":{"a":[1,{}],"b":[]}})");
  ASSERT_TRUE(v.has_value());
  // Indentation is two spaces with ": " after keys, and empty containers stay {} and [] on one
  // line.
  EXPECT_EQ(write_indented(*v),
            "{\n  \"stored_at_unix\": 1,\n  \"ttl_seconds\": 604800,\n  \"nested\": {\n"
            "    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": []\n  }\n}");
}

TEST(JsonEqualityTest, ObjectsIgnoreOrderNumbersKeepKinds) {
  EXPECT_TRUE(deep_equal(*parse(R"({"a":1,"b":[1,2]})"), *parse(R"({"b":[1,2],"a":1})")));
  EXPECT_FALSE(deep_equal(*parse(R"([1,2])"), *parse(R"([2,1])")));
  // An integer and a double never compare equal by default, even with the same value.
  EXPECT_FALSE(deep_equal(*parse("1"), *parse("1.0")));
  EXPECT_TRUE(deep_equal(*parse("1"), *parse("1")));
  EXPECT_TRUE(deep_equal(*parse("18446744073709551615"), *parse("18446744073709551615")));
  EXPECT_FALSE(deep_equal(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(deep_equal(*parse("null"), *parse("false")));
}

// A document read into a budgeted arena is the document read as usual; the
// budget holds its blocks while it lives and gets them back when it goes.
TEST(JsonArenaTest, ReadsTheSameValueAndGivesBackItsBlocks) {
  const std::string text = R"({"a":[1,2.5,"x",{"b":null}],"c":"a string too long for one value"})";
  MemoryBudget budget(1 << 20);
  {
    // The arena draws its blocks from budget, so used() rises while the value lives and returns to
    // zero once the arena is destroyed.
    Arena arena(&budget, 16);
    auto in_arena = parse(text, nullptr, arena.storage());
    ASSERT_TRUE(in_arena.has_value());
    EXPECT_GT(budget.used(), 0u);
    EXPECT_TRUE(deep_equal(*in_arena, *parse(text)));
    EXPECT_EQ(write_compact(*in_arena), write_compact(*parse(text)));
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(JsonArenaTest, ABlockBeyondTheBudgetThrowsAndTakesNothing) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) text += i == 0 ? "[0]" : ",[0]";
  text += "]";
  // 5000 nested arrays need more than a 4096-byte budget can give; the throw must leave nothing
  // charged to it.
  MemoryBudget budget(4096);
  {
    Arena arena(&budget, 1024);
    EXPECT_THROW((void)parse(text, nullptr, arena.storage()), BudgetExceeded);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Escapes each byte on its own, as a JSON writer would.
std::string literal_byte_by_byte(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// The writer skips eight plain bytes at a time: every byte value, at every
// place in and around a word, and two escapes in one word.
TEST(JsonWriterTest, StringLiteralsEscapeEveryByteWherever) {
  for (int b = 0; b < 256; ++b) {
    // Nineteen bytes span two eight-byte words and a tail. The tested byte visits each place, with
    // 0x7f five places after it and, at every third place, a quote three after.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(b);
      text[(at + 5) % text.size()] = '\x7f';
      if (at % 3 == 0) text[(at + 3) % text.size()] = '"';
      SCOPED_TRACE(::testing::Message() << "byte " << b << " at " << at);
      std::string literal;
      append_string_literal(text, literal);
      EXPECT_EQ(literal, literal_byte_by_byte(text));
      // string_literal_size must predict the written length without writing.
      EXPECT_EQ(string_literal_size(text), literal.size());
    }
  }
}

// string_literal_text against the reader it stands in for.
std::optional<std::string> text_by_reader(std::string_view literal) {
  // Anything that does not parse as one string gives nullopt.
  auto parsed = parse(literal);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return std::string(parsed->get_string().data(), parsed->get_string().size());
}

struct LiteralCase {
  std::string name;
  std::string literal;
  std::optional<std::string> text;
};

class StringLiteralTextTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(StringLiteralTextTest, ReadsWhatTheReaderReads) {
  const LiteralCase& c = GetParam();
  EXPECT_EQ(string_literal_text(c.literal), c.text);
  EXPECT_EQ(string_literal_text(c.literal), text_by_reader(c.literal));
}

// string_literal_text must match both the listed text and the full reader. Lone surrogates expect
// whatever the reader gives. Bad hex, cut escapes, invalid UTF-8, raw control bytes, unknown
// escapes, stray quotes and unterminated text give nullopt, while whitespace around the literal is
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Literals, StringLiteralTextTest,
    ::testing::Values(
        LiteralCase{"Plain", "\"a plain text, long enough for words\"",
                    "a plain text, long enough for words"},
        LiteralCase{"Empty", "\"\"", ""},
        LiteralCase{"ShortEscapes", R"("q\"b\\s\/b\bf\fn\nr\rt\t.")", "q\"b\\s/b\bf\fn\nr\rt\t."},
        LiteralCase{"EscapeAcrossWords", R"("1234567\n9abcdef\"hij")", "1234567\n9abcdef\"hij"},
        LiteralCase{"UnicodeEscape", R"("caf\u00e9 \ud83d\ude00")", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        LiteralCase{"LoneSurrogate", R"("x\ud800y")", text_by_reader(R"("x\ud800y")")},
        LiteralCase{"LoneLowSurrogate", R"("x\udc00y")", text_by_reader(R"("x\udc00y")")},
        LiteralCase{"TerminalColours", R"("\u001b[31merror\u001b[0m: \u0000!")",
                    std::string("\x1B[31merror\x1B[0m: \0!", 18)},
        LiteralCase{"UnicodeEscapeEdges", R"("\u007F\u0080\u07fF\u0800\uD7ff\ue000\uFFFF")",
                    "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        LiteralCase{"UnicodeEscapeBadHex", R"("a\u12g4")", std::nullopt},
        LiteralCase{"UnicodeEscapeCut", R"("a\u12")", std::nullopt},
        LiteralCase{"Utf8", "\"na\xC3\xAFve \xE2\x82\xAC\"", "na\xC3\xAFve \xE2\x82\xAC"},
        LiteralCase{"InvalidUtf8", "\"ab\xC3\"", std::nullopt},
        LiteralCase{"Utf8CutByEscape", "\"a\xC3\\n\xA9\"", std::nullopt},
        LiteralCase{"RawControlByte", "\"a\tb\"", std::nullopt},
        LiteralCase{"UnknownEscape", R"("a\xb")", std::nullopt},
        LiteralCase{"BackslashAtEnd", "\"ab\\\"", std::nullopt},
        LiteralCase{"StrayQuote", "\"a\"b\"", std::nullopt},
        LiteralCase{"Unterminated", "\"abc", std::nullopt},
        LiteralCase{"SpaceAround", " \"abc\" ", "abc"},
        LiteralCase{"NotAString", "123", std::nullopt}),
    [](const ::testing::TestParamInfo<LiteralCase>& info) { return info.param.name; });

// Every kind of \u escape (each UTF-8 length, the surrogates alone and in
// pairs, digits in either case, cut short), next to raw UTF-8 and invalid
// bytes, at every place in and around a word.
TEST(StringLiteralTextTest, UnicodeEscapesReadAsTheReaderReadsThem) {
  const std::vector<std::string> escapes = {
      R"(\u0000)", R"(\u001B)", R"(\u0041)", R"(\u007f)", R"(\u0080)", R"(\u00E9)",
      R"(\u07ff)", R"(\u0800)", R"(\u20AC)", R"(\ud7ff)", R"(\ud800)", R"(\uDBFF\uDFFF)",
      R"(\ud83d\ude00)", R"(\udc00)", R"(\ue000)", R"(\uffff)", R"(\u00)", R"(\u0g00)"};
  const std::vector<std::string> neighbours = {"", "x", "\xC3\xA9", "\xC3", "\xA9", "\\n"};
  // 18 escapes, 6 × 6 neighbour pairs and 10 offsets make 6480 literals, each compared with the
  // reader.
  for (const std::string& escape : escapes) {
    for (const std::string& before : neighbours) {
      for (const std::string& after : neighbours) {
        for (std::size_t at = 0; at < 10; ++at) {
          std::string literal(1, '"');
          literal.append(at, 'a').append(before).append(escape).append(after);
          literal.append(9, 'b').push_back('"');
          SCOPED_TRACE(literal);
          EXPECT_EQ(string_literal_text(literal), text_by_reader(literal));
        }
      }
    }
  }
}

// Every byte, raw and after a backslash, at every place in and around a word.
TEST(StringLiteralTextTest, EveryByteReadsAsTheReaderReadsIt) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 19; ++at) {
      for (bool escaped : {false, true}) {
        std::string literal = "\"" + std::string(19, 'a') + "\"";
        // The byte replaces one 'a', and in the escaped run a backslash is inserted before it,
        // which makes the literal one byte longer.
        literal[1 + at] = static_cast<char>(b);
        if (escaped) literal.insert(1 + at, 1, '\\');
        SCOPED_TRACE(::testing::Message() << "byte " << b << " at " << at << " escaped " << escaped);
        EXPECT_EQ(string_literal_text(literal), text_by_reader(literal));
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::json
