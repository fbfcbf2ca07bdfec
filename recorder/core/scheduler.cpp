#include "core/scheduler.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "core/config_sections.h"
#include "core/module.h"
#include "core/sys_utils.h"
#include "core/systimer.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"
#include "protocol/sched_cmd.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

constexpr int kDays = 7;
constexpr int kEntryBytes = int(cfg_schedule_t::kSize);
constexpr int kWeekBytes = kEntryBytes * kDays;  // 252
constexpr int kRecordKind = 4;
constexpr int kDaySeconds = 24 * 3600;

struct KindInfo {
  uint32_t mission;
  uint32_t schedule_cmd;
  uint32_t switch_cmd;
  CfgSection table;
};

// In the order of the hourly planning.
constexpr KindInfo kKinds[kSchedKinds] = {
    {SCHED_MISSION_COVER, SCHED_CMD_COVER_SCHEDULE, SCHED_CMD_COVER_SWITCH, CfgSection::sched_cover},
    {SCHED_MISSION_VIDEOLOSS, SCHED_CMD_VIDEOLOSS_SCHEDULE, SCHED_CMD_VIDEOLOSS_SWITCH, CfgSection::sched_videoloss},
    {SCHED_MISSION_MOTION, SCHED_CMD_MOTION_SCHEDULE, SCHED_CMD_MOTION_SWITCH, CfgSection::sched_motion},
    {SCHED_MISSION_ALARMIN, SCHED_CMD_ALARMIN_SCHEDULE, SCHED_CMD_ALARMIN_SWITCH, CfgSection::sched_alarm_in},
    {SCHED_MISSION_RECORD, SCHED_CMD_RECORD_SCHEDULE, SCHED_CMD_RECORD_SWITCH, CfgSection::sched_record},
};

// A mission slot. The planner fills a slot before it arms the slot's timer
// and changes it only after the timer is freed; both go through the timer
// lock, under which the callback runs, so the callback always reads a
// settled slot. The callback itself writes only `timer`.
struct Mission {
  bool in_use = false;
  uint32_t cmdTag = 0;
  uint16_t channel = 0;
  uint16_t operateType = 0;
  uint32_t flags = 0;
  std::atomic<int> timer{-1};
  uint32_t minutes = 0;  // the boundary's minute and second
  uint32_t seconds = 0;
};

// The scheduler's own state, one value: made fresh at creation (every
// switch on) and dropped at shutdown.
struct SchedState {
  uint8_t switches[kSchedKinds][kChannels];
  int hour_timer = -1;
  int sync_timer = -1;
  SchedState() {
    for (auto& k : switches)
      for (auto& c : k) c = 1;
  }
};

// The state above, and apart from it the mission slots that the timer
// callbacks read and the suspension word.
struct Scheduler : SchedState {
  std::mutex plan_lock;  // planning, mission slots and the state (scheduler thread and creation)
  std::unique_ptr<Module> mod;
  Mission missions[kSchedMissions];
  std::atomic<bool> suspended{false};
};

Scheduler& S() {
  static Scheduler s;
  return s;
}

struct LocalNow {
  int wday = 0, hour = 0, minute = 0, second = 0;
  int t = 0;  // seconds of the day
};

bool local_now(LocalNow* n) {
  time_t t = clk::now();
  tm lt{};
  if (localtime_r(&t, &lt) == nullptr) {
    con_printf("localtime error\n");
    return false;
  }
  n->wday = lt.tm_wday;
  n->hour = lt.tm_hour;
  n->minute = lt.tm_min;
  n->second = lt.tm_sec;
  n->t = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  return true;
}

int start_t(const cfg_time_range_t& r) { return r.startHour * 3600 + r.startMinute * 60 + r.startSecond; }
int end_t(const cfg_time_range_t& r) { return r.endHour * 3600 + r.endMinute * 60 + r.endSecond; }
bool nonempty(const cfg_time_range_t& r) { return start_t(r) < end_t(r); }
// A range covers t when start <= t < end.
bool covers(const cfg_time_range_t& r, int t) { return nonempty(r) && start_t(r) <= t && t < end_t(r); }

// A range a set may store: times within the day (an end of 24:00:00 at
// most) and an end not before its start.
bool range_valid(const cfg_time_range_t& r) {
  if (r.startHour > 23 || r.startMinute > 59 || r.startSecond > 59) return false;
  if (r.endHour > 24 || r.endMinute > 59 || r.endSecond > 59) return false;
  if (r.endHour == 24 && (r.endMinute != 0 || r.endSecond != 0)) return false;
  return end_t(r) >= start_t(r);
}

cfg_schedule_t entry_of(int kind, int channel, int wday) {
  cfg_schedule_t e;
  if (cfg_get(kKinds[kind].table, channel * kDays + wday, &e) != 0) e = cfg_schedule_t{};
  return e;
}

Module* mod() { return S().mod.get(); }

// A mission message: from module 8 to the module that owns the command.
int sched_send_msg(uint32_t cmdTag, uint32_t flags, uint16_t operateType, uint16_t channel) {
  Module* m = mod();
  if (m == nullptr) return -1;
  return m->send(cmd_module(cmdTag), kSchedMissionSeq, cmdTag, flags, operateType, channel, 0);
}

// ---- timers (timer thread) ----------------------------------------------------

int sched_mission_go(intptr_t arg) {
  Mission& ms = S().missions[arg];
  con_printf("mission go, cmdTag=%x, ch=%d, areaId=%d\n", ms.cmdTag, int(ms.channel), int(ms.flags));
  sched_send_msg(ms.cmdTag, ms.flags, ms.operateType, ms.channel);
  ms.timer = -1;  // the slot stays taken until its kind and channel are planned anew
  return 0;
}

int on_the_hour_timeout(intptr_t) {
  con_printf("==CreateOnTheHourTimer==\n");
  if (Module* m = mod()) m->send(SCHEDULER_MANAGE_MODULE, 0, SCHED_CMD_ON_THE_HOUR, 0, OP_START, 0, 0);
  return 1;
}

int clock_check_timeout(intptr_t) {
  if (Module* m = mod()) m->send(SCHEDULER_MANAGE_MODULE, 0, SCHED_CMD_CLOCK_CHECK, 0, OP_START, 0, 0);
  return 1;
}

// ---- missions (plan lock held) -------------------------------------------------

void free_missions(uint32_t cmdTag, int channel) {
  for (Mission& ms : S().missions) {
    if (!ms.in_use || ms.cmdTag != cmdTag || ms.channel != channel) continue;
    int t = ms.timer.exchange(-1);
    if (t >= 0) trSysTimerFree(t);
    ms.in_use = false;
  }
}

// Arms one mission `delay_ms` from now; a delay of 0 sends it at once.
void arm_mission(uint32_t cmdTag, int channel, uint16_t operateType, uint32_t flags, int delay_ms, int boundary_t) {
  if (delay_ms <= 0) {
    sched_send_msg(cmdTag, flags, operateType, uint16_t(channel));
    return;
  }
  Scheduler& s = S();
  int slot = -1;
  for (int i = 0; i < kSchedMissions; ++i) {
    if (!s.missions[i].in_use) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    con_printf("scheduler: no free mission slot, cmdTag=%x, ch=%d skipped\n", cmdTag, channel);
    return;
  }
  Mission& ms = s.missions[slot];
  ms.in_use = true;
  ms.cmdTag = cmdTag;
  ms.channel = uint16_t(channel);
  ms.operateType = operateType;
  ms.flags = flags;
  ms.minutes = uint32_t(boundary_t / 60 % 60);
  ms.seconds = uint32_t(boundary_t % 60);
  int t = trSysTimerAlloc(sched_mission_go, slot, delay_ms);
  if (t < 0 || trSysTimerStart(t, 0, 0) != 1) {
    if (t >= 0) trSysTimerFree(t);
    con_printf("scheduler: no timer for mission cmdTag=%x, ch=%d skipped\n", cmdTag, channel);
    ms.in_use = false;
    return;
  }
  ms.timer = t;
}

// The current state of one kind and channel, sent at once.
void sched_now_state(int kind, int channel, const LocalNow& now) {
  const uint32_t tag = kKinds[kind].mission;
  free_missions(tag, channel);
  if (!S().switches[kind][channel]) return;
  cfg_schedule_t e = entry_of(kind, channel, now.wday);
  uint32_t flags = 0;
  for (const auto& r : e.ranges)
    if (covers(r, now.t)) flags |= r.kind;
  if (flags != 0) {
    sched_send_msg(tag, flags, OP_START, uint16_t(channel));
  } else {
    sched_send_msg(tag, 0, OP_STOP, uint16_t(channel));
  }
}

// One boundary of range k at b (seconds of the day).
void plan_boundary(int kind, int channel, const cfg_schedule_t& e, size_t k, int b, bool is_start,
                   const LocalNow& now) {
  const uint32_t tag = kKinds[kind].mission;
  const uint8_t own = e.ranges[k].kind;
  uint32_t others = 0;
  for (size_t j = 0; j < e.ranges.size(); ++j) {
    if (j == k) continue;
    const auto& r = e.ranges[j];
    // At a start every range that covers b counts; at an end only the ranges
    // that go on past it (a range that ends at b too ends with this one).
    if (is_start ? covers(r, b) : (nonempty(r) && start_t(r) < b && b < end_t(r))) others |= r.kind;
  }
  uint16_t op = OP_START;
  uint32_t flags = 0;
  if (is_start) {
    flags = own | others;
  } else if (others != 0) {
    flags = others;
  } else {
    op = OP_STOP;
    flags = own;
    con_printf("&&&& %x, stop timer area, flag=%d, ch=%d\n", tag, int(flags), channel);
  }
  arm_mission(tag, channel, op, flags, (b - now.t) * 1000, b);
}

// Missions for the boundaries of one kind and channel in the rest of the hour.
void sched_plan_hour(int kind, int channel, const LocalNow& now) {
  if (!S().switches[kind][channel]) return;
  cfg_schedule_t e = entry_of(kind, channel, now.wday);
  const int hour_begin = now.hour * 3600;
  const int hour_end = hour_begin + 3600;
  auto in_rest_of_hour = [&](int b) { return b >= now.t && b < hour_end && b < kDaySeconds; };
  for (size_t k = 0; k < e.ranges.size(); ++k) {
    const auto& r = e.ranges[k];
    if (!nonempty(r)) continue;
    if (in_rest_of_hour(start_t(r))) plan_boundary(kind, channel, e, k, start_t(r), true, now);
    // An end of 24:00:00 lies in no hour: the next day's current state ends it.
    if (in_rest_of_hour(end_t(r))) plan_boundary(kind, channel, e, k, end_t(r), false, now);
  }
}

void plan_kind(int kind, int channel, const LocalNow& now) {
  sched_now_state(kind, channel, now);
  sched_plan_hour(kind, channel, now);
}

// The automatic reboot, when it falls in the rest of the hour.
void plan_maintain(const LocalNow& now) {
  free_missions(MAIN_CMD_REBOOT, 0);
  cfg_auto_maintain_t a;
  if (cfg_get_auto_maintain(&a) != 0) return;
  if (!(a.weekdayMask & (1u << now.wday)) || a.enable != 1) return;
  if (a.hour % 24 != now.hour) return;
  const int b = now.hour * 3600 + a.minute * 60 + a.second;
  if (a.minute > 59 || a.second > 59 || b < now.t) return;
  arm_mission(MAIN_CMD_REBOOT, 0, OP_START, 0, (b - now.t) * 1000, b);
}

int create_on_the_hour_locked() {
  Scheduler& s = S();
  LocalNow now;
  if (!local_now(&now)) return -1;
  const int period = kOnTheHourMs - (now.minute * 60 + now.second) * 1000;
  if (s.hour_timer >= 0 && trSysTimerSetPeriod(s.hour_timer, period) == 1) {
    con_printf("---reset CreateOnTheHourTimer ---\n");
  } else {
    s.hour_timer = trSysTimerAlloc(on_the_hour_timeout, 0, period);
    if (s.hour_timer < 0 || trSysTimerStart(s.hour_timer, 1, 0) != 1) {
      con_printf("scheduler: no timer for the hourly planning, skipped\n");
      if (s.hour_timer >= 0) trSysTimerFree(s.hour_timer);
      s.hour_timer = -1;
    } else {
      con_printf("---CreateOnTheHourTimer start ---\n");
    }
  }
  con_printf("onTheHourTimeout = %d, hour = %d\n", period, now.hour);
  con_printf("CreateHourScheduler, wday=%d, hour=%d\n", now.wday, now.hour);
  for (int k = 0; k < kSchedKinds; ++k)
    for (int c = 0; c < int(kChannels); ++c) plan_kind(k, c, now);
  plan_maintain(now);
  return 0;
}

// ---- commands (scheduler thread) -------------------------------------------------

void proc_schedule(const ModuleMsg& m, int kind) {
  Module& md = *mod();
  const int ch = m.head.cmd.channel;
  const CfgSection table = kKinds[kind].table;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t out[kWeekBytes];
    for (int d = 0; d < kDays; ++d) {
      std::span<uint8_t> dst(out + d * kEntryBytes, kEntryBytes);
      if (cfg_get_raw(table, ch * kDays + d, dst) != 0) std::fill(dst.begin(), dst.end(), 0);
    }
    md.reply(m, RET_OK, out, sizeof out);
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  uint32_t code = RET_OK;
  bool changed = false;
  if (m.size < uint32_t(kWeekBytes)) {
    code = SCHED_ERROR_SCHEDULE;
  } else {
    for (int d = 0; d < kDays; ++d) {
      cfg_schedule_t e;
      cfg_decode(std::span<const uint8_t>(m.body + d * kEntryBytes, kEntryBytes), e);
      e.weekday = uint32_t(d);
      bool ok = true;
      for (const auto& r : e.ranges) ok = ok && range_valid(r);
      if (!ok) {
        // The entries before this one are already stored.
        code = SCHED_ERROR_SCHEDULE;
        break;
      }
      if (kind == kRecordKind) {
        cfg_schedule_t old;
        if (cfg_get(table, ch * kDays + d, &old) == 0 && cfg_bytes(old) == cfg_bytes(e)) continue;
      }
      // In force at once; an entry whose store did not reach the flash
      // is answered as a failure (it would not hold after a restart).
      if (cfg_set(table, ch * kDays + d, e) != 0) code = SCHED_ERROR_SCHEDULE;
      changed = true;
    }
  }
  md.reply(m, code);
  // Whatever was stored is in force at once, also when a later entry was refused.
  if (changed) {
    LocalNow now;
    if (local_now(&now)) plan_kind(kind, ch, now);
  }
}

void proc_switch(const ModuleMsg& m, int kind) {
  Scheduler& s = S();
  const int ch = m.head.cmd.channel;
  const uint32_t tag = kKinds[kind].mission;
  if (m.head.cmd.operateType == OP_START) {
    free_missions(tag, ch);
    s.switches[kind][ch] = 1;
    LocalNow now;
    if (local_now(&now)) plan_kind(kind, ch, now);
  } else if (m.head.cmd.operateType == OP_STOP) {
    s.switches[kind][ch] = 0;
    free_missions(tag, ch);
    sched_send_msg(tag, 0, OP_STOP, uint16_t(ch));
  }
}

void proc_auto_maintain(const ModuleMsg& m) {
  Module& md = *mod();
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t out[cfg_auto_maintain_t::kSize];
    cfg_get_raw(CfgSection::auto_maintain, 0, out);
    md.reply(m, RET_OK, out, sizeof out);
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  if (m.size < cfg_auto_maintain_t::kSize) {
    md.reply(m, SCHED_ERROR_SCHEDULE);
    return;
  }
  const bool stored =
      cfg_set_raw(CfgSection::auto_maintain, 0, std::span<const uint8_t>(m.body, cfg_auto_maintain_t::kSize)) == 0;
  md.reply(m, stored ? uint32_t(RET_OK) : uint32_t(SCHED_ERROR_SCHEDULE));
  // The new moment is planned for the rest of the hour (at once when it is
  // now); a reboot armed before is dropped when the switch goes off.
  LocalNow now;
  if (local_now(&now)) plan_maintain(now);
}

void proc_clock_check() {
  time_t t;
  if (rtc_read_calendar(&t) != 0) return;
  const long rtc = long(t);
  const long linux_s = long(clk::now());
  con_printf("zzzzzzz time_rtc=%ld, time_linux=%ld, time_diff=%ld\n", rtc, linux_s, linux_s - rtc);
}

void proc_suspend(const ModuleMsg& m) {
  if (m.head.cmd.operateType == OP_START) S().suspended = true;
  if (m.head.cmd.operateType == OP_STOP) S().suspended = false;
}

// The rules around every other command: nothing while suspended, answers
// that come back are never answered, a channel out of range is refused, and
// the planning lock is held.
Module::Handler command(Module::Handler proc) {
  auto checked = [proc = std::move(proc)](const ModuleMsg& m) {
    if (m.head.cmd.channel >= kChannels) {
      mod()->reply(m, SCHED_ERROR_CHANNEL);
      return;
    }
    std::lock_guard<std::mutex> lk(S().plan_lock);
    proc(m);
  };
  return ignored_while(S().suspended, requests_only(std::move(checked)));
}

void register_handlers(Module& md) {
  for (int k = 0; k < kSchedKinds; ++k) {
    md.on(kKinds[k].schedule_cmd, command([k](const ModuleMsg& m) { proc_schedule(m, k); }));
    md.on(kKinds[k].switch_cmd, command([k](const ModuleMsg& m) { proc_switch(m, k); }));
  }
  md.on(SCHED_CMD_ON_THE_HOUR, command([](const ModuleMsg&) { create_on_the_hour_locked(); }));
  md.on(SCHED_CMD_AUTO_MAINTAIN, command(proc_auto_maintain));
  md.on(SCHED_CMD_CLOCK_CHECK, command([](const ModuleMsg&) { proc_clock_check(); }));
  md.on(SCHED_CMD_SUSPEND, proc_suspend);
  md.on_other(command([](const ModuleMsg&) {}));
}

}  // namespace

int CreateOnTheHourTimer() {
  std::lock_guard<std::mutex> lk(S().plan_lock);
  return create_on_the_hour_locked();
}

int sched_missions_armed(uint32_t cmdTag, int channel) {
  Scheduler& s = S();
  std::lock_guard<std::mutex> lk(s.plan_lock);
  int n = 0;
  for (const Mission& ms : s.missions)
    if (ms.in_use && ms.cmdTag == cmdTag && ms.channel == channel && ms.timer >= 0) ++n;
  return n;
}

int scheduler_module_create() {
  Scheduler& s = S();
  {
    std::lock_guard<std::mutex> lk(s.plan_lock);
    static_cast<SchedState&>(s) = SchedState{};
    for (Mission& ms : s.missions) {
      ms.in_use = false;
      ms.timer = -1;
    }
    s.suspended = false;
  }
  ModuleConfig cfg;
  cfg.id = SCHEDULER_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_scheduler";
  cfg.buffer_size = kModuleMsgHeadSize + kSchedBodyArea + 1;
  cfg.wait_ms = 10000;
  cfg.thread_name = "SchedulerRecv";
  cfg.register_ack = "SCHEDULER_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to record, module id %d!\n";
  cfg.bad_body = "schedule Invalid msg body len %d, cbSize = %d!\n";
  cfg.link_closed = "rec_msg_recv len==0\n";
  s.mod = std::make_unique<Module>(cfg);
  register_handlers(*s.mod);
  if (s.mod->connect() != 0) con_printf("Scheduler Register Failure!\n");
  con_printf("Scheduler module socket is %d\n", s.mod->fd());
  if (s.mod->start() != 0) {
    con_printf("create thread pthrSchedulerRecv error!\n");
    return -1;
  }
  CreateOnTheHourTimer();
  {
    std::lock_guard<std::mutex> lk(s.plan_lock);
    s.sync_timer = trSysTimerAlloc(clock_check_timeout, 0, kClockCheckMs);
    if (s.sync_timer >= 0 && trSysTimerStart(s.sync_timer, 1, 0) != 1) {
      trSysTimerFree(s.sync_timer);
      s.sync_timer = -1;
    }
    if (s.sync_timer < 0) con_printf("scheduler: no timer for the clock check, skipped\n");
  }
  con_printf("--xxxx-- timer_sync =%d----\n", s.sync_timer);
  return 0;
}

void scheduler_module_shutdown() {
  Scheduler& s = S();
  if (s.mod) s.mod->stop();
  std::lock_guard<std::mutex> lk(s.plan_lock);
  for (Mission& ms : s.missions) {
    int t = ms.timer.exchange(-1);
    if (t >= 0) trSysTimerFree(t);
    ms.in_use = false;
  }
  if (s.hour_timer >= 0) trSysTimerFree(s.hour_timer);
  if (s.sync_timer >= 0) trSysTimerFree(s.sync_timer);
  static_cast<SchedState&>(s) = SchedState{};
  s.suspended = false;
  s.mod.reset();
}

}  // namespace kiv::core
