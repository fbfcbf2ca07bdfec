#include "base/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace kiv::clk {

namespace {

int64_t host_mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t host_real_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct State {
  // realtime = base_real + (host_mono - base_mono) * scale
  std::atomic<int64_t> base_mono{0};
  std::atomic<int64_t> base_real{0};
  std::atomic<double> scale{1.0};
  std::atomic<bool> init{false};
  std::mutex lock;
};

State& st() {
  static State s;
  return s;
}

void ensure_init() {
  State& s = st();
  if (s.init.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.init.load()) return;
  s.base_mono = host_mono_us();
  s.base_real = host_real_us();
  s.scale = 1.0;
  s.init.store(true, std::memory_order_release);
}

int64_t scaled_since_base() {
  State& s = st();
  double d = double(host_mono_us() - s.base_mono.load()) * s.scale.load();
  return int64_t(d);
}

}  // namespace

void configure(int64_t start_s, double scale) {
  State& s = st();
  std::lock_guard<std::mutex> lk(s.lock);
  s.base_mono = host_mono_us();
  s.base_real = start_s * 1000000;
  s.scale = (scale > 0 && std::isfinite(scale)) ? scale : 1.0;
  s.init.store(true, std::memory_order_release);
}

void init_from_env() {
  ensure_init();
  const char* start = std::getenv("KIV_CLOCK_START");
  const char* scale = std::getenv("KIV_TIME_SCALE");
  int64_t start_s = realtime_us() / 1000000;
  double sc = 1.0;
  if (start && *start) {
    char* end = nullptr;
    long long v = std::strtoll(start, &end, 10);
    if (end && *end == '\0' && v > 0) start_s = v;
  }
  if (scale && *scale) {
    char* end = nullptr;
    double v = std::strtod(scale, &end);
    if (end && *end == '\0' && v > 0 && v <= 1000) sc = v;
  }
  configure(start_s, sc);
}

double time_scale() {
  ensure_init();
  return st().scale.load();
}

int64_t realtime_us() {
  ensure_init();
  return st().base_real.load() + scaled_since_base();
}

void gettime(timeval* tv) {
  int64_t us = realtime_us();
  tv->tv_sec = time_t(us / 1000000);
  tv->tv_usec = suseconds_t(us % 1000000);
}

int settime_us(int64_t us) {
  ensure_init();
  State& s = st();
  std::lock_guard<std::mutex> lk(s.lock);
  int64_t since = scaled_since_base();
  s.base_real = us - since;
  return 0;
}

int settime(time_t t) { return settime_us(int64_t(t) * 1000000); }

int64_t monotonic_us() {
  ensure_init();
  return st().base_mono.load() + scaled_since_base();
}

int64_t thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t host_span_us(int64_t us) {
  if (us <= 0) return 0;
  double sc = time_scale();
  return int64_t(double(us) / sc);
}

void sleep_us(int64_t us) {
  int64_t host = host_span_us(us);
  if (host <= 0) return;
  timespec ts{time_t(host / 1000000), long((host % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kiv::clk
