// The playback engine's rhythm: the display-rate patterns, the fractional
// periods of slow speeds, and the frame clock against the display ring.
#include "local/dec_drv.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/sysvars.h"

#include <vector>

using namespace kiv::local;

namespace {

std::vector<int> ticks(int mode, int rate) {
  std::vector<int> out;
  const int n = mode == 0 ? 25 : 30;
  for (int t = 0; t < n; ++t)
    if (frame_pattern(mode, rate, t)) out.push_back(t);
  return out;
}

}  // namespace

TEST(FramePattern, RowsHaveTheirRateOfPicturesStartingAtTickZero) {
  for (int mode : {0, 1}) {
    const int n = mode == 0 ? 25 : 30;
    EXPECT_TRUE(ticks(mode, 0).empty());
    for (int r = 1; r <= n; ++r) {
      const std::vector<int> t = ticks(mode, r);
      EXPECT_EQ(int(t.size()), r) << "mode " << mode << " rate " << r;
      EXPECT_EQ(t.front(), 0);
    }
  }
  struct Row {
    int mode, rate;
    std::vector<int> ticks;
  } rows[] = {
      {0, 1, {0}},
      {0, 5, {0, 5, 10, 15, 20}},
      {0, 12, {0, 2, 4, 6, 8, 10, 12, 15, 17, 19, 21, 23}},
      {1, 10, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}},
      {1, 15, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28}},
  };
  for (const Row& r : rows) EXPECT_EQ(ticks(r.mode, r.rate), r.ticks) << r.mode << " " << r.rate;
  EXPECT_EQ(int(ticks(0, 25).size()), 25);
  EXPECT_EQ(frame_pattern(2, 5, 0), 0);  // no such standard
}

TEST(FramePattern, DueFollowsThePhaseAndTheFractionalPeriod) {
  FrameDue& d = frame_due_state(3);
  d = FrameDue{};
  int due = 0;
  for (int t = 0; t < 50; ++t) due += frame_due(0, 5, 3);
  EXPECT_EQ(due, 10);  // two cycles of five
  // A slow speed's extra picture once per fractional period.
  d = FrameDue{};
  d.frac_period = 200;
  d.frac_incr = 1;
  due = 0;
  for (int t = 0; t < 200; ++t) due += frame_due(0, 3, 3);
  EXPECT_EQ(due, 8 * 3 + 1);
  EXPECT_EQ(frame_due(5, 25, 3), 0);
}

TEST(FrameClock, NtscTicksRepeatAPictureWhenTheExtraTimeGathers) {
  dec_frame_timer_set(30);
  FrameClockView v = frame_clock_view();
  EXPECT_EQ(v.tick_ms, 30);
  EXPECT_EQ(v.extra_ms, 3);
  dec_frame_timer_set(25);
  v = frame_clock_view();
  EXPECT_EQ(v.tick_ms, 40);
  EXPECT_EQ(v.extra_ms, 0);
  dec_frame_timer_set(30);
  dec_init();
  dec_display_on(true);
  // The decoder keeps three pictures queued; 100 ticks show about 91
  // pictures and repeat about one tick in ten.
  const FrameClockView before = frame_clock_view();
  for (int t = 0; t < 100; ++t) {
    while (dec_ring_count() < 3) dec_ring_advance();
    dec_frame_tick();
  }
  const FrameClockView after = frame_clock_view();
  const uint64_t shown = after.shown - before.shown, repeated = after.repeated - before.repeated;
  EXPECT_EQ(shown + repeated, 100u);
  EXPECT_GE(repeated, 8u);
  EXPECT_LE(repeated, 10u);
  dec_display_on(false);
  dec_frame_timer_set(0);
}

TEST(FrameClock, AfterAStallQueuedPicturesShowOnEveryTick) {
  dec_frame_timer_set(30);
  dec_init();
  dec_display_on(true);
  // Starved for ten ticks: the debt is 300 ms.
  for (int t = 0; t < 10; ++t) dec_frame_tick();
  EXPECT_LT(frame_clock_view().budget_ms, 0);
  // Then pictures come: every tick shows one until the budget is positive.
  const FrameClockView before = frame_clock_view();
  for (int t = 0; t < 50; ++t) {
    while (dec_ring_count() < 3) dec_ring_advance();
    dec_frame_tick();
  }
  EXPECT_EQ(frame_clock_view().repeated, before.repeated);
  EXPECT_EQ(frame_clock_view().shown - before.shown, 50u);
  dec_display_on(false);
  dec_frame_timer_set(0);
}

TEST(DisplayRing, RoomWhileAtMostThreeAreQueued) {
  dec_init();
  EXPECT_EQ(dec_ring_count(), 1);  // read 5, write 0
  dec_ring_advance();
  dec_ring_advance();
  EXPECT_EQ(dec_ring_count(), 3);
  EXPECT_EQ(dec_ring_room(), 1);
  dec_ring_advance();
  EXPECT_EQ(dec_ring_count(), 4);
  EXPECT_EQ(dec_ring_room(), 0);  // the clock does not run: no room comes
}

// On the time, the clock has no thread: the ticks that fell due are applied
// whenever the ring is looked at, as many as whole periods have passed,
// each as it would have come; and the engine, filling the ring whenever
// there is room (asleep until the tick that makes it), runs at most three
// pictures ahead of the pictures shown, one a tick.
TEST(FrameClock, TicksFallAtTheirTimesAndPaceTheDecoding) {
  using kiv::clk::monotonic_us;
  constexpr int64_t kPeriod = 39999;  // PAL
  kiv::core::sysVideoFormat = 0;
  dec_init();
  ASSERT_EQ(dec_clock_start(), 0);
  video_dec_play = 1;
  const int64_t started = monotonic_us();
  dec_display_on(true);  // the clock follows the decoder from here
  const FrameClockView first = frame_clock_view();
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.tick_ms, 40);

  // The engine's loop: a pass (a picture queued) whenever there is room.
  int passes = 0;
  while (monotonic_us() - started < 600000)
    if (dec_ring_room()) {
      dec_ring_advance();
      ++passes;
    }
  const int64_t a = monotonic_us();
  const FrameClockView last = frame_clock_view();
  const int64_t b = monotonic_us();
  const int64_t ticks = int64_t(last.ticks - first.ticks);
  // As many ticks as whole periods since the start (looked at between a and b).
  EXPECT_GE(ticks, (a - started) / kPeriod - 1);
  EXPECT_LE(ticks, (b - started) / kPeriod + 1);
  EXPECT_GE(ticks, 10);
  const int64_t shown = int64_t(last.shown - first.shown);
  EXPECT_EQ(shown + int64_t(last.starved - first.starved), ticks);
  EXPECT_EQ(last.repeated, first.repeated);  // PAL: no tick repeats a picture
  // The ring held one picture at the start: the decoding stays within three
  // pictures of those shown.
  EXPECT_GE(passes - shown, -1);
  EXPECT_LE(passes - shown, 3);
  EXPECT_GT(shown, 0);

  video_dec_play = 0;
  dec_display_on(false);
  const uint64_t stopped = frame_clock_view().ticks;
  EXPECT_FALSE(frame_clock_view().running);
  kiv::clk::sleep_ms(100);
  EXPECT_EQ(frame_clock_view().ticks, stopped);  // no ticks while nothing plays
  dec_clock_stop();
}
