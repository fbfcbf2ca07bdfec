// SCHEDULER_MANAGE_MODULE (module 8): turns the weekly schedules of the
// configuration into timed messages ("missions") to the modules that act on
// them, one hour at a time.
//
// Kinds, each with one schedule table of 56 entries (channel x 7 + weekday)
// and the mission it sends:
//   cover 0x40013, video loss 0x40014, motion 0x40015, alarm input 0x40011
//   (alarm module), record 0x9000e (record manager); and the automatic
//   maintenance, MAIN_CMD_REBOOT to the main module.
//
// At every full hour, at start, after a schedule or switch changes and after
// a change of the system time, each channel's current state is sent at once
// (operateType 4 with the OR of the kind flags of the ranges that cover the
// moment, or operateType 8 with flags 0) and one one-shot timer is armed for
// each range boundary that lies in the rest of the current hour. The next
// hour's boundaries are planned when that hour begins.
//
// Planning, commands and the freeing of missions run on the scheduler's
// thread (SchedulerRecv); the timers run on the timer thread and only send
// messages.
#pragma once

#include <cstdint>

namespace kiv::core {

constexpr int kSchedKinds = 5;       // cover, video loss, motion, alarm input, record
constexpr int kSchedMissions = 300;  // mission slots
constexpr int kSchedBodyArea = 2016;  // the largest body the scheduler takes
constexpr int kOnTheHourMs = 3600000;
constexpr int kClockCheckMs = 600000;

// Connects to the router and registers, starts SchedulerRecv, plans the
// current hour and arms the clock-check timer. 0; -1 when the thread cannot
// start ("create thread pthrSchedulerRecv error!").
int scheduler_module_create();
// Tests: stop the thread, free every timer and forget the state.
void scheduler_module_shutdown();

// The hourly planning: re-arms the on-the-hour timer for the next full hour,
// sends every kind's and channel's current state and plans the rest of the
// hour. 0, or -1 when the local time cannot be read.
int CreateOnTheHourTimer();

// Missions of a command tag and channel whose timer is still running.
int sched_missions_armed(uint32_t cmdTag, int channel);

}  // namespace kiv::core
