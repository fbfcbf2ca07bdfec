// Windows: classes, creation and destruction, the tree, visibility and
// enabling, position and z-order, focus and capture, texts and per-window
// data, painting requests, non-client areas and scroll bars, the caret.
//
// Every call checks its handles: a window that no longer exists is ignored
// (0, FALSE or null results).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsys/types.h"

namespace kiv::winsys {

// 0 when the class exists already or the record lacks a name or procedure.
ATOM RegisterClass(const WNDCLASS* wc);

// `parent`: the parent of a WS_CHILD window; for other windows the owner,
// which GetParent returns (the window itself is top-level, at screen
// coordinates). WM_CREATE returning -1 destroys the window again (null).
// A new window starts with its parent's (or owner's) font, else the stock
// System font, and on top of its siblings.
HWND CreateWindowEx(DWORD exstyle, const char* cls, const char* name, DWORD style, int x, int y, int w, int h,
                    HWND parent, int id, void* instance, void* param);
inline HWND CreateWindow(const char* cls, const char* name, DWORD style, int x, int y, int w, int h, HWND parent,
                         int id, void* instance, void* param) {
  return CreateWindowEx(0, cls, name, style, x, y, w, h, parent, id, instance, param);
}
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- The tree -----------------------------------------------------------------

HWND GetDesktopWindow();
HWND GetParent(HWND hwnd);
// The top-most visible top-level window other than the root, or null.
HWND GetFirstVisibleWindow();
// The first direct child with this id.
HWND GetDlgItem(HWND hwnd, int id);
int GetDlgCtrlID(HWND hwnd);
// The deepest visible window at a screen point (the root when no other).
HWND WindowFromPoint(POINT pt);
int GetClassName(HWND hwnd, char* buf, int size);

// ---- State --------------------------------------------------------------------

// The previous visibility (TRUE when it was visible).
BOOL ShowWindow(HWND hwnd, int cmd);
// The window and its ancestors are visible.
BOOL IsWindowVisible(HWND hwnd);
// TRUE when it was disabled before. Sends WM_ENABLE.
BOOL EnableWindow(HWND hwnd, BOOL enable);
// The window's own flag (its ancestors are not asked).
BOOL IsWindowEnabled(HWND hwnd);

// x, y, cx and cy as for CreateWindowEx; flags SWP_*. `after` HWND_TOP,
// HWND_BOTTOM or a sibling to go below; without SWP_NOZORDER the window
// changes its place among its siblings.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint);
BOOL GetWindowRect(HWND hwnd, RECT* rc);  // screen coordinates
BOOL GetClientRect(HWND hwnd, RECT* rc);  // (0, 0, width, height)
BOOL ClientToScreen(HWND hwnd, POINT* pt);
BOOL ScreenToClient(HWND hwnd, POINT* pt);

LONG GetWindowLong(HWND hwnd, int index);  // GWL_STYLE, GWL_EXSTYLE, GWL_ID
// A new style whose frame bits differ (WS_CAPTION, WS_DLGFRAME, WS_VSCROLL,
// WS_HSCROLL) recomputes the client area (WM_NCCALCSIZE, then WM_SIZE when
// its size changed) and repaints the window.
LONG SetWindowLong(HWND hwnd, int index, LONG value);

// The window's private pointer and its 32-bit flag word (0 at creation).
void* MwGetWindowData(HWND hwnd);
void MwSetWindowData(HWND hwnd, void* data);
uint32_t MwGetWindowFlags(HWND hwnd);
void MwSetWindowFlags(HWND hwnd, uint32_t flags);

// ---- Focus and capture ------------------------------------------------------

// The previous focus. Null gives the focus to the root. WM_KILLFOCUS goes to
// the window that loses it, WM_SETFOCUS to the one that gets it.
HWND SetFocus(HWND hwnd);
HWND GetFocus();  // the root when no other window has it
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();

// ---- Texts and fonts --------------------------------------------------------------

// The window's text buffer, NUL-terminated, at least MW_TEXT_BYTES long;
// `size` gets its length in bytes. Controls edit it in place.
constexpr size_t MW_TEXT_BYTES = 65;
char* MwGetTextBuffer(HWND hwnd, size_t* size);
BOOL SetWindowText(HWND hwnd, const char* text);  // WM_SETTEXT
int GetWindowText(HWND hwnd, char* buf, int size);
int GetWindowTextLength(HWND hwnd);
void SetWindowFont(HWND hwnd, HFONT font, BOOL redraw);
HFONT GetWindowFont(HWND hwnd);
// Gives `to` to every window that holds `from` (a font about to be
// deleted), without redrawing. The number of windows.
int MwReplaceWindowFont(HFONT from, HFONT to);

// ---- Painting ---------------------------------------------------------------

// `rc` in client coordinates, null for the whole client area. A window
// without WS_CLIPCHILDREN also invalidates its visible children where they
// meet the rectangle (it paints over them). Adds to the exposed rectangle.
BOOL InvalidateRect(HWND hwnd, const RECT* rc, BOOL erase);
// Sends the window's pending WM_NCPAINT and WM_PAINT at once.
BOOL UpdateWindow(HWND hwnd);
// The window's frame (its non-client area) waits for WM_NCPAINT, which the
// loop sends before the window's next WM_PAINT; the client area is left
// alone. Adds the window rectangle to the exposed rectangle.
BOOL MwInvalidateFrame(HWND hwnd);

// ---- Non-client area and scroll bars ----------------------------------------------

int GetSystemMetrics(int index);
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* si, BOOL redraw);
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* si);
BOOL EnableScrollBar(HWND hwnd, int bar, UINT arrows);

// ---- The caret (one for the whole screen) -------------------------------------------

// `width` <= 0 gives 4 pixels. The caret is XOR-drawn and blinks every 500 ms
// of the engine's clock while shown; it has nothing to do with the
// application timer.
BOOL CreateCaret(HWND hwnd, void* bitmap, int width, int height);
BOOL DestroyCaret();
BOOL SetCaretPos(int x, int y);  // client coordinates of the caret's window
BOOL GetCaretPos(POINT* pt);
BOOL ShowCaret(HWND hwnd);
BOOL HideCaret(HWND hwnd);
// The window the caret belongs to, or null when there is no caret.
HWND MwGetCaretWindow();
constexpr int MW_CARET_BLINK_MS = 500;

// ---- Rectangles --------------------------------------------------------------------

BOOL SetRect(RECT* rc, int left, int top, int right, int bottom);
BOOL SetRectEmpty(RECT* rc);
BOOL CopyRect(RECT* dst, const RECT* src);
BOOL IsRectEmpty(const RECT* rc);
BOOL PtInRect(const RECT* rc, POINT pt);
BOOL IntersectRect(RECT* dst, const RECT* a, const RECT* b);
BOOL UnionRect(RECT* dst, const RECT* a, const RECT* b);
BOOL OffsetRect(RECT* rc, int dx, int dy);
BOOL InflateRect(RECT* rc, int dx, int dy);
BOOL EqualRect(const RECT* a, const RECT* b);

}  // namespace kiv::winsys
