// Counting edited texts by what changed must give exactly the full count.
#include "tokenizer/edit_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quillmere/tokens.h"
#include "quillmere/utf8.h"
#include "test_support.h"
#include "tokenizer/o200k.h"

namespace quillmere {
namespace {

using testing::exact;

// Built on first use inside a function-local static, so every test shares one tokenizer; a failed
// build is reported through a non-fatal expectation.
const tokenizer::O200kTokenizer& tokenizer() {
  static const auto tok = [] {
    auto built = tokenizer::O200kTokenizer::build();
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }();
  return *tok;
}

// The counters a test checks: the estimator's own, and one that reads the
// edited text in windows of a few bytes, so that pieces keep meeting the
// end of a window.
std::vector<std::unique_ptr<EditCounter>> counters_for(std::string_view base) {
  // Both counters start from the same base, so each check in a test runs once per counter. The
  // final argument to make_edit_counter is the window size in bytes.
  std::vector<std::unique_ptr<EditCounter>> out;
  out.push_back(exact().count_for_edits(base));
  out.push_back(tokenizer::make_edit_counter(tokenizer(), exact(), base, 7));
  return out;
}

// The first `limit` bytes of a corpus file. A file that cannot be read
// throws CorpusMissing: the shared corpus is not part of every checkout.
struct CorpusMissing {
  std::string path;
};

std::string corpus_head(const std::string& relative, std::size_t limit) {
  const std::string path = std::string(QM_SHARED_DIR) + "/corpus/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CorpusMissing{path};
  // The whole file is read in binary mode, so line endings and invalid bytes reach the tests
  // unchanged.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << relative;
  if (text.size() <= limit) return text;
  // Cut before a character, not inside one.
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

// Returns an empty string when `n` is 0.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The reference value: the edits are applied to the base and the whole result is counted from
// scratch. If apply_edits fails, the expectation fails and 0 is returned.
std::uint64_t full_count(std::string_view base, const std::vector<TextEdit>& edits) {
  auto text = apply_edits(base, edits);
  EXPECT_TRUE(text.has_value());
  return text ? exact().count_tokens(*text) : 0;
}

// --- Random edits on real and synthetic text ----------------------------------

struct BaseText {
  const char* name;
  // Builds the base text. It may throw CorpusMissing, which the tests catch to skip.
  std::string (*make)();
};

// Fragments that stress the pre-tokenizer at an edit's seams.
const std::vector<std::string>& fragments() {
  // Built once and shared. The list mixes whitespace runs, contractions, digits, multi-byte
  // sequences, lone bytes that are not valid UTF-8, pieces and wholes of special markers, and long
  // runs built with repeat.
  static const std::vector<std::string> f = {"",
                                             " ",
                                             "  ",
                                             "\n",
                                             "\r\n",
                                             "\t",
                                             "        ",
                                             "\n    \n  ",
                                             "a",
                                             "Z",
                                             "word",
                                             "Word",
                                             "WORD",
                                             "camelCaseWord",
                                             "'s",
                                             "'S",
                                             "'ll",
                                             "'re",
                                             "'",
                                             "don't",
                                             "0",
                                             "42",
                                             "12345",
                                             "3.14",
                                             "\xd9\xa1\xd9\xa2",
                                             "\xe4\xb8\xad\xe6\x96\x87",
                                             "\xe3\x81\x93\xe3\x82\x93",
                                             "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",
                                             "\xc5\xbf",
                                             "\xcc\x81",
                                             "\xf0\x9f\x98\x80",
                                             "{",
                                             "}",
                                             "\":\"",
                                             "\\n",
                                             "\\\"",
                                             "//",
                                             "!!!",
                                             "<",
                                             "|",
                                             "<|",
                                             "<|endof",
                                             "text|>",
                                             "<|endoftext|>",
                                             "endofprompt|>",
                                             "\xff",
                                             "\xc3",
                                             "\x80",
                                             "\xe2\x82",
                                             repeat(" ", 300),
                                             repeat("\n", 40),
                                             repeat("ab", 200),
                                             repeat("AB", 200),
                                             repeat("\xe4\xb8\xad", 150),
                                             repeat("7", 100)};
  return f;
}

// `old` with a few characters dropped, doubled or replaced and fragments put
// in: what a minified or reframed copy of a text looks like next to it.
template <class Pick>
std::string near_copy(std::string_view old, Pick& pick) {
  const auto& frags = fragments();
  std::string out;
  out.reserve(2 * old.size() + 64);
  for (std::size_t i = 0; i < old.size();) {
    // The length comes from the lead byte: 0xF0 and above gives 4, 0xE0 gives 3, 0xC0 gives 2,
    // anything else gives 1. A stray continuation byte is therefore taken as a unit of its own.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(old[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // Clamped so that a sequence cut off at the end of `old` is taken as whatever bytes remain.
    len = std::min(len, old.size() - i);
    const std::string ch(old.data() + i, len);
    // Out of 60 draws, one each drops, doubles, replaces or prefixes the character, so about one
    // character in 15 changes.
    switch (pick(60)) {
      case 0:
        break;  // dropped
      case 1:
        out += ch;
        out += ch;
        break;
      case 2:
        out += frags[pick(frags.size())];
        break;
      case 3:
        out += frags[pick(frags.size())];
        out += ch;
        break;
      default:
        out += ch;
    }
    i += len;
  }
  return out;
}

class RandomEditTest : public ::testing::TestWithParam<BaseText> {};

TEST_P(RandomEditTest, CountsExactlyLikeTheFullCount) {
  std::string base;
  try {
    // The base is built inside the try, so a missing corpus file skips the test instead of failing
    // it.
    base = GetParam().make();
  } catch (const CorpusMissing& missing) {
    GTEST_SKIP() << "shared corpus not found: " << missing.path;
  }
  const auto counters = counters_for(base);
  // Before any edit, each counter's base count must already equal the full count.
  for (const auto& counter : counters)
    ASSERT_EQ(counter->base_tokens(), exact().count_tokens(base));
  // The seed depends on the base size, so each base gets its own sequence that repeats from run to
  // run.
  std::mt19937_64 rng(0x5eed0000u + base.size());
  const auto& frags = fragments();
  // `pick(n)` needs `n > 0`. Every call below passes `base.size() + 1` or checks that the base is
  // not empty first.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> storage;
  for (int trial = 0; trial < 120; ++trial) {
    storage.clear();
    // One to four edits, so 2 to 8 cut points.
    const std::size_t count = 1 + pick(4);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < 2 * count; ++i) {
      // One cut in six goes to the start and one in six to the end; the rest fall anywhere in [0,
      // size]. Edits often touch the ends of the text, and equal cuts give zero-length spans, that
      // is, insertions.
      switch (pick(6)) {
        case 0:
          cuts.push_back(0);
          break;
        case 1:
          cuts.push_back(base.size());
          break;
        default:
          cuts.push_back(pick(base.size() + 1));
      }
    }
    // After sorting, each pair (cuts[2i], cuts[2i+1]) is an ordered span that does not overlap the
    // others.
    std::sort(cuts.begin(), cuts.end());
    if (pick(3) == 0) {
      // Lowering each span's start to the previous span's end keeps the order and makes the edits
      // touch. Example: {2,5,9,12} becomes {2,5,5,12}, giving spans [2,5) and [5,12).
      for (std::size_t i = 1; i + 1 < cuts.size(); i += 2) cuts[i + 1] = cuts[i];  // adjacent
    }
    // `storage` owns each trial's replacement bytes. Reserving `count` up front keeps its strings
    // from moving while `edits` is filled.
    storage.reserve(count);
    std::vector<TextEdit> edits;
    for (std::size_t i = 0; i < count; ++i) {
      std::string bytes;
      // Zero to three parts; zero parts makes the edit a pure deletion.
      const std::size_t parts = pick(4);
      for (std::size_t p = 0; p < parts; ++p) {
        if (pick(5) == 0 && !base.empty()) {
          const std::size_t from = pick(base.size());
          // A slice of up to 63 bytes of the base, possibly cut mid-character; substr clamps it at
          // the end of the text.
          bytes += base.substr(from, pick(64));
        } else {
          bytes += frags[pick(frags.size())];
        }
      }
      const std::size_t begin = cuts[2 * i];
      std::size_t length = cuts[2 * i + 1] - begin;
      // Half the time the span is cut down to 0 to 7 bytes, so many edits are short or are
      // inserts.
      if (pick(2) == 0) length = std::min<std::size_t>(length, pick(8));
      // A third of the time the replacement is a near copy of the span it replaces, so most of the
      // old bytes come back.
      if (pick(3) == 0) bytes = near_copy(std::string_view(base).substr(begin, length), pick);
      storage.push_back(std::move(bytes));
      // Each edit's offsets refer to the base text, not to the text after earlier edits.
      edits.push_back({begin, length, storage.back()});
    }
    // Every other trial counts each edit alone first, as a caller choosing
    // among candidates does, so that the count of all of them can reuse those.
    for (const auto& counter : counters) {
      if (trial % 2 == 0) {
        for (const TextEdit& edit : edits) {
          // The delta is signed: base_tokens plus the delta must equal the full count of the base
          // with only this edit applied.
          auto delta = counter->edit_delta(edit);
          ASSERT_TRUE(delta.has_value());
          ASSERT_EQ(static_cast<std::int64_t>(counter->base_tokens()) + *delta,
                    static_cast<std::int64_t>(full_count(base, {edit})))
              << "trial " << trial;
        }
      }
      // Odd trials reach this line without computing any single-edit deltas, so the combined count
      // is checked both with and without that earlier work.
      auto got = counter->count_edited(edits);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      ASSERT_EQ(*got, full_count(base, edits)) << "trial " << trial;
    }
  }
}

// Corpus prefixes are cut at 12000 bytes and sit alongside synthetic texts. The empty base covers
// the paths where every cut is 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, RandomEditTest,
    ::testing::Values(
        BaseText{"chat",
                 [] {
                   return corpus_head("chat/openai_chat_sweagent_marshmallow_trajectory.json",
                                      12000);
                 }},
        BaseText{"korean_chat",
                 [] {
                   return corpus_head("chat/anthropic_messages_functionchat_dialog19_ko.json",
                                      12000);
                 }},
        BaseText{
            "json",
            [] { return corpus_head("json/github_api_paginate_issues_recorded.json", 12000); }},
        BaseText{"log", [] { return corpus_head("logs/loghub_OpenStack_2k.log", 12000); }},
        BaseText{"ci_output",
                 [] { return corpus_head("cmd/travis_ci_ripgrep_cargo_build_failed.log", 12000); }},
        BaseText{"diff", [] { return corpus_head("diff/toon_spec_7ec1f2f_medium.diff", 12000); }},
        BaseText{"cjk",
                 [] {
                   return repeat(
                       "\xe4\xb8\xad\xe6\x96\x87\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x80\x82"
                       "ABC\xe5\xad\x97"
                       "def ",
                       300);
                 }},
        BaseText{"white_space",
                 [] { return repeat("a \n   \n\t\t  b   ", 200) + repeat(" ", 2000) + "x"; }},
        BaseText{"digits", [] { return repeat("1234567 89,0.5 ", 400); }},
        BaseText{"apostrophes", [] { return repeat("it's THEY'LL we'Re don't 'tis ", 200); }},
        BaseText{"long_runs",
                 [] { return repeat("abcdefgh", 500) + repeat("XYZ", 400) + repeat("\n", 300); }},
        BaseText{"specials", [] { return repeat("text <|endoftext|> more ", 50); }},
        BaseText{"invalid_utf8",
                 [] {
                   return repeat(
                       "caf\xff bar \xe2\x82"
                       " ok ",
                       100);
                 }},
        BaseText{"empty", [] { return std::string(); }}),
    [](const ::testing::TestParamInfo<BaseText>& info) { return std::string(info.param.name); });

// --- Large edits that keep most of what they replace -------------------------

// `old` rewritten in chunks: most kept as they stand, some dropped, replaced,
// put after a fragment or nearly copied. This is what a minified, reframed
// or referenced copy of a long tool result looks like against the original.
// With `whole`, chunks are whole characters and fragments valid UTF-8, so
// that the copy is valid UTF-8 when `old` is; otherwise chunks are cut at
// any byte and any fragment goes in.
template <class Pick>
std::string rewrite_keeping_runs(std::string_view old, bool whole, Pick& pick) {
  std::vector<std::string> frags;
  for (const std::string& f : fragments()) {
    // In whole mode, only fragments that pass is_valid_utf8 are kept.
    if (!whole || is_valid_utf8(f)) frags.push_back(f);
  }
  std::string out;
  for (std::size_t i = 0; i < old.size();) {
    // Chunks are 1 to 900 bytes, clamped at the end of `old`.
    std::size_t len = std::min<std::size_t>(1 + pick(900), old.size() - i);
    // In whole mode the chunk grows over continuation bytes, so the next chunk starts on a lead
    // byte.
    while (whole && i + len < old.size() &&
           (static_cast<unsigned char>(old[i + len]) & 0xC0) == 0x80) {
      ++len;
    }
    const std::string_view chunk = old.substr(i, len);
    // Out of 10 draws: one drops the chunk, one replaces it with a fragment, one makes a near copy
    // or puts a fragment before it, one puts a fragment before it, and six keep it.
    switch (pick(10)) {
      case 0:
        break;
      case 1:
        out += frags[pick(frags.size())];
        break;
      case 2:
        if (!whole) {
          out += near_copy(chunk, pick);
          break;
        }
        // near_copy draws from the full fragment list and splits at lead bytes only. Whole mode
        // therefore falls through to the fragment-before-chunk case.
        [[fallthrough]];
      case 3:
        out += frags[pick(frags.size())];
        out += chunk;
        break;
      default:
        out += chunk;
    }
    i += len;
  }
  return out;
}

class LargeEditTest : public ::testing::TestWithParam<BaseText> {};

TEST_P(LargeEditTest, CountsExactlyLikeTheFullCount) {
  std::string base;
  try {
    base = GetParam().make();
  } catch (const CorpusMissing& missing) {
    GTEST_SKIP() << "shared corpus not found: " << missing.path;
  }
  // The length draw below uses `base.size() - 12000` and needs room for more edits, so short bases
  // would underflow it.
  ASSERT_GE(base.size(), 20000u);
  std::mt19937_64 rng(0x1a46e000u + base.size());
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // `rng` is shared across counters, so the second counter is given a different set of edits from
  // the first.
  for (const auto& counter : counters_for(base)) {
    for (int trial = 0; trial < 24; ++trial) {
      // One large edit, then a small one before or after it, counted
      // together the way a caller that chose both counts them.
      std::size_t length = 9000 + pick(base.size() - 12000);
      std::size_t begin = pick(base.size() - length + 1);
      // The edit replaces whole characters.
      while (begin > 0 && (static_cast<unsigned char>(base[begin]) & 0xC0) == 0x80) --begin;
      while (begin + length < base.size() &&
             (static_cast<unsigned char>(base[begin + length]) & 0xC0) == 0x80) {
        ++length;
      }
      const std::string bytes =
          rewrite_keeping_runs(std::string_view(base).substr(begin, length), trial % 4 != 3, pick);
      const TextEdit large{begin, length, bytes};
      auto delta = counter->edit_delta(large);
      ASSERT_TRUE(delta.has_value());
      ASSERT_EQ(static_cast<std::int64_t>(counter->base_tokens()) + *delta,
                static_cast<std::int64_t>(full_count(base, {large})))
          << "trial " << trial;
      const std::string small = fragments()[pick(fragments().size())];
      std::vector<TextEdit> both;
      if (begin >= 4 && pick(2) == 0) {
        // The small edit starts in [0, begin - 4] and is 2 bytes long, so it ends at least 2 bytes
        // before the large edit.
        both = {{pick(begin - 3), 2, small}, large};
      } else if (begin + length + 4 <= base.size()) {
        // With e = begin + length, the one-byte edit starts in [e + 2, size - 2]. This needs e + 4
        // <= size, which the condition checks. Example: size 30000 and e = 29996 give a start of
        // 29998.
        both = {large, {begin + length + 2 + pick(base.size() - begin - length - 3), 1, small}};
      } else {
        both = {large};
      }
      // Each edit's delta is requested before the combined count, as in the even trials of the
      // random test.
      for (const TextEdit& e : both) ASSERT_TRUE(counter->edit_delta(e).has_value());
      auto got = counter->count_edited(both);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      ASSERT_EQ(*got, full_count(base, both)) << "trial " << trial;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LargeEditTest,
    ::testing::Values(
        BaseText{"json",
                 [] { return corpus_head("json/swebench_lite_test_instances.json", 30000); }},
        BaseText{"chat",
                 [] {
                   return corpus_head("chat/openai_chat_sweagent_marshmallow_trajectory.json",
                                      30000);
                 }},
        BaseText{"log", [] { return corpus_head("logs/loghub_OpenStack_2k.log", 30000); }},
        BaseText{"cjk",
                 [] {
                   return repeat(
                       "\xe4\xb8\xad\xe6\x96\x87\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x80\x82"
                       "ABC\xe5\xad\x97"
                       "def ",
                       900);
                 }},
        BaseText{"white_space",
                 [] { return repeat("a \n   \n\t\t  b   ", 1200) + repeat(" ", 3000) + "x"; }},
        BaseText{"apostrophes", [] { return repeat("it's THEY'LL we'Re don't 'tis ", 800); }}),
    [](const ::testing::TestParamInfo<BaseText>& info) { return std::string(info.param.name); });

// --- Edits chosen to defeat the resync ----------------------------------------

struct ChosenEdit {
  const char* name;
  std::string base;
  // Each edit is ((begin, length), replacement bytes), with offsets into `base`.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> edits;
};

class ChosenEditTest : public ::testing::TestWithParam<ChosenEdit> {};

TEST_P(ChosenEditTest, CountsExactlyLikeTheFullCount) {
  const ChosenEdit& c = GetParam();
  std::vector<TextEdit> edits;
  for (const auto& [span, bytes] : c.edits) edits.push_back({span.first, span.second, bytes});
  for (const auto& counter : counters_for(c.base)) {
    auto got = counter->count_edited(edits);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // EXPECT rather than ASSERT, so a mismatch on one counter still lets the other be checked.
    EXPECT_EQ(*got, full_count(c.base, edits));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seams, ChosenEditTest,
    ::testing::Values(
        // A line break put into a long run of spaces changes the piece that
        // starts at the run's first line break, far before the edit.
        ChosenEdit{"newline_into_space_run", "x\n" + repeat(" ", 5000) + "y", {{{2500, 0}, "\n"}}},
        ChosenEdit{"space_run_ends_differently", "x" + repeat(" ", 5000) + "y", {{{5001, 1}, ""}}},
        // Upper case inside a long mixed run moves where the letter pieces end.
        ChosenEdit{
            "case_in_letter_run", repeat("ABC\xe4\xb8\xad", 2000) + "def", {{{4000, 1}, "a"}}},
        ChosenEdit{"lower_at_run_end", repeat("ABCDEFGH", 1000), {{{8000, 0}, "xyz"}}},
        ChosenEdit{"camel_case_run", repeat("AbCd", 3000), {{{6001, 1}, " "}}},
        ChosenEdit{"contraction_seam", "they said it" + repeat(" ok", 50), {{{12, 0}, "'ll"}}},
        ChosenEdit{"digits_regroup", repeat("9", 3000), {{{1, 0}, "9"}}},
        ChosenEdit{"special_across_seam", "say <|endof and more", {{{11, 0}, "text|>"}}},
        ChosenEdit{"special_across_two_edits", "<|endQQtext|> x", {{{5, 2}, "of"}}},
        ChosenEdit{"edit_whole_text", "hello world", {{{0, 11}, "bye"}}},
        ChosenEdit{"insert_at_start_and_end", "middle text", {{{0, 0}, "  "}, {{11, 0}, "\n\n"}}},
        ChosenEdit{
            "adjacent_edits", "one two three four", {{{0, 3}, "ONE"}, {{3, 1}, ""}, {{4, 3}, "2"}}},
        ChosenEdit{"split_character", "\xe4\xb8\xad\xe6\x96\x87", {{{1, 1}, "x"}}},
        ChosenEdit{"invalid_new_bytes", "abc def", {{{3, 1}, "\xff"}}}),
    [](const ::testing::TestParamInfo<ChosenEdit>& info) { return std::string(info.param.name); });

// The base is 17 bytes. The spans are out of order, overlap at [4,6), or run to byte 30; each must
// be refused as invalid input.
TEST(EditCounterTest, RefusesEditsOutOfOrderOrOutsideTheText) {
  const std::string base = "some text to edit";
  const auto counter = exact().count_for_edits(base);
  const std::vector<TextEdit> unordered = {{8, 2, "x"}, {2, 2, "y"}};
  const std::vector<TextEdit> overlapping = {{2, 4, "x"}, {4, 2, "y"}};
  const std::vector<TextEdit> outside = {{10, 20, "x"}};
  for (const auto* edits : {&unordered, &overlapping, &outside}) {
    auto got = counter->count_edited(*edits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::kInvalidInput);
  }
  auto heuristic = heuristic_estimator().count_for_edits(base);
  // The heuristic counter must refuse unordered edits as well; only the refusal is checked, not
  // its kind.
  EXPECT_FALSE(heuristic->count_edited(unordered).has_value());
}

TEST(EditCounterTest, HeuristicEstimatorCountsTheEditedText) {
  const std::string base = "0123456789";
  auto counter = heuristic_estimator().count_for_edits(base);
  EXPECT_EQ(counter->base_tokens(), 3u);
  const std::vector<TextEdit> edits = {{0, 2, ""}, {9, 1, "abcdefg"}};
  auto got = counter->count_edited(edits);
  ASSERT_TRUE(got.has_value());
  // 10 bytes lose 2 from the front, and the last byte is replaced by 7, giving 10 - 2 - 1 + 7 =
  // 14.
  EXPECT_EQ(*got, 4u);  // 14 bytes
}

}  // namespace
}  // namespace quillmere
