// REGIONSET: the motion area as a 22 x 16 grid over the channel's live
// picture shown full screen. Marked cells are painted, unmarked ones in the
// transparent colour through which the picture shows. Enter toggles the
// cursor cell, the arrows move the cursor, a left drag marks and a right
// drag clears a rectangle (previewed while it moves, stored on release).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/recset/motion.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 35, kClose = 456;
constexpr int kMarkedBrush = 8, kClearBrush = 12, kGridBrush = 0, kCursorBrush = 6;
// The palette indices of those stock brushes (docs/winsys.md), for the
// rows a paint composes itself.
constexpr uint8_t kMarkedIndex = 9, kClearIndex = 8, kGridIndex = 5;

struct RegionSet {
  HWND wnd = nullptr, opener = nullptr;
  HDC dc = nullptr;
  region_t r;
};
RegionSet& S() {
  static RegionSet s;
  return s;
}

void fill(HDC dc, int l, int t, int r, int b, int brush) {
  RECT rc{l, t, r, b};
  FillRect(dc, &rc, GetStockObject(brush));
}

bool in_rect(int c, int row, int c0, int r0, int c1, int r1) { return c >= c0 && c <= c1 && row >= r0 && row <= r1; }

// The four 2-pixel strips of the frame over the grid lines around cell (c, r).
std::array<RECT, 4> frame_strips(const region_geom_t& g, int c, int row) {
  const int x0 = g.mx + c * g.cw, y0 = g.my + row * g.ch;
  const int x1 = g.mx + (c + 1) * g.cw + 2, y1 = g.my + (row + 1) * g.ch + 2;
  return {RECT{x0, y0, x1, y0 + 2}, RECT{x0, y1 - 2, x1, y1}, RECT{x0, y0, x0 + 2, y1}, RECT{x1 - 2, y0, x1, y1}};
}

void frame(const region_t& r, HDC dc, int c, int row, int brush) {
  for (const RECT& s : frame_strips(r.g, c, row)) FillRect(dc, &s, GetStockObject(brush));
}

// The colour a cell shows: a drag's aim inside its previewed rectangle, else
// its stored state.
bool shown_marked(const region_t& r, int c, int row) {
  if (r.drag != 0 && in_rect(c, row, r.sc, r.sr, r.ec, r.er)) return r.drag == 1;
  return region_marked(r, c, row);
}

void fill_within(HDC dc, RECT rc, const RECT& area, int brush) {
  rc.left = std::max(rc.left, area.left), rc.top = std::max(rc.top, area.top);
  rc.right = std::min(rc.right, area.right), rc.bottom = std::min(rc.bottom, area.bottom);
  if (rc.right > rc.left && rc.bottom > rc.top) FillRect(dc, &rc, GetStockObject(brush));
}

// `area` of the window painted again as region_paint leaves it: the cells in
// the colours they show and the grid lines through them. The cells of the
// outer columns and rows reach the screen's edge, so a frame around one of
// them lies partly inside the cell, where no grid line runs.
void paint_area(const region_t& r, HDC dc, const RECT& area) {
  const region_geom_t& g = r.g;
  for (int row = 0; row < kRegionRows; ++row)
    for (int c = 0; c < kRegionCols; ++c)
      fill_within(dc, region_cell_rect(g, c, row), area, shown_marked(r, c, row) ? kMarkedBrush : kClearBrush);
  for (int k = 1; k < kRegionCols; ++k)
    fill_within(dc, RECT{g.mx + k * g.cw, 0, g.mx + k * g.cw + 2, g.h}, area, kGridBrush);
  for (int k = 1; k < kRegionRows; ++k)
    fill_within(dc, RECT{0, g.my + k * g.ch, g.w, g.my + k * g.ch + 2}, area, kGridBrush);
}

// The cursor taken away: what lies under its frame painted again.
void erase_frame(const region_t& r, HDC dc) {
  for (const RECT& s : frame_strips(r.g, r.cur_c, r.cur_r)) paint_area(r, dc, s);
}

void paint_cell(const region_t& r, HDC dc, int c, int row, bool marked) {
  const RECT rc = region_cell_rect(r.g, c, row);
  FillRect(dc, &rc, GetStockObject(marked ? kMarkedBrush : kClearBrush));
  // A cell of the outer columns or rows holds part of its cursor's frame.
  if (c == r.cur_c && row == r.cur_r) frame(r, dc, c, row, kCursorBrush);
}

int cell_col(const region_t& r, int x) { return std::max(0, (x - r.g.mx) / r.g.cw); }
int cell_row(const region_t& r, int y) { return std::max(0, (y - r.g.my) / r.g.ch); }

}  // namespace

region_geom_t region_geometry(int w, int h, ScreenKind kind) {
  region_geom_t g;
  g.w = w, g.h = h;
  g.cw = w / kRegionCols;
  g.ch = h / kRegionRows;
  switch (kind) {
    case ScreenKind::Vga800: g.mx = 4, g.my = 4; break;
    case ScreenKind::Vga1024: g.mx = 6; break;
    default: g.mx = 8; break;
  }
  return g;
}

RECT region_cell_rect(const region_geom_t& g, int c, int r) {
  RECT rc;
  rc.left = c == 0 ? 0 : g.mx + c * g.cw + 2;
  rc.right = c == kRegionCols - 1 ? g.w : g.mx + (c + 1) * g.cw;
  rc.top = r == 0 ? 0 : g.my + r * g.ch + 2;
  rc.bottom = r == kRegionRows - 1 ? g.h : g.my + (r + 1) * g.ch;
  return rc;
}

bool region_marked(const region_t& r, int c, int row) { return (r.rows[row] >> c) & 1; }

int region_count(const region_t& r) {
  int n = 0;
  for (int row = 0; row < kRegionRows; ++row) n += __builtin_popcount(r.rows[row] & ((1u << kRegionCols) - 1));
  return n;
}

void region_paint(region_t& r, HDC dc) {
  // Band by band from the top: a band of cells is drawn as an image whose
  // rows are all the same (cells and the grid lines through them), then
  // the line below it. Each pixel is drawn once (the cursor's frame aside),
  // in one call a band, and a band is still in the cache when its line is
  // drawn. The rows of the last two patterns composed are kept during the
  // paint: a band like one of them (a block, a checker) is not composed
  // again.
  const region_geom_t& g = r.g;
  if (g.w <= 0 || g.h <= 0) return;
  const size_t w = size_t(g.w);
  int tallest = 0;
  for (int row = 0; row < kRegionRows; ++row) {
    const RECT band = region_cell_rect(g, 0, row);
    tallest = std::max(tallest, std::min(g.h, int(band.bottom)) - std::max(0, int(band.top)));
  }
  if (r.band.size() < 2 * w * size_t(tallest)) r.band.resize(2 * w * size_t(tallest));
  struct Pattern {
    uint32_t cells = 0;
    int h = 0;  // rows composed (0: none)
    int used = -1;
  } kept[2];
  for (int row = 0; row < kRegionRows; ++row) {
    const RECT band = region_cell_rect(g, 0, row);
    const int top = std::max(0, int(band.top)), bottom = std::min(g.h, int(band.bottom));
    if (bottom > top) {
      const int h = bottom - top;
      const uint32_t cells = r.rows[row] & ((1u << kRegionCols) - 1);
      int k = 0;
      while (k < 2 && !(kept[k].h >= h && kept[k].cells == cells)) ++k;
      if (k == 2) {
        k = kept[0].used <= kept[1].used ? 0 : 1;
        uint8_t* first = &r.band[size_t(k) * w * size_t(tallest)];
        const auto span = [&](int l, int rt, uint8_t v) {
          l = std::max(l, 0), rt = std::min(rt, g.w);
          if (rt > l) std::memset(first + l, v, size_t(rt - l));
        };
        std::memset(first, kClearIndex, w);  // nothing of the row left as it was, whatever the geometry
        for (int c = 0; c < kRegionCols; ++c) {
          const RECT cell = region_cell_rect(g, c, row);
          span(cell.left, cell.right, region_marked(r, c, row) ? kMarkedIndex : kClearIndex);
        }
        for (int c = 1; c < kRegionCols; ++c) span(g.mx + c * g.cw, g.mx + c * g.cw + 2, kGridIndex);
        for (size_t done = 1; done < size_t(h);) {
          const size_t n = std::min(done, size_t(h) - done);
          std::memcpy(first + done * w, first, n * w);
          done += n;
        }
        kept[k].cells = cells, kept[k].h = h;
      }
      kept[k].used = row;
      GdImage image;
      image.width = uint32_t(g.w);
      image.height = uint32_t(h);
      image.pitch = uint32_t(g.w);
      image.imagebits = &r.band[size_t(k) * w * size_t(tallest)];
      DrawDIB(dc, 0, top, &image);
    }
    if (row + 1 < kRegionRows) fill(dc, 0, g.my + (row + 1) * g.ch, g.w, g.my + (row + 1) * g.ch + 2, kGridBrush);
  }
  frame(r, dc, r.cur_c, r.cur_r, kCursorBrush);
}

bool region_key(region_t& r, HDC dc, int key) {
  if (key == 13) {
    r.rows[r.cur_r] ^= 1u << r.cur_c;
    paint_cell(r, dc, r.cur_c, r.cur_r, region_marked(r, r.cur_c, r.cur_r));
    return true;
  }
  int c = r.cur_c, row = r.cur_r;
  switch (key) {
    case 37: c = std::max(0, c - 1); break;
    case 38: row = std::max(0, row - 1); break;
    case 39: c = std::min(kRegionCols - 1, c + 1); break;
    case 40: row = std::min(kRegionRows - 1, row + 1); break;
    default: return false;
  }
  if (c == r.cur_c && row == r.cur_r) return true;
  erase_frame(r, dc);
  r.cur_c = c, r.cur_r = row;
  frame(r, dc, r.cur_c, r.cur_r, kCursorBrush);
  return true;
}

void region_down(region_t& r, HDC dc, int button, int x, int y) {
  if (r.drag != 0) return;
  const int c = cell_col(r, x), row = cell_row(r, y);
  if (c >= kRegionCols || row >= kRegionRows) return;
  r.drag = button;
  r.sc = r.ec = c;
  r.sr = r.er = row;
  paint_cell(r, dc, c, row, button == 1);
}

void region_move(region_t& r, HDC dc, int x, int y) {
  if (r.drag == 0) return;
  // The pointer beyond the grid counts as the edge cell.
  const int c = std::min(cell_col(r, x), kRegionCols - 1), row = std::min(cell_row(r, y), kRegionRows - 1);
  if (c == r.ec && row == r.er) return;
  const bool aim = r.drag == 1;
  int nc = c, nr = row;
  if (c < r.sc || row < r.sr) nc = r.sc - 1, nr = r.sr - 1;  // left of or above the start: nothing previewed
  if (nc == r.ec && nr == r.er) return;
  const int c_hi = std::max(r.ec, nc), r_hi = std::max(r.er, nr);
  for (int rr = r.sr; rr <= r_hi; ++rr)
    for (int cc = r.sc; cc <= c_hi; ++cc) {
      const bool stored = region_marked(r, cc, rr);
      const bool was = in_rect(cc, rr, r.sc, r.sr, r.ec, r.er) ? aim : stored;
      const bool now = in_rect(cc, rr, r.sc, r.sr, nc, nr) ? aim : stored;
      if (was != now) paint_cell(r, dc, cc, rr, now);
    }
  r.ec = nc, r.er = nr;
}

void region_up(region_t& r, HDC, int button) {
  if (r.drag == 0 || r.drag != button) return;
  for (int rr = r.sr; rr <= r.er; ++rr)
    for (int cc = r.sc; cc <= r.ec; ++cc) {
      if (button == 1)
        r.rows[rr] |= 1u << cc;
      else
        r.rows[rr] &= ~(1u << cc);
    }
  r.drag = 0;
}

namespace {

LRESULT regionset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  RegionSet& s = S();
  const int x = int16_t(lp & 0xFFFF), y = int16_t((lp >> 16) & 0xFFFF);
  switch (msg) {
    // Its paint covers every pixel of the window: no fill before it.
    case WM_ERASEBKGND: return 1;
    case WM_CREATE:
    case WM_SIZE:
    case WM_SHOWWINDOW:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA4:
    case 0xA5:
    case WM_KEYUP:
    case WM_CHAR: return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc && s.r.rows) region_paint(s.r, dc);
      if (dc) EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_KEYDOWN:
      if (int(wp) == 3) {
        DestroyWindow(hwnd);
        return 0;
      }
      if (s.dc && s.r.rows) region_key(s.r, s.dc, int(wp));
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      if (s.dc && s.r.rows) region_down(s.r, s.dc, msg == WM_LBUTTONDOWN ? 1 : 2, x, y);
      return 0;
    case WM_MOUSEMOVE:
      if (s.dc && s.r.rows) region_move(s.r, s.dc, x, y);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      if (s.dc && s.r.rows) region_up(s.r, s.dc, msg == WM_LBUTTONUP ? 1 : 2);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == kClose && HIWORD(wp) == BN_CLICKED) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      preview_restore_layout();
      if (s.dc) {
        ReleaseDC(hwnd, s.dc);
        s.dc = nullptr;
      }
      if (s.wnd == hwnd) s.r.rows = nullptr;
      common_screen_forget(hwnd, &s.wnd, &s.opener);
      return 0;
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace

void regionset_register() {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(kClearBrush);
  wc.lpfnWndProc = regionset_proc;
  wc.lpszClassName = "REGIONSET";
  RegisterClass(&wc);
}

HWND regionset_create(HWND opener, int channel, uint32_t* rows) {
  RegionSet& s = S();
  if (s.wnd || !rows) return nullptr;
  dlg_block(opener);
  s.opener = opener;
  s.r = region_t{};
  s.r.rows = rows;
  preview_save_layout();
  preview_show_full(channel);
  const int w = int(scr_rect.right - scr_rect.left), h = int(scr_rect.bottom - scr_rect.top);
  s.r.g = region_geometry(w, h, scr_kind);
  const char* title = cur_lang_desc ? cur_lang_desc->captions[kWindowId] : nullptr;
  // The close button is drawn over the cells: the editor's drawing leaves it out.
  HWND wnd = CreateWindowEx(0, "REGIONSET", title ? title : "", WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, w, h, nullptr,
                            kWindowId, nullptr, nullptr);
  if (!wnd) {
    preview_restore_layout();
    s.opener = nullptr;
    s.r.rows = nullptr;
    dlg_unblock(opener);
    return nullptr;
  }
  s.wnd = wnd;
  const RECT p = control_place(kClose);
  HWND close = CreateWindowEx(0, "BUTTON", "", 0x50008080, p.left + scr_off_x, p.top + scr_off_y, p.right - p.left,
                              p.bottom - p.top, wnd, kClose, nullptr, nullptr);
  if (close) {
    if (const button_images_t* set = menu_button_set("region_close")) SendMessage(close, BM_SETIMAGES, WPARAM(set), 0);
    SetFocus(close);
  }
  s.dc = GetDC(wnd);
  return wnd;
}

HWND regionset_window() { return S().wnd; }

std::string regionset_json() {
  const RegionSet& s = S();
  char b[200];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"cursor\":[%d,%d],\"drag\":%d,\"start\":[%d,%d],\"end\":[%d,%d],\"cell\":[%d,%d],"
                "\"margin\":[%d,%d]}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.wnd)), s.r.cur_c, s.r.cur_r, s.r.drag, s.r.sc,
                s.r.sr, s.r.ec, s.r.er, s.r.g.cw, s.r.g.ch, s.r.g.mx, s.r.g.my);
  return b;
}

}  // namespace kiv::menu
