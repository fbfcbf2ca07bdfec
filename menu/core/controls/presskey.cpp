// PRESSKEY: one key of an on-screen keyboard, a framed cell showing its
// label or one of three images, highlighted by its keyboard (PKM_PRESS,
// PKM_RELEASE); a left click sends PKN_CLICKED, a right press PKN_RCLICK.
// The private word holds the label's size in the parent's font (width low,
// height high), measured on creation and on every WM_SETTEXT.
#include <cstring>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// Packs the label's extent into the private word itself, so WM_DESTROY has nothing to free: 24 x
// 16 pixels become 0x00100018. paint centres the text by this stored size, so it must be taken
// again after each change of text.
void measure(HWND hwnd) {
  const SIZE sz = text_size(hwnd, MwGetTextBuffer(hwnd, nullptr));
  const uintptr_t word = (uintptr_t(uint16_t(sz.cx))) | (uintptr_t(uint16_t(sz.cy)) << 16);
  MwSetWindowData(hwnd, reinterpret_cast<void*>(word));
}

SIZE label_size(HWND hwnd) {
  const auto word = reinterpret_cast<uintptr_t>(MwGetWindowData(hwnd));
  return SIZE{int(word & 0xFFFF), int((word >> 16) & 0xFFFF)};
}

// Clears the cell only when PKST_ERASE is set. A highlight change redraws the same glyphs in the
// same place, but a press or release shifts the face by one pixel and a new text may be narrower,
// so those ask for the erase first.
void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  if (!pdc) return;
  HDC dc = pdc.get();
  const SIZE c = client_size(hwnd);
  if (has(hwnd, PKST_ERASE)) {
    drop(hwnd, PKST_ERASE);
    fill(dc, RECT{0, 0, c.cx, c.cy}, 4);
  }
  const int shift = has(hwnd, PKST_HELD) ? 1 : 0;
  const char* text = MwGetTextBuffer(hwnd, nullptr);
  const DWORD st = style(hwnd);
  const GdImage* image = nullptr;
  // The first match wins: a label that begins with a space shows image 0 whatever the style bits
  // say, and any image takes the place of the label.
  if (text && text[0] == ' ')
    image = presskey_image(0);
  else if (st & PKS_SYMBOL)
    image = presskey_image(1);
  else if (st & PKS_BACKSPACE)
    image = presskey_image(2);
  if (image) {
    // In a cell 40 wide the 16-pixel image starts at 12, or at 13 while the key is held.
    DrawDIB(dc, (c.cx - int(image->width)) / 2 + shift, (c.cy - int(image->height)) / 2 + shift, image);
    return;
  }
  if (!text || !*text) return;
  const SIZE sz = label_size(hwnd);
  const COLORREF fg = sys(has(hwnd, PKST_HIGHLIGHTED) ? 26 : 9);
  draw_text(dc, (c.cx - sz.cx) / 2 + shift, (c.cy - sz.cy) / 2 + shift, text, -1, fg, sys(1));
}

// Repaints the face, erased first.
void refresh(HWND hwnd) {
  add(hwnd, PKST_ERASE);
  repaint(hwnd);
}

void let_go(HWND hwnd) {
  release_capture(hwnd);
  drop(hwnd, PKST_HELD);
}

// The images as displayed, '#' in palette index 5 (the key's text colour),
// the rest undrawn.
constexpr const char* kImages[3][16] = {
    // space bar
    {"................", "................", "................", "................", "................",
     "................", "................", "................", "..#..........#..", "..#..........#..",
     "..#..........#..", "..#..........#..", "..############..", "..############..", "................",
     "................"},
    // symbol page
    {"................", "....#....#......", "....#....#......", "....#....#......", "..###########...",
     "....#....#......", "....#....#......", "....#....#......", "....#....#......", "..###########...",
     "....#....#......", "....#....#......", "....#....#......", "................", "......##..##....",
     "................"},
    // backspace
    {"................", "................", "................", "................", ".....#..........",
     "....##..........", "...###..........", "..############..", "..############..", "...###..........",
     "....##..........", ".....#..........", "................", "................", "................",
     "................"},
};

// imagebits points into the object's own bits, so a copy would still refer to its source.
// presskey_image builds its array elements in place for that reason.
struct KeyImage {
  uint8_t bits[16 * 16];
  GdImage image;
  explicit KeyImage(int which) {
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) bits[r * 16 + c] = kImages[which][r][c] == '#' ? 5 : 0xFF;
    image.width = 16;
    image.height = 16;
    image.pitch = 16;
    image.transcolor = 0xFF;
    image.imagebits = bits;
  }
};

}  // namespace

// The images are built on the first call and last until the program ends, so the pointer may be
// kept. An index outside 0 to 2 gives null.
const GdImage* presskey_image(int which) {
  static const KeyImage images[3] = {KeyImage(0), KeyImage(1), KeyImage(2)};
  return which >= 0 && which < 3 ? &images[which].image : nullptr;
}

LRESULT presskey_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      measure(hwnd);
      // The first paint erases the cell.
      set_state(hwnd, ((style(hwnd) & WS_DISABLED) ? PKST_DISABLED : 0) | PKST_ERASE);
      return 0;
    case WM_ENABLE:
      if (wParam)
        drop(hwnd, PKST_DISABLED);
      else
        add(hwnd, PKST_DISABLED);
      repaint(hwnd);
      return 0;
    case WM_SETTEXT:
      // The new text must be stored before measure reads it back from the window's buffer.
      DefWindowProc(hwnd, msg, wParam, lParam);
      measure(hwnd);
      refresh(hwnd);
      return 0;
    case WM_NCCALCSIZE: border_calcsize(hwnd, lParam); return 0;
    case WM_NCPAINT: paint_border(hwnd, has(hwnd, PKST_HIGHLIGHTED) ? 6 : 3, true); return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_LBUTTONDOWN:
      SetCapture(hwnd);
      add(hwnd, PKST_HELD);
      refresh(hwnd);
      return 0;
    case WM_LBUTTONUP:
      // A release without PKST_HELD has no press of this key behind it and is no click.
      if (!has(hwnd, PKST_HELD)) return 0;
      let_go(hwnd);
      // Capture, held state and erase flag are settled before the parent hears of the click,
      // because its handler may destroy the key; after that only a window that still exists is
      // repainted.
      add(hwnd, PKST_ERASE);
      notify(hwnd, PKN_CLICKED);
      if (IsWindow(hwnd)) repaint(hwnd);
      return 0;
    case WM_NCLBUTTONUP:
      // HTNOWHERE means the button went up outside the key: the press is cancelled and no
      // PKN_CLICKED is sent.
      if (wParam != HTNOWHERE || !has(hwnd, PKST_HELD)) return 0;
      let_go(hwnd);
      refresh(hwnd);
      return 0;
    case WM_RBUTTONDOWN: notify(hwnd, PKN_RCLICK); return 0;
    case WM_SHOWWINDOW:
      if (!wParam) let_go(hwnd);
      return 0;
    case PKM_PRESS:
      // A key already highlighted is not drawn again. With wParam 0 only the state changes;
      // otherwise the frame is repainted too, since WM_NCPAINT picks its colour by the highlight.
      if (has(hwnd, PKST_HIGHLIGHTED)) return 0;
      add(hwnd, PKST_HIGHLIGHTED);
      if (wParam) {
        repaint_frame(hwnd);
        repaint(hwnd);
      }
      return 0;
    case PKM_RELEASE:
      drop(hwnd, PKST_HIGHLIGHTED);
      if (wParam) {
        repaint_frame(hwnd);
        repaint(hwnd);
      }
      return 0;
    case WM_DESTROY:
    case WM_SIZE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEMOVE:
    case WM_RBUTTONUP: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterPresskeyControl() { return register_control("PRESSKEY", presskey_proc, WHITE_BRUSH); }

}  // namespace kiv::menu
