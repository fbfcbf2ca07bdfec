/*
 * Computes dialog rectangles from screen and client sizes with integer arithmetic and maps points
 * back to control ids. The main layout is computed once into a MainLayout, which both hit tests
 * then read, so drawing and clicking agree on the same strip and banner.
 */
#include "ui/layout.h"

#include <algorithm>

namespace kiv::viewer {

MainLayout ComputeMainLayout(int W, int H, bool vga) {
  MainLayout l;
  l.vga = vga;
  l.width = W;
  l.height = H;
  // The banner keeps the picture's 240 x 54 proportions.
  const int B = int(double(W) * 54.0 / 240.0);
  const int bottom = vga ? 52 : 26;
  l.banner = RECT{0, 0, W, B};
  l.video_area = RECT{0, B, W, H - bottom};
  l.video_window = RECT{1, B, W - 1, H - (vga ? 82 : 44)};
  l.bottom_area = RECT{0, H - bottom, W, H};
  l.strip = vga ? RECT{20, H - 46, 460, H - 6} : RECT{10, H - 23, 230, H - 3};

  // For W = 240, B is 54, c is 27 and e is 40, so the top row runs from y = 27 to 5 * 27 / 3 = 45.
  const int c = B / 2;
  const int e = W / 6;
  // The label takes the row's full height (as the controls beside it): a
  // row two pixels shorter than the font at each end cuts Chinese
  // characters.
  l.channel_label = RECT{2, c, e + e / 8, 5 * c / 3};
  l.channel_list = RECT{e + e / 8, c, 3 * e + 3 * e / 16, 260};
  l.connect = RECT{3 * e + e / 4, c, 5 * e - 3 * e / 8, 5 * c / 3};
  l.settings = RECT{5 * e - 5 * e / 16, c, W - 2, 5 * c / 3};
  // The status line starts where the video window ends: on QVGA it spans H - 44 to H - 28, two
  // pixels above bottom_area.
  const int vb = l.video_window.bottom;
  l.status = RECT{0, vb, W, vb + (vga ? 28 : 16)};
  return l;
}

int HitTestToolStrip(const MainLayout& l, int x, int y, RECT* cell) {
  const int size = ToolStripCellSize(l.vga);
  if (y >= l.strip.top && y <= l.strip.bottom) {
    for (int i = 0; i < kToolStripCells; ++i) {
      const int left = l.strip.left + i * size;
      const int right = left + size;
      // On QVGA x = 30 ends cell 0 (10 to 30) and starts cell 1 (30 to 50); the loop returns at
      // cell 0, id 123.
      if (x >= left && x <= right) {
        if (cell != nullptr) *cell = RECT{left, l.strip.top, right, l.strip.bottom};
        return kIdPtzFirst + i;
      }
    }
  }
  // For a QVGA width of 240 the corner spans x from 210 to 238 and y from 2 to 27.
  const int exit_left = l.banner.right * 7 / 8;
  const int exit_right = l.banner.right - (l.vga ? 4 : 2);
  if (y >= 2 && y <= l.banner.bottom / 2 && x >= exit_left && x <= exit_right) return kIdExitArea;
  return 0;
}

bool InPtzPart(const MainLayout& l, int x, int y) {
  const int span = 10 * ToolStripCellSize(l.vga);
  return x >= l.strip.left && x <= l.strip.left + span && y >= l.strip.top && y <= l.strip.bottom;
}

RECT ComputeControlRect(int id, const SettingsMetrics& m) {
  const int sw = m.screen_width;
  const int W = sw - m.client.left;
  const int H = m.caption - 2 * m.border;
  // With caption 26, border 1 and client height 264, H is 24, E is 24 and T is 8, so row 3 is
  // centred on y = 24 + 3 * 24 = 96.
  const int E = (m.client.height() - H) / 10;
  const int T = H / 3;
  const int X = m.chinese ? 7 * W / 20 : 4 * W / 10;
  auto row_y = [&](int row) { return H + row * E; };

  if (id >= 1050 && id <= 1057) {
    const int Y = row_y(id - 1050);
    RECT r{X + T, Y - T, sw - H, Y + 4 * H + T};
    if (id == 1052) r.bottom = Y + T + 5;
    if (id == 1057) {
      r.right = 3 * W / 5 + T - 5;
      r.bottom = Y + T + 5;
    }
    return r;
  }
  // Labels count rows as the fields do: 1073 and 1053 both take row 3, with the label ending 2 * T
  // left of the field.
  if (id >= 1070 && id <= 1077) {
    const int Y = row_y(id - 1070);
    return RECT{0, Y - T, X - T, Y + T};
  }
  // The hint ends at the dialog's edge (3X reaches past it on a narrow
  // screen).
  if (id == 1078) return RECT{0, H + 9 * E - T, std::min(3 * X, sw), H + 9 * E + T};
  // Shares row 7 with 1057, whose right edge lies five pixels before this left edge.
  if (id == 1060) {
    const int Y = row_y(7);
    return RECT{3 * W / 5 + T, Y - T, sw, Y + T};
  }
  if (id == 1061 || id == 1062) {
    const int Y = row_y(8);
    if (id == 1061) return RECT{W / 10, Y - T, W / 2 - H, Y + T + 5};
    return RECT{W / 2 + H, Y - T, 9 * W / 10, Y + T + 5};
  }
  return RECT{};
}

RECT MessageControlRect(int id, int w, int h) {
  switch (id) {
    case 2000: return RECT{0, h / 4, w, 9 * h / 20};
    case 2001: return RECT{w / 12, 7 * h / 12, 11 * w / 24, 4 * h / 5};
    case 2002: return RECT{13 * w / 24, 7 * h / 12, 11 * w / 12, 4 * h / 5};
    default: return RECT{};
  }
}

int MessageDialogWidth(int screen_w, int question, int word) {
  // The height is passed as 0 because only the widths matter. At w = 120 each button is 45 wide,
  // which leaves 41 for its word.
  const auto fits = [&](int w) {
    const RECT ok = MessageControlRect(2001, w, 0), cancel = MessageControlRect(2002, w, 0);
    return w >= question && std::min(ok.right - ok.left, cancel.right - cancel.left) - 4 >= word;
  };
  int w = screen_w / 2;
  while (w < screen_w && !fits(w)) w += 2;
  // Steps of two can overshoot an odd screen width: 241 starts at 120 and can reach 242, which is
  // cut to 241.
  return std::min(w, screen_w);
}

}  // namespace kiv::viewer
