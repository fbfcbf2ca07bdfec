// The one clock of the system. Every time read of the programs goes
// through here, so that a change of the system time, a test clock and the
// timestamps of frames agree.
//
// The system time starts as the host's time (or KIV_CLOCK_START, seconds
// since the epoch), moves at KIV_TIME_SCALE times the host's pace (default
// 1) and can be set like stime() without touching the host's clock.
// Sleeps through this API are shortened by the same scale, so long timers
// (file roll-over, standby, prerecording) pass in seconds under a test.
//
// One clock per root: the recorder keeps the system time of its root in the
// root's clock file "/board/clock" (see clock_file below), and every other
// program of the root (tools server, menu launcher, menu program, tools,
// phone layer) reads it, so a time the recorder sets holds for all of them.
// A program that finds no valid file runs on its own clock, as above, and
// follows the file once the recorder has made it.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace kiv::clk {

// Attaches a program to the clock of its root (the root must be set): the
// root's clock file when it holds a valid record, else a clock of the
// program's own from KIV_CLOCK_START and KIV_TIME_SCALE, and the file is
// looked for again at most once a second. Called once at program start;
// without it the clock runs at the host's time and pace.
void init_from_env();
// The recorder's power-on, in place of init_from_env(): rebuilds the root's
// clock file from KIV_CLOCK_START and KIV_TIME_SCALE (else the host's time,
// scale 1) and makes this program its one writer, so that settime() moves
// the time of every program of the root.
void power_on_from_env();
// Tests: start the system time at `start_s` and run at `scale`, in this
// process alone (no clock file is read or written afterwards).
void configure(int64_t start_s, double scale);
double time_scale();
// True while this program reads the root's clock file or writes it.
bool on_root_clock();

// System (wall-clock) time.
int64_t realtime_us();
inline int64_t realtime_ms() { return realtime_us() / 1000; }
inline time_t now() { return time_t(realtime_us() / 1000000); }
void gettime(timeval* tv);
// Sets the system time (stime); monotonic time keeps running. 0, or -1 with
// errno EPERM in a program that reads its root's clock (the recorder alone
// sets it).
int settime(time_t t);
int settime_us(int64_t us);

// Monotonic time on the same scale, for intervals and time-outs. It never
// goes back, not even when the program starts or stops following its root's
// clock.
int64_t monotonic_us();
inline int64_t monotonic_ms() { return monotonic_us() / 1000; }

// CPU time the calling thread has used (host time, never scaled).
int64_t thread_cpu_us();

// Sleeps for a span of system time (shortened by the time scale).
void sleep_us(int64_t us);
inline void sleep_ms(int64_t ms) { sleep_us(ms * 1000); }
// Converts a span of system time into the host's span (for select/poll time-outs).
int64_t host_span_us(int64_t us);

// The root's clock file: one 64-byte record, little-endian, written only by
// the recorder and mapped by every program of the root.
//   0  u32 magic "KCLK"        4  u32 version (1)
//   8  u64 sequence: odd while the writer changes the record
//  16  i64 host CLOCK_MONOTONIC at the base, microseconds
//  24  i64 system time at the base, microseconds since the epoch
//  32  i64 monotonic time at the base, microseconds
//  40  f64 scale, in (0, 1000]
//  48  16 bytes reserved, 0
// system time = word 24 + (host CLOCK_MONOTONIC - word 16) * scale, and the
// same from word 32 for monotonic time. The host's monotonic clock is the
// same for every process, so one base serves all of them.
namespace clock_file {
constexpr const char* kPath = "/board/clock";
constexpr uint32_t kMagic = 0x4B4C434B;  // "KCLK"
constexpr uint32_t kVersion = 1;
constexpr size_t kSize = 64;
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffSequence = 8;
constexpr size_t kOffHostBase = 16;
constexpr size_t kOffRealBase = 24;
constexpr size_t kOffMonoBase = 32;
constexpr size_t kOffScale = 40;
}  // namespace clock_file

}  // namespace kiv::clk
