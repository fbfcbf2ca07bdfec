// The console's gate for network clients' lines and the rate budget under
// it: a burst of newcomers heard, then so many a second; a heard client's
// lines taking turns of lines; what is left out counted and told once a
// second.
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "base/rate_budget.h"
#include "net/console_gate.h"

using namespace kiv;
using namespace kiv::net;

namespace {

int64_t g_now = 0;
int64_t test_clock() { return g_now; }

// Newcomers heard of `n` that come at `now`.
int heard_of(ConsoleGate& g, int n, int64_t now) {
  int heard = 0;
  for (int i = 0; i < n; ++i) heard += g.admit(now).heard() ? 1 : 0;
  return heard;
}

}  // namespace

TEST(RateBudget, ABurstThenSoManyASecondAndTheWaitForTheNext) {
  RateBudget b(3, 20);  // one turn every 50 ms
  const struct {
    int64_t at_ms;
    bool taken;
    int64_t wait_ms;  // after the take
  } steps[] = {
      {1000, true, 0}, {1000, true, 0}, {1000, true, 50}, {1000, false, 50},
      {1049, false, 1}, {1050, true, 50}, {1075, false, 25},
      {5000, true, 0},   // a quiet while fills it up to the burst, no more
      {5000, true, 0}, {5000, true, 50}, {5000, false, 50},
      {4000, false, 50},  // a clock that seems to go back refills nothing
  };
  for (const auto& s : steps) {
    EXPECT_EQ(b.take(s.at_ms), s.taken) << "at " << s.at_ms;
    EXPECT_EQ(b.wait_ms(s.at_ms), s.wait_ms) << "at " << s.at_ms;
  }
}

TEST(ConsoleGate, ABurstOfNewcomersIsHeardThenSoManyASecond) {
  ConsoleGate g(test_clock);
  const int burst = ConsoleGate::kNewcomerBurst, rate = ConsoleGate::kNewcomersPerSecond;
  const struct {
    int64_t at_ms;  // when the newcomers come
    int come;
    int heard;
  } steps[] = {
      {1000, burst + 50, burst},  // the burst, then none
      {1000, 5, 0},
      {1000 + 1000 / rate, 5, 1},  // one more per 1/rate s
      {2000 + 1000 / rate, 3 * rate, rate},
      {60000, 3 * burst, burst},  // after a quiet minute the burst again, no more
      {59000, 5, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(heard_of(g, s.come, s.at_ms), s.heard) << "at " << s.at_ms;
}

TEST(ConsoleGate, HeardLinesTakeTurnsAndWhatIsLeftOutIsToldOnceASecond) {
  ConsoleCapture cap;
  ConsoleGate g(test_clock);
  g_now = 0;
  EXPECT_EQ(g.tell_due_ms(), -1);
  EXPECT_FALSE(g.tell(0));  // nothing left out: nothing to say
  // The console's own voice prints whatever comes; so does a heard one, as
  // long as the gate has lines.
  Voice().printf("own %d\n", 1);
  const Voice heard = g.admit(0);
  ASSERT_TRUE(heard.heard());
  heard.printf("heard %d\n", 1);
  heard.line("a timer's line\n");
  EXPECT_TRUE(cap.contains("own 1\nheard 1\na timer's line\n"));
  // Newcomers beyond the burst are not heard: none of their lines is printed.
  EXPECT_EQ(heard_of(g, ConsoleGate::kNewcomerBurst - 1, 0), ConsoleGate::kNewcomerBurst - 1);
  Voice unheard = g.admit(0);
  ASSERT_FALSE(unheard.heard());
  unheard.printf("left out\n");
  errno = EPIPE;
  unheard.perror("send");
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(cap.contains("left out") || cap.contains("send"));
  // A heard client that sends the same thing again and again: the gate's
  // lines run out (two were printed above), the rest are counted.
  for (int i = 0; i < ConsoleGate::kLineBurst; ++i) heard.printf("again %d\n", i);
  EXPECT_TRUE(cap.contains("again 997\n"));
  EXPECT_FALSE(cap.contains("again 998\n"));
  // One that logs in is heard from then on.
  unheard.hear();
  g_now = 1000 / ConsoleGate::kLinesPerSecond;  // one more line
  unheard.printf("logged in\n");
  unheard.printf("logged in again\n");
  EXPECT_TRUE(cap.contains("logged in\n"));
  EXPECT_FALSE(cap.contains("logged in again"));
  // 2 + 2 lines before, 1 after: told once, with the one newcomer not heard.
  EXPECT_EQ(g.tell_due_ms(), 0);
  cap.clear();
  EXPECT_TRUE(g.tell(10));
  EXPECT_EQ(cap.text(), "console: 5 lines about network clients left out (1 connections)\n");
  // More left out: told a second after the last count, not before.
  unheard.printf("left out again\n");
  EXPECT_EQ(g.tell_due_ms(), 1010);
  cap.clear();
  EXPECT_FALSE(g.tell(1009));
  EXPECT_EQ(cap.text(), "");
  EXPECT_TRUE(g.tell(1010));
  EXPECT_EQ(cap.text(), "console: 1 lines about network clients left out (0 connections)\n");
  EXPECT_EQ(g.tell_due_ms(), -1);
}
