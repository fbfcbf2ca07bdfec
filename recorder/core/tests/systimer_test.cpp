#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/console.h"
#include "core/systimer.h"

using namespace kiv;
using namespace kiv::core;

namespace {

constexpr int64_t kT0 = 1700000000LL * 1000000;
constexpr int64_t kTick = 500000;

struct Probe {
  std::atomic<int> calls{0};
  int result = 1;  // what the callback returns
};

int count_cb(intptr_t arg) {
  auto* p = reinterpret_cast<Probe*>(arg);
  p->calls++;
  return p->result;
}

intptr_t as_arg(Probe& p) { return reinterpret_cast<intptr_t>(&p); }

// Timers driven by explicit ticks: the library's arithmetic without the thread.
class SysTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systimer_shutdown();
    systimer_init_manual(now_);
  }
  void TearDown() override { systimer_shutdown(); }
  void ticks(int n, int64_t step_us = kTick) {
    for (int i = 0; i < n; ++i) {
      now_ += step_us;
      systimer_tick(now_);
    }
  }
  int64_t now_ = kT0;
};

TEST_F(SysTimerTest, PeriodsAreCountedInWholeTicks) {
  struct Case {
    int period_ms;
    int fires_in_8_ticks;  // -1: refused
  } cases[] = {{500, 8}, {700, 8}, {499, -1}, {2000, 2}, {1999, 2}, {60000, 0}};
  for (const auto& c : cases) {
    SetUp();
    Probe p;
    ConsoleCapture cap;
    int t = trSysTimerAlloc(count_cb, as_arg(p), c.period_ms);
    if (c.fires_in_8_ticks < 0) {
      EXPECT_EQ(t, -1) << c.period_ms;
      EXPECT_TRUE(cap.contains(" system can't achieve timer <100ms!")) << cap.text();
      continue;
    }
    ASSERT_EQ(t, 0) << c.period_ms;
    ASSERT_EQ(trSysTimerStart(t, 1, 0), 1);
    ticks(8);
    EXPECT_EQ(p.calls, c.fires_in_8_ticks) << c.period_ms;
    EXPECT_EQ(systimer_alive(t), 1);
  }
}

TEST_F(SysTimerTest, RunKindsEndAsDescribed) {
  struct Case {
    const char* name;
    int repeat, count, result;
    int calls;
    bool alive_after;
    const char* line;
  } cases[] = {
      {"counted 3", 1, 3, 1, 3, false, nullptr},
      {"one-shot", 0, 0, 1, 1, false, nullptr},
      {"for ever", 1, 0, 1, 10, true, nullptr},
      {"ends itself by returning 0", 1, 0, 0, 1, false, nullptr},
      {"negative count", 1, -5, 1, 1, true, "Loop timer is negative!"},
  };
  for (const auto& c : cases) {
    SetUp();
    Probe p;
    p.result = c.result;
    ConsoleCapture cap;
    int t = trSysTimerAlloc(count_cb, as_arg(p), 500);
    ASSERT_GE(t, 0);
    EXPECT_EQ(trSysTimerStart(t, c.repeat, c.count), 1);
    ticks(10);
    EXPECT_EQ(p.calls, c.calls) << c.name;
    EXPECT_EQ(systimer_alive(t), c.alive_after ? 1 : 0) << c.name;
    EXPECT_EQ(systimer_count(), c.alive_after ? 1 : 0) << c.name;
    if (c.line) {
      EXPECT_TRUE(cap.contains(c.line)) << c.name;
      // The count was left at 0: the timer stays allocated but never fires again.
      EXPECT_TRUE(cap.contains("error.")) << c.name;
    }
  }
}

TEST_F(SysTimerTest, StoppedTimerDoesNotRunAndSetPeriodReloads) {
  Probe p;
  int t = trSysTimerAlloc(count_cb, as_arg(p), 1500);
  ticks(6);
  EXPECT_EQ(p.calls, 0);  // allocated, never started
  ASSERT_EQ(trSysTimerStart(t, 1, 0), 1);
  ticks(2);
  EXPECT_EQ(p.calls, 0);
  // Reloading puts off the run that was one tick away.
  ASSERT_EQ(trSysTimerSetPeriod(t, -1), 1);
  ticks(2);
  EXPECT_EQ(p.calls, 0);
  ticks(1);
  EXPECT_EQ(p.calls, 1);
  ASSERT_EQ(trSysTimerSetPeriod(t, 500), 1);
  ticks(3);
  EXPECT_EQ(p.calls, 4);
}

TEST_F(SysTimerTest, TableHoldsThreeHundredTimers) {
  Probe p;
  for (int i = 0; i < MAX_SYS_TIMERS; ++i) ASSERT_EQ(trSysTimerAlloc(count_cb, as_arg(p), 500), i);
  ConsoleCapture cap;
  EXPECT_EQ(trSysTimerAlloc(count_cb, as_arg(p), 500), -1);
  EXPECT_TRUE(cap.contains("timer is reach MAX_SYS_TIMERS :300, can not add more!\n")) << cap.text();
  // A slot freed in the middle is the next one handed out.
  ASSERT_EQ(trSysTimerFree(150), 1);
  int again = trSysTimerAlloc(count_cb, as_arg(p), 500);
  EXPECT_EQ(systimer_slot(again), 150);
  EXPECT_NE(again, 150);  // a new generation of the slot
  for (int i = 0; i < MAX_SYS_TIMERS; ++i) trSysTimerStart(i == 150 ? again : i, 1, 1);
  ticks(1);
  EXPECT_EQ(p.calls, MAX_SYS_TIMERS);
  EXPECT_EQ(systimer_count(), 0);
}

TEST_F(SysTimerTest, FreeingInTheMiddleKeepsNeighboursRunning) {
  Probe a, b, c;
  int ta = trSysTimerAlloc(count_cb, as_arg(a), 500);
  int tb = trSysTimerAlloc(count_cb, as_arg(b), 500);
  int tc = trSysTimerAlloc(count_cb, as_arg(c), 500);
  for (int t : {ta, tb, tc}) trSysTimerStart(t, 1, 0);
  ticks(2);
  EXPECT_EQ(trSysTimerFree(tb), 1);
  ticks(3);
  EXPECT_EQ(a.calls, 5);
  EXPECT_EQ(b.calls, 2);
  EXPECT_EQ(c.calls, 5);
  EXPECT_EQ(systimer_count(), 2);
}

TEST_F(SysTimerTest, StaleOrInvalidNumbersReachNoTimer) {
  Probe mine, other;
  int old = trSysTimerAlloc(count_cb, as_arg(mine), 500);
  trSysTimerStart(old, 0, 0);
  ticks(1);  // one-shot ran, slot 0 is free again
  ASSERT_EQ(systimer_alive(old), 0);
  int theirs = trSysTimerAlloc(count_cb, as_arg(other), 500);
  ASSERT_EQ(systimer_slot(theirs), systimer_slot(old));
  trSysTimerStart(theirs, 1, 0);

  ConsoleCapture cap;
  // The owner of the ended timer still holds its number: nothing it does
  // reaches the new timer in the same slot.
  EXPECT_EQ(trSysTimerFree(old), 0);
  EXPECT_EQ(trSysTimerStart(old, 0, 0), 0);
  EXPECT_EQ(trSysTimerSetPeriod(old, 5000), 0);
  for (int bad : {-1, MAX_SYS_TIMERS, 511, 1 << 20}) {
    EXPECT_EQ(trSysTimerStart(bad, 1, 0), 0) << bad;
    EXPECT_EQ(trSysTimerSetPeriod(bad, -1), 0) << bad;
    EXPECT_EQ(trSysTimerFree(bad), 0) << bad;
  }
  EXPECT_TRUE(cap.contains("timer[-1] is not existed!")) << cap.text();
  EXPECT_TRUE(cap.contains("timer[300] is not existed!")) << cap.text();
  ticks(3);
  EXPECT_EQ(other.calls, 3);
  EXPECT_EQ(systimer_alive(theirs), 1);
}

TEST_F(SysTimerTest, ClockChangeCostsOneTick) {
  Probe p;
  int t = trSysTimerAlloc(count_cb, as_arg(p), 1500);
  trSysTimerStart(t, 1, 0);
  ticks(1);
  ConsoleCapture cap;
  ticks(1, 3600LL * 1000000);  // the clock was set forward by an hour
  EXPECT_TRUE(cap.contains("expires = 3600000000")) << cap.text();
  EXPECT_EQ(p.calls, 0);  // counted as one tick: 1000 of 1500 ms gone
  ticks(1, -7200LL * 1000000);  // and back by two
  EXPECT_EQ(p.calls, 1);
  // Up to three ticks of delay are made up for at once.
  ticks(1, 3 * kTick);
  EXPECT_EQ(p.calls, 2);
}

// The one-shot start every module uses: number 0 is a timer, and a start
// that cannot have a timer says so with -1 in the slot, leaving the table
// as it was.
TEST_F(SysTimerTest, OneShotStartTakesNumberZeroAndFailsWithMinusOne) {
  Probe p;
  std::atomic<int> slot{77};
  ASSERT_EQ(systimer_start_once(slot, count_cb, as_arg(p), 500), 0);
  EXPECT_EQ(slot.load(), 0) << "the number is in the slot before the timer runs";
  ticks(3);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(systimer_count(), 0) << "a one-shot frees its slot";

  // A full table: nothing allocated, -1 in the slot.
  Probe other;
  int first = -1;
  for (int i = 0; i < MAX_SYS_TIMERS; ++i) {
    const int t = trSysTimerAlloc(count_cb, as_arg(other), 500);
    ASSERT_GE(t, 0);
    if (i == 0) first = t;
  }
  int plain = 5;
  ConsoleCapture cap;
  EXPECT_EQ(systimer_start_once(plain, count_cb, as_arg(p), 500), -1);
  EXPECT_EQ(plain, -1);
  EXPECT_TRUE(cap.contains("timer is reach MAX_SYS_TIMERS :300, can not add more!\n")) << cap.text();
  EXPECT_EQ(systimer_count(), MAX_SYS_TIMERS);
  // A period below a tick and an uninitialised library: the same answer.
  ASSERT_EQ(trSysTimerFree(first), 1);
  EXPECT_EQ(systimer_start_once(plain, count_cb, as_arg(p), 499), -1);
  systimer_shutdown();
  plain = 5;
  EXPECT_EQ(systimer_start_once(plain, count_cb, as_arg(p), 500), -1);
  EXPECT_EQ(plain, -1);
  EXPECT_EQ(systimer_count(), 0);
  ticks(3);
  EXPECT_EQ(p.calls, 1);
}

// Callbacks that call back into the library run on the tick thread under the
// timer lock; they must neither deadlock nor break the walk.
struct Reentry {
  int self = -1;
  int spawned = -1;
  Probe child;
  int calls = 0;
};

int reentrant_cb(intptr_t arg) {
  auto* r = reinterpret_cast<Reentry*>(arg);
  r->calls++;
  trSysTimerFree(r->self);  // frees its own slot ...
  r->spawned = trSysTimerAlloc(count_cb, as_arg(r->child), 500);  // ... which is taken again
  trSysTimerStart(r->spawned, 1, 2);
  return 1;
}

TEST_F(SysTimerTest, CallbackMayUseTheTimerFunctions) {
  Reentry r;
  Probe after;
  r.self = trSysTimerAlloc(reentrant_cb, reinterpret_cast<intptr_t>(&r), 500);
  int t2 = trSysTimerAlloc(count_cb, as_arg(after), 500);
  trSysTimerStart(r.self, 1, 0);
  trSysTimerStart(t2, 1, 0);
  ticks(1);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(after.calls, 1);  // the walk went on past the re-used slot
  ASSERT_GE(r.spawned, 0);
  EXPECT_EQ(systimer_slot(r.spawned), systimer_slot(r.self));
  EXPECT_EQ(systimer_alive(r.self), 0);
  ticks(3);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.child.calls, 2);
  EXPECT_EQ(after.calls, 4);
}

TEST(SysTimerThread, RunsOnTheSystemClockAndNoticesAClockChange) {
  systimer_shutdown();
  clk::configure(1700000000, 10.0);  // a tick is 50 ms of host time
  ConsoleCapture cap;
  trSysTimerLibInit();
  Probe p;
  int t = -1;
  for (int i = 0; i < 12000 && t < 0; ++i) {  // a minute at most: only a fault reaches it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t = trSysTimerAlloc(count_cb, as_arg(p), 500);
  }
  ASSERT_EQ(t, 0);
  ASSERT_EQ(trSysTimerStart(t, 1, 0), 1);
  auto wait_calls = [&](int n) {
    for (int i = 0; i < 6000 && p.calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p.calls >= n;
  };
  ASSERT_TRUE(wait_calls(3));
  clk::settime(clk::now() + 3600);
  int before = p.calls;
  ASSERT_TRUE(wait_calls(before + 2));
  EXPECT_TRUE(cap.contains("expires = ")) << cap.text();
  EXPECT_TRUE(cap.contains("kiv-pid : trSysTimerInit=")) << cap.text();
  EXPECT_TRUE(cap.contains("kiv-pid : SysClockMain=")) << cap.text();
  systimer_shutdown();
  clk::configure(clk::now(), 1.0);
}

}  // namespace
