// Benchmark (run by hand, not a test) of the motion region editor's drawing.
//
//   kiv_bench_menu_region [--samples N] [--batch B]
//
// On a 720 x 576 in-memory screen, the 22 x 16 grid with half of its cells
// marked, as a block (the left half, as a region is usually drawn) and as a
// checker (the most rectangles half the cells can need):
//   - a full paint of the grid against a FillRect of the whole screen, the
//     least any full paint costs (goal: paint / fill at most 2);
//   - one drag step (the pointer moving one cell on, so that one column of
//     a 12 x 9 rectangle joins or leaves the preview) against the full
//     paint (goal: step / paint at most 0.2).
#include <cstdio>
#include <vector>

#include "base/bench_stats.h"
#include "base/clock.h"
#include "menu/core/link/screen_kind.h"
#include "menu/screens/recset/motion.h"
#include "winsys/memscreen.h"
#include "winsys/winsys.h"

using namespace kiv::menu;
using namespace kiv::winsys;

int main(int argc, char** argv) {
  int samples = 50, batch = 50;
  kiv::bench::options(argc, argv, &samples, &batch);
  MemScreen screen(720, 576);
  MwDrivers drivers;
  drivers.screen = screen.device();
  MwSetDrivers(drivers);
  if (MwOpen() != 0) {
    std::fprintf(stderr, "kiv_bench_menu_region: the engine did not open\n");
    return 1;
  }
  screen_kind_set(RECT{0, 0, 720, 576});
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = DefWindowProc;
  wc.hbrBackground = GetStockObject(12);
  wc.lpszClassName = "BENCHREGION";
  RegisterClass(&wc);
  HWND w = CreateWindowEx(0, "BENCHREGION", "", WS_VISIBLE, 0, 0, 720, 576, nullptr, 35, nullptr, nullptr);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  HDC dc = GetDC(w);
  uint32_t rows[16];
  for (int r = 0; r < 16; ++r) rows[r] = 0x7FFu;
  region_t reg;
  reg.rows = rows;
  reg.g = region_geometry(720, 576, scr_kind);
  const RECT all{0, 0, 720, 576};

  kiv::bench::Pairs paint_fill, checker_fill, step_paint;
  bool wide = false;
  region_down(reg, dc, 1, reg.g.mx + 2, reg.g.my + 2);
  auto paint = [&] { return kiv::bench::measure(1, batch, [&] { region_paint(reg, dc); })[0]; };
  for (int s = 0; s < samples; ++s) {
    paint_fill.round(paint, [&] {
      return kiv::bench::measure(1, batch, [&] { FillRect(dc, &all, GetStockObject(12)); })[0];
    });
    const double step = kiv::bench::measure(1, batch, [&] {
      wide = !wide;
      const int c = wide ? 12 : 11;
      region_move(reg, dc, reg.g.mx + c * reg.g.cw + reg.g.cw / 2, reg.g.my + 8 * reg.g.ch + reg.g.ch / 2);
    })[0];
    step_paint.add(step, paint());
    for (int r = 0; r < 16; ++r) rows[r] = r % 2 ? 0x155555u : 0x2AAAAAu;
    checker_fill.add(paint(), paint_fill.peer.back());
    for (int r = 0; r < 16; ++r) rows[r] = 0x7FFu;
  }
  std::printf("motion region editor drawing benchmark (load average %s, %d samples of %d rounds, this thread's CPU "
              "time)\n",
              kiv::bench::load_average().c_str(), samples, batch);
  std::printf("  scene: 720 x 576, 22 x 16 cells, %d marked (columns 0-10; checker: every other cell)\n",
              region_count(reg));
  kiv::bench::verdict("  ", "full paint of the grid", "FillRect of the screen", paint_fill, 2.0, "us");
  kiv::bench::verdict("  ", "full paint, checker", "FillRect of the screen (the same sample's)", checker_fill, 2.0,
                      "us");
  kiv::bench::verdict("  ", "drag step (one column)", "full paint of the grid (right after it)", step_paint, 0.2,
                      "us");
  ReleaseDC(w, dc);
  MwClose();
  return 0;
}
