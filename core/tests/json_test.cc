#include "quillmere/json.h"

#include <gtest/gtest.h>

#include <string>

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
        CompactCase{" { \"a\" : [ 1 , 2 ] } ", "{\"a\":[1,2]}"},
        CompactCase{"1.0", "1.0"}, CompactCase{"1e5", "1e5"}, CompactCase{"100000.0", "1e5"}, CompactCase{"[1e-400]", "[0.0]"}, CompactCase{"2.0", "2.0"}, CompactCase{"1.5", "1.5"},
        CompactCase{"1e300", "1e300"}, CompactCase{"0.1", "0.1"}, CompactCase{"5e-324", "5e-324"},
        CompactCase{"1E-7", "1e-7"}, CompactCase{"-0", "0"}, CompactCase{"-0.0", "-0.0"},
        CompactCase{"18446744073709551615", "18446744073709551615"},
        CompactCase{"-9223372036854775808", "-9223372036854775808"},
        CompactCase{"123456789012345678901234567890", "1.2345678901234568e29"},
        CompactCase{"\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\\/\\u00e9\"", "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/é\""},
        CompactCase{"\"\\u001f\\u007f\"", "\"\\u001f\x7f\""},
        CompactCase{"{\"a\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"}));

TEST(JsonReaderTest, DoublesAreCorrectlyRounded) {
  // Boost's own number reader gets these wrong by one unit in the last place.
  for (const char* text : {"0.1", "1e300", "1.3927926388013963e-143", "5.409760742964738e+124"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->get_double(), std::strtod(text, nullptr)) << text;
  }
}

TEST(JsonReaderTest, NumberKinds) {
  EXPECT_EQ(number_kind(*parse("0")), NumberKind::kNonNegativeInteger);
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

INSTANTIATE_TEST_SUITE_P(
    Errors, JsonReaderErrorTest,
    ::testing::Values(ErrorCase{"", "unexpected end of input at line 1, column 1"},
                      ErrorCase{"{\"a\":1}\n{\"b\":2}", "trailing characters after the value at line 2, column 1"},
                      ErrorCase{"{\n  \"a\": tru\n}", "syntax error at line 2, column 8"},
                      ErrorCase{"[1,]", "syntax error at line 1, column 4"},
                      ErrorCase{"\"\xff\"", "invalid UTF-8 at line 1, column 2"},
                      ErrorCase{"1e400", "number out of range at line 1, column 6"}));

TEST(JsonReaderTest, NestingLimitIsAnErrorNotACrash) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "nesting deeper than 512 levels at line 1, column 513");
  std::string huge(10'000'000, '[');
  EXPECT_FALSE(parse(huge).has_value());
}

TEST(JsonWriterTest, IndentedForm) {
  auto v = parse(R"({"stored_at_unix":1,"ttl_seconds":604800,"nested":{"a":[1,{}],"b":[]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_indented(*v),
            "{\n  \"stored_at_unix\": 1,\n  \"ttl_seconds\": 604800,\n  \"nested\": {\n"
            "    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": []\n  }\n}");
}

TEST(JsonEqualityTest, ObjectsIgnoreOrderNumbersKeepKinds) {
  EXPECT_TRUE(deep_equal(*parse(R"({"a":1,"b":[1,2]})"), *parse(R"({"b":[1,2],"a":1})")));
  EXPECT_FALSE(deep_equal(*parse(R"([1,2])"), *parse(R"([2,1])")));
  EXPECT_FALSE(deep_equal(*parse("1"), *parse("1.0")));
  EXPECT_TRUE(deep_equal(*parse("1"), *parse("1")));
  EXPECT_TRUE(deep_equal(*parse("18446744073709551615"), *parse("18446744073709551615")));
  EXPECT_FALSE(deep_equal(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(deep_equal(*parse("null"), *parse("false")));
}

}  // namespace
}  // namespace quillmere::json
