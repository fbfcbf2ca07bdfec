// Benchmark (run by hand, not a test) of the window system's painting.
//
//   kiv_bench_winsys [--samples N] [--batch B]
//
// On a 1024 x 768 in-memory screen: a dialog of 500 x 400 with a caption
// and forty bordered controls in five columns, its right half under a
// popup. One repaint is InvalidateRect of the dialog (it lacks
// WS_CLIPCHILDREN, so the controls paint again after it) and the loop run
// until nothing is left: the dialog's erase and the forty WM_PAINTs, each
// through its own device context clipped to what shows of its window.
// Against it, in the same run:
//   1. the very fills the repaint handed to the screen, replayed as
//      unclipped FillRects (the screen's context): the same pixels without
//      the window system. Goal: repaint / (1) at most 1.5.
//   2. for comparison, one unclipped FillRect of the dialog's whole
//      rectangle (more pixels, but in one call of long rows).
//   3. for comparison, an empty pass of the loop (PeekMessage with nothing
//      to do): the look at input (a select) that every repaint starts
//      with, a system call whose price depends on the machine more than
//      anything else here.
// Each sample is a batch of B rounds (default 50) of each of the four, one
// after the other, timed by this thread's CPU time; min, median and max of
// N samples (default 100), per round. Each sample gives its own ratios
// (the repaint's batch against the other batches of the same sample); the
// goal is judged on the median of the samples' ratios.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bench_stats.h"
#include "base/clock.h"
#include "winsys/winsys.h"

namespace {

using namespace kiv::winsys;

LRESULT dialog_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

LRESULT control_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND: return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      FillRect(dc, &rc, GetStockObject(GetDlgCtrlID(hwnd) % 2 ? WHITE_BRUSH : GRAY_BRUSH));
      EndPaint(hwnd, &ps);
      return 0;
    }
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

void pump() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

namespace bench = kiv::bench;
using bench::measure;
using bench::stats;
using bench::Stats;

std::vector<RECT> g_fills;
void (*g_inner_fill)(PSD, int, int, int, int, GdPixel) = nullptr;
void recording_fill(PSD psd, int x1, int y1, int x2, int y2, GdPixel c) {
  g_fills.push_back(RECT{x1, y1, x2 + 1, y2 + 1});
  g_inner_fill(psd, x1, y1, x2, y2, c);
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 100, batch = 50;
  kiv::bench::options(argc, argv, &samples, &batch);
  MemScreen screen(1024, 768);
  ScreenDevice recording = *screen.device();
  g_inner_fill = recording.FillRect;
  MwDrivers d;
  d.screen = &recording;
  MwSetDrivers(d);
  if (MwOpen() != 0) {
    std::fprintf(stderr, "cannot open the engine\n");
    return 1;
  }
  WNDCLASS wc;
  wc.lpfnWndProc = dialog_proc;
  wc.hbrBackground = GetStockObject(BLACK_BRUSH);
  wc.lpszClassName = "DIALOG";
  RegisterClass(&wc);
  wc.lpfnWndProc = control_proc;
  wc.hbrBackground = GetStockObject(WHITE_BRUSH);
  wc.lpszClassName = "CONTROL";
  RegisterClass(&wc);
  HWND dlg = CreateWindowEx(0, "DIALOG", "SETUP", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 150, 500, 400, nullptr, 26,
                            nullptr, nullptr);
  for (int i = 0; i < 40; ++i)
    CreateWindowEx(0, "CONTROL", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10 + (i % 5) * 96, 8 + (i / 5) * 44, 88, 36,
                   dlg, 100 + i, nullptr, nullptr);
  // The popup covers the dialog's right half and more.
  CreateWindowEx(0, "CONTROL", "", WS_POPUP | WS_VISIBLE | WS_BORDER, 450, 120, 320, 460, dlg, 7, nullptr, nullptr);
  pump();

  RECT dialog_rect;
  GetWindowRect(dlg, &dialog_rect);
  auto repaint = [&] {
    InvalidateRect(dlg, nullptr, TRUE);
    pump();
  };
  // The fills one repaint hands to the screen.
  g_fills.clear();
  recording.FillRect = recording_fill;
  repaint();
  recording.FillRect = g_inner_fill;
  const std::vector<RECT> fills = g_fills;
  long pixels = 0;
  for (const RECT& r : fills) pixels += long(r.right - r.left) * (r.bottom - r.top);

  HDC screen_dc = GetDC(nullptr);
  HBRUSH brush = GetStockObject(LTGRAY_BRUSH);
  auto one_fill = [&] { FillRect(screen_dc, &dialog_rect, brush); };
  auto same_fills = [&] {
    for (const RECT& r : fills) FillRect(screen_dc, &r, brush);
  };

  auto empty_pass = [] {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_REMOVE);
  };

  // Interleaved, so that the four see the same machine; the first two
  // switch their order every sample.
  bench::Pairs same;  // repaint, the same pixels unclipped
  std::vector<double> one, look, bare_ratio, one_ratio;
  for (int s = 0; s < samples; ++s) {
    same.round([&] { return measure(1, batch, repaint)[0]; }, [&] { return measure(1, batch, same_fills)[0]; });
    one.push_back(measure(1, batch, one_fill)[0]);
    look.push_back(measure(1, batch, empty_pass)[0]);
    bare_ratio.push_back((same.ours.back() - look.back()) / same.peer.back());
    one_ratio.push_back(same.ours.back() / one.back());
  }
  ReleaseDC(nullptr, screen_dc);
  const Stats fs = stats(one), ls = stats(look), br = stats(bare_ratio), orr = stats(one_ratio);
  const long dialog_pixels = long(dialog_rect.right - dialog_rect.left) * (dialog_rect.bottom - dialog_rect.top);
  std::printf("window system repaint benchmark (load average %s, %d samples of %d rounds, this thread's CPU time)\n",
              kiv::bench::load_average().c_str(), samples, batch);
  std::printf("  scene: dialog %ld px, 40 controls, half under a popup; one repaint = %zu fills, %ld px\n",
              dialog_pixels, fills.size(), pixels);
  bench::verdict("  ", "repaint (invalidate + loop)", "the same fills as unclipped FillRects", same, 1.5, "us");
  std::printf("  for comparison: one unclipped FillRect of the dialog min %.1f  median %.1f  max %.1f us (repaint / "
              "it: min %.2f  median %.2f  max %.2f)\n",
              fs.min, fs.median, fs.max, orr.min, orr.median, orr.max);
  std::printf("  for comparison: an empty pass of the loop (a look at input) min %.1f  median %.1f  max %.1f us; "
              "repaint without it / the same fills: min %.2f  median %.2f  max %.2f\n",
              ls.min, ls.median, ls.max, br.min, br.median, br.max);
  MwClose();
  return 0;
}
