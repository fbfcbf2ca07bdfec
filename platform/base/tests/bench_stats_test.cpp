// The benchmarks' shared figures (base/bench_stats.h): their median, the
// range one run's median can be trusted to, and the verdict built on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bench_stats.h"

using namespace kiv::bench;

TEST(BenchStats, TheMedianOfAnEvenCountIsTheMeanOfTheTwoMiddleValues) {
  struct Case {
    const char* what;
    std::vector<double> values;
    double min, median, max;
  };
  const Case cases[] = {
      {"none", {}, 0, 0, 0},
      {"one", {5}, 5, 5, 5},
      {"two", {3, 1}, 1, 2, 3},
      {"odd count, unsorted", {3, 1, 2}, 1, 2, 3},
      {"even count, unsorted", {4, 1, 3, 2}, 1, 2.5, 4},
      {"the two middle values alike", {7, 1, 7, 9}, 1, 7, 9},
      {"three runs' medians and a fourth", {0.88, 0.70, 0.44, 1.2}, 0.44, 0.79, 1.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Stats s = stats(c.values);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.max, c.max);
  }
}

// An "at least" goal between the two middle ratios is missed: the upper one
// alone would call it met.
TEST(BenchStats, AnAtLeastGoalBetweenTheTwoMiddleRatiosIsMissed) {
  Pairs p;
  for (double ratio : {0.5, 0.7, 0.9, 1.1}) p.add(ratio, 1.0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(verdict("", "ours", "peer", p, 0.85, "MB/s", true));
  EXPECT_TRUE(verdict("", "ours", "peer", p, 0.75, "MB/s", true));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ratio over 4 paired rounds: min 0.50  median 0.80  max 1.10; goal at least 0.85: missed"),
            std::string::npos)
      << out;
}

TEST(BenchStats, NoVerdictWhenRoundsWereLeftOut) {
  Pairs p;
  for (int i = 0; i < 3; ++i) p.add(1.0, 2.0);  // ratio 0.5 against a goal of at most 1.5: met, were all kept
  testing::internal::CaptureStdout();
  EXPECT_FALSE(verdict("", "ours", "peer", p, 1.5, "us", false, 5));
  EXPECT_TRUE(verdict("", "ours", "peer", p, 1.5, "us", false, 3));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ratio not judged: 3 of 5 rounds kept"), std::string::npos) << out;
  EXPECT_EQ(out.find("missed"), std::string::npos) << out;
}

TEST(BenchStats, TheMedianRangeOfOneRun) {
  auto upto = [](int n) {
    std::vector<double> v;
    for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    return v;
  };
  struct Case {
    const char* what;
    int n;
    double low, high, confidence;
  };
  // P(Binomial(n, 1/2) < k) gives 1 - 2 P: 5 rounds, k = 1: 1 - 2/32; 20
  // rounds, k = 6: 1 - 2 * 21700 / 2^20 (k = 7 would be 0.885, below 0.9).
  const Case cases[] = {
      {"one round is worth nothing", 1, 1, 1, 0},
      {"three rounds", 3, 1, 3, 0.75},
      {"five rounds: the lowest and the highest", 5, 1, 5, 1 - 2.0 / 32},
      {"twenty rounds", 20, 6, 15, 1 - 2 * 21700.0 / 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MedianRange r = median_range(upto(c.n));
    EXPECT_DOUBLE_EQ(r.low, c.low);
    EXPECT_DOUBLE_EQ(r.high, c.high);
    EXPECT_NEAR(r.confidence, c.confidence, 1e-9);
  }
  // A long run (2^-n underflows a double): a narrow range about the middle.
  const MedianRange r = median_range(upto(4000));
  EXPECT_GE(r.confidence, 0.9);
  EXPECT_GT(r.low, 1900);
  EXPECT_LT(r.high, 2100);
  EXPECT_LT(r.low, 2000.5);
  EXPECT_GT(r.high, 2000.5);
  EXPECT_DOUBLE_EQ(median_range({}).confidence, 0);
}
