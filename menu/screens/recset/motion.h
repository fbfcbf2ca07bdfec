// The motion and video-loss setup MOTIONDCT (per channel and alarm kind:
// the alarm record, the armed week of two ranges a day, for motion the
// sensitivity, and the channel's motion area) and the full-screen region
// editor REGIONSET (a 22 x 16 grid over the channel's live picture, one
// bit per cell). See docs/menu_recset.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "menu/core/link/screen_kind.h"
#include "winsys/types.h"

namespace kiv::menu {

int motiondct_register();
winsys::HWND motiondct_create(winsys::HWND opener);
winsys::HWND motiondct_window();
// The gets of the shown channel and kind (with the area: also the motion
// area); the loaded state cleared.
void motiondct_request(bool with_area);
void motiondct_alarm_exchange(winsys::HWND w, bool collect);
// false: a range whose start is not below its end (collect).
bool motiondct_sched_exchange(winsys::HWND w, bool collect);
std::string motiondct_json();

constexpr int kRegionCols = 22, kRegionRows = 16, kRegionCells = kRegionCols * kRegionRows;

// The grid on a screen: margins, cell size, the screen's size.
struct region_geom_t {
  int mx = 0, my = 0, cw = 0, ch = 0, w = 0, h = 0;
};
region_geom_t region_geometry(int screen_w, int screen_h, ScreenKind kind);
// Cell (c, r)'s face between its grid lines (the outer cells to the edge).
winsys::RECT region_cell_rect(const region_geom_t& g, int c, int r);

// The editor's state, apart from its window (tests and the benchmark drive
// it on a drawing context of their own).
struct region_t {
  uint32_t* rows = nullptr;  // 16 rows, bit c = column c; bits 22-31 untouched
  region_geom_t g;
  int cur_c = 0, cur_r = 0;
  int drag = 0;  // 0 none, 1 marking (left button), 2 clearing (right button)
  int sc = 0, sr = 0, ec = 0, er = 0;  // drag start and end cells
  std::vector<uint8_t> band;           // the rows of a band a paint composes (kept for the next)
};
bool region_marked(const region_t& r, int c, int row);
int region_count(const region_t& r);
// The whole grid: each band of cells with the grid lines through it, the
// line below it, then the cursor.
void region_paint(region_t& r, winsys::HDC dc);
// Keys: 13 toggles the cursor cell, 37-40 move the cursor (not past the
// grid's edge). true when handled.
bool region_key(region_t& r, winsys::HDC dc, int key);
// Mouse at client (x, y): a button down (1 left, 2 right), a move, a
// button up.
void region_down(region_t& r, winsys::HDC dc, int button, int x, int y);
void region_move(region_t& r, winsys::HDC dc, int x, int y);
void region_up(region_t& r, winsys::HDC dc, int button);

void regionset_register();
// The editor over the whole screen for `channel`, editing the 16 rows of
// `rows` in place; the opener disabled until it goes.
winsys::HWND regionset_create(winsys::HWND opener, int channel, uint32_t* rows);
winsys::HWND regionset_window();
std::string regionset_json();

}  // namespace kiv::menu
