#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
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
const std::string kHead2 = "__qm_logfold2__\n";

TEST(LogFoldTest, FoldsLinesSharingTemplates) {
  const std::vector<TextCase> cases = {
      {"three lines differing in a number", "req 1 ok\nreq 22 ok\nreq 333 ok\n",
       kHead + R"(["req \u0000 ok\n"])" + "\n0 1\n0 22\n0 333"},
      {"last line without line feed", "a 1\na 2\na 3",
       kHead + R"(["a \u0000\n","a 3"])" + "\n0 1\n0 2\n1"},
      {"carriage returns stay in the templates", "x 1\r\nx 2\r\nx 3\r\n",
       kHead + R"(["x \u0000\r\n"])" + "\n0 1\n0 2\n0 3"},
      {"lines without variables", "start\nstep 1\nstep 2\nstart\n",
       kHead + R"(["start\n","step \u0000\n"])" + "\n0\n1 1\n1 2\n0"},
      {"hexadecimal literal is one variable", "v 0x1F\nv 0xab9\nv 7\n",
       kHead + R"(["v \u0000\n"])" + "\n0 0x1F\n0 0xab9\n0 7"},
      {"0x before a non-hex letter is a zero", "a 0xg\na 0xg\na 1\n",
       kHead2 + R"(["a 0xg\n"])" + "\n0\n0\na 1"},
      {"digits inside a word", "xyz123uvw\nxyz456uvw\nq\n",
       kHead2 + R"(["xyz\u0000uvw\n"])" + "\n0 123\n0 456\nq"},
      {"a word of hexadecimal digits is one variable", "id 3f2a9c ok\nid 77b1e0 ok\nid 0c4 ok\n",
       kHead + R"(["id \u0000 ok\n"])" + "\n0 3f2a9c\n0 77b1e0\n0 0c4"},
      {"UUID parts", "req-38101a0b-2096-447d done\nreq-9bc36dd9-4c1f-88a2 done\nreq-1-2-3 done\n",
       kHead + R"(["req-\u0000-\u0000-\u0000 done\n"])" +
           "\n0 38101a0b 2096 447d\n0 9bc36dd9 4c1f 88a2\n0 1 2 3"},
      {"hexadecimal letters next to other letters stay text", "sha256 1\nsha256 2\nsha256 3\n",
       kHead + R"(["sha256 \u0000\n"])" + "\n0 1\n0 2\n0 3"},
      {"a value shared by every line is written in",
       "2024-01-05 a 7\n2024-01-05 a 8\n2024-01-05 a 9\n",
       kHead + R"(["2024-01-05 a \u0000\n"])" + "\n0 7\n0 8\n0 9"},
      {"split by a variable of few values",
       "node 1 ping 100\nnode 2 ping 101\nnode 1 ping 102\nnode 2 ping 103\n"
       "node 1 ping 104\nnode 2 ping 105\nnode 1 ping 106\nnode 2 ping 107\n",
       kHead + R"(["node 1 ping \u0000\n","node 2 ping \u0000\n"])" +
           "\n0 100\n1 101\n0 102\n1 103\n0 104\n1 105\n0 106\n1 107"},
      {"no split where the records do not pay for it",
       "node 1 ping 100\nnode 2 ping 101\nnode 1 ping 102\n",
       kHead + R"(["node \u0000 ping \u0000\n"])" + "\n0 1 100\n0 2 101\n0 1 102"},
      {"adjacent and leading numbers", "10x5 1.25\n7x0x9 3.5\n-1\n",
       kHead2 + R"(["\u0000x\u0000 \u0000.\u0000\n"])" + "\n0 10 5 1 25\n0 7 0x9 3 5\n-1"},
      {"quotes, backslashes and tabs are escaped", "\"a\"\t\\ 1\n\"a\"\t\\ 2\nz\n",
       kHead2 + R"(["\"a\"\t\\ \u0000\n"])" + "\n0 1\n0 2\nz"},
      {"a single line starting with a digit or a plus keeps a template", "a 1\na 2\n7 up\n+ more\n",
       kHead + R"(["a \u0000\n","7 up\n","+ more\n"])" + "\n0 1\n0 2\n1\n2"},
      {"single empty and indented lines stand as they are", "a 1\n\n  b\na 2\n",
       kHead2 + R"(["a \u0000\n"])" + "\n0 1\n\n  b\n0 2"},
      {"non-ASCII text", "é 1\né 2\né 3\n", kHead + "[\"é \\u0000\\n\"]\n0 1\n0 2\n0 3"},
      {"empty lines", "\n\n\n", kHead + R"(["\n"])" + "\n0\n0\n0"},
      {"two lines", "a 1\na 2\n", "a 1\na 2\n"},
      {"three different templates", "a 1\nb 2\nc 3\n", "a 1\nb 2\nc 3\n"},
      {"byte 0", "a 1\na 2\n\0a 3\n"s, "a 1\na 2\n\0a 3\n"s},
      {"invalid UTF-8", "a 1\na 2\na \xff 3\n", "a 1\na 2\na \xff 3\n"},
      {"empty", "", ""},
      // Variables further than 64 KiB into their line.
      {"variables past 64 KiB into a line",
       std::string(70000, 'x') + " 1\n" + std::string(70000, 'x') + " 2\n" +
           std::string(70000, 'x') + " 3\n",
       kHead + "[\"" + std::string(70000, 'x') + " \\u0000\\n\"]\n0 1\n0 2\n0 3"},
      {"a long line among short ones", "a 1\na 2\n" + std::string(70000, 'y') + " 9\na 3\n",
       kHead2 + R"(["a \u0000\n"])" + "\n0 1\n0 2\n" + std::string(70000, 'y') + " 9\n0 3"},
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
      {"second version: lines as they stand", kHead2 + table + "\n0 1 2\nfree text\n\n1",
       "a 1 b 2\nfree text\n\nc\n"},
      {"second version: an empty last record is an empty line", kHead2 + table + "\n1\n", "c\n\n"},
      {"second version: a record's index is still checked", kHead2 + table + "\n7\nx",
       kHead2 + table + "\n7\nx"},
      {"first version: no lines as they stand", kHead + table + "\n1\nfree text",
       kHead + table + "\n1\nfree text"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unfold_log_fields(c.input), c.expected);
  }
}

// Caller text that reads as a frame of either version is framed once more,
// so that decoding gives it back.
TEST(LogFoldTest, TextThatReadsAsAFrameIsEscaped) {
  const std::string table = R"(["a \u0000\n","c\n"])";
  for (const std::string& text :
       {kHead + table + "\n0 1\n1", kHead2 + table + "\n0 1\nfree\n1", kHead2 + "[]\nx\ny"}) {
    SCOPED_TRACE(text);
    ASSERT_NE(unfold_log_fields(text), text);
    const std::string escaped = escape_log_fold_frame(text);
    EXPECT_NE(escaped, text);
    EXPECT_EQ(unfold_log_fields(escaped), text);
  }
  EXPECT_EQ(escape_log_fold_frame(kHead2 + "[]\n7"), kHead2 + "[]\n7");  // damaged: no frame
}

TEST(LogFoldTest, Verification) {
  const std::string input = "n 1\nn 2\nn 3\n";
  const std::string frame = fold_log_fields(input);
  ASSERT_NE(frame, input);
  EXPECT_TRUE(verify_log_field_fold(input, frame));
  EXPECT_FALSE(verify_log_field_fold(input, frame + "\n0 4"));              // decodes to more
  EXPECT_FALSE(verify_log_field_fold(input, kHead + R"(["n \u0000\n"])"));  // decodes to less
  const std::string table = kHead + R"(["n \u0000\n"])";
  EXPECT_FALSE(verify_log_field_fold(input, table + "\n0 1\n0 2"));       // to the start of it
  EXPECT_FALSE(verify_log_field_fold(input, table + "\n0 1\n0 2\n0 4"));  // differs at the end
  EXPECT_FALSE(verify_log_field_fold(input, table + "\n0 1\n0 9\n0 3"));  // and in the middle
  EXPECT_TRUE(verify_log_field_fold(input, table + "\n0 1\n0 2\n0 3"));
  EXPECT_FALSE(verify_log_field_fold(input, frame + "\n"));                 // damaged: stays as is
  EXPECT_FALSE(verify_log_field_fold(input + "\xff", frame));
  EXPECT_FALSE(verify_log_field_fold(input, frame + "\xff"));
  // A frame given as input decodes to something else, so it cannot verify
  // against itself.
  EXPECT_FALSE(verify_log_field_fold(frame, frame));
  EXPECT_TRUE(verify_log_field_fold("plain\n", "plain\n"));
}

// A log of runs: each run (a process between restarts) has its own pid and
// host on every line, the time taken varies by line. `runs` runs of `lines`
// lines each.
std::string runs_log(int runs, int lines) {
  std::string log;
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < lines; ++i) {
      log += "pid " + std::to_string(4000 + 37 * r) + " host web" + std::to_string(100 + r) +
             " took " + std::to_string((r * 131 + i * 7) % 997) + " ms\n";
    }
  }
  return log;
}

// `lines` lines "node 1 <long text> ping 100", "node 2 <long text> ping
// 101", ...: the node takes two values, the ping one per line. Each line is
// some 320 bytes, so that a copy of its template costs more than splitting
// by the node saves on 40 lines.
std::string pings(int lines) {
  std::string log;
  const std::string text(300, 'x');
  for (int i = 0; i < lines; ++i) {
    log += "node " + std::to_string(1 + i % 2) + " " + text + " ping " + std::to_string(1000 + i) +
           "\n";
  }
  return log;
}

struct WindowCase {
  std::string name;
  std::string log;
  std::size_t window;
  std::size_t templates;      // in the frame's table
  std::size_t record_fields;  // on every record: the index and the live variables
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Whether a variable is written into its template or splits it is decided
// by what it takes within a window: a pid that takes a value per run is
// constant in each stretch of the log, however many runs the whole log has.
// A template that later windows make again is the first one.
TEST(LogFoldTest, WindowsDecideWhatAVariableTakes) {
  const std::size_t run_bytes = runs_log(1, 60).size();
  const std::vector<WindowCase> cases = {
      {"twelve runs in windows of a run: pid and host written in", runs_log(12, 60), run_bytes, 12,
       2},
      {"twelve runs in one window: too many values to split by", runs_log(12, 60), SIZE_MAX, 1, 4},
      {"eight runs in one window: split by pid", runs_log(8, 60), SIZE_MAX, 8, 2},
      {"one run over many windows: one template", runs_log(1, 600), run_bytes / 4, 1, 2},
      {"a split that pays over the whole log is made in windows of 40 lines", pings(1200), 40 * 320,
       2, 2},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = fold_log_fields(c.log, c.window);
    ASSERT_TRUE(out.starts_with(kHead)) << out.substr(0, 200);
    const std::vector<std::string> lines = split_lines(out);
    auto table = json::parse(lines[1]);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->as_array().size(), c.templates);
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const auto fields =
          static_cast<std::size_t>(std::count(lines[i].begin(), lines[i].end(), ' ')) + 1;
      ASSERT_EQ(fields, c.record_fields) << lines[i];
    }
    EXPECT_EQ(unfold_log_fields(out), c.log);
    EXPECT_TRUE(verify_log_field_fold(c.log, out));
  }
  // A log within one window folds as it would without windows.
  const std::string small = runs_log(12, 60);
  EXPECT_EQ(fold_log_fields(small), fold_log_fields(small, SIZE_MAX));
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
