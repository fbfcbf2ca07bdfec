// Benchmark (run by hand, not a test) of the menu's screen driver.
//
//   kiv_bench_menu_screen [--samples N] [--batch B]
//
// In a root of its own, the board's framebuffer model at 1024 x 768 and the
// driver opened on it (the mapped file "/dev/fb1"). In the same run:
//   1. a full-screen FillRect through the driver (the palette index turned
//      into RGB565 by the subdriver), against a plain loop storing one
//      RGB565 value into the same pixels;
//   2. 720-pixel DrawArea bands (720 x 16 palette indices, the font
//      classes' text band; 48 of them cover 720 x 768) through the driver,
//      against a plain loop doing the same work: each index of the same
//      band looked up in the same table (the driver's palette in RGB565,
//      fblin565_pixel) and stored.
// Goal for both: driver / plain at most 2. Each sample is a batch of B
// rounds (default 20) through the driver and one of the plain loop, the
// two switching their order every sample, timed by this thread's CPU time;
// min, median and max of N samples (default 50), in microseconds a round,
// and of the samples' own ratios, the goal judged on their median.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bench_stats.h"
#include "base/root.h"
#include "board/screen.h"
#include "board/screen_devices.h"
#include "menu/core/screen/fblin565.h"
#include "menu/core/screen/osdfb.h"

namespace {

using namespace kiv;
using namespace kiv::menu;

constexpr int kW = 1024, kH = 768, kBandW = 720, kBandH = 16;

}  // namespace

int main(int argc, char** argv) {
  int samples = 50, batch = 20;
  kiv::bench::options(argc, argv, &samples, &batch);
  char dir[] = "/tmp/kvb.XXXXXX";
  if (!::mkdtemp(dir) || root_set(dir) != 0 || root_make_dirs() != 0) {
    std::fprintf(stderr, "bench: no root\n");
    return 1;
  }
  board::screen::DisplayFile d;
  d.w = kW;
  d.h = kH;
  board::screen::write_display_file(d);
  board::screen_devices_add();
  if (osdfb_open(&scrdev) != &scrdev) {
    std::fprintf(stderr, "bench: the screen did not open\n");
    return 1;
  }
  std::vector<winsys::GdPalEntry> pal(256);
  for (int i = 0; i < 256; ++i)
    pal[size_t(i)] = winsys::GdPalEntry{uint8_t(16 + i * 219 / 255), uint8_t(i), uint8_t(255 - i), 0};
  osdfb_setpalette(&scrdev, 0, 256, pal.data());
  auto* fb = static_cast<uint16_t*>(fb_psd.addr);
  const int line = fb_psd.linelen;

  // 1. Full-screen fills.
  int round = 0;
  const bench::Pairs fill = bench::paired_batches(
      samples, batch, [&] { osdfb_fillrect(&scrdev, 0, 0, kW - 1, kH - 1, 20 + round++ % 7); },
      [&] {
        const uint16_t v = fblin565_pixel[20 + round++ % 7];
        for (int y = 0; y < kH; ++y) {
          uint16_t* p = fb + size_t(y) * size_t(line);
          for (int x = 0; x < kW; ++x) p[x] = v;
        }
      });

  // 2. 720-pixel bands of palette indices.
  std::vector<uint8_t> band(size_t(kBandW) * kBandH);
  for (size_t i = 0; i < band.size(); ++i) band[i] = uint8_t((i * 37 + i / kBandW * 11) & 0xFF);
  const bench::Pairs area = bench::paired_batches(
      samples, batch,
      [&] {
        winsys::GdDrawArea a;
        a.w = kBandW;
        a.h = kBandH;
        a.pixels = band.data();
        a.pitch = kBandW;
        for (int y = 0; y + kBandH <= kH; y += kBandH) {
          a.dstx = 100;
          a.dsty = y;
          osdfb_drawarea(&scrdev, &a);
        }
      },
      [&] {
        for (int y = 0; y + kBandH <= kH; y += kBandH)
          for (int j = 0; j < kBandH; ++j) {
            uint16_t* p = fb + size_t(y + j) * size_t(line) + 100;
            const uint8_t* s = band.data() + size_t(j) * kBandW;
            for (int x = 0; x < kBandW; ++x) p[x] = fblin565_pixel[s[x]];
          }
      });

  std::printf("screen 1024 x 768 RGB565 (load average %s), %d samples of %d rounds, this thread's CPU time\n",
              bench::load_average().c_str(), samples, batch);
  std::printf("full-screen FillRect\n");
  bench::verdict("  ", "through the driver", "a plain loop storing one RGB565 value", fill, 2.0, "us");
  std::printf("720-pixel DrawArea bands (48 x 720 x 16)\n");
  bench::verdict("  ", "through the driver", "a plain loop looking each index up in the same table", area, 2.0, "us");
  osdfb_close(&scrdev);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
