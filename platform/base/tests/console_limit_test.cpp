// The console's limit for the places that print again and again: a burst
// of a place's lines, then so many a second; the lines left out counted
// and told, with the first of them, at most every few seconds a place;
// places told apart by where they print, not by their format.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "base/console_limit.h"

using namespace kiv;

namespace {

constexpr uint64_t kA = 0x1234, kB = 0x5678;

int admitted(ConsoleLimit& l, uint64_t place, int n, int64_t now, const char* text = "line\n") {
  int in = 0;
  for (int i = 0; i < n; ++i) in += l.admit(place, text, now) ? 1 : 0;
  return in;
}

// Two places that print through one format, as many helpers do.
void first_place(int i) { con_printf("%s\n", ("a flood " + std::to_string(i)).c_str()); }
void second_place(int i) { con_printf("%s\n", ("a rare line " + std::to_string(i)).c_str()); }

// The lines of `text` that begin with `what`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, what.size(), what) == 0) ++n;
    if (text.find('\n', at) == std::string::npos) break;
  }
  return n;
}

}  // namespace

TEST(ConsoleLimit, APlacePrintsItsBurstThenSoManyASecondAndOthersAsBefore) {
  ConsoleLimit l;
  EXPECT_EQ(admitted(l, kA, ConsoleLimit::kBurst + 50, 0), ConsoleLimit::kBurst);
  EXPECT_EQ(admitted(l, kA, 10, 999), 0);
  EXPECT_EQ(admitted(l, kA, 10, 1000), ConsoleLimit::kPerSecond);
  EXPECT_EQ(admitted(l, kA, 100, 11000), 10 * ConsoleLimit::kPerSecond);
  // Another place keeps its own budget.
  EXPECT_EQ(admitted(l, kB, ConsoleLimit::kBurst, 11000), ConsoleLimit::kBurst);
  // A place quiet long enough has its burst again.
  EXPECT_EQ(admitted(l, kA, ConsoleLimit::kBurst, 11000 + 1000 * ConsoleLimit::kBurst / ConsoleLimit::kPerSecond),
            ConsoleLimit::kBurst);
}

TEST(ConsoleLimit, PlacesBeyondTheTableTakeTheCellsOfPlacesWhoseBudgetIsWholeAgain) {
  ConsoleLimit l;
  // More places than the table keeps, a line each: the last ones share.
  for (uint64_t k = 0; k < 3 * ConsoleLimit::kPlaces; ++k) l.admit(0x100000 + k, "once\n", 0);
  // Two seconds on every budget is whole again: a new place has its burst.
  EXPECT_EQ(admitted(l, kA, ConsoleLimit::kBurst + 10, 2000), ConsoleLimit::kBurst);
  EXPECT_EQ(admitted(l, kB, 1, 2000), 1);
}

TEST(ConsoleLimit, WhatIsLeftOutIsToldWithItsFirstLineAtMostEverySoOften) {
  ConsoleLimit l;
  std::string out;
  l.tell(0, out);
  EXPECT_EQ(out, "");  // nothing left out
  admitted(l, kA, ConsoleLimit::kBurst, 0);
  EXPECT_FALSE(l.admit(kA, "cmdch 0  ptz_curr_ch 0\n", 0));
  admitted(l, kA, 9, 0, "cmdch 1  ptz_curr_ch 0\n");
  l.tell(0, out);
  EXPECT_EQ(out, "console: 10 more lines like \"cmdch 0  ptz_curr_ch 0\" left out\n");
  // Told again no sooner than kToldEveryMs after.
  EXPECT_FALSE(l.admit(kA, "\x1b[2Jwiped\r\n", 10));
  out.clear();
  l.tell(ConsoleLimit::kToldEveryMs - 1, out);
  EXPECT_EQ(out, "");
  l.tell(ConsoleLimit::kToldEveryMs, out);
  EXPECT_EQ(out, "console: 1 more line like \"\\x1b[2Jwiped\" left out\n");
  // A long line's example is cut.
  admitted(l, kB, ConsoleLimit::kBurst, 0);
  EXPECT_FALSE(l.admit(kB, std::string(300, 'x'), 0));
  out.clear();
  l.tell(2 * ConsoleLimit::kToldEveryMs, out);
  EXPECT_EQ(out, "console: 1 more line like \"" + std::string(ConsoleLimit::kLikeMax, 'x') + "...(300 bytes)\" left out\n");
}

TEST(ConsoleLimit, TheConsoleLimitsEachPlaceOnceStartedWhateverItsFormat) {
  // The clock crawls: no turn comes back while the test prints.
  clk::configure(1'700'000'000, 0.001);
  ConsoleCapture cap;
  for (int i = 0; i < 150; ++i) first_place(i);
  EXPECT_EQ(count(cap.text(), "a flood "), 150u);  // not limited before the start
  cap.clear();
  con_limit_start();
  for (int i = 0; i < 150; ++i) first_place(i);
  for (int i = 0; i < 3; ++i) second_place(i);
  const std::string text = cap.text();
  con_limit_stop();
  clk::configure(1'700'000'000, 1.0);
  EXPECT_EQ(count(text, "a flood "), size_t(ConsoleLimit::kBurst));
  EXPECT_EQ(text.find("a flood 100\n"), std::string::npos);
  // The first line left out is told at once (the rest once a while); the
  // rare place's lines are all printed, though through the same format.
  EXPECT_NE(text.find("a flood 99\nconsole: 1 more line like \"a flood 100\" left out\na rare line 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(count(text, "a rare line "), 3u);
}

// One helper printing for several subjects: each key is a place of its own.
void subject_line(uint64_t key, int i) { con_printf_keyed(key, "subject %d: line %d\n", int(key), i); }

TEST(ConsoleLimit, AKeyedHelperGivesEachSubjectItsOwnBudget) {
  clk::configure(1'700'000'000, 0.001);
  ConsoleCapture cap;
  con_limit_start();
  for (int i = 0; i < 150; ++i) subject_line(0, i);
  for (int i = 0; i < 3; ++i) subject_line(1, i);
  for (int i = 0; i < 150; ++i) subject_line(2, i);
  const std::string text = cap.text();
  con_limit_stop();
  clk::configure(1'700'000'000, 1.0);
  EXPECT_EQ(count(text, "subject 0: "), size_t(ConsoleLimit::kBurst));
  EXPECT_EQ(count(text, "subject 1: "), 3u) << text;
  // The third subject floods on its own budget, told under its own example.
  EXPECT_EQ(count(text, "subject 2: "), size_t(ConsoleLimit::kBurst));
  EXPECT_NE(text.find("console: 1 more line like \"subject 2: line 100\" left out\n"), std::string::npos) << text;
}
