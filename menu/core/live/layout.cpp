// The live-view layout: the eight layout tables, the cells of the four
// split types, hit-testing and keyboard movement of the selection, the
// placement of the channels' overlays, the grid, the PTZ arrows and PTZ by
// mouse, and the multi-window commands that make the display module follow.
#include <algorithm>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/live/live.h"
#include "protocol/panel_ptz.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

using namespace winsys;

// Bits per channel. CHN_PLACED is set when live_place_channel shows the overlay and cleared by
// live_set_split; CHN_HIDDEN survives a change of split, so a hidden title stays hidden wherever
// its channel is laid out next.
uint8_t chn_overlay_flags[8];
// Index is the cell position in the eight-window split, value is the channel shown there; position
// 0 is the large cell. Swaps exchange two entries, so it stays a permutation, and order_pos reads
// it backwards.
int win8_order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// Rectangle of view.sel_channel in the current split. Its frame is painted over from these
// coordinates, so they must not change before the old frame is gone.
RECT sel_cell;
// Inner borders of the selected cell's three columns and rows, refreshed by live_calc_cell when
// its flag is 1.
int ptz_x1, ptz_x2, ptz_y1, ptz_y2;
// Zone whose arrow is on the screen, or -1 for none.
int ptz_arrow_zone = -1;

// Maps a 4 x 4 grid square, row by row, to an eight-window position. The large cell fills nine
// squares with 0; column 3, row 1 is index 7 and gives position 2.
const int live_win8_grid[16] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 5, 6, 7};

namespace {

// ---- The tables --------------------------------------------------------------------------

struct KindGeom {
  // Indexed by the GEOM_ constants, from one window to sixteen; each entry holds cell width and
  // height, then columns and rows.
  live_geom_t g[4];
  live_rect_t clock_ind[2];
  bool tv;
};

// NTSC, PAL, VGA 800, VGA 1024 (the order of ScreenKind is VGA 1024,
// VGA 800, PAL, NTSC).
const KindGeom& kind_geom(ScreenKind k) {
  static const KindGeom ntsc{{{720, 480, 1, 1}, {360, 240, 2, 2}, {240, 160, 3, 3}, {180, 120, 4, 4}},
                             {{52, 420, 240, 16}, {440, 420, 24, 20}},
                             true};
  static const KindGeom pal{{{720, 576, 1, 1}, {360, 288, 2, 2}, {240, 192, 3, 3}, {180, 144, 4, 4}},
                            {{52, 520, 240, 16}, {440, 520, 24, 20}},
                            true};
  // Three columns of 267 make 801, one pixel over the width, so code that derives cell edges from
  // this table has to cut the last column at the screen edge.
  static const KindGeom vga800{{{800, 600, 1, 1}, {400, 300, 2, 2}, {267, 200, 3, 3}, {200, 150, 4, 4}},
                               {{40, 552, 240, 16}, {490, 552, 24, 20}},
                               false};
  static const KindGeom vga1024{{{1024, 768, 1, 1}, {512, 384, 2, 2}, {342, 256, 3, 3}, {256, 192, 4, 4}},
                                {{40, 720, 240, 16}, {640, 720, 24, 20}},
                                false};
  switch (k) {
    case ScreenKind::Ntsc: return ntsc;
    case ScreenKind::Pal: return pal;
    case ScreenKind::Vga800: return vga800;
    default: return vga1024;
  }
}

// Position matters more than size here: the placing code moves windows with SWP_NOSIZE, so they
// keep their own dimensions.
constexpr live_rect_t title_at(int x, int y) { return {x, y, 4, 16}; }
constexpr live_rect_t icon_at(int x, int y) { return {x, y, 24, 20}; }

// A cell of a normal table from its grid origin: television screens keep
// the overlay inside the safe area at the screen's left and top edges.
live_cell_t normal_cell(bool tv, int l, int t) {
  // On NTSC, quad cell 1 starts at (360, 0): its top touches the screen edge, its left does not,
  // so the title goes to (372, 20) and the icons to y 40 at x 372 and 400.
  if (tv) {
    const int x = l == 0 ? 52 : l + 12, y = t == 0 ? 20 : t + 10;
    return {title_at(x, y), icon_at(x, y + 20), icon_at(x + 28, y + 20)};
  }
  return {title_at(l + 12, t + 10), icon_at(l + 140, t + 10), icon_at(l + 12, t + 30)};
}

// A cell of an alternate table: the overlay near the corner of the cell
// that faces the middle of its picture group. A cell on the group's left
// side has its title end at its x (right-aligned) and its icons further
// left; a cell above the middle has its icons above the title.
live_cell_t centred_cell(int l, int t, int r, int b, bool left, bool above, int inset) {
  // NTSC quad cell 0 ends at (360, 240) and is both left and above: the title ends at x 348 on y
  // 214, the icons sit at y 190 with x 324 and 288. The inset counts for cells that are not on the
  // left.
  const int x = left ? r - 12 : l + inset;
  const int y = above ? b - 26 : t + 10;
  const int iy = above ? y - 24 : y + 20;
  if (left) return {title_at(x, y), icon_at(x - 24, iy), icon_at(x - 60, iy)};
  return {title_at(x, y), icon_at(x, iy), icon_at(x + 36, iy)};
}

// The layout member points into the arrays beside it, so a filled Table must stay where it was
// built; a copy would still refer to the first one's cells.
struct Table {
  live_cell_t full[1], quad[4], eight[8], nine[9], sixteen[16];
  live_layout_t layout;
};

// Eight-window cell i's grid column and row (cell 0 spans 3 x 3 from 0, 0).
void eight_pos(int i, int* col, int* row) {
  // Positions 1 to 3 run down the right column and 4 to 7 along the bottom row: 2 gives column 3,
  // row 1, and 7 gives column 3, row 3.
  if (i == 0) {
    *col = 0, *row = 0;
  } else if (i <= 3) {
    *col = 3, *row = i - 1;
  } else {
    *col = i - 4, *row = 3;
  }
}

// Fills the cell arrays for one screen kind and ties them to its geometry. The eight-window split
// has no geometry of its own: it is the sixteen-window grid with nine squares merged.
void build(Table& t, ScreenKind k, bool alt) {
  const KindGeom& kg = kind_geom(k);
  const live_geom_t& q = kg.g[GEOM_QUAD];
  const live_geom_t& n = kg.g[GEOM_NINE];
  const live_geom_t& s = kg.g[GEOM_SIXTEEN];
  if (!alt) {
    t.full[0] = normal_cell(kg.tv, 0, 0);
    // The remainder picks the column and the quotient the row: on NTSC cell 3 starts at (360,
    // 240).
    for (int c = 0; c < 4; ++c) t.quad[c] = normal_cell(kg.tv, c % 2 * q.cell_w, c / 2 * q.cell_h);
    for (int c = 0; c < 8; ++c) {
      int col, row;
      eight_pos(c, &col, &row);
      t.eight[c] = normal_cell(kg.tv, col * s.cell_w, row * s.cell_h);
    }
    for (int c = 0; c < 9; ++c) t.nine[c] = normal_cell(kg.tv, c % 3 * n.cell_w, c / 3 * n.cell_h);
    for (int c = 0; c < 16; ++c) t.sixteen[c] = normal_cell(kg.tv, c % 4 * s.cell_w, c / 4 * s.cell_h);
  } else {
    t.full[0] = {title_at(64, 20), icon_at(64, 40), icon_at(100, 40)};
    for (int c = 0; c < 4; ++c) {
      const int l = c % 2 * q.cell_w, tp = c / 2 * q.cell_h;
      t.quad[c] = centred_cell(l, tp, l + q.cell_w, tp + q.cell_h, c % 2 == 0, c / 2 == 0, 12);
    }
    for (int c = 0; c < 8; ++c) {
      int col, row;
      eight_pos(c, &col, &row);
      const int l = col * s.cell_w, tp = row * s.cell_h;
      // The large cell covers three grid squares each way, on NTSC 540 x 360, which puts the end
      // of its title at x 528 and its top at y 334.
      const int span = c == 0 ? 3 : 1;
      // Positions 0, 4 and 6 are the right-aligned ones. live_title_rect repeats this choice, as
      // it does for the quad and nine-window cells, so a change here has to be made there too.
      t.eight[c] = centred_cell(l, tp, l + span * s.cell_w, tp + span * s.cell_h, c == 0 || c == 4 || c == 6,
                                c <= 1, 12);
    }
    // Nine windows: the middle column's overlays a little further in.
    static constexpr int kNineInset[3] = {12, 24, 32};
    for (int c = 0; c < 9; ++c) {
      const int col = c % 3, row = c / 3;
      const int l = col * n.cell_w, tp = row * n.cell_h;
      // Column 0 takes the left branch, measured from the cell's right edge; the insets 24 and 32
      // act on columns 1 and 2.
      t.nine[c] = centred_cell(l, tp, l + n.cell_w, tp + n.cell_h, col == 0, row == 0, kNineInset[col]);
    }
    for (int c = 0; c < 16; ++c) {
      const int col = c % 4, row = c / 4;
      const int l = col * s.cell_w, tp = row * s.cell_h;
      t.sixteen[c] = centred_cell(l, tp, l + s.cell_w, tp + s.cell_h, col % 2 == 0, row % 2 == 0, 12);
    }
  }
  t.layout = live_layout_t{kg.g, kg.clock_ind, t.full, t.quad, t.eight, t.nine, t.sixteen};
}

// Indexed by the number of the ScreenKind and then by the alternate flag, so the enumerators must
// stay within 0 to 3.
struct Tables {
  Table t[4][2];
  Tables() {
    for (ScreenKind k : {ScreenKind::Vga1024, ScreenKind::Vga800, ScreenKind::Pal, ScreenKind::Ntsc})
      for (int a = 0; a < 2; ++a) build(t[int(k)][a], k, a != 0);
  }
};

// Built on the first call and kept until the program ends, which keeps the references and inner
// pointers handed out by live_layout_table valid.
const Tables& tables() {
  static const Tables t;
  return t;
}

int g_alt = 0;

// ---- Helpers ------------------------------------------------------------------------------

const live_geom_t& geom(int which) { return live_cur_table().geom[which]; }

// Inverse of the order table. A channel that is not in it counts as position 0, the large cell, so
// the result can index a table of eight cells without a check.
int order_pos(int channel, const int* order) {
  for (int i = 0; i < 8; ++i)
    if (order[i] == channel) return i;
  return 0;
}

HBRUSH stock(int i) { return static_cast<HBRUSH>(GetStockObject(i)); }

// Paints just the part of r that lies inside the clip, and nothing when they do not meet.
void fill_clipped(HDC dc, RECT r, const RECT& clip, int brush) {
  RECT c;
  if (IntersectRect(&c, &r, &clip)) FillRect(dc, &c, stock(brush));
}

HWND child(int id) { return main_wnd ? GetDlgItem(main_wnd, id) : nullptr; }

bool logo_shown() { return logo_static && IsWindowVisible(logo_static); }

// Shows the split logo again when the view allows it.
void logo_back() {
  // The logo belongs to split 3 and gives way to PTZ. The style bit is tested so that a logo
  // already showing is not shown again.
  if (logo_static && live_enabled && view.split_type == 3 && !ptz_shown() &&
      !(GetWindowLong(logo_static, GWL_STYLE) & WS_VISIBLE))
    ShowWindow(logo_static, SW_SHOW);
}

// Moves without repainting. A missing window is skipped, so callers can pass the result of child()
// directly.
void move_to(HWND w, int x, int y) {
  if (w) SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
}

// The cell record of a channel in the view of `split`.
const live_cell_t& cell_of(int split, int channel) {
  const live_layout_t& t = live_cur_table();
  switch (split) {
    case 0: return t.full[0];
    case 1: return t.quad[channel % 4];
    // The eight-window split goes by position, not channel number, so the result follows swaps in
    // win8_order.
    case 2: return t.eight[order_pos(channel, win8_order)];
    default: return t.nine[std::clamp(channel, 0, 8)];
  }
}

}  // namespace

const live_layout_t& live_layout_table(ScreenKind kind, int alt) { return tables().t[int(kind)][alt ? 1 : 0].layout; }
const live_layout_t& live_cur_table() { return live_layout_table(live_layout, g_alt); }
int live_alternate() { return g_alt; }
// Returns true when the choice really changed. Overlays already on the screen are not moved here;
// they take the new cells when they are next placed.
bool live_use_alternate(int alt) {
  const int a = alt ? 1 : 0;
  if (a == g_alt) return false;
  g_alt = a;
  return true;
}

// ---- Multi-window commands ------------------------------------------------------------------

namespace {

// What the menu program laid on the monitor: the display's mode (1 live,
// 0 playback), the split and page it last asked for in that mode, and
// whether an editor shows one channel full with the live map kept.
struct MonitorLayout {
  uint32_t mode = 1;
  uint32_t split = 3, page = 0;
  bool editor = false;
};
// Kept up to date by multiwin_send, so a command sent round that function would leave it out of
// step with the display, and live_follow_layout would put back the wrong layout.
MonitorLayout g_monitor;

}  // namespace

// Notes what the command does to the monitor, then encodes and sends it. Commands without a case,
// such as WM_SWAP and WM_SET_SCREEN, go out without changing the record.
void multiwin_send(const proto::wm_cmd_t& cmd) {
  switch (cmd.command) {
    case proto::WM_MODE_SWITCH:
      g_monitor.mode = cmd.p[0] != 0 ? 1 : 0;
      // Back in live mode the display shows the live layout again.
      g_monitor.split = g_monitor.mode ? uint32_t(view.split_type) : cmd.p[1];
      // A mode switch carries no page, so playback starts at page 0; put_monitor_back sends a
      // separate WM_SWITCH_WIN when another page is needed.
      g_monitor.page = g_monitor.mode ? uint32_t(view.cur_page) : 0;
      break;
    case proto::WM_SWITCH_WIN:
      g_monitor.split = cmd.p[0];
      g_monitor.page = cmd.p[1];
      break;
    case proto::WM_LIVE_MAP: g_monitor.editor = cmd.p[0] == 1; break;
    default: break;
  }
  uint8_t body[proto::wm_cmd_t::kSize];
  proto::wm_cmd_encode(cmd, body);
  req_send(proto::MULTIWIN_CMD, 4, 0, body, sizeof body);
}

// Writes four words from index at: left, top, width and height. A mode switch has them after its
// two own words, WM_SET_SCREEN from word 0.
void multiwin_put_screen(proto::wm_cmd_t& cmd, int at) {
  cmd.p[at] = uint32_t(scr_rect.left);
  cmd.p[at + 1] = uint32_t(scr_rect.top);
  cmd.p[at + 2] = uint32_t(scr_rect.right - scr_rect.left);
  cmd.p[at + 3] = uint32_t(scr_rect.bottom - scr_rect.top);
}

void live_send_multiwin(uint32_t command, uint32_t p1, uint32_t p2) {
  // Words the menu does not set keep what the last command left there.
  static proto::wm_cmd_t cmd;
  cmd.command = command;
  cmd.p[0] = p1;
  cmd.p[1] = p2;
  multiwin_send(cmd);
}

// Starts an editor's preview. The three calls go in order: save, show full as often as needed,
// restore. Between the first and the last, g_monitor.editor is set and live_follow_layout holds
// the editor's picture against other clients.
void preview_save_layout() { live_send_multiwin(proto::WM_LIVE_MAP, 1, 0); }
void preview_show_full(int channel) { live_send_multiwin(proto::WM_SWITCH_WIN, 0, uint32_t(channel)); }
void preview_restore_layout() {
  // The editor state is ended first, then the split is asked for from view, which the preview
  // calls left untouched.
  live_send_multiwin(proto::WM_LIVE_MAP, 0, 0);
  live_send_multiwin(proto::WM_SWITCH_WIN, uint32_t(view.split_type), uint32_t(view.cur_page));
}

// ---- Cells --------------------------------------------------------------------------------------

void live_calc_cell(RECT* out, int split, int, int channel, const int* order, int flag) {
  // Computes the cell of a channel in screen pixels. Right and bottom reach 2 pixels into the next
  // cell, over the grid line drawn there, so a selection frame lies on the grid. The order table
  // matters for split 2 alone.
  const int W = scr_rect.right, H = scr_rect.bottom;
  RECT r{0, 0, W, H};
  switch (split) {
    case 1: {
      const live_geom_t& q = geom(GEOM_QUAD);
      // Adding 4 before the second remainder keeps a negative channel in range: -1 becomes 3.
      const int c = ((channel % 4) + 4) % 4;
      r.left = c % 2 * q.cell_w;
      r.top = c / 2 * q.cell_h;
      r.right = r.left + q.cell_w + 2;
      r.bottom = r.top + q.cell_h + 2;
      break;
    }
    case 2: {
      const live_geom_t& s = geom(GEOM_SIXTEEN);
      const int i = order_pos(channel, order);
      if (i == 0) {
        r = RECT{0, 0, 3 * s.cell_w + 2, 3 * s.cell_h + 2};
        break;
      }
      int col, row;
      eight_pos(i, &col, &row);
      r.left = col * s.cell_w;
      r.top = row * s.cell_h;
      r.right = r.left + s.cell_w + 2;
      r.bottom = r.top + s.cell_h + 2;
      break;
    }
    case 3: {
      const live_geom_t& n = geom(GEOM_NINE);
      const int c = std::clamp(channel, 0, 8);
      const int col = c % 3, row = c / 3;
      if (scr_kind == ScreenKind::Vga800) {
        // The width is made even, 267 becoming 266, so the columns start at 0, 266 and 532 and the
        // last one runs on to the screen edge. live_draw_grid uses the same rounding and the two
        // must agree.
        const int w = n.cell_w & ~1;
        r.left = col * w;
        r.right = col == 2 ? W : r.left + w + 2;
      } else {
        // Here the grid line lies in the last 2 pixels of the column before it. With a width of
        // 342 the middle column runs from 340 to 684 and so takes in both lines.
        r.left = col == 0 ? 0 : col * n.cell_w - 2;
        r.right = col == 2 ? W : (col + 1) * n.cell_w;
      }
      r.top = row * n.cell_h;
      r.bottom = r.top + n.cell_h + 2;
      break;
    }
    default: break;
  }
  // Cells on the right and bottom edges have no neighbour to reach into, so the extra 2 pixels are
  // cut off: 722 becomes 720 on an NTSC screen.
  r.right = std::min<int>(r.right, W);
  r.bottom = std::min<int>(r.bottom, H);
  *out = r;
  // With flag 1 the cell also becomes the PTZ area. A cell of 362 x 242 at the origin gives x
  // borders 120 and 241 and y borders 80 and 161. The arrow is forgotten, not erased, because its
  // old place can no longer be worked out.
  if (flag == 1) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    ptz_x1 = r.left + w / 3;
    ptz_x2 = r.left + 2 * w / 3;
    ptz_y1 = r.top + h / 3;
    ptz_y2 = r.top + 2 * h / 3;
    ptz_arrow_zone = -1;
  }
}

int live_hit_cell(POINT pt, int split, int page, int def, const int* order) {
  // A negative coordinate turns into a huge unsigned one, fails the column or row test below and
  // yields def.
  const unsigned x = unsigned(pt.x), y = unsigned(pt.y);
  switch (split) {
    case 1: {
      const live_geom_t& q = geom(GEOM_QUAD);
      const unsigned col = x / unsigned(q.cell_w), row = y / unsigned(q.cell_h);
      // On NTSC the point (400, 300) is column 1, row 1, cell 3; on page 1 that is channel 7.
      return col < 2 && row < 2 ? int(col + row * 2) + page * 4 : def;
    }
    case 2: {
      const live_geom_t& s = geom(GEOM_SIXTEEN);
      const unsigned col = x / unsigned(s.cell_w), row = y / unsigned(s.cell_h);
      return col < 4 && row < 4 ? order[live_win8_grid[col + row * 4]] : def;
    }
    case 3: {
      const live_geom_t& n = geom(GEOM_NINE);
      const unsigned col = x / unsigned(n.cell_w), row = y / unsigned(n.cell_h);
      const unsigned c = col + row * 3;
      // The ninth cell has no channel and gives def. The column needs its own test, since column 3
      // in row 0 would otherwise pass as cell 3.
      return col < 3 && c < 8 ? int(c) : def;
    }
    default: return def;
  }
}

// Returns the channel the selection would move to and changes nothing. Where there is no cell
// above, up acts as left; where there is none below, down acts as right; left and right wrap round
// within the page.
int live_move_cell(int direction, int split, int page, int current, const int* order) {
  enum { UP = 1, DOWN = 2, LEFT = 4, RIGHT = 8 };
  switch (split) {
    case 1: {
      const int base = page * 4;
      auto left = [&] { return current == base ? base + 3 : current - 1; };
      auto right = [&] { return current == base + 3 ? base : current + 1; };
      switch (direction) {
        case UP: return current >= base + 2 ? current - 2 : left();
        case LEFT: return left();
        case DOWN: return current < base + 2 ? current + 2 : right();
        case RIGHT: return right();
        default: return current;
      }
    }
    case 2: {
      // Movement goes by position, and the order table turns the result back into a channel, so it
      // stays correct after swaps.
      const int i = order_pos(current, order);
      auto left = [&] { return i == 0 ? order[7] : order[i - 1]; };
      auto right = [&] { return i == 7 ? order[0] : order[i + 1]; };
      switch (direction) {
        case UP:
          if (i == 2 || i == 3) return order[i - 1];
          // Positions 4 to 6 lie under the large cell, so up leads there; 7 lies under position 3.
          if (i >= 4 && i <= 6) return order[0];
          if (i == 7) return order[3];
          return left();
        case LEFT: return left();
        case DOWN:
          if (i == 0) return order[4];
          if (i == 1 || i == 2) return order[i + 1];
          if (i == 3) return order[7];
          return right();
        case RIGHT: return right();
        default: return current;
      }
    }
    case 3: {
      auto left = [&] { return current == 0 ? 7 : current - 1; };
      auto right = [&] { return current == 7 ? 0 : current + 1; };
      switch (direction) {
        case UP: return current >= 3 ? current - 3 : left();
        case LEFT: return left();
        // From 5, down would reach cell 8, which has no channel, so it steps right to 6; from 4 it
        // reaches 7.
        case DOWN: return current < 5 ? current + 3 : right();
        case RIGHT: return right();
        default: return current;
      }
    }
    default: return current;
  }
}

// Stepping back from page 0 wraps to the last page: 7 with single channels, 1 with quads, and 0
// where everything fits on one page. These limits match kPages in live_follow_layout.
int live_prev_page(int split, int page) {
  if (page > 0) return page - 1;
  return split == 0 ? 7 : split == 1 ? 1 : 0;
}

int live_next_page(int split, int page) {
  if (split == 0) return page >= 7 ? 0 : page + 1;
  if (split == 1) return page >= 1 ? 0 : page + 1;
  return 0;
}

// ---- Placing the overlays ------------------------------------------------------------------------

void live_title_rect(int channel, live_rect_t* rect, int* right_align) {
  const int split = view.split_type;
  int ra = 0;
  switch (split) {
    case 0: break;
    case 1: ra = channel % 2 == 0; break;
    case 2: {
      const int i = order_pos(channel, win8_order);
      ra = i == 0 || i == 4 || i == 6;
      break;
    }
    default: ra = channel == 0 || channel == 3 || channel == 6; break;
  }
  *rect = cell_of(split, channel).title;
  *right_align = ra;
}

// With set_text the name is written and measured; without it the title is just moved. A zero show
// leaves the visibility as it is and does not hide the title.
void live_place_title(int channel, const live_rect_t& rect, int show, int right_align, int set_text) {
  HWND title = child(kTitleId + channel);
  if (!title) return;
  int x = rect.x;
  if (set_text) {
    char name[17];
    // The 16 name bytes may be full, so the copy gets its own terminator before it is used as a
    // string.
    std::memcpy(name, chn_names[channel], 16);
    name[16] = 0;
    if (right_align) {
      HDC dc = osd_dc ? osd_dc : GetDC(title);
      // The window's own DC needs the menu font selected first, or the measured width would not
      // fit the title as drawn. A shared osd_dc is used as it is and not released.
      if (!osd_dc) SelectObject(dc, menu_font);
      SIZE sz{};
      GetTextExtentPoint(dc, name, -1, &sz);
      if (!osd_dc) ReleaseDC(title, dc);
      // A title 96 pixels wide that ends at 348 starts at 252; a longer one than the space allows
      // starts at 0 instead of leaving the screen.
      x = std::max(0, rect.x - int(sz.cx));
    }
    SetWindowPos(title, nullptr, x, rect.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessage(title, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name));
  } else {
    if (right_align) {
      RECT wr;
      GetWindowRect(title, &wr);
      // The text is unchanged here, so the window's present width is enough to find the left edge.
      x = std::max(0, rect.x - int(wr.right - wr.left));
    }
    move_to(title, x, rect.y);
  }
  if (show) ShowWindow(title, SW_SHOW);
}

// Puts a channel's name into its title. With local_display[17] at 0 the position does not depend
// on the text; otherwise a right-aligned title has to move when the name's width changes.
void live_title_label(int channel) {
  if (local_display[17] == 0) {
    char name[17];
    std::memcpy(name, chn_names[channel], 16);
    name[16] = 0;
    if (HWND t = child(kTitleId + channel)) SendMessage(t, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name));
    return;
  }
  live_rect_t rect;
  int ra;
  live_title_rect(channel, &rect, &ra);
  const uint8_t f = chn_overlay_flags[channel];
  live_place_title(channel, rect, (f & CHN_PLACED) && !(f & CHN_HIDDEN), ra, 1);
}

// Moves a channel's title and icons to a cell. With show at 0, as in a swap, visibility and flags
// stay as they were.
void live_place_channel(int channel, const live_cell_t& cell, int show) {
  if (channel < 0 || channel > 7) return;
  const bool visible = show && !(chn_overlay_flags[channel] & CHN_HIDDEN);
  // In this mode the title's place comes from live_title_rect, not from the cell passed in, so
  // view.split_type and win8_order must already describe the new layout.
  if (local_display[17]) {
    live_rect_t rect;
    int ra;
    live_title_rect(channel, &rect, &ra);
    live_place_title(channel, rect, visible, ra, 0);
  } else {
    HWND title = child(kTitleId + channel);
    move_to(title, cell.title.x, cell.title.y);
    if (visible && title) ShowWindow(title, SW_SHOW);
  }
  HWND rec = child(kRecIconId + channel), alarm = child(kAlarmIconId + channel);
  move_to(rec, cell.rec.x, cell.rec.y);
  move_to(alarm, cell.alarm.x, cell.alarm.y);
  if (show) {
    if (rec) ShowWindow(rec, SW_SHOW);
    if (alarm) ShowWindow(alarm, SW_SHOW);
    chn_overlay_flags[channel] |= CHN_PLACED;
  }
}

// The alarm icon of a channel's present states: video loss before cover
// before motion.
const GdImage* live_alarm_icon(uint8_t f) {
  if (f & CHN_VIDEOLOSS) return live_image(IMG_VIDEOLOSS);
  if (f & CHN_COVER) return live_image(IMG_COVER);
  if (f & CHN_MOTION) return live_image(IMG_MOTION);
  return nullptr;
}

// Records the hidden state even for a channel not on the screen, so that a later
// live_place_channel respects it. Asking for the state it already has does nothing.
void live_hide_channel(int channel, int hide) {
  if (channel < 0 || channel > 7) return;
  uint8_t& f = chn_overlay_flags[channel];
  const bool placed = f & CHN_PLACED;
  if (hide) {
    if (f & CHN_HIDDEN) return;
    f |= CHN_HIDDEN;
    if (!placed) return;
    ShowWindow(child(kTitleId + channel), SW_HIDE);
    // The icon windows stay and lose their images, and just those whose state bits say that one is
    // showing.
    if (f & CHN_RECORDING) SendMessage(child(kRecIconId + channel), STM_SETIMAGE, 0, 0);
    if (f & (CHN_COVER | CHN_VIDEOLOSS | CHN_MOTION)) SendMessage(child(kAlarmIconId + channel), STM_SETIMAGE, 0, 0);
  } else {
    if (!(f & CHN_HIDDEN)) return;
    f &= uint8_t(~CHN_HIDDEN);
    if (!placed) return;
    ShowWindow(child(kTitleId + channel), SW_SHOW);
    // The images are chosen from the flags as they are now, so a state that changed while the
    // channel was hidden comes back correctly.
    if (f & CHN_RECORDING)
      SendMessage(child(kRecIconId + channel), STM_SETIMAGE, reinterpret_cast<WPARAM>(live_image(IMG_RECORDING)), 0);
    if (const GdImage* img = live_alarm_icon(f))
      SendMessage(child(kAlarmIconId + channel), STM_SETIMAGE, reinterpret_cast<WPARAM>(img), 0);
  }
}

// ---- Splits ----------------------------------------------------------------------------------------

void live_set_split(int split, int page) {
  // Asks the display for the split, then lays out the overlays to match. The caller sets
  // view.split_type and view.cur_page first, because title placement and the logo read view and
  // not these arguments.
  live_send_multiwin(proto::WM_SWITCH_WIN, uint32_t(split), uint32_t(page));
  if (logo_shown()) ShowWindow(logo_static, SW_HIDE);
  if (main_wnd) ShowWindow(main_wnd, SW_HIDE);
  for (int ch = 0; ch < 8; ++ch) {
    uint8_t& f = chn_overlay_flags[ch];
    if (!(f & CHN_PLACED)) continue;
    if (!(f & CHN_HIDDEN))
      for (int id : {kTitleId, kRecIconId, kAlarmIconId}) ShowWindow(child(id + ch), SW_HIDE);
    // Cleared for every channel that had it; those in the new split get it back from
    // live_place_channel, the others then count as off the screen.
    f &= uint8_t(~CHN_PLACED);
  }
  const live_layout_t& t = live_cur_table();
  switch (split) {
    case 0:
      view.sel_channel = page;
      live_place_channel(page, t.full[0], 1);
      break;
    case 1: {
      const int first = 4 * page;
      // A selection already on the page is kept; otherwise the page's first channel is taken, such
      // as 4 for page 1.
      if (view.sel_channel < first || view.sel_channel > first + 3) view.sel_channel = first;
      for (int c = 0; c < 4; ++c) live_place_channel(first + c, t.quad[c], 1);
      break;
    }
    case 2:
      // The first order is restored, which drops earlier swaps. The whole order is written before
      // any placing, since titles may look up their position in it.
      for (int i = 0; i < 8; ++i) win8_order[i] = 8 * page + i;
      for (int i = 0; i < 8; ++i) live_place_channel(win8_order[i], t.eight[i], 1);
      break;
    default:
      for (int c = 0; c < 8; ++c) live_place_channel(c, t.nine[c], 1);
      break;
  }
  // Comes after the selection and the order are final, because the rectangle depends on both.
  live_calc_cell(&sel_cell, split, page, view.sel_channel, win8_order, 1);
  if (main_wnd) ShowWindow(main_wnd, SW_SHOW);
  logo_back();
}

namespace {

// The pictures of eight-window cells i and j exchanged on the menu's side:
// their channels' overlays change places.
void swap_eight(int i, int j) {
  if (main_wnd) ShowWindow(main_wnd, SW_HIDE);
  // The order changes before the overlays move: a title may find its cell by looking its channel
  // up in it.
  std::swap(win8_order[i], win8_order[j]);
  const live_layout_t& t = live_cur_table();
  live_place_channel(win8_order[i], t.eight[i], 0);
  live_place_channel(win8_order[j], t.eight[j], 0);
  // The selected channel stays the same, but it may be one of the two that moved, so its rectangle
  // is computed afresh.
  live_calc_cell(&sel_cell, 2, view.cur_page, view.sel_channel, win8_order, 1);
  if (main_wnd) ShowWindow(main_wnd, SW_SHOW);
}

}  // namespace

void live_toggle_full() {
  menu_view_t& v = view;
  switch (v.split_type) {
    case 2: {
      if (v.sel_channel == win8_order[0]) return;
      const int i = order_pos(v.sel_channel, win8_order);
      // WM_SWAP carries cell positions, not channels. swap_eight does the menu's half and sends
      // nothing.
      live_send_multiwin(proto::WM_SWAP, 0, uint32_t(i));
      swap_eight(0, i);
      return;
    }
    case 1:
    case 3:
      // Remembered for the way back: channel 6 selected on quad page 1 becomes split 0, page 6,
      // and the next toggle returns to split 1, page 1.
      v.prev_split = v.split_type;
      v.prev_page = v.cur_page;
      v.split_type = 0;
      v.cur_page = v.sel_channel;
      live_set_split(0, v.sel_channel);
      return;
    default:
      // A prev_split of 0 means there is nothing to go back to, and the present full view is laid
      // out again.
      if (v.prev_split != 0) {
        v.split_type = v.prev_split;
        v.cur_page = v.prev_page;
      }
      live_set_split(v.split_type, v.cur_page);
      return;
  }
}

namespace {

// The menu's own mode and screen rectangle on the monitor again, after a
// network client switched the mode or moved the rectangle. The display
// lays the layout of its mode out again (the live one in its first order);
// the playback window's split and page go back with the mode.
void put_monitor_back(bool mode_changed) {
  // A copy, because multiwin_send rewrites g_monitor for the very command that restores it,
  // resetting the playback page among others.
  const MonitorLayout was = g_monitor;
  proto::wm_cmd_t c;
  if (mode_changed) {
    c.command = proto::WM_MODE_SWITCH;
    c.p[0] = was.mode;
    c.p[1] = was.mode ? 0 : was.split;
    multiwin_put_screen(c, 2);
  } else {
    c.command = proto::WM_SET_SCREEN;
    multiwin_put_screen(c, 0);
  }
  multiwin_send(c);
  if (was.mode == 0 && mode_changed && was.page != 0)
    live_send_multiwin(proto::WM_SWITCH_WIN, was.split, was.page);
  // The live view follows the first order its split is laid out in again.
  if (was.mode == 1 && !was.editor) live_set_split(view.split_type, view.cur_page);
}

}  // namespace

// Reacts to a layout command another client gave the display. g_monitor still describes the menu's
// own wish at this point, and is what the monitor is put back to where the menu does not follow.
void live_follow_layout(const proto::wm_cmd_t& cmd) {
  static constexpr uint32_t kPages[4] = {8, 2, 1, 1};
  const bool live_view = g_monitor.mode == 1 && !g_monitor.editor;
  const uint32_t a = cmd.p[0], b = cmd.p[1];
  switch (cmd.command) {
    case proto::WM_SWITCH_WIN:
      if (!live_view) {
        live_send_multiwin(proto::WM_SWITCH_WIN, g_monitor.split, g_monitor.page);
        return;
      }
      // Laid out as the menu lays out its own (the eight-window split in
      // its first order, as the display module does after another split).
      if (a < 4 && b < kPages[a]) {
        view.split_type = int(a);
        view.cur_page = int(b);
      }
      live_set_split(view.split_type, view.cur_page);
      return;
    case proto::WM_SWAP:
      // The display swaps only in the live eight-window split; under an
      // editor the kept live map undoes it when the editor closes.
      if (live_view && view.split_type == 2 && a < 8 && b < 8 && a != b) swap_eight(int(a), int(b));
      return;
    case proto::WM_SET_SCREEN: put_monitor_back(false); return;
    case proto::WM_MODE_SWITCH:
      // The mode the display has already changes nothing there.
      if ((a != 0) != (g_monitor.mode == 1)) put_monitor_back(true);
      return;
    default: return;
  }
}

void live_select_channel(int channel) {
  if (channel == view.sel_channel) return;
  // The old frame is painted over with the brush of the grid lines while sel_cell still holds the
  // old rectangle; then the new cell is computed and framed.
  FrameRect2(osd_dc, &sel_cell, stock(0));
  view.sel_channel = channel;
  live_calc_cell(&sel_cell, view.split_type, view.cur_page, channel, win8_order, 1);
  FrameRect2(osd_dc, &sel_cell, stock(13));
}

// ---- Drawing ---------------------------------------------------------------------------------------

void live_draw_grid(HDC dc, int split, const RECT& p) {
  const int W = scr_rect.right, H = scr_rect.bottom;
  // Lines are 2 pixels thick and start at the given coordinate, the strip by which the cells from
  // live_calc_cell overlap. The clip p limits them to the area being repainted.
  auto vline = [&](int x, int top, int bottom) { fill_clipped(dc, RECT{x, top, x + 2, bottom}, p, 0); };
  auto hline = [&](int y, int left, int right) { fill_clipped(dc, RECT{left, y, right, y + 2}, p, 0); };
  switch (split) {
    case 1: {
      const live_geom_t& q = geom(GEOM_QUAD);
      vline(q.cell_w, 0, H);
      hline(q.cell_h, 0, W);
      break;
    }
    case 2: {
      const live_geom_t& s = geom(GEOM_SIXTEEN);
      // The first two vertical lines start below the large cell, and the first two horizontal ones
      // further down start to its right, so the picture is not crossed.
      vline(s.cell_w, 3 * s.cell_h, H);
      vline(2 * s.cell_w, 3 * s.cell_h, H);
      vline(3 * s.cell_w, 0, H);
      hline(s.cell_h, 3 * s.cell_w, W);
      hline(2 * s.cell_h, 3 * s.cell_w, W);
      hline(3 * s.cell_h, 0, W);
      break;
    }
    case 3: {
      const live_geom_t& n = geom(GEOM_NINE);
      for (int k = 1; k <= 2; ++k) {
        if (scr_kind == ScreenKind::Vga800)
          vline(k * (n.cell_w & ~1), 0, H);
        else
          vline(k * n.cell_w - 2, 0, H);
        hline(k * n.cell_h, 0, W);
      }
      break;
    }
    default: break;
  }
  FrameRect2(dc, &scr_rect, stock(0));
}

// The place of a zone's arrow around the PTZ thirds of sel_cell.
static bool arrow_pos(int zone, int* x, int* y) {
  // Centres a 20-pixel arrow in the middle third: borders 120 and 241 give 120 + 101 / 2 = 170.
  // The other arrows lie just outside that third.
  const int mx = ptz_x1 + (ptz_x2 - ptz_x1 - 20) / 2, my = ptz_y1 + (ptz_y2 - ptz_y1 - 20) / 2;
  switch (zone) {
    case 0: *x = ptz_x1 - 20, *y = ptz_y1 - 20; return true;
    case 1: *x = mx, *y = ptz_y1 - 20; return true;
    case 2: *x = ptz_x2, *y = ptz_y1 - 20; return true;
    case 3: *x = ptz_x1 - 20, *y = my; return true;
    case 5: *x = ptz_x2, *y = my; return true;
    case 6: *x = ptz_x1 - 20, *y = ptz_y2; return true;
    case 7: *x = mx, *y = ptz_y2; return true;
    case 8: *x = ptz_x2, *y = ptz_y2; return true;
    default: return false;
  }
}

// Draws the arrow of a zone or fills its square again. Returns 0 for a zone without an arrow, such
// as the middle one, 4.
int live_draw_ptz_arrow(int zone, int draw) {
  int x, y;
  if (!arrow_pos(zone, &x, &y)) return 0;
  if (draw) {
    DrawDIB(osd_dc, x, y, live_arrow_image(zone));
  } else {
    const RECT r{x, y, x + 20, y + 20};
    FillRect(osd_dc, &r, stock(12));
  }
  return 1;
}

// The arrow's place is derived from the present PTZ borders, so this has to run before
// live_calc_cell moves them to another cell.
void live_hide_ptz_arrow() {
  logo_back();
  if (ptz_arrow_zone >= 0) live_draw_ptz_arrow(ptz_arrow_zone, 0);
  ptz_arrow_zone = -1;
}

// Zones count row by row from 0 at the top left to 8 at the bottom right. The point is expected to
// lie inside sel_cell; a cell under 3 pixels wide or high gives -1.
int live_ptz_zone(POINT pt) {
  const unsigned w3 = unsigned(sel_cell.right - sel_cell.left) / 3, h3 = unsigned(sel_cell.bottom - sel_cell.top) / 3;
  if (!w3 || !h3) return -1;
  // A cell whose size is not a multiple of 3 leaves a pixel or two past the
  // third column or row: they belong to it.
  const unsigned col = std::min(unsigned(pt.x - sel_cell.left) / w3, 2u);
  const unsigned row = std::min(unsigned(pt.y - sel_cell.top) / h3, 2u);
  return int(row * 3 + col);
}

// Starts or ends a PTZ movement of the selected channel. Ending needs neither point nor zone; when
// starting, a point takes precedence over the zone passed in.
int ptz_mouse_ctrl(const POINT* point, int zone, int on) {
  uint8_t body[4] = {1, 0, uint8_t(view.ptz_speed), 0};
  if (!on) {
    req_send(proto::PTZ_CMD_CONTROL, 8, uint16_t(view.sel_channel), body, sizeof body);
    return 1;
  }
  if (point) zone = live_ptz_zone(*point);
  static constexpr int kDirection[9] = {4, 0, 5, 2, -1, 3, 6, 1, 7};
  // Checked before the table is read: the middle zone has no direction, and -1 from live_ptz_zone
  // must not be used as an index. Nothing is sent then, and 0 is returned.
  if (zone < 0 || zone > 8 || zone == 4) return 0;
  body[1] = uint8_t(kDirection[zone]);
  req_send(proto::PTZ_CMD_CONTROL, 4, uint16_t(view.sel_channel), body, sizeof body);
  return 1;
}

}  // namespace kiv::menu
