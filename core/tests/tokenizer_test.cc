/*
 * Tests for the exact o200k_base estimator and for the internal counting paths it relies on. The
 * first group checks the estimator's self-description, its counts against reference values for
 * hard inputs, how it counts invalid bytes, and whether megabyte pieces finish with sensible
 * counts. The second group checks that the count paths agree with one another: the heap and scan
 * merge loops, the chunked count_piece_tokens, and the backtracking encoder, run on random pieces
 * and on every vocabulary token. Each of these tests builds its own O200kTokenizer, reads its
 * ranks(), and draws pieces from a fixed-seed mt19937, so any failing piece can be reproduced.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "quillmere/tokens.h"
#include "tokenizer/backtrack.h"
#include "tokenizer/bpe.h"
#include "tokenizer/o200k.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::exact;

// The estimator must name its backend and model and report itself as exact, which is what callers
// read to tell it apart from approximate estimators.
TEST(ExactEstimatorTest, DescribesItselfAsExactO200kBase) {
  EstimatorInfo info = exact().estimator_info();
  EXPECT_EQ(info.backend, "quillbpe");
  EXPECT_EQ(info.model, "o200k_base");
  EXPECT_TRUE(info.is_exact);
}

// One reference case: name becomes the gtest parameter name, so it must be a unique identifier,
// and bytes is the raw input, which is not required to be valid UTF-8.
struct KnownCount {
  const char* name;
  std::string bytes;
  std::uint64_t tokens;  // len(tiktoken o200k_base encode(text, allowed_special="all"))
};

class KnownCountTest : public ::testing::TestWithParam<KnownCount> {};

// Counts through the public estimator, so special-token handling, splitting and merging are all
// checked together.
TEST_P(KnownCountTest, MatchesTheReferenceTokenizer) {
  EXPECT_EQ(exact().count_tokens(GetParam().bytes), GetParam().tokens);
}

// The name generator returns the case name, so each case reports under its own name, for example
// O200kBase/KnownCountTest.MatchesTheReferenceTokenizer/json.
INSTANTIATE_TEST_SUITE_P(
    O200kBase, KnownCountTest,
    ::testing::Values(
        KnownCount{"empty", "", 0}, KnownCount{"endoftext_alone", "<|endoftext|>", 1},
        KnownCount{"endofprompt_alone", "<|endofprompt|>", 1},
        KnownCount{"specials_inside_text", "hello<|endoftext|> world<|endofprompt|>!", 5},
        // White space before a special token ends its segment as at the end of text.
        KnownCount{"special_after_spaces", "a  <|endoftext|>  b", 5},
        KnownCount{"broken_specials", "<|endoftext|<|endofprompt", 11},
        KnownCount{"stray_ff_byte", "caf\xff bar", 3},
        KnownCount{"replacement_character", "caf\xef\xbf\xbd bar", 3},
        KnownCount{"truncated_sequence", "x\xe2\x82y", 3},
        KnownCount{"contractions",
                   "I'm sure they'll say you've done it, he'd've SAID IT'S FINE 'Re", 18},
        KnownCount{"numbers",
                   "12345 1,234,567.89 \xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4 \xe2\x85\xab 2024-06-01",
                   25},
        KnownCount{"crlf_mixes", "line one\r\nline two\n\r\n  \r\n\tindented\r  end  \n", 14},
        KnownCount{
            "emoji_zwj",
            "family \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
            "\xe2\x80\x8d\xf0\x9f\x91\xa6 flag \xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f"
            "\x8c\x88 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
            23},
        KnownCount{"combining_marks",
                   "e\xcc\x81te\xcc\x81 \xcc\x81"
                   "a Cafe\xcc\x81s \xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7"
                   "\xe0\xa4\xbf",
                   11},
        KnownCount{
            "cjk",
            "\xe4\xbb\x8a\xe6\x97\xa5\xe3\x81\xaf\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x81\xe3\x81"
            "\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xef\xbc\x81",
            5},
        KnownCount{"json",
                   "{\"id\": 42, \"name\": \"Widget\", \"tags\": [\"a\", \"b\"], \"ok\": true}\n",
                   26},
        KnownCount{"trailing_white_space", "word   \t  ", 3},
        KnownCount{"long_letter_run", std::string(3000, 'a'), 375},
        KnownCount{"long_punctuation_run", std::string(2000, '='), 31}),
    [](const ::testing::TestParamInfo<KnownCount>& info) { return std::string(info.param.name); });

// A stray byte must count the same as the three-byte sequence that the test name calls the
// replacement character, so invalid input cannot give a count that differs from what it would
// count as when shown as text.
TEST(ExactEstimatorTest, InvalidBytesCountLikeTheReplacementCharacter) {
  EXPECT_EQ(exact().count_tokens("\xff"), exact().count_tokens("\xef\xbf\xbd"));
  // Worked example: the six bytes "ab\xffz\xc0\xaf" must count like a text with three replacement
  // sequences, one for \xff and one for each of the two bytes \xc0 and \xaf. So each invalid byte
  // there is replaced on its own, not the pair as a whole.
  EXPECT_EQ(exact().count_tokens("ab\xffz\xc0\xaf"),
            exact().count_tokens("ab\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd"));
}

TEST(ExactEstimatorTest, MegabytePiecesFinishWithPlausibleCounts) {
  // A megabyte of lower-case letters and one of a repeated punctuation mark
  // are single pieces; digit-free base64 splits at case changes and "+/".
  // The merge must not be quadratic here; the counts are bounded by the
  // longest token (128 bytes) and by one token per byte, and a separator adds
  // exactly its own token.
  std::mt19937 rng(7);
  // Both strings grow by one random byte per iteration, so each ends at 1 << 20 = 1,048,576 bytes.
  std::string letters, base64;
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
  for (int i = 0; i < (1 << 20); ++i) {
    letters += static_cast<char>('a' + rng() % 26);
    base64 += b64[rng() % b64.size()];
  }
  // The middle piece is a run of one punctuation byte of the same length, the case named in the
  // comment above.
  for (const std::string& piece : {letters, std::string(1 << 20, '='), base64}) {
    std::uint64_t n = exact().count_tokens(piece);
    // For a megabyte piece the lower bound is 1,048,576 / 128 = 8192 tokens.
    EXPECT_GE(n, piece.size() / 128);
    EXPECT_LE(n, piece.size());
    EXPECT_EQ(exact().count_tokens(piece + "\n\n" + piece), 2 * n + 1);
  }
}

// Pieces are fed straight to the merge functions without the pre-splitting step, so a space or
// separate multibyte bytes can sit inside one piece. Picking single bytes from the last alphabet
// also yields byte mixes that are not valid UTF-8.
TEST(MergeLoopTest, HeapAndScanAgreeOnRandomPieces) {
  auto tok = tokenizer::O200kTokenizer::build();
  ASSERT_TRUE(tok.has_value());
  const auto& ranks = (*tok)->ranks();
  std::mt19937 rng(11);
  const std::string alphabets[] = {"abcdefghijklmnopqrstuvwxyz", "aeinst ", "=-_*#", "ab",
                                   "\xe4\xb8\x80\xe6\x96\x87\xc3\xa9"};
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 200; ++round) {
      // rng() % (kShortPiece - 1) is in [0, kShortPiece - 2], so n runs from 2 up to kShortPiece
      // inclusive, which is the range this file hands to merge_count_scan.
      std::size_t n = 2 + rng() % (tokenizer::kShortPiece - 1);
      std::string piece;
      for (std::size_t i = 0; i < n; ++i) piece += alphabet[rng() % alphabet.size()];
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      ASSERT_EQ(tokenizer::merge_count_heap(ranks, p, n), tokenizer::merge_count_scan(ranks, p, n))
          << piece;
    }
  }
}

TEST(MergeLoopTest, ChunkedMergeOfLongPiecesAgreesWithTheHeap) {
  // Pieces long enough to be merged in chunks; the small alphabets make
  // boundaries that merges want to cross, the repeated byte runs of tokens
  // of many lengths.
  auto tok = tokenizer::O200kTokenizer::build();
  ASSERT_TRUE(tok.has_value());
  const auto& ranks = (*tok)->ranks();
  std::mt19937 rng(5);
  // All 256 byte values, built the same way as every_byte() below.
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  const std::string alphabets[] = {"abcdefghijklmnopqrstuvwxyz",
                                   "ab",
                                   "aab",
                                   "=",
                                   "=-",
                                   "-",
                                   " ",
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                                   "\xe4\xb8\x80\xe6\x96\x87",
                                   all_bytes};
  for (const std::string& alphabet : alphabets) {
    // Four lengths from 4096 to 40000, so count_piece_tokens takes its chunked route, which is
    // then compared with the plain heap loop on the same bytes.
    for (std::size_t n : {4096u, 5000u, 9999u, 40000u}) {
      std::string piece;
      for (std::size_t i = 0; i < n; ++i) piece += alphabet[rng() % alphabet.size()];
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      // The failure message gives alphabet size and length rather than the piece itself, which may
      // be tens of kilobytes of raw bytes.
      ASSERT_EQ(tokenizer::count_piece_tokens(ranks, p, n),
                tokenizer::merge_count_heap(ranks, p, n))
          << "alphabet of " << alphabet.size() << " bytes, length " << n;
    }
  }
}


// The backtracking encoder against the merge loop, on pieces from alphabets
// that make ties, runs, rare byte pairs and many backtracks.
struct BacktrackCase {
  // Used as the gtest parameter name by the generator below.
  const char* name;
  std::string alphabet;
};

class BacktrackTest : public ::testing::TestWithParam<BacktrackCase> {};

TEST_P(BacktrackTest, CountsLikeTheMergeLoop) {
  auto tok = tokenizer::O200kTokenizer::build();
  ASSERT_TRUE(tok.has_value());
  const tokenizer::BacktrackEncoder& backtrack = (*tok)->backtrack();
  // If the encoder reports itself unusable the test stops here, because comparing its counts would
  // say nothing.
  ASSERT_TRUE(backtrack.usable());
  const auto& ranks = (*tok)->ranks();
  const std::string& alphabet = GetParam().alphabet;
  std::mt19937 rng(17);
  for (std::size_t n : {1u, 2u, 3u, 7u, 20u, 49u, 100u, 333u, 1000u, 5000u, 40000u}) {
    // Sixty rounds for pieces under 1000 bytes and three for longer ones keeps the 5000- and
    // 40000-byte cases from dominating run time.
    for (int round = 0; round < (n < 1000 ? 60 : 3); ++round) {
      std::string piece;
      for (std::size_t i = 0; i < n; ++i) piece += alphabet[rng() % alphabet.size()];
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      // A one-byte piece is expected to count as exactly one token, so the merge loop is only
      // asked for lengths of two or more.
      std::size_t loop = n == 1 ? 1 : tokenizer::merge_count_heap(ranks, p, n);
      // Long pieces are shown only up to their first 100 bytes followed by "...", to keep failure
      // output readable.
      ASSERT_EQ(backtrack.count(p, n), loop)
          << "length " << n << ": " << (n <= 100 ? piece : piece.substr(0, 100) + "...");
    }
  }
}

// Returns the 256 byte values in order, used as the alphabet of the every_byte case.
std::string every_byte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

// The alphabets range from one byte to all 256, including single-letter and two-letter runs,
// digits, spaces and multibyte sequences, so ties, long runs and rare pairs all reach the
// backtracking encoder.
INSTANTIATE_TEST_SUITE_P(
    Alphabets, BacktrackTest,
    ::testing::Values(BacktrackCase{"lower_case", "abcdefghijklmnopqrstuvwxyz"},
                    BacktrackCase{"one_letter", "a"}, BacktrackCase{"two_letters", "ab"},
                    BacktrackCase{"skewed_pair", "aab"}, BacktrackCase{"vowels", "aeiou"},
                    BacktrackCase{"rule", "="}, BacktrackCase{"rule_mix", "=-"},
                    BacktrackCase{"spaces", " "}, BacktrackCase{"digits", "0123456789"},
                    BacktrackCase{"mixed_case", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
                    BacktrackCase{"cjk_bytes", "\xe4\xb8\x80\xe6\x96\x87\xe7\x9a\x84"},
                    BacktrackCase{"replacement", "\xef\xbf\xbd!#"},
                    BacktrackCase{"every_byte", every_byte()}),
    [](const ::testing::TestParamInfo<BacktrackCase>& info) { return std::string(info.param.name); });

TEST(BacktrackEncoderTest, EveryReachableTokenCountsAsOne) {
  // Each token's own bytes encode to that token unless the merge loop cannot
  // build it; the encoder must agree with the loop on both kinds.
  auto tok = tokenizer::O200kTokenizer::build();
  ASSERT_TRUE(tok.has_value());
  const auto& ranks = (*tok)->ranks();
  const tokenizer::BacktrackEncoder& backtrack = (*tok)->backtrack();
  // Counts tokens whose own bytes do not encode back to that single token.
  std::size_t not_one = 0;
  for (std::uint32_t t = 0; t < ranks.size(); ++t) {
    const unsigned char* p = ranks.token_data(t);
    std::size_t n = ranks.token_size(t);
    // Short tokens go through the scan loop and longer ones through the heap loop, matching the
    // split the random-piece test uses.
    std::size_t loop = n <= tokenizer::kShortPiece ? tokenizer::merge_count_scan(ranks, p, n)
                                                  : tokenizer::merge_count_heap(ranks, p, n);
    ASSERT_EQ(backtrack.count(p, n), loop) << "token " << t;
    if (loop != 1) ++not_one;
  }
  // The number of tokens the loop cannot build must equal the encoder's own unreachable_tokens()
  // figure, so that the precomputed set and the per-token behaviour agree.
  EXPECT_EQ(not_one, backtrack.unreachable_tokens());
}

}  // namespace
}  // namespace quillmere
