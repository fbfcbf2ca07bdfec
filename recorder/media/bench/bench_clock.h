// Host clocks read by the benchmarks (not the recorder's clock: these
// measure the host's wall and CPU time).
#pragma once

#include <time.h>

#include <cstdint>

namespace kiv::bench {

inline int64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t mono_ns() { return clock_ns(CLOCK_MONOTONIC); }
inline int64_t process_cpu_us() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID) / 1000; }

}  // namespace kiv::bench
