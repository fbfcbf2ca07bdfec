// The one clock of the system. Every time read of the programs goes
// through here, so that a change of the system time, a test clock and the
// timestamps of frames agree.
//
// The system time starts as the host's time (or KIV_CLOCK_START, seconds
// since the epoch), moves at KIV_TIME_SCALE times the host's pace (default
// 1) and can be set like stime() without touching the host's clock.
// Sleeps through this API are shortened by the same scale, so long timers
// (file roll-over, standby, prerecording) pass in seconds under a test.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace kiv::clk {

// Reads KIV_CLOCK_START and KIV_TIME_SCALE. Called once at program start;
// without it the clock runs at the host's time and pace.
void init_from_env();
// Tests: start the system time at `start_s` and run at `scale`.
void configure(int64_t start_s, double scale);
double time_scale();

// System (wall-clock) time.
int64_t realtime_us();
inline int64_t realtime_ms() { return realtime_us() / 1000; }
inline time_t now() { return time_t(realtime_us() / 1000000); }
void gettime(timeval* tv);
// Sets the system time (stime). 0.
int settime(time_t t);
int settime_us(int64_t us);

// Monotonic time on the same scale, for intervals and time-outs.
int64_t monotonic_us();
inline int64_t monotonic_ms() { return monotonic_us() / 1000; }

// CPU time the calling thread has used (host time, never scaled).
int64_t thread_cpu_us();

// Sleeps for a span of system time (shortened by the time scale).
void sleep_us(int64_t us);
inline void sleep_ms(int64_t ms) { sleep_us(ms * 1000); }
// Converts a span of system time into the host's span (for select/poll time-outs).
int64_t host_span_us(int64_t us);

}  // namespace kiv::clk
