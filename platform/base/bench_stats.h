// Figures of the benchmarks (run by hand, not tests): timed batches of
// rounds and their minimum, median and maximum.
#pragma once

#include <algorithm>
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

}  // namespace kiv::bench
