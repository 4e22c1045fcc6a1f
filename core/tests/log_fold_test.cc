#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "frames_test_util.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"

namespace quillmere {
namespace {

using namespace std::string_literals;

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

const std::string kHead = "__qm_logfold1__\n";

TEST(LogFoldTest, FoldsLinesSharingTemplates) {
  const std::vector<TextCase> cases = {
      {"three lines differing in a number", "req 1 ok\nreq 22 ok\nreq 333 ok\n",
       kHead + R"(["req \u0000 ok\n"])" + "\n0 1\n0 22\n0 333"},
      {"last line without line feed", "a 1\na 2\na 3",
       kHead + R"(["a \u0000\n","a \u0000"])" + "\n0 1\n0 2\n1 3"},
      {"carriage returns stay in the templates", "x 1\r\nx 2\r\nx 3\r\n",
       kHead + R"(["x \u0000\r\n"])" + "\n0 1\n0 2\n0 3"},
      {"lines without variables", "start\nstep 1\nstep 2\nstart\n",
       kHead + R"(["start\n","step \u0000\n"])" + "\n0\n1 1\n1 2\n0"},
      {"hexadecimal literal is one variable", "v 0x1F\nv 0xab9\nv 7\n",
       kHead + R"(["v \u0000\n"])" + "\n0 0x1F\n0 0xab9\n0 7"},
      {"0x before a non-hex letter is a zero", "a 0xg\na 0xg\na 1\n",
       kHead + R"(["a \u0000xg\n","a \u0000\n"])" + "\n0 0\n0 0\n1 1"},
      {"digits inside a word", "abc123def\nabc456def\nx\n",
       kHead + R"(["abc\u0000def\n","x\n"])" + "\n0 123\n0 456\n1"},
      {"adjacent and leading numbers", "10x5 1.25\n7x0x9 3.5\n-1\n",
       kHead + R"(["\u0000x\u0000 \u0000.\u0000\n","-\u0000\n"])" +
           "\n0 10 5 1 25\n0 7 0x9 3 5\n1 1"},
      {"quotes, backslashes and tabs are escaped", "\"a\"\t\\ 1\n\"a\"\t\\ 2\nz\n",
       kHead + R"(["\"a\"\t\\ \u0000\n","z\n"])" + "\n0 1\n0 2\n1"},
      {"non-ASCII text", "é 1\né 2\né 3\n", kHead + "[\"é \\u0000\\n\"]\n0 1\n0 2\n0 3"},
      {"empty lines", "\n\n\n", kHead + R"(["\n"])" + "\n0\n0\n0"},
      {"two lines", "a 1\na 2\n", "a 1\na 2\n"},
      {"three different templates", "a 1\nb 2\nc 3\n", "a 1\nb 2\nc 3\n"},
      {"byte 0", "a 1\na 2\n\0a 3\n"s, "a 1\na 2\n\0a 3\n"s},
      {"invalid UTF-8", "a 1\na 2\na \xff 3\n", "a 1\na 2\na \xff 3\n"},
      {"empty", "", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = fold_log_fields(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(unfold_log_fields(out), c.input);
    if (out != c.input) {
      EXPECT_TRUE(verify_log_field_fold(c.input, out));
    }
  }
}

// The variables are what the pattern "0x[0-9a-fA-F]+|[0-9]+" matches,
// leftmost-first: on lines made of the bytes that decide its matches, every
// template of the frame is the line with RE2's matches cut out.
TEST(LogFoldTest, VariablesAreThePatternsMatches) {
  const RE2 pattern("0x[0-9a-fA-F]+|[0-9]+", RE2::Latin1);
  const std::string alphabet = "0019xXaFg ";
  std::mt19937 random(14);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::vector<std::string> expected;  // templates in order of first use
    for (int line = 0; line < 6; ++line) {
      std::string body;
      const int length = static_cast<int>(random() % 12);
      for (int i = 0; i < length; ++i) body.push_back(alphabet[random() % alphabet.size()]);
      // Every line twice, so that the frame is always made.
      for (int copy = 0; copy < 2; ++copy) text += body + "\n";
      std::string tmpl = body + "\n";
      RE2::GlobalReplace(&tmpl, pattern, std::string_view("\0", 1));
      if (std::find(expected.begin(), expected.end(), tmpl) == expected.end()) {
        expected.push_back(tmpl);
      }
    }
    const std::string folded = fold_log_fields(text);
    ASSERT_TRUE(folded.starts_with(kHead)) << text;
    const std::size_t table_end = folded.find('\n', kHead.size());
    auto table =
        json::parse(std::string_view(folded).substr(kHead.size(), table_end - kHead.size()));
    ASSERT_TRUE(table.has_value());
    std::vector<std::string> templates;
    for (const json::Value& t : table->get_array()) {
      templates.emplace_back(t.get_string().data(), t.get_string().size());
    }
    EXPECT_EQ(templates, expected) << text;
    EXPECT_EQ(unfold_log_fields(folded), text);
  }
}

TEST(LogFoldTest, DecodesWellFormedFramesOnly) {
  const std::string table = R"(["a \u0000 b \u0000\n","c\n","d"])";
  const std::vector<TextCase> cases = {
      {"records", kHead + table + "\n0 1 2\n1\n0 x y\n2", "a 1 b 2\nc\na x b y\nd"},
      {"plus sign on the index", kHead + table + "\n+1", "c\n"},
      {"empty variables", kHead + table + "\n0  ", "a  b \n"},
      {"no records", kHead + table, ""},
      {"index out of range", kHead + table + "\n1\n7", kHead + table + "\n1\n7"},
      {"one variable too many", kHead + table + "\n0 1 2 3", kHead + table + "\n0 1 2 3"},
      {"one variable too few", kHead + table + "\n0 1", kHead + table + "\n0 1"},
      {"variables on a line without any", kHead + table + "\n1 5", kHead + table + "\n1 5"},
      {"final line feed", kHead + table + "\n1\n", kHead + table + "\n1\n"},
      {"minus sign", kHead + table + "\n-0", kHead + table + "\n-0"},
      {"lone plus sign", kHead + table + "\n+", kHead + table + "\n+"},
      {"empty index", kHead + table + "\n 1 2", kHead + table + "\n 1 2"},
      {"letter in the index", kHead + table + "\n1a", kHead + table + "\n1a"},
      {"index overflow", kHead + table + "\n18446744073709551617",
       kHead + table + "\n18446744073709551617"},
      {"table that is not an array of strings", kHead + R"(["a",1])" + "\n0",
       kHead + R"(["a",1])" + "\n0"},
      {"table that is not JSON", kHead + "[\n0", kHead + "[\n0"},
      {"header alone", "__qm_logfold1__", "__qm_logfold1__"},
      {"header with trailing text", "__qm_logfold1__ \n[]", "__qm_logfold1__ \n[]"},
      {"no header", "plain text\n", "plain text\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unfold_log_fields(c.input), c.expected);
  }
}

TEST(LogFoldTest, Verification) {
  const std::string input = "n 1\nn 2\nn 3\n";
  const std::string frame = fold_log_fields(input);
  ASSERT_NE(frame, input);
  EXPECT_TRUE(verify_log_field_fold(input, frame));
  EXPECT_FALSE(verify_log_field_fold(input, frame + "\n0 4"));              // decodes to more
  EXPECT_FALSE(verify_log_field_fold(input, kHead + R"(["n \u0000\n"])"));  // decodes to less
  EXPECT_FALSE(verify_log_field_fold(input, frame + "\n"));                 // damaged: stays as is
  EXPECT_FALSE(verify_log_field_fold(input + "\xff", frame));
  EXPECT_FALSE(verify_log_field_fold(input, frame + "\xff"));
  // A frame given as input decodes to something else, so it cannot verify
  // against itself.
  EXPECT_FALSE(verify_log_field_fold(frame, frame));
  EXPECT_TRUE(verify_log_field_fold("plain\n", "plain\n"));
}

TEST(LogFoldTest, InputThatIsAlreadyAFrame) {
  // Folding a frame (three lines and more) gives a frame of the frame.
  const std::string frame = fold_log_fields("n 1\nn 2\nn 3\nn 4\n");
  const std::string twice = fold_log_fields(frame);
  ASSERT_NE(twice, frame);
  EXPECT_TRUE(verify_log_field_fold(frame, twice));
  EXPECT_EQ(unfold_log_fields(unfold_log_fields(twice)), "n 1\nn 2\nn 3\nn 4\n");
}

// One long template used by many records: a few kilobytes of frame that
// unfold to a megabyte.
TEST(LogFoldTest, BoundedUnfoldRefusesAmplification) {
  std::string frame = kHead + "[\"" + std::string(1000, 't') + "\\n\"]";
  for (int i = 0; i < 1000; ++i) frame += "\n0";
  const std::string unlimited = unfold_log_fields(frame);
  ASSERT_EQ(unlimited.size(), 1001000u);

  auto refused = unfold_log_fields_bounded(frame, 100000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message, "unfolded text would exceed 100000 bytes");
  EXPECT_EQ(unfold_log_fields_bounded(frame, unlimited.size()).value(), unlimited);
  // A damaged frame comes back unchanged, whatever the limit.
  EXPECT_EQ(unfold_log_fields_bounded(frame + "\n9", 10).value(), frame + "\n9");
}

TEST(LogFoldTest, RoundTripsTheCorpus) {
  auto files = testing_util::read_corpus({"logs", "cmd", "diff"});
  if (files.empty())
    GTEST_SKIP() << "shared corpus not found under " << testing_util::corpus_root();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string out = fold_log_fields(file.bytes);
    EXPECT_EQ(unfold_log_fields(out), file.bytes);
    if (out != file.bytes) {
      EXPECT_TRUE(verify_log_field_fold(file.bytes, out));
    }
  }
}

}  // namespace
}  // namespace quillmere
