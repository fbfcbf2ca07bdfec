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

  std::vector<double> paint, fill, step, paint2, checker;
  bool wide = false;
  region_down(reg, dc, 1, reg.g.mx + 2, reg.g.my + 2);
  for (int s = 0; s < samples; ++s) {
    paint.push_back(kiv::bench::measure(1, batch, [&] { region_paint(reg, dc); })[0]);
    fill.push_back(kiv::bench::measure(1, batch, [&] { FillRect(dc, &all, GetStockObject(12)); })[0]);
    step.push_back(kiv::bench::measure(1, batch, [&] {
      wide = !wide;
      const int c = wide ? 12 : 11;
      region_move(reg, dc, reg.g.mx + c * reg.g.cw + reg.g.cw / 2, reg.g.my + 8 * reg.g.ch + reg.g.ch / 2);
    })[0]);
    paint2.push_back(kiv::bench::measure(1, batch, [&] { region_paint(reg, dc); })[0]);
    for (int r = 0; r < 16; ++r) rows[r] = r % 2 ? 0x155555u : 0x2AAAAAu;
    checker.push_back(kiv::bench::measure(1, batch, [&] { region_paint(reg, dc); })[0]);
    for (int r = 0; r < 16; ++r) rows[r] = 0x7FFu;
  }
  paint.insert(paint.end(), paint2.begin(), paint2.end());
  const auto ps = kiv::bench::stats(paint), fs = kiv::bench::stats(fill), ss = kiv::bench::stats(step);
  const auto cs = kiv::bench::stats(checker);
  std::printf("motion region editor drawing benchmark (load average %s, %d samples of %d rounds)\n",
              kiv::bench::load_average().c_str(), samples, batch);
  std::printf("  scene: 720 x 576, 22 x 16 cells, %d marked (columns 0-10; checker: every other cell)\n",
              region_count(reg));
  std::printf("  full paint of the grid   min %8.1f  median %8.1f  max %8.1f us\n", ps.min, ps.median, ps.max);
  std::printf("  full paint, checker      min %8.1f  median %8.1f  max %8.1f us\n", cs.min, cs.median, cs.max);
  std::printf("  FillRect of the screen   min %8.1f  median %8.1f  max %8.1f us\n", fs.min, fs.median, fs.max);
  std::printf("  drag step (one column)   min %8.1f  median %8.1f  max %8.1f us\n", ss.min, ss.median, ss.max);
  const double r1 = ps.median / fs.median, r2 = ss.median / ps.median;
  const double r3 = cs.median / fs.median;
  std::printf("  ratio paint / fill: %.2f (goal <= 2): %s\n", r1, r1 <= 2 ? "met" : "NOT met");
  std::printf("  ratio checker paint / fill: %.2f (goal <= 2): %s\n", r3, r3 <= 2 ? "met" : "NOT met");
  std::printf("  ratio step / paint: %.3f (goal <= 0.2): %s\n", r2, r2 <= 0.2 ? "met" : "NOT met");
  ReleaseDC(w, dc);
  MwClose();
  return 0;
}
