// STATIC: text labels (plain, transparent over the video, or linked to a
// button whose state they show in their colour) and image panels.
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// The record of one STATIC, made at WM_CREATE and freed at WM_DESTROY. The image is only borrowed:
// it is never freed here and must outlive its use by the control. The colour state of a linked
// label is kept apart from it, in the window's state word, which WM_COMMAND sets and text_colour
// reads at the next drawing.
struct static_data_t {
  const GdImage* image = nullptr;  // SS_IMAGE
};

DWORD kind(HWND hwnd) { return style(hwnd) & SS_KIND; }
bool shows_text(DWORD k) { return k == SS_TRANSPARENT || k == SS_TEXT || k == SS_LINKED; }

// Only a linked label looks at the state, which is compared as one whole value and not as bits.
int text_colour(DWORD k, uint32_t s) {
  if (k == SS_TRANSPARENT) return 9;
  if (k == SS_LINKED) {
    switch (s) {
      case STS_HOVER: return 13;
      case STS_FOCUS: return 26;
      case STS_DISABLED: return 17;
      default: return 9;
    }
  }
  return 3;
}

// The text drawn at once, outside WM_PAINT.
void draw_now(HWND hwnd) {
  const char* text = MwGetTextBuffer(hwnd, nullptr);
  if (!shows_text(kind(hwnd)) || !text || !*text) return;
  ClientDC dc(hwnd);
  if (dc) static_draw_text(hwnd, dc.get());
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  if (!pdc) return;
  HDC dc = pdc.get();
  const DWORD k = kind(hwnd);
  const SIZE cs = client_size(hwnd);
  const char* text = MwGetTextBuffer(hwnd, nullptr);
  const bool has_text = text && *text;
  switch (k) {
    case SS_TEXT:
    case SS_LINKED:
      // Only a centred label has free space beside its text to clear. The others are sized to
      // their text by static_autosize, and the opaque glyph cells cover what was there.
      if (style(hwnd) & SS_CENTER) fill(dc, RECT{0, 0, cs.cx, cs.cy}, 4);
      if (has_text) static_draw_text(hwnd, dc);
      break;
    case SS_TRANSPARENT:
      if (has_text) static_draw_text(hwnd, dc);
      break;
    case SS_IMAGE: {
      const static_data_t* d = record<static_data_t>(hwnd);
      if (d && d->image)
        DrawDIB(dc, 0, 0, d->image);
      else
        fill(dc, RECT{0, 0, cs.cx, cs.cy}, 12);
      break;
    }
    default: break;
  }
}

}  // namespace

void static_draw_text(HWND hwnd, HDC dc) {
  const char* text = MwGetTextBuffer(hwnd, nullptr);
  if (!dc || !text) return;
  // The font has to be selected before the text is measured, because GetTextExtentPoint uses the
  // font in the dc.
  SelectObject(dc, text_font(hwnd));
  const DWORD k = kind(hwnd);
  int x = 0;
  if (style(hwnd) & SS_CENTER) {
    SIZE t;
    GetTextExtentPoint(dc, text, -1, &t);
    // A text 24 wide in a label of 100 starts at 38. One wider than the label gets a negative x
    // and is cut at both ends.
    x = (client_size(hwnd).cx - t.cx) / 2;
  }
  SetTextColor(dc, sys(text_colour(k, state(hwnd))));
  SetBkColor(dc, sys(1));
  // A transparent label lets what lies under it show around its glyphs.
  SetBkMode(dc, k == SS_TRANSPARENT ? TRANSPARENT : OPAQUE);
  TextOut(dc, x, 0, text, -1);
}

// Fits the width to the text and keeps position and height. The erase comes before the resize,
// while the window still has its old width; after shrinking, the old glyphs beyond the new edge
// could no longer be reached.
void static_autosize(HWND hwnd, bool erase) {
  const SIZE t = text_size(hwnd, MwGetTextBuffer(hwnd, nullptr));
  if (erase) {
    ClientDC dc(hwnd);
    const SIZE cs = client_size(hwnd);
    if (dc) fill(dc.get(), RECT{0, 0, cs.cx, cs.cy}, kind(hwnd) == SS_TRANSPARENT ? 12 : 4);
  }
  RECT wr;
  if (!GetWindowRect(hwnd, &wr)) return;
  SetWindowPos(hwnd, nullptr, 0, 0, t.cx, wr.bottom - wr.top, SWP_NOMOVE | SWP_NOZORDER);
}

LRESULT static_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE: {
      auto* d = new (std::nothrow) static_data_t;
      if (!d) return -1;
      MwSetWindowData(hwnd, d);
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
      // A transparent label lets the window system paint what lies under
      // it before each repaint of its text.
      if (kind(hwnd) == SS_TRANSPARENT)
        SetWindowLong(hwnd, GWL_EXSTYLE, GetWindowLong(hwnd, GWL_EXSTYLE) | LONG(WS_EX_TRANSPARENT));
      if (kind(hwnd) == SS_IMAGE) {
        // For an image panel the creation parameter is the image itself, and null leaves the panel
        // without one. Image panels and centred labels keep the size they were created with.
        if (cs) d->image = static_cast<const GdImage*>(cs->lpCreateParams);
      } else if (!(style(hwnd) & SS_CENTER)) {
        static_autosize(hwnd, false);
      }
      set_state(hwnd, 0);
      return 0;
    }
    case WM_DESTROY:
      delete record<static_data_t>(hwnd);
      MwSetWindowData(hwnd, nullptr);
      return 0;
    case WM_SETTEXT:
      // The text is stored first, since static_autosize measures what the window's buffer holds.
      DefWindowProc(hwnd, WM_SETTEXT, wParam, lParam);
      if (!(style(hwnd) & SS_CENTER) && kind(hwnd) != SS_IMAGE) static_autosize(hwnd, true);
      repaint(hwnd);
      return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_GETDLGCODE: return 0x100;
    case WM_COMMAND:
      // The code of the linked button is in the high word. Pushed shows as focus, and an unknown
      // code such as BN_CLICKED leaves the state as it was. The label is then redrawn at once
      // without waiting for WM_PAINT.
      switch (HIWORD(wParam)) {
        case BLN_DISABLED: set_state(hwnd, STS_DISABLED); break;
        case BLN_NORMAL: set_state(hwnd, STS_NORMAL); break;
        case BLN_HOVER: set_state(hwnd, STS_HOVER); break;
        case BLN_FOCUS:
        case BLN_PUSHED: set_state(hwnd, STS_FOCUS); break;
        default: break;
      }
      draw_now(hwnd);
      return 0;
    case STM_SETIMAGE: {
      static_data_t* d = record<static_data_t>(hwnd);
      // The result -1 marks a control that is no image panel, which tells it apart from 0 for a
      // panel that had no image. The old image goes back to the caller.
      if (kind(hwnd) != SS_IMAGE || !d) return -1;
      const GdImage* old = d->image;
      d->image = reinterpret_cast<const GdImage*>(wParam);
      repaint(hwnd);
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETIMAGE: {
      const static_data_t* d = record<static_data_t>(hwnd);
      return kind(hwnd) == SS_IMAGE && d ? reinterpret_cast<LRESULT>(d->image) : 0;
    }
    case STM_SETTEXTNOW:
      // Unlike WM_SETTEXT this neither resizes nor clears. On an opaque label a shorter text
      // leaves the old cells around it: " " over a centred "ABCD" in 32 pixels covers only x 12 to
      // 20, so callers that want the rest gone must pad the text.
      DefWindowProc(hwnd, WM_SETTEXT, 0, lParam);
      // Drawn over the old text at once, except on a transparent label,
      // whose old glyphs would stay between the new ones: what lies under
      // its cells is painted again first, then its text.
      if (kind(hwnd) == SS_TRANSPARENT)
        InvalidateRect(hwnd, nullptr, TRUE);
      else
        draw_now(hwnd);
      return 0;
    // WM_ENABLE does nothing here, so a linked label turns to its disabled colour only through
    // BLN_DISABLED.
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
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterStaticControl() { return register_control("STATIC", static_proc, BLACK_BRUSH); }

}  // namespace kiv::menu
