// The scheduler at chosen moments: the clock stands still and the timer
// ticks are driven by the test, so every message can be tied to the moment
// it belongs to.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "core/config_store.h"
#include "core/router.h"
#include "core/scheduler.h"
#include "core/systimer.h"
#include "module_probe.h"
#include "protocol/main_cmd.h"
#include "protocol/sched_cmd.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;
using kiv::core::test::ModuleProbe;

namespace {

constexpr int64_t kSunday = 1704585600;  // 2024-01-07 00:00:00 UTC, a Sunday
constexpr int64_t at(int day, int h, int m, int s) { return kSunday + day * 86400 + h * 3600 + m * 60 + s; }

using Ev = std::pair<int, uint32_t>;  // operateType, kind flags
using Evs = std::vector<Ev>;

struct R {
  uint8_t sh, sm, ss, kind, eh, em, es;
};

cfg_schedule_t day(std::initializer_list<R> ranges) {
  cfg_schedule_t e;
  size_t i = 0;
  for (const R& r : ranges) e.ranges[i++] = {r.sh, r.sm, r.ss, r.kind, r.eh, r.em, r.es, 0};
  return e;
}

std::vector<uint8_t> week(const std::vector<cfg_schedule_t>& days) {
  std::vector<uint8_t> b(252, 0);
  for (size_t d = 0; d < 7; ++d) {
    const cfg_schedule_t& e = days.size() == 1 ? days[0] : days[d];
    auto bytes = cfg_bytes(e);
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(36 * d));
  }
  return b;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_TRUE(root_.ok());
    clk::configure(std::time(nullptr), 1.0);  // a running clock until start_at stops it
    con_set_sink([this](std::string_view s) {
      std::lock_guard<std::mutex> lk(text_lock_);
      text_.append(s);
      if (s.find("==CreateOnTheHourTimer==") != std::string_view::npos) hour_fires_++;
    });
    ASSERT_EQ(config_init("config8.txt"), 0);
    ASSERT_EQ(router_.start(), 0);
    ASSERT_TRUE(alarm_.up());
    ASSERT_TRUE(rec_.up());
    ASSERT_TRUE(main_.up());
    ASSERT_TRUE(client_.up());
  }
  void TearDown() override {
    scheduler_module_shutdown();
    systimer_shutdown();
    con_reset_sink();
    clk::configure(std::time(nullptr), 1.0);
  }

  // Starts the scheduler with the clock standing at t; waits for the first
  // planning's messages and forgets them.
  void start_at(int64_t t) {
    now_us_ = t * 1000000;
    clk::configure(t, 1e-9);
    systimer_shutdown();
    systimer_init_manual(now_us_);
    ASSERT_EQ(scheduler_module_create(), 0);
    ASSERT_TRUE(rec_.wait(8));
    ASSERT_TRUE(alarm_.wait(32));
    ASSERT_TRUE(sync());
    settle();
    rec_.clear();
    alarm_.clear();
    main_.clear();
  }
  // Moves the clock to t in ticks of 500 ms; after the on-the-hour timer
  // fired, waits until the scheduler has planned at that moment, and at the
  // end until what it sent has arrived (unless sync_after_hour is false: a
  // suspended scheduler answers nothing).
  void advance_to(int64_t t, bool sync_after_hour = true) {
    const int64_t target = t * 1000000;
    while (now_us_ < target) {
      now_us_ = std::min(now_us_ + 500000, target);
      clk::settime_us(now_us_);
      int before = hour_fires_;
      systimer_tick(now_us_);
      if (hour_fires_ != before && sync_after_hour) {
        ASSERT_TRUE(sync());
      }
    }
    if (sync_after_hour) settle();
  }
  // Two round trips through the scheduler: everything it was sent before
  // has been handled.
  bool sync() {
    ModuleProbe::Got a;
    for (int i = 0; i < 2; ++i)
      if (!client_.request(SCHEDULER_MANAGE_MODULE, ++seq_, SCHED_CMD_RECORD_SCHEDULE, OP_GET, 0, nullptr, 0, &a))
        return false;
    return true;
  }
  // Everything the scheduler was sent before has been handled, and every
  // message it sent meanwhile has reached the module it was sent to.
  void settle() {
    ASSERT_TRUE(sync());
    for (ModuleProbe* p : {&alarm_, &rec_, &main_}) ASSERT_TRUE(p->ping(client_));
  }

  uint32_t set(uint32_t cmd, int ch, const std::vector<uint8_t>& body) {
    ModuleProbe::Got a;
    bool ok = client_.request(SCHEDULER_MANAGE_MODULE, ++seq_, cmd, OP_SET, uint16_t(ch), body.data(),
                              uint32_t(body.size()), &a);
    // The answer goes out before the new schedule is planned: wait for that too.
    if (ok) sync();
    return ok ? a.head.cmd.cmdReturnCode : 0xDEAD;
  }
  std::vector<uint8_t> get(uint32_t cmd, int ch, uint32_t* code = nullptr) {
    ModuleProbe::Got a;
    if (!client_.request(SCHEDULER_MANAGE_MODULE, ++seq_, cmd, OP_GET, uint16_t(ch), nullptr, 0, &a)) return {};
    if (code) *code = a.head.cmd.cmdReturnCode;
    return std::vector<uint8_t>(a.body.begin(), a.body.end());
  }
  void command(uint32_t cmd, int ch, uint16_t op) {
    ASSERT_EQ(client_.mod().send(SCHEDULER_MANAGE_MODULE, ++seq_, cmd, 0, op, uint16_t(ch), 0), 0);
    settle();
  }

  // The missions of one command tag and channel that a probe got.
  static Evs missions(ModuleProbe& p, uint32_t tag, int ch) {
    Evs out;
    for (const auto& g : p.all())
      if (g.head.cmd.cmdTag == tag && g.head.cmd.channel == ch && g.head.cmd.operateType != OP_REPLY)
        out.push_back({g.head.cmd.operateType, g.head.cmd.param});
    return out;
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(text_lock_);
    return text_;
  }

  TempRoot root_;
  Router router_;
  ModuleProbe alarm_{ALARM_MODULE, "/tmp/cli_t4"};
  ModuleProbe rec_{REC_MANAGE_MODULE, "/tmp/cli_t9"};
  ModuleProbe main_{MAIN_MANAGE_MODULE, "/tmp/cli_t1"};
  ModuleProbe client_{COMMUNI_MANAGE_MODULE, "/tmp/cli_t2"};
  int64_t now_us_ = 0;
  uint32_t seq_ = 0;
  std::mutex text_lock_;
  std::string text_;
  std::atomic<int> hour_fires_{0};
};

constexpr uint32_t REC = SCHED_MISSION_RECORD;

}  // namespace

TEST_F(SchedulerTest, RecordRangeFromEightToTwelve) {
  start_at(at(0, 7, 30, 0));
  ASSERT_EQ(set(SCHED_CMD_RECORD_SCHEDULE, 0, week({day({{8, 0, 0, 2, 12, 0, 0}})})), 0u);
  settle();
  EXPECT_EQ(missions(rec_, REC, 0), (Evs{{8, 0}}));
  EXPECT_EQ(sched_missions_armed(REC, 0), 0);  // nothing in the 07:00 hour
  advance_to(at(0, 7, 59, 59));
  EXPECT_EQ(missions(rec_, REC, 0), (Evs{{8, 0}}));
  advance_to(at(0, 8, 0, 0));
  EXPECT_EQ(missions(rec_, REC, 0), (Evs{{8, 0}, {4, 2}, {4, 2}}));
  advance_to(at(0, 11, 59, 59));
  EXPECT_EQ(missions(rec_, REC, 0).size(), 6u);  // the state again at 09, 10 and 11
  advance_to(at(0, 12, 0, 0));
  Evs want{{8, 0}, {4, 2}, {4, 2}, {4, 2}, {4, 2}, {4, 2}, {8, 0}, {8, 2}};
  EXPECT_EQ(missions(rec_, REC, 0), want);
  // A mission message: from module 8, sequence 0xFFFFFF, no body.
  auto all = rec_.all();
  const auto& m = all.back();
  EXPECT_EQ(m.head.srcModule, SCHEDULER_MANAGE_MODULE);
  EXPECT_EQ(m.head.seq, 0xFFFFFFu);
  EXPECT_EQ(m.head.cmd.cmdReturnCode, 0u);
  EXPECT_TRUE(m.body.empty());
  // Channels keep their own schedules: channel 1 still records all day.
  EXPECT_EQ(missions(rec_, REC, 1).back(), (Ev{4, 6}));
}

TEST_F(SchedulerTest, OverlappingRangesOfTwoKinds) {
  start_at(at(0, 9, 59, 50));
  ASSERT_EQ(set(SCHED_CMD_RECORD_SCHEDULE, 1,
                week({day({{10, 0, 0, 2, 11, 0, 0}, {10, 30, 0, 4, 12, 0, 0}})})),
            0u);
  advance_to(at(0, 10, 0, 0));
  EXPECT_EQ(missions(rec_, REC, 1), (Evs{{8, 0}, {4, 2}, {4, 2}}));
  EXPECT_EQ(sched_missions_armed(REC, 1), 1);
  advance_to(at(0, 10, 29, 59));
  EXPECT_EQ(missions(rec_, REC, 1).size(), 3u);
  advance_to(at(0, 10, 30, 0));
  EXPECT_EQ(missions(rec_, REC, 1).back(), (Ev{4, 6}));
  advance_to(at(0, 11, 0, 0));
  EXPECT_EQ(missions(rec_, REC, 1), (Evs{{8, 0}, {4, 2}, {4, 2}, {4, 6}, {4, 4}, {4, 4}}));
  advance_to(at(0, 12, 0, 0));
  EXPECT_EQ(missions(rec_, REC, 1), (Evs{{8, 0}, {4, 2}, {4, 2}, {4, 6}, {4, 4}, {4, 4}, {8, 0}, {8, 4}}));
}

TEST_F(SchedulerTest, TwoRangesEndingTogetherStopTogether) {
  start_at(at(0, 9, 59, 50));
  ASSERT_EQ(set(SCHED_CMD_MOTION_SCHEDULE, 5, week({day({{10, 0, 0, 1, 10, 20, 0}, {10, 10, 0, 2, 10, 20, 0}})})),
            0u);
  advance_to(at(0, 10, 20, 0));
  EXPECT_EQ(missions(alarm_, SCHED_MISSION_MOTION, 5), (Evs{{8, 0}, {4, 1}, {4, 1}, {4, 3}, {8, 1}, {8, 2}}));
}

TEST_F(SchedulerTest, RangeEndingAtMidnightEndsWithTheNextDay) {
  start_at(at(0, 22, 59, 50));
  std::vector<cfg_schedule_t> days(7);
  days[0] = day({{23, 0, 0, 2, 24, 0, 0}});  // Sunday only
  ASSERT_EQ(set(SCHED_CMD_RECORD_SCHEDULE, 2, week(days)), 0u);
  advance_to(at(0, 23, 0, 0));
  EXPECT_EQ(missions(rec_, REC, 2), (Evs{{8, 0}, {4, 2}, {4, 2}}));
  EXPECT_EQ(sched_missions_armed(REC, 2), 0);  // 24:00 lies in no hour
  advance_to(at(1, 0, 0, 5));
  EXPECT_EQ(missions(rec_, REC, 2), (Evs{{8, 0}, {4, 2}, {4, 2}, {8, 0}}));
}

TEST_F(SchedulerTest, SwitchingMotionOffLeavesTheOtherKinds) {
  start_at(at(0, 10, 10, 0));
  ASSERT_EQ(set(SCHED_CMD_MOTION_SCHEDULE, 3, week({day({{10, 20, 0, 1, 10, 40, 0}})})), 0u);
  ASSERT_EQ(set(SCHED_CMD_RECORD_SCHEDULE, 3, week({day({{10, 20, 0, 2, 10, 40, 0}})})), 0u);
  EXPECT_EQ(sched_missions_armed(SCHED_MISSION_MOTION, 3), 2);
  EXPECT_EQ(sched_missions_armed(REC, 3), 2);
  command(SCHED_CMD_MOTION_SWITCH, 3, OP_STOP);
  EXPECT_EQ(missions(alarm_, SCHED_MISSION_MOTION, 3), (Evs{{8, 0}, {8, 0}}));
  EXPECT_EQ(sched_missions_armed(SCHED_MISSION_MOTION, 3), 0);
  EXPECT_EQ(sched_missions_armed(REC, 3), 2);
  advance_to(at(0, 11, 0, 0));
  EXPECT_EQ(missions(rec_, REC, 3), (Evs{{8, 0}, {4, 2}, {8, 2}, {8, 0}}));
  // Switched off: no motion state at 11:00 for channel 3, but for the others.
  EXPECT_EQ(missions(alarm_, SCHED_MISSION_MOTION, 3).size(), 2u);
  EXPECT_EQ(missions(alarm_, SCHED_MISSION_MOTION, 2), (Evs{{4, 3}}));
  command(SCHED_CMD_MOTION_SWITCH, 3, OP_START);
  EXPECT_EQ(missions(alarm_, SCHED_MISSION_MOTION, 3), (Evs{{8, 0}, {8, 0}, {8, 0}}));
}

TEST_F(SchedulerTest, ASetStopsAtABadEntryWithTheEarlierOnesStored) {
  start_at(at(0, 10, 0, 30));
  const auto before = get(SCHED_CMD_MOTION_SCHEDULE, 6);
  ASSERT_EQ(before.size(), 252u);
  struct Case {
    const char* what;
    R bad;
  } cases[] = {
      {"end before start", {12, 0, 0, 1, 11, 0, 0}},
      {"hour 25", {25, 0, 0, 1, 24, 0, 0}},
      {"start minute 60", {1, 60, 0, 1, 2, 0, 0}},
      {"end second 60", {1, 0, 0, 1, 2, 0, 60}},
      {"end after 24:00:00", {1, 0, 0, 1, 24, 0, 1}},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    std::vector<cfg_schedule_t> days(7, day({{0, 0, 0, 1, 24, 0, 0}}));
    days[0] = day({{n, 0, 0, 1, 23, 0, 0}});
    days[1] = day({{n, 30, 0, 2, 22, 0, 0}});
    days[2] = day({c.bad});
    size_t from = alarm_.count();
    EXPECT_EQ(set(SCHED_CMD_MOTION_SCHEDULE, 6, week(days)), uint32_t(SCHED_ERROR_SCHEDULE)) << c.what;
    auto now = get(SCHED_CMD_MOTION_SCHEDULE, 6);
    ASSERT_EQ(now.size(), 252u);
    for (int d = 0; d < 2; ++d) {
      cfg_schedule_t stored;
      ASSERT_TRUE(cfg_decode(std::span<const uint8_t>(now.data() + 36 * d, 36), stored));
      EXPECT_EQ(stored.weekday, uint32_t(d)) << c.what;
      EXPECT_EQ(stored.ranges[0].startHour, n) << c.what;
    }
    EXPECT_TRUE(std::equal(now.begin() + 72, now.end(), before.begin() + 72)) << c.what;
    // What was stored is in force: Sunday's entry was planned anew.
    settle();
    auto got = alarm_.all();
    bool replanned = false;
    for (size_t i = from; i < got.size(); ++i)
      replanned |= got[i].head.cmd.cmdTag == SCHED_MISSION_MOTION && got[i].head.cmd.channel == 6;
    EXPECT_TRUE(replanned) << c.what;
    ++n;
  }
  uint32_t code = 0;
  EXPECT_EQ(set(SCHED_CMD_MOTION_SCHEDULE, 8, week({day({})})), uint32_t(SCHED_ERROR_CHANNEL));
  get(SCHED_CMD_ALARMIN_SCHEDULE, 9, &code);
  EXPECT_EQ(code, uint32_t(SCHED_ERROR_CHANNEL));
  EXPECT_EQ(set(SCHED_CMD_COVER_SCHEDULE, 0, std::vector<uint8_t>(100, 0)), uint32_t(SCHED_ERROR_SCHEDULE));

  // A record set that changes nothing is answered and plans nothing.
  auto rec_week = get(SCHED_CMD_RECORD_SCHEDULE, 0);
  rec_.clear();
  EXPECT_EQ(set(SCHED_CMD_RECORD_SCHEDULE, 0, rec_week), 0u);
  settle();
  EXPECT_TRUE(missions(rec_, REC, 0).empty());
}

TEST_F(SchedulerTest, MaintenanceRebootReachesTheMainModule) {
  start_at(at(0, 2, 59, 50));
  auto maintain = [&](uint32_t mask, uint8_t h, uint8_t m, uint8_t s, uint8_t on) {
    std::vector<uint8_t> b(8);
    put_le32(b.data(), mask);
    b[4] = h;
    b[5] = m;
    b[6] = s;
    b[7] = on;
    EXPECT_EQ(set(SCHED_CMD_AUTO_MAINTAIN, 0, b), 0u);
    EXPECT_EQ(get(SCHED_CMD_AUTO_MAINTAIN, 0), b);
  };
  auto reboots = [&] {
    int n = 0;
    for (const auto& g : main_.all()) {
      if (g.head.cmd.cmdTag != MAIN_CMD_REBOOT) continue;
      EXPECT_EQ(g.head.srcModule, SCHEDULER_MANAGE_MODULE);
      EXPECT_EQ(g.head.cmd.operateType, OP_START);
      EXPECT_EQ(g.head.cmd.channel, 0);
      ++n;
    }
    return n;
  };
  maintain(1u << 0, 3, 0, 0, 1);  // Sundays 03:00:00
  EXPECT_EQ(sched_missions_armed(MAIN_CMD_REBOOT, 0), 0);
  advance_to(at(0, 2, 59, 59));
  EXPECT_EQ(reboots(), 0);
  advance_to(at(0, 3, 0, 0));
  EXPECT_EQ(reboots(), 1);  // the 03:00 planning sends it at once
  // A moment later in the hour is planned when it is set.
  maintain(1u << 0, 27, 20, 0, 1);  // the hour is taken modulo 24
  EXPECT_EQ(sched_missions_armed(MAIN_CMD_REBOOT, 0), 1);
  advance_to(at(0, 3, 20, 0));
  EXPECT_EQ(reboots(), 2);
  // Switched off before its moment: the armed reboot is dropped.
  maintain(1u << 0, 3, 30, 0, 1);
  maintain(1u << 0, 3, 30, 0, 0);
  maintain(1u << 1, 3, 40, 0, 1);  // Mondays only
  EXPECT_EQ(sched_missions_armed(MAIN_CMD_REBOOT, 0), 0);
  advance_to(at(0, 3, 45, 0));
  EXPECT_EQ(reboots(), 2);
}

TEST_F(SchedulerTest, SuspendDropsEverythingUntilResumed) {
  start_at(at(0, 10, 59, 50));
  ASSERT_EQ(client_.mod().send(SCHEDULER_MANAGE_MODULE, 1, SCHED_CMD_SUSPEND, 0, OP_START, 0, 0), 0);
  const uint32_t ignored_seq = ++seq_;
  const auto empty_week = week({day({})});
  ASSERT_EQ(client_.mod().send(SCHEDULER_MANAGE_MODULE, ignored_seq, SCHED_CMD_RECORD_SCHEDULE, 0, OP_SET, 0, 0,
                               empty_week.data(), uint32_t(empty_week.size())),
            0);
  // Both are with the scheduler before the hour comes.
  ASSERT_TRUE(client_.ping(rec_));
  ASSERT_TRUE(client_.ping(rec_));
  advance_to(at(0, 11, 0, 1), false);
  EXPECT_EQ(hour_fires_, 1);
  // The hourly message the scheduler sent itself reaches it before the resume.
  ASSERT_TRUE(client_.ping(rec_));
  ASSERT_TRUE(client_.ping(rec_));
  ASSERT_EQ(client_.mod().send(SCHEDULER_MANAGE_MODULE, 2, SCHED_CMD_SUSPEND, 0, OP_STOP, 0, 0), 0);
  settle();
  EXPECT_EQ(rec_.count(), 0u);  // the hourly planning was dropped
  for (const auto& g : client_.all()) EXPECT_NE(g.head.seq, ignored_seq) << "the set while suspended was answered";
  uint32_t code = 1;
  EXPECT_EQ(get(SCHED_CMD_RECORD_SCHEDULE, 0, &code).size(), 252u);
  EXPECT_EQ(code, 0u);
}

TEST_F(SchedulerTest, AMissionWithoutATimerIsSkippedAndSaidSo) {
  start_at(at(0, 10, 0, 0));
  std::vector<int> hogs;
  for (;;) {
    int t = trSysTimerAlloc([](intptr_t) { return 1; }, 0, 60000);
    if (t < 0) break;
    hogs.push_back(t);
  }
  ASSERT_EQ(systimer_count(), MAX_SYS_TIMERS);
  ASSERT_EQ(set(SCHED_CMD_RECORD_SCHEDULE, 4, week({day({{10, 20, 0, 2, 10, 40, 0}})})), 0u);
  settle();
  EXPECT_EQ(missions(rec_, REC, 4), (Evs{{8, 0}}));  // the state goes out all the same
  EXPECT_EQ(sched_missions_armed(REC, 4), 0);
  EXPECT_NE(text().find("scheduler: no timer for mission cmdTag=9000e, ch=4 skipped"), std::string::npos);
  for (int t : hogs) trSysTimerFree(t);
}

TEST_F(SchedulerTest, StopsServingWhenTheRouterGoes) {
  start_at(at(0, 10, 0, 0));
  router_.stop();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text().find("rec_msg_recv len==0") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(text().find("rec_msg_recv len==0"), std::string::npos);
}
