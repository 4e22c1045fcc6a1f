/*
 * Checks the reference form of text: a header line, a one-line JSON array of repeated strings,
 * then a body in which §a to §z and §A to §Z stand for the entries in order and a literal § is
 * written §§. build_text_refs gives nothing when no such form pays off; expand_text_refs gives an
 * error when the expansion would pass its size limit, an empty optional when the text is no
 * well-formed form, and the original text otherwise. Every built case is expanded back to check
 * the round trip.
 */
#include "quillmere/text_refs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frames_test_util.h"
#include "quillmere/frames.h"

namespace quillmere {
namespace {

// Every form starts with this line; the header_without_line_feed row shows the line feed is
// required.
const std::string kHead = "__qm_refs1__\n";
const std::string kUrl = "https://api.example.com/repos/acme/widgets/";

// Appends the line index so the repeated lines differ only after the shared word.
std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + std::to_string(i) + "\n";
  return out;
}

struct BuildCase {
  std::string name;
  std::string input;
  std::string expected;  // empty: no reference form
};

class TextRefsBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(TextRefsBuildTest, BuildsTheExpectedFormAndExpandsBack) {
  const BuildCase& c = GetParam();
  auto built = build_text_refs(c.input);
  // An empty expected means build must decline, as for words too short, nothing repeated, invalid
  // UTF-8 or empty input.
  if (c.expected.empty()) {
    EXPECT_FALSE(built.has_value()) << *built;
    return;
  }
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built, c.expected);
  auto expanded = expand_text_refs(*built, kUnlimitedOutput);
  ASSERT_TRUE(expanded.has_value());
  ASSERT_TRUE(expanded->has_value());
  EXPECT_EQ(**expanded, c.input);
}

// The expected forms show that entries are whole words or URL prefixes, that a word containing §
// is kept literal with only its sign doubled, and that when two entries overlap the one saving
// more takes the first letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextRefsBuildTest,
    ::testing::Values(
        BuildCase{
            "url_prefixes_in_json",
            R"({"a":")" + kUrl + R"(pulls","b":")" + kUrl + R"(issues","c":")" + kUrl + R"(tags"})",
            kHead + R"([")" + kUrl + R"("])" + "\n" +
                R"({"a":"§apulls","b":"§aissues","c":"§atags"})"},
        // The entry saves more than its table place, but not the header's.
        BuildCase{"saving_smaller_than_the_header", "abcdefghijkl abcdefghijkl abcdefghijkl", ""},
        BuildCase{"whole_words", repeat_lines("/var/lib/build/cache.bin x", 3),
                  kHead + R"(["/var/lib/build/cache.bin"])" + "\n§a x0\n§a x1\n§a x2\n"},
        BuildCase{
            "section_signs_are_doubled",
            "§ " + repeat_lines("9f86d081884c7d659a2feaa0c55ad015 §", 3),
            kHead + R"(["9f86d081884c7d659a2feaa0c55ad015"])" + "\n§§ §a §§0\n§a §§1\n§a §§2\n"},
        BuildCase{"a_word_holding_a_sign_is_kept_whole",
                  repeat_lines("9f86d081884c7d659a2feaa0c55ad015 ", 3) +
                      "9f86d081884c7d659a2feaa0c55ad015§\n",
                  kHead + R"(["9f86d081884c7d659a2feaa0c55ad015"])" +
                      "\n§a 0\n§a 1\n§a 2\n9f86d081884c7d659a2feaa0c55ad015§§\n"},
        BuildCase{"longest_entry_wins",
                  repeat_lines("/home/ci/work/project/src/module/file.py ", 4) +
                      repeat_lines("/home/ci/work/other/", 2),
                  kHead + R"(["/home/ci/work/project/src/module/file.py","/home/ci/work/other/"])" +
                      "\n§a 0\n§a 1\n§a 2\n§a 3\n§b0\n§b1\n"},
        BuildCase{
            "a_longer_entry_after_a_shorter_one",
            [] {
              // Six URLs share only the host prefix and four share a longer path; both become
              // entries, the host as a and the longer path as b, and each URL uses the longest
              // entry that matches it.
              std::string t;
              for (int i = 0; i < 6; ++i) {
                t += "https://api.example.com/users/u" + std::to_string(i) + " ";
              }
              for (int i = 0; i < 4; ++i) {
                t += "https://api.example.com/repos/acme/widgets/r" + std::to_string(i) + " ";
              }
              return t;
            }(),
            kHead +
                R"(["https://api.example.com/","https://api.example.com/repos/acme/widgets/"])" +
                "\n§ausers/u0 §ausers/u1 §ausers/u2 §ausers/u3 §ausers/u4 §ausers/u5 "
                "§br0 §br1 §br2 §br3 "},
        BuildCase{"words_too_short", repeat_lines("short/path ", 20), ""},
        BuildCase{"nothing_repeats", "one https://a.example.com/x two https://b.example.com/y", ""},
        BuildCase{"invalid_utf8", repeat_lines("\xff" + kUrl, 4), ""}, BuildCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

struct ExpandCase {
  std::string name;
  std::string input;
  std::string expected;  // "-" : no reference form
};

class TextRefsExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(TextRefsExpandTest, ExpandsWellFormedFormsOnly) {
  const ExpandCase& c = GetParam();
  // kUnlimitedOutput removes the size limit, so every row succeeds and only the inner optional
  // varies.
  auto expanded = expand_text_refs(c.input, kUnlimitedOutput);
  ASSERT_TRUE(expanded.has_value());
  if (c.expected == "-") {
    EXPECT_FALSE(expanded->has_value()) << **expanded;
  } else {
    ASSERT_TRUE(expanded->has_value());
    EXPECT_EQ(**expanded, c.expected);
  }
}

// In the upper-case row, 28 entries put "A0" at the 27th letter, A, and "B1" at the 28th, B. Every
// rejected row shows that one bad reference, a trailing §, a table that is not a JSON array of
// strings, or too many entries makes the whole text no form.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextRefsExpandTest,
    ::testing::Values(
        ExpandCase{"references", kHead + R"(["ab","cd"])" + "\n§a-§b-§a", "ab-cd-ab"},
        ExpandCase{
            "upper_case_letters",
            kHead +
                R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t","u","v","w","x","y","z","A0","B1"])" +
                "\n§A§B",
            "A0B1"},
        ExpandCase{"signs", kHead + R"([])" + "\n§§x§§", "§x§"},
        ExpandCase{"empty_body", kHead + R"(["a"])" + "\n", ""},
        ExpandCase{"no_table_line_end", kHead + R"(["a"])", "-"},
        ExpandCase{"reference_to_no_entry", kHead + R"(["a"])" + "\n§b", "-"},
        ExpandCase{"sign_before_a_digit", kHead + R"(["a"])" + "\n§1", "-"},
        ExpandCase{"sign_at_the_end", kHead + R"(["a"])" + "\nx§", "-"},
        ExpandCase{"entry_not_a_string", kHead + R"(["a",1])" + "\n§a", "-"},
        ExpandCase{"table_not_an_array", kHead + R"({"a":1})" + "\n§a", "-"},
        ExpandCase{"table_not_json", kHead + "[\n§a", "-"},
        ExpandCase{"too_many_entries",
                   kHead + "[" +
                       [] {
                         // 53 entries, one more than the 52 letters a–z and A–Z can name.
                         std::string t;
                         for (int i = 0; i < 53; ++i) t += std::string(i ? "," : "") + "\"e\"";
                         return t;
                       }() +
                       "]\nx",
                   "-"},
        ExpandCase{"header_without_line_feed", "__qm_refs1__ [\"a\"]\n§a", "-"},
        ExpandCase{"no_header", "plain §a text", "-"}),
    [](const auto& info) { return info.param.name; });

TEST(TextRefsTest, ExpansionIsBounded) {
  // One 1000-byte entry referenced 1000 times expands to exactly 1,000,000 bytes.
  const std::string form = kHead + "[\"" + std::string(1000, 'x') + "\"]\n" + [] {
    std::string body;
    for (int i = 0; i < 1000; ++i) body += "§a";
    return body;
  }();
  // 100000 is below that size, so expansion fails with kInvalidInput; a limit of 1000000 equals it
  // and is allowed.
  auto refused = expand_text_refs(form, 100000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  auto allowed = expand_text_refs(form, 1000000);
  ASSERT_TRUE(allowed.has_value() && allowed->has_value());
  EXPECT_EQ((*allowed)->size(), 1000000u);
  // A damaged form is no form, whatever the limit.
  auto damaged = expand_text_refs(form + "§", 10);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_FALSE(damaged->has_value());
}

// Eighty distinct shard paths, each used three times, would make 80 entries; the table stops at
// 52, seen as 51 commas, and the paths left over stay literal yet still round-trip.
TEST(TextRefsTest, AtMostFiftyTwoEntries) {
  std::string text;
  for (int i = 0; i < 80; ++i) {
    for (int r = 0; r < 3; ++r) text += "/srv/data/shard" + std::to_string(1000 + i) + "/ ";
  }
  auto built = build_text_refs(text);
  ASSERT_TRUE(built.has_value());
  // The table ends at the first line feed after the header.
  const std::size_t table_end = built->find('\n', kHead.size());
  const std::string table = built->substr(kHead.size(), table_end - kHead.size());
  EXPECT_EQ(std::count(table.begin(), table.end(), ','), 51);
  EXPECT_EQ(**expand_text_refs(*built, kUnlimitedOutput), text);
}

// Skips when the shared corpus is absent; each corpus file that builds a form must get a shorter
// text that expands back to it exactly.
TEST(TextRefsTest, RoundTripsTheCorpus) {
  auto files = testing_util::read_corpus({"json", "logs", "cmd", "diff", "chat"});
  if (files.empty())
    GTEST_SKIP() << "shared corpus not found under " << testing_util::corpus_root();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    auto built = build_text_refs(file.bytes);
    if (!built) continue;
    EXPECT_LT(built->size(), file.bytes.size());
    auto expanded = expand_text_refs(*built, kUnlimitedOutput);
    ASSERT_TRUE(expanded.has_value() && expanded->has_value());
    EXPECT_EQ(**expanded, file.bytes);
  }
}

}  // namespace
}  // namespace quillmere
