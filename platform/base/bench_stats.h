// Figures of the benchmarks (run by hand, not tests): timed batches of
// rounds and their minimum, median and maximum, the command line's sample
// and batch counts, and the machine's load.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"

namespace kiv::bench {

struct Stats {
  double min, median, max;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Stats{v.front(), v[v.size() / 2], v.back()};
}

// Microseconds per round over `samples` batches of `batch` rounds.
template <typename Fn>
std::vector<double> measure(int samples, int batch, Fn fn) {
  std::vector<double> out;
  for (int s = 0; s < samples; ++s) {
    const int64_t t0 = clk::monotonic_us();
    for (int b = 0; b < batch; ++b) {
      fn();
      asm volatile("" ::: "memory");  // every round's stores happen
    }
    out.push_back(double(clk::monotonic_us() - t0) / batch);
  }
  return out;
}

// Reads "--samples N" and "--batch B" of a benchmark's command line into
// the two (left as they are when not given; at least 1).
inline void options(int argc, char** argv, int* samples, int* batch) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--samples") == 0) *samples = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--batch") == 0) *batch = std::max(1, std::atoi(argv[i + 1]));
  }
}

// The three load averages of /proc/loadavg, "?" without it.
inline std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char buf[64] = {};
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
  std::fclose(f);
  std::string s = buf;
  const size_t cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, cut);
}

}  // namespace kiv::bench
