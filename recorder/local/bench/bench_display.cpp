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
          for (int c = 0; c < 8; ++c) {
            const enc::Picture& p = pics[size_t(c)];
            const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
            const int ss[3] = {352, 176, 176};
            uint8_t* dst[1] = {frame.data() + (size_t((c / 3) * 256) * 1024 + size_t((c % 3) * 342)) * 3};
            const int ds[1] = {1024 * 3};
            sws_scale(sws, src, ss, 0, 288, dst, ds);
          }
        }
        return double(bench::thread_cpu_us() - bare0) / 1000.0 / pictures;
      });
  sws_freeContext(sws);
  local::multiwin_module_stop();
  board::board_stop();

  std::printf("pictures of the 8-window live layout (1024x768): %d a round, %d rounds (load average %s); the "
              "painter's wall time %.3f ms a picture\n",
              pictures, rounds, bench::load_average().c_str(), double(paint_wall_us) / 1000.0 / (pictures * rounds));
  bench::verdict("", "painter (board_monitor thread), CPU per picture",
                 "bare loop: libswscale scaling the same 8 pictures into the same windows", pairs, kGoal, "ms");
  return 0;
}
