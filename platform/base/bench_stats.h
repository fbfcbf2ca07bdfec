// Figures of the benchmarks (run by hand, not tests): the host's clocks,
// timed batches of rounds and their minimum, median and maximum, rounds
// paired with a peer's and their verdict, the command line's sample and
// batch counts, and the machine's load.
//
// A benchmark that compares the system with a peer measures both the same
// way (the CPU time of the threads or processes doing the work), in rounds
// that alternate between the two in one run, so that the machine's load
// falls on both alike; each round gives one ratio, and the verdict is the
// median of those ratios against the goal.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kiv::bench {

// ---- the host's clocks (not the recorder's: never scaled) ----

inline int64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t mono_ns() { return clock_ns(CLOCK_MONOTONIC); }
inline int64_t mono_us() { return mono_ns() / 1000; }
// CPU time of the whole process (every thread, user and system).
inline int64_t process_cpu_us() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID) / 1000; }
// CPU time of another process, its ended threads' too. -1 when it is gone.
inline int64_t process_cpu_us(pid_t pid) {
  clockid_t id;
  timespec ts;
  if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) / 1000;
}
// CPU time of the calling thread.
inline int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
inline int64_t thread_cpu_us() { return thread_cpu_ns() / 1000; }
// CPU time of another thread of this process (0 when it has ended).
inline int64_t thread_cpu_us(pthread_t t) {
  clockid_t id;
  return pthread_getcpuclockid(t, &id) == 0 ? clock_ns(id) / 1000 : 0;
}

// Run time of the threads of process `pid` (/proc/PID/task/*/schedstat,
// nanosecond counts), in microseconds: all of them, or only those whose
// name is `name`. -1 when the process is gone or no thread matches.
inline int64_t task_cpu_us(pid_t pid, const char* name = nullptr) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t ns = 0;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    if (name != nullptr) {
      std::ifstream comm(task + "/comm");
      std::string c;
      std::getline(comm, c);
      if (c != name) continue;
    }
    std::ifstream f(task + "/schedstat");
    int64_t run = 0;
    if (f >> run) {
      ns += run;
      any = true;
    }
  }
  ::closedir(d);
  return any ? ns / 1000 : -1;
}

// ---- figures ----

struct Stats {
  double min, median, max;
};

// Minimum, median and maximum. The median of an even count is the mean of
// the two middle values (either one alone would lean one way: the upper
// one flatters an "at least" goal, the lower one an "at most" goal).
inline Stats stats(std::vector<double> v) {
  if (v.empty()) return Stats{0, 0, 0};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return Stats{v.front(), median, v.back()};
}

// How far the median of one run's rounds can be trusted: the range
// between the k-th lowest and the k-th highest round holds the median of
// what the rounds were drawn from with probability
// 1 - 2 P(Binomial(n, 1/2) < k), whatever their distribution, as long as
// the rounds are independent and alike (a disk or machine whose other work
// changes in the middle of the run breaks that, and then the range says too
// little). k is the largest whose probability is at least `wanted`; with
// too few rounds for that, k is 1 (the lowest and highest) and
// `confidence` says what that is worth (0 for fewer than 2 rounds).
struct MedianRange {
  double low = 0, high = 0, confidence = 0;
};
inline MedianRange median_range(std::vector<double> v, double wanted = 0.9) {
  MedianRange r;
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // P(X = i) of X ~ Binomial(n, 1/2), through logarithms (2^-n underflows
  // for long runs).
  auto p = [n](size_t i) {
    return std::exp(std::lgamma(double(n) + 1) - std::lgamma(double(i) + 1) - std::lgamma(double(n - i) + 1) -
                    double(n) * std::log(2.0));
  };
  double below = 0;  // P(X < j)
  size_t k = 0;
  for (size_t j = 1; 2 * j <= n; ++j) {
    below += p(j - 1);
    const double c = 1 - 2 * below;
    if (j > 1 && c < wanted) break;
    k = j;
    r.confidence = std::max(0.0, c);
  }
  if (k == 0) k = 1;  // a single round: the range is that round, worth nothing
  r.low = v[k - 1];
  r.high = v[n - k];
  return r;
}

// Microseconds of the calling thread's CPU time per round, over `samples`
// batches of `batch` rounds.
template <typename Fn>
std::vector<double> measure(int samples, int batch, Fn fn) {
  std::vector<double> out;
  for (int s = 0; s < samples; ++s) {
    const int64_t t0 = thread_cpu_ns();
    for (int b = 0; b < batch; ++b) {
      fn();
      asm volatile("" ::: "memory");  // every round's stores happen
    }
    out.push_back(double(thread_cpu_ns() - t0) / 1000.0 / batch);
  }
  return out;
}

// The system's figure and its peer's, round by round.
struct Pairs {
  std::vector<double> ours, peer;

  void add(double o, double p) {
    ours.push_back(o);
    peer.push_back(p);
  }
  // One more round: one figure of `o()` and one of `p()`, the order
  // switched every round (so that neither always runs on a cache or a
  // machine the other left behind).
  template <typename Ours, typename Peer>
  void round(Ours o, Peer p) {
    double a, b;
    if (ours.size() % 2 == 0) {
      a = o();
      b = p();
    } else {
      b = p();
      a = o();
    }
    add(a, b);
  }
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) r.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0.0);
    return r;
  }
};

// `rounds` rounds of `ours()` and `peer()` (Pairs::round).
template <typename Ours, typename Peer>
Pairs paired_rounds(int rounds, Ours ours, Peer peer) {
  Pairs p;
  for (int r = 0; r < rounds; ++r) p.round(ours, peer);
  return p;
}

// Batches of `batch` rounds of `ours` and of `peer`, paired sample by
// sample (microseconds of this thread's CPU time per round).
template <typename Ours, typename Peer>
Pairs paired_batches(int samples, int batch, Ours ours, Peer peer) {
  return paired_rounds(samples, [&] { return measure(1, batch, ours)[0]; },
                       [&] { return measure(1, batch, peer)[0]; });
}

// Prints the two sides and the verdict:
//   <indent><what>: min .. median .. max <unit>
//   <indent>peer, <peer>: min .. median .. max <unit>
//   <indent>ratio over N paired rounds: min .. median .. max; goal at most G: met
// The goal is judged on the median ratio (at least G when `at_least`).
// A round whose figures are not both above zero (a difference lost in the
// machine's noise) has no ratio: then the goal is not judged; nor is it
// when fewer than `rounds_wanted` rounds were kept (a benchmark that leaves
// rounds out). Returns whether it is met.
inline bool verdict(const char* indent, const char* what, const char* peer, const Pairs& p, double goal,
                    const char* unit, bool at_least = false, size_t rounds_wanted = 0) {
  const Stats o = stats(p.ours), q = stats(p.peer), r = stats(p.ratios());
  std::printf("%s%s: min %.3f  median %.3f  max %.3f %s\n", indent, what, o.min, o.median, o.max, unit);
  std::printf("%speer, %s: min %.3f  median %.3f  max %.3f %s\n", indent, peer, q.min, q.median, q.max, unit);
  if (p.ours.size() < rounds_wanted) {
    std::printf("%sratio not judged: %zu of %zu rounds kept (the rest left out; ratios of those kept: min %.2f  "
                "median %.2f  max %.2f)\n",
                indent, p.ours.size(), rounds_wanted, r.min, r.median, r.max);
    std::fflush(stdout);
    return false;
  }
  size_t unmeasured = 0;
  for (size_t i = 0; i < p.ours.size() && i < p.peer.size(); ++i) unmeasured += p.ours[i] > 0 && p.peer[i] > 0 ? 0 : 1;
  if (unmeasured > 0 || p.ours.empty()) {
    std::printf("%sratio not judged: %zu of %zu rounds gave a figure of zero or less (lost in the machine's noise: "
                "longer rounds)\n",
                indent, unmeasured, p.ours.size());
    std::fflush(stdout);
    return false;
  }
  const bool met = at_least ? r.median >= goal : r.median <= goal;
  std::printf("%sratio over %zu paired rounds: min %.2f  median %.2f  max %.2f; goal %s %.2f: %s\n", indent,
              p.ratios().size(), r.min, r.median, r.max, at_least ? "at least" : "at most", goal,
              met ? "met" : "missed");
  std::fflush(stdout);
  return met;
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
