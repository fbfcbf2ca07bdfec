/*
 * Keeps a fixed table of timers, linked by slot index into a list in order of allocation, and runs
 * their callbacks from one thread. Start-up goes through two threads: init_main makes the wake
 * pipe, starts clock_main and only then marks the library initialised; until that mark, allocation
 * is refused. From then on clock_main alternates between systimer_tick, which takes the time
 * passed off the running timers, and a wait in select. A timer is allocated stopped, then started,
 * and leaves the list when it is freed or its last run ends. The table and the list change only
 * under the timer lock.
 */
#include "core/systimer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"

namespace kiv::core {

namespace {

constexpr int kEnd = MAX_SYS_TIMERS;  // list end marker
// 22 bits of generation above the 9 slot bits fill 31 bits, so a timer number never turns negative
// and -1 stays free for failure.
constexpr uint32_t kGenMask = (1u << (31 - kSysTimerSlotBits)) - 1;
constexpr int64_t kTickUs = int64_t(kSysTimerTickMs) * 1000;

struct sys_timer_t {
  bool in_use = false;
  bool repeat = false;
  int period = 0;     // ms, a multiple of the tick
  int remainder = 0;  // ms beyond the multiple (kept, never counted)
  SysTimerFn callback = nullptr;
  intptr_t arg = 0;
  int count = 0;  // -1 for ever, n > 0 runs left
  bool running = false;
  bool active = false;
  // Slot indexes, not pointers; kEnd (300) lies one past the last slot and marks either end of the
  // list.
  int prev = kEnd, next = kEnd;
  uint32_t gen = 0;  // grows with every release of the slot
};

struct Lib {
  std::mutex lock;  // the timer lock
  sys_timer_t timers[MAX_SYS_TIMERS];
  // Milliseconds left until the next run, by slot. Only a started timer counts down, so a stopped
  // one keeps its full time.
  int64_t remain_ms[MAX_SYS_TIMERS] = {};
  int num = 0;
  int head = kEnd, tail = kEnd;
  int tick_ms = kSysTimerTickMs;
  int64_t last_us = 0;
  // Microseconds below a whole millisecond left over from earlier passes, so that they add up and
  // are not lost.
  int64_t carry_us = 0;
  std::atomic<bool> initialised{false};
  std::atomic<bool> run{false};
  // Threads.
  std::mutex thread_lock;
  bool init_thread_made = false, clock_thread_made = false;
  pthread_t init_thread{}, clock_thread{};
  UniqueFd wake_rd, wake_wr;
};

Lib& L() {
  static Lib l;
  return l;
}

// True on the tick thread while it holds the timer lock (during callbacks).
thread_local bool t_holds_lock = false;

// Takes the timer lock unless this thread already holds it (a callback
// calling back into the library).
class TableLock {
 public:
  // The decision is kept in owned_ because systimer_tick raises t_holds_lock after taking the
  // lock: asking the flag again in the destructor could give a different answer.
  TableLock() : owned_(!t_holds_lock) {
    if (owned_) L().lock.lock();
  }
  ~TableLock() {
    if (owned_) L().lock.unlock();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  bool owned_;
};

// Generation 1 of slot 5 gives 512 | 5 = 517; generation 0 gives plain 5.
int make_number(int slot) { return int((L().timers[slot].gen & kGenMask) << kSysTimerSlotBits) | slot; }

// The slot of a live timer number; -1 when the number names none.
int live_slot(int timer) {
  // Nine bits can hold 300 to 511 as well, which are no slots, so the range is tested before the
  // table is indexed. The generation then tells a stale number from the slot's present timer: once
  // slot 5 has been released, 5 is refused and 517 fits.
  int s = systimer_slot(timer);
  if (s < 0 || s >= MAX_SYS_TIMERS) return -1;
  const sys_timer_t& t = L().timers[s];
  if (!t.in_use || (uint32_t(timer) >> kSysTimerSlotBits) != (t.gen & kGenMask)) return -1;
  return s;
}

// Timer lock held. 1 released, 0 not.
int systimer_release(int index) {
  Lib& l = L();
  sys_timer_t& t = l.timers[index];
  if (!t.in_use) return 0;
  t.in_use = false;
  t.running = false;
  t.active = false;
  // From here on the numbers handed out for this slot before no longer match, even before a new
  // timer moves in.
  t.gen = (t.gen + 1) & kGenMask;
  int prev = t.prev, next = t.next;
  if (prev > kEnd || next > kEnd || prev < 0 || next < 0) {
    con_printf("systimer_release errror! nIndexPrev=%d, nIndexNext=%d\n", prev, next);
    return 0;
  }
  if (prev == kEnd && next == kEnd) {
    if (l.num != 1) con_printf("Lindk list error!\n");
    l.head = l.tail = kEnd;
    l.num--;
    return 1;
  }
  if (prev == kEnd) {
    l.head = next;
    l.timers[next].prev = kEnd;
  } else if (next == kEnd) {
    l.tail = prev;
    l.timers[prev].next = kEnd;
  } else {
    l.timers[prev].next = next;
    l.timers[next].prev = prev;
  }
  l.num--;
  // The released slot keeps its own prev and next, so a walk standing on it
  // can still step on.
  return 1;
}

void* clock_main(void*) {
  Lib& l = L();
  con_printf("kiv-pid : SysClockMain=%d\n", int(::getpid()));
  set_thread_name("SysClockMain");
  {
    TableLock lk;
    // Without this starting point the first pass would measure from 0 and take the whole time of
    // day as elapsed.
    l.last_us = clk::realtime_us();
  }
  while (l.run) {
    systimer_tick(clk::realtime_us());
    int64_t host = clk::host_span_us(int64_t(l.tick_ms) * 1000);
    // select wants the microseconds below one million, so whole seconds are split off.
    timeval tv{time_t(host / 1000000), suseconds_t(host % 1000000)};
    fd_set rd;
    FD_ZERO(&rd);
    int w = l.wake_rd.get();
    if (w >= 0) FD_SET(w, &rd);
    // Sleeps for one tick, or less when systimer_shutdown writes to the pipe. Without a pipe the
    // descriptor count is 0 and select is a plain sleep, so a shutdown waits for the tick to end.
    // An early return by a signal does no harm, because the next pass measures the time that
    // really passed.
    int n = ::select(w >= 0 ? w + 1 : 0, &rd, nullptr, nullptr, &tv);
    if (n < 0 && errno != EINTR) con_perror("sysclockmain select");
  }
  return nullptr;
}

void* init_main(void*) {
  Lib& l = L();
  con_printf("kiv-pid : trSysTimerInit=%d\n", int(::getpid()));
  set_thread_name("trSysTimerInit");
  if (l.initialised) {
    con_printf("timer is already init!\n");
    return nullptr;
  }
  l.tick_ms = kSysTimerTickMs;
  int p[2];
  // Non-blocking, so the write in systimer_shutdown cannot hang.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    l.wake_rd.reset(p[0]);
    l.wake_wr.reset(p[1]);
  }
  // Must be set before the thread exists, as clock_main leaves its loop as soon as it reads false.
  l.run = true;
  std::lock_guard<std::mutex> tl(l.thread_lock);
  int rc = ::pthread_create(&l.clock_thread, nullptr, clock_main, nullptr);
  if (rc != 0) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", rc);
    std::exit(-1);
  }
  l.clock_thread_made = true;
  // Set last: passes that clock_main makes before this return at once, and trSysTimerAlloc gives
  // -1.
  l.initialised = true;
  return nullptr;
}

}  // namespace

void trSysTimerLibInit() {
  Lib& l = L();
  std::lock_guard<std::mutex> tl(l.thread_lock);
  if (l.init_thread_made) {
    con_printf("timer is already init!\n");
    return;
  }
  int rc = ::pthread_create(&l.init_thread, nullptr, init_main, nullptr);
  if (rc != 0) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", rc);
    std::exit(-1);
  }
  l.init_thread_made = true;
}

int trSysTimerAlloc(SysTimerFn fn, intptr_t arg, int period_ms) {
  Lib& l = L();
  if (!l.initialised) {
    con_printf("timer is not init, system can not alloc a timer!\n");
    return -1;
  }
  if (period_ms < l.tick_ms) {
    con_printf(" system can't achieve timer <100ms!\n");
    return -1;
  }
  if (fn == nullptr) {
    con_printf("timer without a callback, can not add!\n");
    return -1;
  }
  TableLock lk;
  if (l.num >= MAX_SYS_TIMERS) {
    con_printf("timer is reach MAX_SYS_TIMERS :%d, can not add more!\n", MAX_SYS_TIMERS);
    return -1;
  }
  if (l.num == 0) l.head = l.tail = 0;
  int idx = -1;
  for (int i = 0; i < MAX_SYS_TIMERS; ++i) {
    if (!l.timers[i].in_use) {
      idx = i;
      break;
    }
  }
  if (idx < 0) {
    con_printf("timer is full!\n");
    return -1;
  }
  sys_timer_t& t = l.timers[idx];
  // In an empty list the stored tail means nothing, so the new timer gets kEnd as its predecessor
  // and becomes head and tail at once.
  int old_tail = l.num == 0 ? kEnd : l.tail;
  t.in_use = true;
  t.repeat = false;
  // Rounded down to whole ticks: 1250 ms becomes a period of 1000 with a remainder of 250.
  t.period = period_ms - period_ms % l.tick_ms;
  t.remainder = period_ms % l.tick_ms;
  t.callback = fn;
  t.arg = arg;
  t.count = 0;
  t.running = false;
  t.active = false;
  t.next = kEnd;
  t.prev = old_tail;
  if (old_tail != kEnd) l.timers[old_tail].next = idx;
  if (l.num == 0) l.head = idx;
  l.tail = idx;
  l.remain_ms[idx] = t.period;
  l.num++;
  return make_number(idx);
}

// Only sets the flags and the run count. The remaining time is not reloaded, so starting a timer
// that already runs does not put off its next run; trSysTimerSetPeriod does that.
int trSysTimerStart(int timer, int repeat, int count) {
  Lib& l = L();
  int s = systimer_slot(timer);
  if (s < 0 || s >= MAX_SYS_TIMERS) {
    con_printf("timer[%d] is not existed!\n", timer);
    return 0;
  }
  TableLock lk;
  sys_timer_t& t = l.timers[s];
  if (!t.in_use) {
    con_printf("timer is not init, can not start!\n");
    return 0;
  }
  if (live_slot(timer) < 0) {
    con_printf("timer[%d] is not existed!\n", timer);
    return 0;
  }
  if (repeat == 0) {
    t.repeat = false;
  } else {
    t.repeat = true;
    if (count == 0) {
      t.count = -1;
    } else if (count > 0) {
      t.count = count;
    } else {
      con_printf("Loop timer is negative!\n");
    }
  }
  t.running = true;
  t.active = true;
  return 1;
}

int trSysTimerSetPeriod(int timer, int period_ms) {
  Lib& l = L();
  TableLock lk;
  int s = live_slot(timer);
  if (s < 0) {
    con_printf("timer[%d] is not existed!\n", timer);
    return 0;
  }
  sys_timer_t& t = l.timers[s];
  // -1 is tested first, since the check for the shortest period would refuse it. With -1 the call
  // just restarts the countdown.
  if (period_ms != -1) {
    if (period_ms < l.tick_ms) {
      con_printf(" system can't achieve timer <100ms!\n");
      return 0;
    }
    t.period = period_ms - period_ms % l.tick_ms;
    t.remainder = period_ms % l.tick_ms;
  }
  l.remain_ms[s] = t.period;
  return 1;
}

constexpr char kFreeLine[] = "xxxxxxxx free timer[%d]\n";

int trSysTimerFree(int timer) {
  // The line is of the place of the code that frees the timer: the modules'
  // timers come and go at paces of their own.
  const void* caller = __builtin_return_address(0);
  return trSysTimerFree(timer, [caller](std::string_view line) {
    con_printf_at(caller, kFreeLine, "%.*s", int(line.size()), line.data());
  });
}

int trSysTimerFree(int timer, const ConsoleSink& say) {
  char line[48];
  const int n = std::snprintf(line, sizeof line, kFreeLine, timer);
  // The line goes out before the number is checked, so it appears for stale numbers too, and the
  // sink is called before this function takes the timer lock. The clamp keeps the view inside the
  // buffer whatever snprintf returned.
  say(std::string_view(line, size_t(std::clamp(n, 0, int(sizeof line) - 1))));
  TableLock lk;
  int s = live_slot(timer);
  if (s < 0) return 0;
  return systimer_release(s);
}

int systimer_alive(int timer) {
  TableLock lk;
  return live_slot(timer) >= 0 ? 1 : 0;
}

int systimer_count() {
  TableLock lk;
  return L().num;
}

void systimer_tick(int64_t now_us) {
  Lib& l = L();
  if (!l.initialised) return;
  TableLock lk;
  // last_us stays where it was while no timer exists, so the first pass after a long idle stretch
  // usually falls under the limit below and counts as one tick.
  if (l.num == 0) return;
  int64_t elapsed = now_us - l.last_us;
  // A clock set back counts by its distance: 700 ms backwards is taken as 700 ms passed. Beyond
  // 1.5 s in either direction the jump is taken for a clock change and counts as a single tick.
  if (elapsed < 0) elapsed = -elapsed;
  if (elapsed > 3 * kTickUs) {
    con_printf("expires = %lld\n", (long long)elapsed);
    elapsed = kTickUs;
  } else if (elapsed == 0) {
    elapsed = kTickUs;
    l.carry_us = 0;
  }
  int64_t ms = elapsed / 1000;
  // Two passes of 500,600 us each count 500 ms and leave 600 us; the second brings the carry to
  // 1200, so it counts 501 ms and keeps 200 us.
  l.carry_us += elapsed % 1000;
  if (l.carry_us >= 1000) {
    ms += l.carry_us / 1000;
    l.carry_us %= 1000;
  }

  int idx = l.head;
  // The count is fixed before the walk, so callbacks that keep adding timers at the tail cannot
  // prolong the pass without end.
  int visits = l.num;
  // The old value is put back afterwards, so a pass started from inside a callback does not clear
  // the flag for the outer one.
  bool was_holding = t_holds_lock;
  t_holds_lock = true;
  for (int k = 0; k < visits && idx >= 0 && idx < kEnd; ++k) {
    sys_timer_t& t = l.timers[idx];
    int next_before = t.next;
    bool same = true;
    if (t.in_use && t.running && l.remain_ms[idx] > 0) {
      l.remain_ms[idx] -= ms;
      if (l.remain_ms[idx] <= 0) {
        if (t.active) {
          uint32_t gen = t.gen;
          int r = t.callback(t.arg);
          // The callback may have freed its own timer (and the slot may
          // even hold a new one): then this run is over for the slot.
          same = t.in_use && t.gen == gen;
          // A result of 0 ends a repeating timer: with repeat cleared it takes the release branch
          // below.
          if (same && r == 0) t.repeat = false;
        }
        if (same) {
          // The new countdown starts from the full period and drops any overshoot. With a count of
          // 3, the first two runs lower it to 2 and 1, and the third finds 1 and releases the
          // slot.
          if (t.repeat) {
            if (t.count == -1) {
              l.remain_ms[idx] = t.period;
            } else if (t.count > 1) {
              t.count--;
              l.remain_ms[idx] = t.period;
            } else if (t.count == 1) {
              t.count = 0;
              systimer_release(idx);
            } else {
              con_printf("error.\n");
            }
          } else {
            systimer_release(idx);
          }
        }
      }
    }
    // A slot that now holds another timer is no longer a link of this walk.
    idx = same ? t.next : next_before;
  }
  t_holds_lock = was_holding;
  l.last_us = now_us;
}

// No thread is started, and the next systimer_tick measures from now_us. After a call with 0, a
// started 1000 ms timer has 500 ms left at tick 500,000 and runs at 1,000,000.
void systimer_init_manual(int64_t now_us) {
  Lib& l = L();
  TableLock lk;
  l.tick_ms = kSysTimerTickMs;
  l.last_us = now_us;
  l.carry_us = 0;
  l.initialised = true;
}

void systimer_shutdown() {
  Lib& l = L();
  {
    std::lock_guard<std::mutex> tl(l.thread_lock);
    if (l.init_thread_made) {
      ::pthread_join(l.init_thread, nullptr);
      l.init_thread_made = false;
    }
  }
  // Cleared before the byte is written, so that the woken thread finds its loop condition false.
  l.run = false;
  if (l.wake_wr.valid()) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(l.wake_wr.get(), &c, 1);
  }
  {
    std::lock_guard<std::mutex> tl(l.thread_lock);
    if (l.clock_thread_made) {
      ::pthread_join(l.clock_thread, nullptr);
      l.clock_thread_made = false;
    }
  }
  TableLock lk;
  l.wake_rd.reset();
  l.wake_wr.reset();
  // Generations go back to 0 as well, so numbers from before the shutdown must be dropped: they
  // could match new timers.
  for (auto& t : l.timers) t = sys_timer_t{};
  for (auto& r : l.remain_ms) r = 0;
  l.num = 0;
  l.head = l.tail = kEnd;
  l.carry_us = 0;
  l.initialised = false;
}

}  // namespace kiv::core
