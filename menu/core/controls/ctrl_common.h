// What the control procedures share: the parent, its font and text sizes,
// notifications, the state word, painting requests and the stock colours.
#pragma once

#include <cstdint>

#include "menu/core/controls/controls.h"
#include "winsys/winsys.h"

namespace kiv::menu::ctrl {

using namespace winsys;

// The window told of events: the parent of a child, the owner of a popup.
inline HWND parent_of(HWND hwnd) { return GetParent(hwnd); }
// The font a control draws and measures its texts in: its parent's, else
// its own.
HFONT text_font(HWND hwnd);
// A text's size in that font (0 x 0 for a glyphless font).
SIZE text_size(HWND hwnd, const char* text, int count = -1);

// A list row: the font's height with 2 pixels above and below it, where the
// focus frame (FrameRect2) lies, so that no frame, fill or neighbouring row
// meets a glyph: the CJK glyphs fill every row of their 16-pixel cell. The
// text is drawn 2 pixels down. The layout tables give a drop-down list's
// height as rows of the font's line (its height + 1) and a 2-pixel frame.
constexpr int kListRowPad = 2;
inline int list_row_height(int text_height) { return text_height + 2 * kListRowPad; }
inline int list_table_rows(int table_height, int text_height) { return (table_height - 4) / (text_height + 1); }

// WM_COMMAND (code, the control's id; lParam the control) to a window; its
// answer. Null `to` sends nothing and answers 0.
LRESULT command(HWND to, HWND from, unsigned code);
inline LRESULT notify(HWND hwnd, unsigned code) { return command(parent_of(hwnd), hwnd, code); }

// The state word is the window's flag word.
inline uint32_t state(HWND hwnd) { return MwGetWindowFlags(hwnd); }
inline void set_state(HWND hwnd, uint32_t s) { MwSetWindowFlags(hwnd, s); }
inline bool has(HWND hwnd, uint32_t bits) { return (state(hwnd) & bits) != 0; }
inline void add(HWND hwnd, uint32_t bits) { set_state(hwnd, state(hwnd) | bits); }
inline void drop(HWND hwnd, uint32_t bits) { set_state(hwnd, state(hwnd) & ~bits); }

inline DWORD style(HWND hwnd) { return DWORD(GetWindowLong(hwnd, GWL_STYLE)); }

// Painting requests: the client area, the frame.
inline void repaint(HWND hwnd) { InvalidateRect(hwnd, nullptr, FALSE); }
inline void repaint_frame(HWND hwnd) { MwInvalidateFrame(hwnd); }

// Releases the capture when this window holds it.
void release_capture(HWND hwnd);
// Hover by capture: taken on a move over the window when no window holds the
// capture (true, `bit` set); ended by hiding, disabling or leaving (`bit`
// cleared, the capture released).
bool take_hover(HWND hwnd, uint32_t bit);
void end_hover(HWND hwnd, uint32_t bit);
// WM_CAPTURECHANGED: the capture went elsewhere without the pointer leaving
// while any of `bits` showed (true, `bits` cleared).
bool hover_lost(HWND hwnd, uint32_t bits);

// WM_NCCALCSIZE of a control whose WS_BORDER is a 2-pixel frame.
void border_calcsize(HWND hwnd, LPARAM lParam);
// WM_NCPAINT of such a control: the frame on the window rectangle in a
// stock brush, rounded (FrameRectRound) or not (FrameRect2).
void paint_border(HWND hwnd, int stock, bool round);

inline HBRUSH brush(int stock) { return GetStockObject(stock); }

// Registers a control class of the menu: global, redrawn whole on a size
// change, with `extra_style` (CS_DBLCLKS) and the stock background brush.
ATOM register_control(const char* name, WNDPROC proc, int stock, UINT extra_style = 0);
inline COLORREF sys(int index) { return GetSysColor(index); }

// The per-window record of a control (set on WM_CREATE).
template <class T>
T* record(HWND hwnd) {
  return static_cast<T*>(MwGetWindowData(hwnd));
}

// A context for painting outside WM_PAINT, with the text font selected.
class ClientDC {
 public:
  explicit ClientDC(HWND hwnd) : hwnd_(hwnd), dc_(GetDC(hwnd)) {
    if (dc_) SelectObject(dc_, text_font(hwnd));
  }
  ~ClientDC() {
    if (dc_) ReleaseDC(hwnd_, dc_);
  }
  ClientDC(const ClientDC&) = delete;
  ClientDC& operator=(const ClientDC&) = delete;
  HDC get() const { return dc_; }
  explicit operator bool() const { return dc_ != nullptr; }

 private:
  HWND hwnd_;
  HDC dc_;
};

// WM_PAINT's context, with the text font selected.
class PaintDC {
 public:
  explicit PaintDC(HWND hwnd) : hwnd_(hwnd), dc_(BeginPaint(hwnd, &ps_)) {
    if (dc_) SelectObject(dc_, text_font(hwnd));
  }
  ~PaintDC() {
    if (dc_) EndPaint(hwnd_, &ps_);
  }
  PaintDC(const PaintDC&) = delete;
  PaintDC& operator=(const PaintDC&) = delete;
  HDC get() const { return dc_; }
  const RECT& area() const { return ps_.rcPaint; }
  explicit operator bool() const { return dc_ != nullptr; }

 private:
  HWND hwnd_;
  PAINTSTRUCT ps_;
  HDC dc_;
};

// Client width and height.
inline SIZE client_size(HWND hwnd) {
  RECT rc;
  GetClientRect(hwnd, &rc);
  return SIZE{rc.right, rc.bottom};
}

// Fills a rectangle of the context with a stock brush.
inline void fill(HDC dc, const RECT& rc, int stock) { FillRect(dc, &rc, brush(stock)); }

// Text at (x, y) in a colour on an opaque background colour.
void draw_text(HDC dc, int x, int y, const char* text, int count, COLORREF fg, COLORREF bg);

}  // namespace kiv::menu::ctrl
