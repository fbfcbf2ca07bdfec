// System timers: up to MAX_SYS_TIMERS periodic, counted or one-shot
// callbacks, all driven by one tick thread (SysClockMain) that wakes every
// 500 ms and measures the time of day that passed, so a slow pass or a change
// of the system clock is made up for (at most three ticks at once).
//
// Timer numbers. trSysTimerAlloc hands out a number whose low 9 bits are the
// slot index (0-299); the bits above hold the slot's generation, which grows
// each time the slot is released. The first timer of a slot therefore has the
// slot's index as its number. A number whose timer has ended (one-shot,
// last counted run, callback result 0, freed) no longer matches its slot, so
// a stale number is refused and never reaches another module's timer.
//
// Callbacks run on the tick thread with the timer lock held. The timer
// functions may be called from inside a callback: on the tick thread they
// run under the lock the tick already holds, so they cannot deadlock.
#pragma once

#include <cstdint>

#include "base/console.h"

namespace kiv::core {

constexpr int MAX_SYS_TIMERS = 300;
constexpr int kSysTimerTickMs = 500;
// Low bits of a timer number: the slot index.
constexpr int kSysTimerSlotBits = 9;

using SysTimerFn = int (*)(intptr_t arg);

// Starts the thread trSysTimerInit, which sets the library up and starts
// SysClockMain. A thread that cannot be created ends the process (-1).
void trSysTimerLibInit();

// A stopped timer in the lowest free slot; its number, or -1 (printed).
int trSysTimerAlloc(SysTimerFn fn, intptr_t arg, int period_ms);
// repeat 0: one-shot; else count 0 runs for ever, n > 0 runs n times, n < 0
// is refused with a message (the count is left as it was). 1, or 0.
int trSysTimerStart(int timer, int repeat, int count);
// -1 keeps the period; either way the remaining time is reloaded. 1, or 0
// for a number that names no timer.
int trSysTimerSetPeriod(int timer, int period_ms);
// 1 released, 0 not.
int trSysTimerFree(int timer);
// The same with its console line handed to `say` instead of the console,
// for a caller whose lines pass through a gate of its own (a network
// client's).
int trSysTimerFree(int timer, const ConsoleSink& say);

// A one-shot timer calling fn(arg) once after period_ms, allocated and
// started. Its number is stored in `slot` before the timer can run (so a
// callback that clears its owner's slot always finds its own number there)
// and returned; 0 is a number like any other. -1 (also in `slot`) when no
// timer could be had, the reason printed by trSysTimerAlloc: the caller
// decides what goes on without it.
template <class Slot>
int systimer_start_once(Slot& slot, SysTimerFn fn, intptr_t arg, int period_ms) {
  const int t = trSysTimerAlloc(fn, arg, period_ms);
  slot = t;
  if (t < 0) return -1;
  if (trSysTimerStart(t, 0, 0) != 1) {
    slot = -1;
    trSysTimerFree(t);
    return -1;
  }
  return t;
}

// The slot index of a timer number (-1 for a negative number).
inline int systimer_slot(int timer) { return timer < 0 ? -1 : timer & ((1 << kSysTimerSlotBits) - 1); }
// 1 while the number names an allocated timer.
int systimer_alive(int timer);
// Number of allocated timers.
int systimer_count();

// One pass of the tick thread at system time `now_us` (the time of day in
// microseconds). SysClockMain calls it every tick; tests call it directly.
void systimer_tick(int64_t now_us);

// Tests: set the library up without the tick thread (ticks are driven with
// systimer_tick), or stop the thread and forget every timer.
void systimer_init_manual(int64_t now_us);
void systimer_shutdown();

}  // namespace kiv::core
