// Benchmark (run by hand, not a test) of opening a settings screen.
//
//   kiv_bench_menu_kit [--samples N] [--batch B] [FONTS_DIR]
//
// On a 720 x 576 in-memory screen with English's font: the motion setup's
// window (46 controls of the tables: labels, buttons, check boxes, EDITs,
// combos, lists) opened by the kit's screen rules (parent blocked, window
// at its rectangle, controls made by kind from the tables, grid synced,
// home focused) and the loop run until nothing is left: its first full
// paint. Against it, in the same run, the repaint of the same finished
// screen (InvalidateRect and the loop). Each open is followed by closing
// the screen, outside the timed part. Each sample is a batch of B opens
// and a batch of B repaints, the two switching their order every sample,
// timed by this thread's CPU time; min, median and max of N samples and of
// the samples' own ratios. Goal: open / repaint at most 2.5 (the median
// ratio).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bench_stats.h"
#include "base/clock.h"
#include "base/temp_root.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/fonts.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/screen/osdfb.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/sheet/layout.h"
#include "winsys/memscreen.h"
#include "winsys/winsys.h"

namespace {

using namespace kiv::menu;
using namespace kiv::winsys;

constexpr int kWindowId = 34;  // MOTIONDCT
focus_grid_t g_grid;
uint16_t g_ids[LANG_LABELS + 8];

LRESULT screen_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) return 0;
  return dlg_default_proc(hwnd, msg, wp, lp, &g_grid, nullptr);
}

void pump() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
}

// The controls of the window by their kinds in the tables; the ids of the
// focusable ones make the grid (one row each).
int make_controls(HWND parent) {
  const sheet_window_t& w = sheet_windows[kWindowId];
  int made = 0, n = 0;
  HWND home = nullptr;
  for (int c = w.first; c <= w.last; ++c) {
    const std::string kind = sheet_kinds[c];
    const char* label = cur_lang_desc->labels[c];
    const win_rect_t& r = cur_lang_desc->ctrl_rects[c];
    const char* cls = nullptr;
    DWORD style = 0;
    int h = r.height;
    if (kind == "label" || kind == "centred") {
      cls = "STATIC";
      style = SS_TEXT | (kind == "centred" ? SS_CENTER : 0);
    } else if (kind == "button") {
      cls = "BUTTON", style = WS_BORDER | BS_TEXTCENTER;
    } else if (kind == "toggle") {
      cls = "BUTTON", style = WS_BORDER | BS_TOGGLE;
    } else if (kind == "check") {
      cls = "BUTTON", style = BS_AUTOCHECKBOX;
    } else if (kind == "list") {
      cls = "LISTBOX", style = WS_BORDER;
    } else if (kind == "edit") {
      cls = "EDIT", style = WS_BORDER;
    } else if (kind == "combo") {
      cls = "COMBOBOX", h = 22;
    }
    if (!cls) continue;
    HWND ctl = CreateWindowEx(0, cls, label, WS_CHILD | WS_VISIBLE | style, r.x, r.y, r.width, h, parent, c, nullptr,
                              nullptr);
    if (!ctl) continue;
    ++made;
    if (std::string(cls) != "STATIC") {
      if (!home) home = ctl;
      g_ids[n++] = uint16_t(c);
      g_ids[n++] = kGridEnd;
    }
  }
  screen_set_grid(parent, &g_grid, home, uint16_t(n / 2), g_ids);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 50, batch = 20;
  kiv::bench::options(argc, argv, &samples, &batch);
  const std::string fonts = argc % 2 == 0 ? argv[argc - 1] : KIV_FONTS_DIR;
  kiv::TempRoot root;
  std::error_code ec;
  if (!root.ok() || (std::filesystem::create_directory_symlink(std::filesystem::absolute(fonts),
                                                               root.dir() + "/fonts", ec),
                     ec)) {
    std::fprintf(stderr, "kiv_bench_menu_kit: no root for the fonts %s\n", fonts.c_str());
    return 1;
  }
  MemScreen screen(720, 576);
  MwDrivers drivers;
  drivers.screen = screen.device();
  MwSetDrivers(drivers);
  GdClearFontClasses();
  font_classes_register();
  if (MwOpen() != 0) {
    std::fprintf(stderr, "kiv_bench_menu_kit: the engine did not open\n");
    return 1;
  }
  screen_kind_set(RECT{0, 0, 720, 576});
  HDC screen_dc = GetDC(nullptr);
  GdSetPalette(MwGetDCDevice(screen_dc), 0, MENU_PALETTE_FIRST, osd_system_palette);
  GdSetPalette(MwGetDCDevice(screen_dc), MENU_PALETTE_FIRST, MENU_PALETTE_SIZE, menu_palette(0));
  ReleaseDC(nullptr, screen_dc);
  if (select_language(kLangEnglish) != 0) {
    std::fprintf(stderr, "kiv_bench_menu_kit: no font\n");
    return 1;
  }
  MwRegisterButtonControl();
  MwRegisterStaticControl();
  MwRegisterEditControl();
  MwRegisterListboxControl();
  MwRegisterComboboxControl();
  msgbox_register();
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = screen_proc;
  wc.hbrBackground = GetStockObject(4);
  wc.lpszClassName = "BENCHSCREEN";
  RegisterClass(&wc);
  // The parent the screen blocks: a full-screen window as the live view's.
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "BENCHMAIN";
  RegisterClass(&wc);
  HWND main = CreateWindowEx(0, "BENCHMAIN", "", WS_VISIBLE, 0, 0, 720, 576, nullptr, 3, nullptr, nullptr);
  pump();

  int controls = 0;
  HWND shown = nullptr;
  auto open = [&] {
    shown = screen_open(main, "BENCHSCREEN", kWindowId);
    controls = make_controls(shown);
    pump();
  };
  auto close = [&] {
    DestroyWindow(shown);
    dlg_unblock(main);
    pump();
  };
  auto repaint = [&] {
    InvalidateRect(shown, nullptr, TRUE);
    pump();
  };
  // Interleaved, so that both see the same machine: a batch of opens (each
  // closed again untimed), a batch of repaints of a finished screen.
  kiv::bench::Pairs pairs;
  for (int s = 0; s < samples; ++s) {
    pairs.round(
        [&] {
          int64_t total = 0;
          for (int i = 0; i < batch; ++i) {
            const int64_t t0 = kiv::bench::thread_cpu_ns();
            open();
            total += kiv::bench::thread_cpu_ns() - t0;
            close();
          }
          return double(total) / 1000.0 / batch;
        },
        [&] {
          open();
          const double r = kiv::bench::measure(1, batch, repaint)[0];
          close();
          return r;
        });
  }
  std::printf("menu screen open benchmark (load average %s, %d samples of %d rounds, this thread's CPU time)\n",
              kiv::bench::load_average().c_str(), samples, batch);
  std::printf("  scene: window %d of the tables, %d controls, English's font, 720 x 576\n", kWindowId, controls);
  kiv::bench::verdict("  ", "open to its first full paint", "repaint of the same finished screen", pairs, 2.5, "us");
  MwClose();
  return 0;
}
