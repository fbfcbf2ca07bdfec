// Benchmark (run by hand, not a test): what the monitor's painting of the
// live layout at start (split 3, eight cameras in the nine-window split on a
// 1024 x 768 VGA output) costs, against libswscale scaling the same camera
// pictures into the same windows in a bare loop, in one run.
//
//   kiv_bench_display [pictures]
//
// The painter's cost is the CPU time of its thread ("board_monitor") over
// back-to-back paints; the bare loop's is this thread's. Goal: the painter
// at most 1.5 times the bare loop.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/console.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/display.h"
#include "board/encoder/scene.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "local/multiwin.h"

using namespace kiv;
namespace enc = kiv::board::enc;

namespace {

constexpr double kGoal = 1.5;  // the painter against the bare loop

int64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time (µs) of this process's thread with the given name.
int64_t thread_cpu_us(const char* name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int64_t out = -1;
  const long tick = ::sysconf(_SC_CLK_TCK);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < s.size()) {
      size_t sp = s.find(' ', at);
      if (sp == std::string::npos) sp = s.size();
      f.push_back(s.substr(at, sp - at));
      at = sp + 1;
    }
    if (f.size() > 13) out = (std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) * 1000000 / tick;
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  TempRoot root;
  ConsoleCapture quiet;
  if (!root.ok() || board::board_start() != 0 || core::config_init("config8.txt") != 0) return 1;
  core::sys_out_vga = 1;
  core::sysVideoFormat = 0;
  if (local::multiwin_layout_start() != 0) return 1;
  board::display_sync();

  // The painter, back to back.
  const int64_t paint0 = thread_cpu_us("board_monitor");
  const int64_t wall0 = clock_ns(CLOCK_MONOTONIC);
  for (int i = 0; i < pictures; ++i) board::display_sync();
  const int64_t wall_paint = clock_ns(CLOCK_MONOTONIC) - wall0;
  const int64_t paint_us = thread_cpu_us("board_monitor") - paint0;

  // The bare loop: the same eight pictures (drawn once) scaled into the
  // same windows of a frame of the same size.
  std::vector<enc::Picture> pics(8);
  enc::SceneState scene;
  enc::SceneTime at;
  at.clock = "12:00:00";
  for (int c = 0; c < 8; ++c) {
    pics[size_t(c)].resize(352, 288);
    enc::render(scene, c, true, at, pics[size_t(c)]);
  }
  std::vector<uint8_t> frame(size_t(1024) * 768 * 3);
  SwsContext* sws = sws_getContext(352, 288, AV_PIX_FMT_YUV420P, 340, 256, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  const int64_t bare0 = clock_ns(CLOCK_THREAD_CPUTIME_ID) / 1000;
  for (int i = 0; i < pictures; ++i) {
    for (int c = 0; c < 8; ++c) {
      const enc::Picture& p = pics[size_t(c)];
      const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
      const int ss[3] = {352, 176, 176};
      uint8_t* dst[1] = {frame.data() + (size_t((c / 3) * 256) * 1024 + size_t((c % 3) * 342)) * 3};
      const int ds[1] = {1024 * 3};
      sws_scale(sws, src, ss, 0, 288, dst, ds);
    }
  }
  const int64_t bare_us = clock_ns(CLOCK_THREAD_CPUTIME_ID) / 1000 - bare0;
  sws_freeContext(sws);
  local::multiwin_module_stop();
  board::board_stop();

  std::fprintf(stderr, "pictures of the 8-window live layout (1024x768): %d\n", pictures);
  std::fprintf(stderr, "painter:   %.3f ms CPU per picture (%.3f ms wall)\n", paint_us / 1000.0 / pictures,
               wall_paint / 1e6 / pictures);
  std::fprintf(stderr, "bare scale: %.3f ms CPU per picture\n", bare_us / 1000.0 / pictures);
  const double ratio = double(paint_us) / double(std::max<int64_t>(bare_us, 1));
  std::fprintf(stderr, "ratio painter / bare scale: %.2f, goal at most %.1f: %s\n", ratio, kGoal,
               ratio <= kGoal ? "met" : "NOT met");
  return 0;
}
