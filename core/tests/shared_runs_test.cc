// Shared runs must be real, in order, and whole characters; long ones must
// be found.
#include "tokenizer/shared_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmere::tokenizer {
namespace {

bool char_start(std::string_view t, std::size_t i) {
  return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
}

// What every answer must hold, whatever it finds.
void expect_sound(std::string_view before, std::string_view after,
                  const std::vector<SharedRun>& runs, std::size_t min_run) {
  std::size_t a = 0;
  std::size_t b = 0;
  for (const SharedRun& r : runs) {
    ASSERT_GE(r.before, a);
    ASSERT_GE(r.after, b);
    ASSERT_GE(r.length, min_run);
    ASSERT_LE(r.before + r.length, before.size());
    ASSERT_LE(r.after + r.length, after.size());
    ASSERT_EQ(before.substr(r.before, r.length), after.substr(r.after, r.length));
    for (std::size_t p : {r.before, r.before + r.length}) EXPECT_TRUE(char_start(before, p));
    for (std::size_t p : {r.after, r.after + r.length}) EXPECT_TRUE(char_start(after, p));
    a = r.before + r.length;
    b = r.after + r.length;
  }
}

std::string random_text(std::mt19937_64& rng, std::size_t n) {
  static const std::vector<std::string> alphabet = {"a",
                                                    "b",
                                                    "q",
                                                    "Z",
                                                    " ",
                                                    "  ",
                                                    "\n",
                                                    "\\n",
                                                    "\"",
                                                    "{",
                                                    "7",
                                                    "\xc3\xa9",
                                                    "\xc3\xa8",
                                                    "\xe4\xb8\xad",
                                                    "\xf0\x9f\x98\x80"};
  std::string out;
  while (out.size() < n) out += alphabet[rng() % alphabet.size()];
  return out;
}

TEST(SharedRunsTest, FindsALongRunWhereverItStands) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const std::string shared = random_text(rng, 1000 + rng() % 4000);
    const std::string before =
        random_text(rng, rng() % 3000) + shared + random_text(rng, rng() % 3000);
    const std::string after =
        random_text(rng, rng() % 3000) + shared + random_text(rng, rng() % 3000);
    SharedRunFinder finder(before);
    const auto runs = finder.find(after, 64, 1000000);
    expect_sound(before, after, runs, 64);
    std::size_t longest = 0;
    for (const SharedRun& r : runs) longest = std::max(longest, r.length);
    // The run may reach a character or two into its neighbours, and lose
    // one at each end to a character both texts only begin to share.
    EXPECT_GE(longest + 8, shared.size()) << "trial " << trial;
  }
}

TEST(SharedRunsTest, EditedCopiesGiveSoundRunsThatCoverMostOfThem) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 100; ++trial) {
    const std::string before = random_text(rng, 20000);
    // Chunks kept, dropped or replaced, cut at any byte (inside characters
    // too).
    std::string after;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < before.size();) {
      const std::size_t len = std::min<std::size_t>(1 + rng() % 900, before.size() - i);
      switch (rng() % 5) {
        case 0:
          break;
        case 1:
          after += random_text(rng, rng() % 40);
          break;
        default:
          after += before.substr(i, len);
          kept += len;
      }
      i += len;
    }
    SharedRunFinder finder(before);
    for (std::size_t min_run : {64, 200}) {
      const auto runs = finder.find(after, min_run, 1000000);
      expect_sound(before, after, runs, min_run);
      std::size_t found = 0;
      for (const SharedRun& r : runs) found += r.length;
      EXPECT_GE(found, kept / 2) << "trial " << trial;
    }
  }
}

TEST(SharedRunsTest, RunsStopShortOfACharacterTheyWouldCut) {
  std::mt19937_64 rng(5);
  std::string shared;
  while (shared.size() < 600) shared += "abcdefghijklmnopqrstuvwxyz{}[]:"[rng() % 31];
  // The texts agree on a trailing byte of the character before the run
  // (\xa9 of U+00E9 and of U+3069) and on the lead byte of the one after it
  // (\xc3 of U+00E9 and U+00E8).
  const std::string before = "start \xc3\xa9" + shared + "\xc3\xa9 end";
  const std::string after = "other \xe3\x81\xa9" + shared + "\xc3\xa8 fin";
  SharedRunFinder finder(before);
  const auto runs = finder.find(after, 64, 1000000);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(before.substr(runs[0].before, runs[0].length), shared);
  EXPECT_EQ(runs[0].after, 9u);
}

TEST(SharedRunsTest, GivesUpOnTextsThatShareTooLittle) {
  std::mt19937_64 rng(3);
  const std::string before = random_text(rng, 30000);
  const std::string after = random_text(rng, 30000);
  SharedRunFinder finder(before);
  EXPECT_TRUE(finder.find(after, 64, 3).empty());
  // The same finder still finds what a later text does share.
  const auto runs = finder.find(before, 64, 3);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].length, before.size());
  EXPECT_TRUE(finder.find("", 64, 3).empty());
  EXPECT_TRUE(SharedRunFinder("").find(before, 64, 3).empty());
}

}  // namespace
}  // namespace quillmere::tokenizer
