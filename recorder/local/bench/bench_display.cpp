// Benchmark (run by hand, not a test): what the monitor's painting of the
// live layout at start (split 3, eight cameras in the nine-window split on a
// 1024 x 768 VGA output) costs, against libswscale scaling the same camera
// pictures into the same windows in a bare loop, in one run.
//
//   kiv_bench_display [pictures] [--rounds R]
//
// R rounds (default 7), each a batch of back-to-back paints by the painter
// and a batch of the bare loop over as many pictures, the two alternating
// which goes first. The painter's figure is the CPU time of its thread
// ("board_monitor") per picture, the bare loop's that of this thread (its
// only one); each round gives a ratio. Goal: the painter at most 1.5 times
// the bare loop (the median ratio).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/bench_stats.h"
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

}  // namespace

int main(int argc, char** argv) {
  int pictures = 400, rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      pictures = std::max(10, std::atoi(argv[i]));
  }
  TempRoot root;
  ConsoleCapture quiet;
  if (!root.ok() || board::board_start() != 0 || core::config_init("config8.txt") != 0) return 1;
  core::sys_out_vga = 1;
  core::sysVideoFormat = 0;
  if (local::multiwin_layout_start() != 0) return 1;
  board::display_sync();

  // The bare loop: the same pictures (drawn once, at the size the painter
  // draws each window's) scaled into the same windows of the output as the
  // painter scales them (the layout's windows as the display model holds
  // them), into a frame of the output's size.
  const board::DisplayState st = board::display_state();
  struct Window {
    enc::Picture pic;
    int x, y, w, h;
    SwsContext* sws = nullptr;
  };
  std::vector<Window> windows;
  enc::SceneState scene;
  enc::SceneTime at;
  at.clock = "12:00:00";
  for (int c = 0; c < 8; ++c) {
    const board::DispWindow& win = st.live[c];
    if (!win.shown) continue;
    const int x0 = std::max(0, win.x), y0 = std::max(0, win.y);
    const int dw = std::min(st.width, win.x + win.w) - x0, dh = std::min(st.height, win.y + win.h) - y0;
    if (dw <= 0 || dh <= 0) continue;
    const int sw = std::clamp((win.src_w > 0 ? win.src_w : win.w) & ~1, 16, 720);
    const int sh = std::clamp((win.src_h > 0 ? win.src_h : win.h) & ~1, 16, 576);
    Window w{enc::Picture{}, x0, y0, dw, dh};
    w.pic.resize(sw, sh);
    enc::render(scene, c, true, at, w.pic);
    w.sws = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr,
                           nullptr);
    if (w.sws == nullptr) return 1;
    windows.push_back(std::move(w));
  }
  if (windows.empty() || st.width <= 0 || st.height <= 0) return 1;
  std::vector<uint8_t> frame(size_t(st.width) * size_t(st.height) * 3);
  int64_t paint_wall_us = 0;
  const bench::Pairs pairs = bench::paired_rounds(
      rounds,
      [&] {
        // The painter, back to back.
        const int64_t paint0 = bench::task_cpu_us(::getpid(), "board_monitor");
        const int64_t wall0 = bench::mono_us();
        for (int i = 0; i < pictures; ++i) board::display_sync();
        paint_wall_us += bench::mono_us() - wall0;
        return double(bench::task_cpu_us(::getpid(), "board_monitor") - paint0) / 1000.0 / pictures;
      },
      [&] {
        const int64_t bare0 = bench::thread_cpu_us();
        for (int i = 0; i < pictures; ++i) {
          for (const Window& w : windows) {
            const enc::Picture& p = w.pic;
            const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
            const int ss[3] = {p.w, (p.w + 1) / 2, (p.w + 1) / 2};
            uint8_t* dst[1] = {frame.data() + (size_t(w.y) * size_t(st.width) + size_t(w.x)) * 3};
            const int ds[1] = {st.width * 3};
            sws_scale(w.sws, src, ss, 0, p.h, dst, ds);
          }
        }
        return double(bench::thread_cpu_us() - bare0) / 1000.0 / pictures;
      });
  for (Window& w : windows) sws_freeContext(w.sws);
  local::multiwin_module_stop();
  board::board_stop();

  std::printf("pictures of the live layout at start (%dx%d, %zu windows of %dx%d from %dx%d): %d a round, %d rounds "
              "(load average %s); the painter's wall time %.3f ms a picture\n",
              st.width, st.height, windows.size(), windows[0].w, windows[0].h, windows[0].pic.w, windows[0].pic.h,
              pictures, rounds, bench::load_average().c_str(), double(paint_wall_us) / 1000.0 / (pictures * rounds));
  bench::verdict("", "painter (board_monitor thread), CPU per picture",
                 "bare loop: libswscale scaling the same pictures into the same windows", pairs, kGoal, "ms");
  return 0;
}
