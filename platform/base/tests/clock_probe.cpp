// kiv_clock_probe: a small program of a root that tells the time it reads,
// for the clock's tests.
//   kiv_clock_probe [--writer]
// In the root named by KIV_ROOT it attaches to the root's clock as every
// program does (init_from_env), or with --writer powers the clock on as the
// recorder does, prints "ready", then answers one line per line read:
//   now       "now HOST_BEFORE REAL_US HOST_AFTER MONO_US SCALE SHARED NOW_S"
//             (HOST_*: the host's CLOCK_MONOTONIC around both reads, in us;
//             SHARED: 1 while it reads or writes the root's clock file)
//   set US    "set RC" after clk::settime_us(US)
// It ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/root.h"

namespace {

long long host_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv;
  if (root_init_from_env() != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::strcmp(argv[1], "--writer") == 0)
    clk::power_on_from_env();
  else
    clk::init_from_env();
  std::printf("ready\n");
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "now", 3) == 0) {
      // Both reads of the clock lie between the two of the host's, so that
      // each is bounded by them (a read after `after` could run a loaded
      // machine's preemption past the bound).
      const long long before = host_us();
      const long long real = clk::realtime_us();
      const long long mono = clk::monotonic_us();
      const long long after = host_us();
      const double scale = clk::time_scale();
      const bool shared = clk::on_root_clock();
      std::printf("now %lld %lld %lld %lld %.17g %d %lld\n", before, real, after, mono, scale, shared ? 1 : 0,
                  (long long)clk::now());
    } else if (std::strncmp(line, "set ", 4) == 0) {
      const int rc = clk::settime_us(std::strtoll(line + 4, nullptr, 10));
      std::printf("set %d\n", rc);
    } else {
      std::printf("what? %s", line);
    }
  }
  return 0;
}
