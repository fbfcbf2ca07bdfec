// TOOLTIP: a one-line text shown above a point of its parent's client area
// (TTM_SHOWTEXT), hidden again with a null text. The text is the window text.
#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

LRESULT show_text(HWND hwnd, const char* text, LPARAM point) {
  ShowWindow(hwnd, SW_HIDE);
  if (!text || !IsWindow(hwnd)) return 0;
  SetWindowText(hwnd, text);
  const SIZE sz = text_size(hwnd, text);
  const int w = int(sz.cx) + 4, h = int(sz.cy);
  const HWND parent = GetParent(hwnd);
  const SIZE pc = parent ? client_size(parent) : SIZE{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  POINT p{GET_X_LPARAM(point), GET_Y_LPARAM(point)};
  if (p.x + w >= pc.cx) p.x = pc.cx - w - 2;
  p.y -= h + 2;
  if (p.y < 0) p.y = 0;
  // A child stands in its parent's client area; a popup at screen points.
  if (parent && !(style(hwnd) & WS_CHILD)) ClientToScreen(parent, &p);
  SetWindowPos(hwnd, HWND_TOP, p.x, p.y, w, h, SWP_SHOWWINDOW);
  repaint(hwnd);
  return 0;
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  if (!pdc) return;
  const SIZE c = client_size(hwnd);
  fill(pdc.get(), RECT{0, 0, c.cx, c.cy}, 0);
  const char* text = MwGetTextBuffer(hwnd, nullptr);
  if (text && *text) draw_text(pdc.get(), 2, 0, text, -1, sys(8), sys(9));
}

}  // namespace

LRESULT tooltip_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case TTM_SHOWTEXT: return show_text(hwnd, reinterpret_cast<const char*>(wParam), lParam);
    case WM_PAINT: paint(hwnd); return 0;
    case WM_GETDLGCODE: return 4;
    case WM_CREATE:
    case WM_DESTROY:
    case WM_SIZE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case WM_NCCALCSIZE:
    case WM_NCHITTEST:
    case WM_NCPAINT:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterTooltipControl() { return register_control("TOOLTIP", tooltip_proc, 4); }

}  // namespace kiv::menu
