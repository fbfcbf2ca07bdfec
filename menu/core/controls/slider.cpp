// SLIDER: a horizontal value bar with a thumb, moved by dragging, by clicks
// on the groove, by the wheel (with a buddy), by keys 37 and 39 with a
// repeat that doubles its step at each tick the dialog forwards, and by
// messages. Its value shows in the buddy window; changes go to the parent
// as WM_HSCROLL.
#include <algorithm>
#include <cstdio>
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// State of one slider, allocated in on_create and owned by the window until WM_DESTROY. User input
// and messages change the position through set_value, which keeps it in range and updates thumb
// and buddy together; the caller then repaints and, for user input, reports by hscroll. Drag,
// hover and repeat flags live in the window's state word instead. Any message to the parent may
// destroy the slider and with it this record, so IsWindow has to be checked before the record is
// used again.
struct slider_data_t {
  int32_t position = 0;  // always within minimum ... maximum
  int32_t minimum = 0, maximum = 0;
  int32_t step = 0;    // the repeat step, doubled at every tick
  // The distance the thumb's left edge can travel, with 2 pixels kept free at each end: a window
  // 200 wide with a 16-pixel thumb has 180.
  int32_t track = 0;   // window width - thumb width - 4
  int32_t height = 0;  // window height at creation
  int32_t thumb_w = 0, thumb_h = 0;
  HWND buddy = nullptr;
  RECT thumb;  // client coordinates
  // CN_TICKS_ON was sent and CN_TICKS_OFF is owed (also after a repeat
  // that ran into the end of the range).
  bool ticks_on = false;
};

slider_data_t* data(HWND hwnd) { return record<slider_data_t>(hwnd); }

// Maps the position to pixels: with a track of 180 and a range of 0 to 100, position 50 puts the
// left edge at 2 + 90 = 92. The 64-bit arithmetic keeps a wide range from overflowing.
void place_thumb(slider_data_t* d) {
  int left = 2;
  const int64_t span = int64_t(d->maximum) - d->minimum;
  // An unset range or a track of nothing keeps the thumb at the left.
  if (span > 0 && d->track > 0) left = 2 + int(int64_t(d->track) * (int64_t(d->position) - d->minimum) / span);
  d->thumb = RECT{left, 0, left + d->thumb_w, d->thumb_h};
}

void show_value(const slider_data_t* d) {
  if (!d->buddy) return;
  // The longest value, -2147483648, takes 11 characters and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", d->position);
  SetWindowText(d->buddy, text);
}

// Sets the value: nothing while the range is unset or when it does not
// change; true when the position moved.
bool set_value(slider_data_t* d, int64_t v) {
  if (d->minimum == d->maximum) return false;
  // The value arrives in 64 bits so that callers can add a step at either end of the int32_t
  // range; it is clamped before it is narrowed.
  v = std::clamp<int64_t>(v, d->minimum, d->maximum);
  if (v == d->position) return false;
  d->position = int32_t(v);
  place_thumb(d);
  show_value(d);
  return true;
}

// The inverse of place_thumb, with the thumb's centre brought under the pointer. The + 1 gives
// each value an equal share of the track: with a track of 180, a 16-pixel thumb and a range of 0
// to 100, px 100 gives x 90 and 101 * 90 / 180 = 50. As x is below the track here, the result
// cannot pass the maximum, and a track of 0 or less has already returned, so it is never the
// divisor.
int64_t value_at(const slider_data_t* d, int px) {
  const int x = px - d->thumb_w / 2 - 2;
  if (x <= 0) return d->minimum;
  if (x >= d->track) return d->maximum;
  return d->minimum + (int64_t(d->maximum) - d->minimum + 1) * x / d->track;
}

// The order is the precedence: a drag outranks hover, and hover hides the focus colour.
int state_brush(uint32_t s) {
  if (s & SLST_DISABLED) return 1;
  if (s & SLST_DRAGGING) return 6;
  if (s & SLST_HOVER) return 5;
  if (s & SLST_FOCUSED) return 6;
  return 3;
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  const slider_data_t* d = data(hwnd);
  if (!pdc || !d) return;
  HDC dc = pdc.get();
  const SIZE c = client_size(hwnd);
  fill(dc, RECT{0, 0, c.cx, c.cy}, 4);
  // The 6-pixel groove is centred on the thumb, not on the window: its top is 3 for a 12-pixel
  // thumb and 5 for a 16-pixel one.
  const int top = (d->thumb_h - 6) / 2;
  const RECT groove{0, top, c.cx, top + 6};
  FrameRectRound(dc, &groove, brush(3));
  if (d->thumb.left > 2) fill(dc, RECT{groove.left + 2, groove.top + 2, d->thumb.left, groove.bottom - 2}, 5);
  FrameRectRound(dc, &d->thumb, brush(state_brush(state(hwnd))));
  fill(dc, RECT{d->thumb.left + 2, d->thumb.top + 2, d->thumb.right - 2, d->thumb.bottom - 2}, 0);
}

// The whole position travels in wParam as an unsigned 32-bit pattern, so -1 arrives as 0xFFFFFFFF
// and the parent has to cast it back to int32_t.
void hscroll(HWND hwnd, const slider_data_t* d) {
  if (HWND p = parent_of(hwnd)) SendMessage(p, WM_HSCROLL, WPARAM(uint32_t(d->position)), reinterpret_cast<LPARAM>(hwnd));
}

// A notification of a style bit; false when the slider went with it.
bool tell(HWND hwnd, DWORD style_bit, unsigned code) {
  if (style_bit && !(style(hwnd) & style_bit)) return true;
  notify(hwnd, code);
  return IsWindow(hwnd) != FALSE;
}

// Key-up or focus loss: the repeat ends and the ticks are turned off.
void end_repeat(HWND hwnd, slider_data_t* d) {
  const bool repeating = has(hwnd, SLST_REPEATDOWN | SLST_REPEATUP);
  // A repeat that ran into the end of the range has lost its flags but still owes SLN_ENDCHANGE
  // and CN_TICKS_OFF; ticks_on remembers that. Both are cleared before anything is sent, so a
  // focus loss caused by the parent's handler does not send them twice.
  if (!repeating && !d->ticks_on) return;
  drop(hwnd, SLST_REPEATDOWN | SLST_REPEATUP);
  d->ticks_on = false;
  if (!tell(hwnd, SLS_CHANGENOTIFY, SLN_ENDCHANGE)) return;
  notify(hwnd, CN_TICKS_OFF);
}

// Moves by one at once and then asks for ticks to go on. A key that cannot move the value, at the
// end of the range or with no range set, starts no repeat.
void key_step(HWND hwnd, slider_data_t* d, int key) {
  const bool down = key == VK_LEFT;
  if (!set_value(d, int64_t(d->position) + (down ? -1 : 1))) return;
  add(hwnd, down ? SLST_REPEATDOWN : SLST_REPEATUP);
  d->step = 1;
  d->ticks_on = true;
  repaint(hwnd);
  hscroll(hwnd, d);
  if (!IsWindow(hwnd) || !tell(hwnd, SLS_CHANGENOTIFY, SLN_STARTCHANGE)) return;
  notify(hwnd, CN_TICKS_ON);
}

// From 50 in a range of 0 to 100, the right key gives 51 and the ticks 53, 57, 65, 81 and 100, the
// last one clamped. The next tick cannot move the value and ends the repeat, while ticks_on stays
// set for end_repeat.
void tick(HWND hwnd, slider_data_t* d) {
  const uint32_t s = state(hwnd);
  if (!(s & (SLST_REPEATDOWN | SLST_REPEATUP))) return;
  // The step doubles but never beyond the range.
  const int64_t span = std::clamp<int64_t>(int64_t(d->maximum) - d->minimum, 1, INT32_MAX);
  d->step = int32_t(std::min<int64_t>(int64_t(d->step) * 2, span));
  const int64_t to = int64_t(d->position) + ((s & SLST_REPEATDOWN) ? -d->step : d->step);
  if (!set_value(d, to)) drop(hwnd, SLST_REPEATDOWN | SLST_REPEATUP);
  repaint(hwnd);
  hscroll(hwnd, d);
}

// SLST_HOVERSENT pairs the two notifications: BN_LEAVE goes out only after a BN_HOVER, and once
// for each.
void leave_thumb(HWND hwnd) {
  if (!has(hwnd, SLST_HOVERSENT)) return;
  drop(hwnd, SLST_HOVERSENT);
  notify(hwnd, BN_LEAVE);
}

void on_mousemove(HWND hwnd, slider_data_t* d, POINT p) {
  // The capture lets the slider learn that the pointer has left it. It is taken only when no
  // window holds it, so another control's drag is not broken.
  if (!GetCapture()) {
    SetCapture(hwnd);
    add(hwnd, SLST_CAPTURE);
  }
  if (has(hwnd, SLST_DRAGGING)) return;
  if (PtInRect(&d->thumb, p)) {
    if (!has(hwnd, SLST_HOVER)) {
      add(hwnd, SLST_HOVER);
      slider_draw_thumb(hwnd);
    }
    if ((style(hwnd) & SLS_HOVERNOTIFY) && !has(hwnd, SLST_HOVERSENT)) {
      add(hwnd, SLST_HOVERSENT);
      notify(hwnd, BN_HOVER);
    }
  } else {
    if (has(hwnd, SLST_HOVER)) {
      drop(hwnd, SLST_HOVER);
      slider_draw_thumb(hwnd);
    }
    leave_thumb(hwnd);
  }
}

void on_ncmousemove(HWND hwnd, slider_data_t* d, WPARAM hit, POINT screen) {
  if (has(hwnd, SLST_DRAGGING)) {
    // This message carries screen coordinates, whereas value_at expects client ones.
    ScreenToClient(hwnd, &screen);
    if (set_value(d, value_at(d, screen.x))) {
      repaint(hwnd);
      hscroll(hwnd, d);
    }
    return;
  }
  if (hit != HTNOWHERE) return;
  release_capture(hwnd);
  drop(hwnd, SLST_CAPTURE);
  if (has(hwnd, SLST_HOVER)) {
    leave_thumb(hwnd);
    if (!IsWindow(hwnd)) return;
    drop(hwnd, SLST_HOVER);
    repaint(hwnd);
  }
}

// A press on the groove brings the thumb under the pointer and sends WM_HSCROLL before
// SLN_STARTCHANGE; a press on the thumb leaves the value alone. Either way the drag has begun and
// a pending hover is closed with BN_LEAVE.
void on_lbuttondown(HWND hwnd, slider_data_t* d, POINT p) {
  if (has(hwnd, SLST_DRAGGING)) return;
  add(hwnd, SLST_DRAGGING);
  if (!PtInRect(&d->thumb, p)) {
    set_value(d, value_at(d, p.x));
    hscroll(hwnd, d);
    if (!IsWindow(hwnd)) return;
  }
  if (!tell(hwnd, SLS_CHANGENOTIFY, SLN_STARTCHANGE)) return;
  leave_thumb(hwnd);
  if (IsWindow(hwnd)) repaint(hwnd);
}

// The drag flag is cleared here and not at WM_LBUTTONUP, which slider_proc ignores. The capture is
// given up only if the button went up outside; otherwise the slider goes on watching for the
// pointer to leave.
void on_ncbuttonup(HWND hwnd, WPARAM hit) {
  if (has(hwnd, SLST_DRAGGING)) {
    drop(hwnd, SLST_DRAGGING);
    if (!tell(hwnd, SLS_CHANGENOTIFY, SLN_ENDCHANGE)) return;
  }
  if (hit == HTNOWHERE) {
    release_capture(hwnd);
    drop(hwnd, SLST_CAPTURE);
  }
  drop(hwnd, SLST_HOVER);
  repaint(hwnd);
}

LRESULT on_create(HWND hwnd, const CREATESTRUCT* cs) {
  auto* d = new (std::nothrow) slider_data_t;
  if (!d || !cs) {
    delete d;
    return -1;
  }
  MwSetWindowData(hwnd, d);
  const bool tall = style(hwnd) & SLS_TALLTHUMB;
  d->thumb_w = tall ? 12 : 16;
  d->thumb_h = tall ? 16 : 12;
  d->track = cs->cx - d->thumb_w - 4;
  d->height = cs->cy;
  place_thumb(d);
  set_state(hwnd, (style(hwnd) & WS_DISABLED) ? SLST_DISABLED : 0);
  return 0;
}

POINT point_of(LPARAM lp) { return POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}; }

}  // namespace

// Enough for a change of colour only. When the thumb moves, the whole window needs repainting, as
// its old place and the filled part of the groove change too.
void slider_draw_thumb(HWND hwnd) {
  if (const slider_data_t* d = data(hwnd)) InvalidateRect(hwnd, &d->thumb, FALSE);
}

LRESULT slider_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) return on_create(hwnd, reinterpret_cast<const CREATESTRUCT*>(lParam));
  slider_data_t* d = data(hwnd);
  // There is no record before WM_CREATE has succeeded or after WM_DESTROY.
  if (!d) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      MwSetWindowData(hwnd, nullptr);
      delete d;
      return 0;
    case WM_SETFOCUS:
      add(hwnd, SLST_FOCUSED);
      slider_draw_thumb(hwnd);
      return 0;
    case WM_KILLFOCUS:
      drop(hwnd, SLST_FOCUSED);
      slider_draw_thumb(hwnd);
      end_repeat(hwnd, d);
      return 0;
    case WM_ENABLE:
    case WM_SHOWWINDOW:
      if (!wParam) {
        drop(hwnd, SLST_CAPTURE);
        release_capture(hwnd);
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == WPARAM(VK_LEFT) || wParam == WPARAM(VK_RIGHT)) key_step(hwnd, d, int(wParam));
      return 0;
    case WM_KEYUP: end_repeat(hwnd, d); return 0;
    case WM_TIMER: tick(hwnd, d); return 0;
    case WM_MOUSEMOVE: on_mousemove(hwnd, d, point_of(lParam)); return 0;
    case WM_NCMOUSEMOVE: on_ncmousemove(hwnd, d, wParam, point_of(lParam)); return 0;
    case WM_LBUTTONDOWN: on_lbuttondown(hwnd, d, point_of(lParam)); return 0;
    case WM_NCLBUTTONUP: on_ncbuttonup(hwnd, wParam); return 0;
    case WM_MOUSEWHEEL:
      if (d->buddy && set_value(d, int64_t(d->position) + GET_WHEEL_DELTA(wParam))) {
        repaint(hwnd);
        hscroll(hwnd, d);
      }
      return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case SLM_SETBUDDY: d->buddy = reinterpret_cast<HWND>(lParam); return 0;
    case SLM_SETRANGE: {
      // The ends may come in either order: 10 and -5 give -5 to 10. The position restarts at the
      // minimum, which keeps it inside the new range.
      const int32_t a = int32_t(wParam), b = int32_t(lParam);
      d->minimum = std::min(a, b);
      d->maximum = std::max(a, b);
      d->position = d->minimum;
      place_thumb(d);
      repaint(hwnd);
      return 0;
    }
    case SLM_GETRANGE:
      if (auto* p = reinterpret_cast<int32_t*>(wParam)) *p = d->minimum;
      if (auto* p = reinterpret_cast<int32_t*>(lParam)) *p = d->maximum;
      return 0;
    case SLM_GETPOS: return d->position;
    // Setting the position by message sends no WM_HSCROLL, so the parent can do it from its own
    // handler without being called again.
    case SLM_SETPOS:
      if (set_value(d, int32_t(lParam))) repaint(hwnd);
      return 0;
    case SLM_STEPUP:
    case SLM_STEPDOWN:
      if (set_value(d, int64_t(d->position) + (msg == SLM_STEPUP ? 1 : -1))) repaint(hwnd);
      return 0;
    case WM_SIZE:
    case WM_ERASEBKGND:
    case WM_CHAR:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterSliderControl() { return register_control("SLIDER", slider_proc, WHITE_BRUSH); }

}  // namespace kiv::menu
