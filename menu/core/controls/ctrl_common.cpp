// The shared frames, the helpers of the control procedures and the creation
// of a control from its id in a text descriptor.
#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace winsys;

// Draws the 2-pixel control frames, creates controls from a text descriptor and carries out the
// steps that control procedures repeat, such as measuring text, notifying, tracking hover and
// painting borders. Creation by id runs through three functions: ctrl_create reads the current
// descriptor, ctrl_create_desc finds the rectangle and ctrl_create_rect the label. Hover rests on
// the mouse capture and a bit in the window's flag word, which are kept in step.
// ctrl_use_descriptor must run before ctrl_create, which otherwise returns null.
void FrameRect2(HDC dc, const RECT* rc, HBRUSH brush) {
  if (!dc || !rc) return;
  const RECT& r = *rc;
  // The side strips stop short of the top and bottom ones, so no pixel is filled twice: in a 10 by
  // 10 rectangle they cover rows 2 to 7.
  const RECT strips[4] = {{r.left, r.top, r.right, r.top + 2},
                          {r.left, r.bottom - 2, r.right, r.bottom},
                          {r.left, r.top + 2, r.left + 2, r.bottom - 2},
                          {r.right - 2, r.top + 2, r.right, r.bottom - 2}};
  for (const RECT& s : strips)
    if (s.right > s.left && s.bottom > s.top) FillRect(dc, &s, brush);
}

void FrameRectRound(HDC dc, const RECT* rc, HBRUSH brush) {
  if (!dc || !rc) return;
  FrameRect2(dc, rc, brush);
  const RECT& r = *rc;
  if (r.right <= r.left || r.bottom <= r.top) return;
  const COLORREF corner = GetSysColor(1);
  SetPixel(dc, r.left, r.top, corner);
  SetPixel(dc, r.right - 1, r.top, corner);
  SetPixel(dc, r.left, r.bottom - 1, corner);
  SetPixel(dc, r.right - 1, r.bottom - 1, corner);
}

HWND ctrl_create_rect(const lang_desc_t* desc, HWND parent, const char* cls, int id, DWORD style, void* param,
                      const win_rect_t& rc) {
  if (!desc || !desc->labels || id < 0 || id >= LANG_LABELS) return nullptr;
  const char* text = desc->labels[id] ? desc->labels[id] : "";
  return CreateWindowEx(0, cls, text, style, rc.x, rc.y, rc.width, rc.height, parent, id, nullptr, param);
}

HWND ctrl_create_desc(const lang_desc_t* desc, HWND parent, const char* cls, int id, DWORD style, void* param) {
  if (!desc || !desc->ctrl_rects || id < 0 || id >= LANG_LABELS) return nullptr;
  return ctrl_create_rect(desc, parent, cls, id, style, param, desc->ctrl_rects[id]);
}

namespace {
// Points at the owner's pointer, so a change of descriptor there takes effect at the next
// ctrl_create without another call here.
const lang_desc_t* const* g_current_desc = nullptr;
}  // namespace

void ctrl_use_descriptor(const lang_desc_t* const* current) { g_current_desc = current; }

HWND ctrl_create(HWND parent, const char* cls, int id, DWORD style, void* param) {
  return ctrl_create_desc(g_current_desc ? *g_current_desc : nullptr, parent, cls, id, style, param);
}

namespace ctrl {

HFONT text_font(HWND hwnd) {
  HWND p = parent_of(hwnd);
  HFONT f = p ? GetWindowFont(p) : nullptr;
  return f ? f : GetWindowFont(hwnd);
}

SIZE text_size(HWND hwnd, const char* text, int count) {
  SIZE sz;
  ClientDC dc(hwnd);
  if (dc && text) GetTextExtentPoint(dc.get(), text, count, &sz);
  return sz;
}

LRESULT command(HWND to, HWND from, unsigned code) {
  if (!to) return 0;
  return SendMessage(to, WM_COMMAND, MAKEWPARAM(unsigned(GetDlgCtrlID(from)), code), reinterpret_cast<LPARAM>(from));
}

void release_capture(HWND hwnd) {
  if (GetCapture() == hwnd) ReleaseCapture();
}

// An existing capture refuses the hover even when this window holds it, so a caller that notifies
// on true does so once per hover, not on each move.
bool take_hover(HWND hwnd, uint32_t bit) {
  if (GetCapture()) return false;
  SetCapture(hwnd);
  add(hwnd, bit);
  return true;
}

void end_hover(HWND hwnd, uint32_t bit) {
  // The bit goes first: ReleaseCapture brings WM_CAPTURECHANGED, where hover_lost must find it
  // cleared, or the leave would be reported twice.
  drop(hwnd, bit);
  release_capture(hwnd);
}

bool hover_lost(HWND hwnd, uint32_t bits) {
  if (GetCapture() == hwnd || !has(hwnd, bits)) return false;
  drop(hwnd, bits);
  return true;
}

void border_calcsize(HWND hwnd, LPARAM lParam) {
  RECT* r = reinterpret_cast<RECT*>(lParam);
  if (r && (style(hwnd) & WS_BORDER)) *r = RECT{r->left + 2, r->top + 2, r->right - 2, r->bottom - 2};
}

void paint_border(HWND hwnd, int stock, bool round) {
  if (!(style(hwnd) & WS_BORDER)) return;
  HDC dc = GetWindowDC(hwnd);
  if (!dc) return;
  RECT wr;
  GetWindowRect(hwnd, &wr);
  // A window context has its origin at the window's corner, so the screen rectangle is shifted to
  // zero: 50 to 150 across becomes 0 to 100.
  const RECT r{0, 0, wr.right - wr.left, wr.bottom - wr.top};
  if (round)
    FrameRectRound(dc, &r, brush(stock));
  else
    FrameRect2(dc, &r, brush(stock));
  ReleaseDC(hwnd, dc);
}

void draw_text(HDC dc, int x, int y, const char* text, int count, COLORREF fg, COLORREF bg) {
  SetTextColor(dc, fg);
  SetBkColor(dc, bg);
  SetBkMode(dc, OPAQUE);
  TextOut(dc, x, y, text, count);
}

ATOM register_control(const char* name, WNDPROC proc, int stock, UINT extra_style) {
  WNDCLASS wc;
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW | extra_style;
  wc.lpfnWndProc = proc;
  wc.hbrBackground = brush(stock);
  wc.lpszClassName = name;
  return RegisterClass(&wc);
}

}  // namespace ctrl
}  // namespace kiv::menu
