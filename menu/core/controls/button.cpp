// BUTTON and DBUTTON: push, toggle, check-box and image buttons that show
// focus, hover, press and disable, notify their parent and tell an
// optional linked label their state.
#include <cstring>
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// Runs the push, toggle, check-box and image buttons from one message procedure. Input messages
// change bits of the window's state word, then ask for a repaint, then tell the parent and the
// linked label; paint later derives brushes, colours and images from the state and style alone.
// The record created in WM_CREATE holds just the label and the image set and is freed in
// WM_DESTROY. A parent may destroy the button while handling a notification, so IsWindow is tested
// before more work follows one.
struct button_data_t {
  HWND link = nullptr;  // the linked label, none at first
  const button_images_t* images = nullptr;
};

// The kind is the style's low byte.
bool is_toggle(DWORD st) { return (st & 0xFF) == BS_TOGGLE || (st & 0xFF) == BS_AUTOTOGGLE; }
// Compares the whole low byte, so BS_AUTOCHECKBOX combined with BS_IMAGES (0x50) does not count as
// a check box here.
bool is_check(DWORD st) { return (st & 0xFF) == BS_CHECKBOX || (st & 0xFF) == BS_AUTOCHECKBOX; }
// Tests single bits, not the whole byte: 0x50 does toggle itself although is_check refuses it.
bool toggles_itself(DWORD st) { return st & (BS_AUTOTOGGLE | BS_AUTOCHECKBOX); }

// The frame's brush depends on the state too (frame_brush), so a bordered button needs its frame
// repainted along with its client area.
void button_repaint(HWND hwnd) {
  repaint(hwnd);
  if (style(hwnd) & WS_BORDER) repaint_frame(hwnd);
}

// Does nothing without a record or a link, so callers need not test for a label first.
void tell_label(HWND hwnd, unsigned code) {
  if (const button_data_t* d = record<button_data_t>(hwnd); d && d->link) command(d->link, hwnd, code);
}

// The stock brush of the frame by state.
int frame_brush(uint32_t s) {
  // The order of the tests is the priority: disabled hides everything else, and a focused button
  // keeps brush 6 while hovered, unlike a check box's box, where hover wins over focus.
  if (s & BST_DISABLED) return 1;
  if (s & (BST_PRESSED | BST_FOCUSED)) return 6;
  if (s & BST_HOVER) return 5;
  return 3;
}

// The stock brush of a check box's box by state.
int box_brush(uint32_t s) {
  if (s & BST_DISABLED) return 1;
  if (s & BST_PRESSED) return 6;
  if (s & BST_HOVER) return 5;
  if (s & BST_FOCUSED) return 6;
  return 3;
}

// Same priority as box_brush. Hover alone also looks at the border: 13 with WS_BORDER, 9 without.
int text_colour(uint32_t s, DWORD st) {
  if (s & BST_DISABLED) return 17;
  if (s & BST_PRESSED) return 26;
  if (s & BST_HOVER) return (st & WS_BORDER) ? 13 : 9;
  if (s & BST_FOCUSED) return 26;
  return 3;
}

// The tick of a checked box: a stroke two pixels high down from (3, 6) to
// (6, 9) and up to (11, 4) of the 15 x 15 box, in stock brush 4 over the
// box's white, so that a ticked box reads as ticked.
void draw_tick(HDC dc, const RECT& box) {
  static constexpr int kTop[] = {6, 7, 8, 9, 8, 7, 6, 5, 4};  // columns 3-11
  for (int i = 0; i < 9; ++i) {
    // For i = 3 this is column 6 and row 9, the lowest point of the stroke; the fill then covers
    // rows 9 and 10.
    const int x = box.left + 3 + i, y = box.top + kTop[i];
    fill(dc, RECT{x, y, x + 1, y + 2}, 4);
  }
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  if (!pdc) return;
  HDC dc = pdc.get();
  const button_data_t* d = record<button_data_t>(hwnd);
  const uint32_t s = state(hwnd);
  const DWORD st = style(hwnd);
  const SIZE cs = client_size(hwnd);
  const int w = cs.cx, h = cs.cy;

  // Image buttons draw neither face nor text. Pressed wins over hover and hover over focus;
  // without an image set, or with neither the state's image nor a normal one, nothing is drawn.
  if (st & BS_IMAGEONLY) {
    if (!d || !d->images) return;
    const button_images_t& im = *d->images;
    const GdImage* img = (s & BST_PRESSED)   ? im.pressed
                         : (s & BST_HOVER)   ? im.hover
                         : (s & BST_FOCUSED) ? im.focused
                                             : im.normal;
    if (!img) img = im.normal;
    if (img) DrawDIB(dc, 0, 0, img);
    return;
  }

  // The branches below choose the face and also bk, the background colour handed to draw_text, so
  // the two have to be changed together.
  int text_left = 0;
  COLORREF bk;
  const bool checked = s & BST_CHECKED;
  // A checked toggle fails this test and the check-box test, and so gets the face of a plain push
  // button in the last branch.
  if (is_toggle(st) && !checked) {
    fill(dc, RECT{0, 0, w, h}, 4);
    bk = sys(1);
  } else if (is_check(st)) {
    fill(dc, RECT{0, 0, w, h}, 4);
    // Centres the 15-pixel box vertically: a height of 21 gives top = 3.
    const int top = (h - 15) / 2;
    const RECT box{0, top, 15, top + 15};
    FrameRectRound(dc, &box, brush(box_brush(s)));
    if (checked) {
      // Inset by the frame's 2 pixels, which leaves an 11 x 11 interior. It must come before the
      // tick, which would otherwise be painted over.
      fill(dc, RECT{box.left + 2, box.top + 2, box.right - 2, box.bottom - 2}, 0);
      draw_tick(dc, box);
    }
    // The box's 15 pixels and a gap of 2; button_autosize adds the same 17 to the text width.
    text_left = 17;
    bk = sys(1);
  } else {
    fill(dc, RECT{0, 0, w, h}, 0);
    bk = sys(9);
  }

  const char* text = MwGetTextBuffer(hwnd, nullptr);
  if (!text || !*text) return;
  SIZE t;
  GetTextExtentPoint(dc, text, -1, &t);
  const bool pressed = s & BST_PRESSED;
  // Without an alignment style the text stays at the top left corner.
  int x = 0, y = 0;
  if (st & BS_TEXTLEFT) {
    x = text_left;
    y = (h - t.cy) / 2;
    // A pressed toggle shifts its text by one pixel each way; a check box's text stays in place
    // beside its box.
    if (pressed && is_toggle(st)) x++, y++;
  } else if (st & BS_TEXTCENTER) {
    // With w = 100 and a text 40 wide, x is 30, or 31 while pressed.
    x = (w - t.cx) / 2;
    y = (h - t.cy) / 2;
    if (pressed) x++, y++;
  } else if (st & BS_TEXTBOTTOM) {
    x = (w - t.cx) / 2;
    y = h - t.cy;
  }
  draw_text(dc, x, y, text, -1, sys(text_colour(s, st)), bk);
}

// BN_LEAVE when BN_HOVER was sent; true while the window lives.
bool owed_leave(HWND hwnd) {
  if (!has(hwnd, BST_HOVERSENT)) return true;
  // Cleared before the notification, so that a message handled inside the parent's reaction cannot
  // send BN_LEAVE a second time.
  drop(hwnd, BST_HOVERSENT);
  notify(hwnd, BN_LEAVE);
  return IsWindow(hwnd);
}

LRESULT on_create(HWND hwnd, const CREATESTRUCT* cs) {
  auto* d = new (std::nothrow) button_data_t;
  if (!d) return -1;
  MwSetWindowData(hwnd, d);
  DWORD st = style(hwnd);
  // Only the pointer is kept; the image set must outlive its use by the button.
  if ((st & BS_IMAGES) && cs) d->images = static_cast<const button_images_t*>(cs->lpCreateParams);
  if (is_toggle(st)) {
    const char* text = MwGetTextBuffer(hwnd, nullptr);
    // A text of at most one character, such as "1", is centred; a longer or null one goes left.
    // Whatever alignment the creator asked for is replaced.
    const DWORD align = (text && std::strlen(text) <= 1) ? BS_TEXTCENTER : BS_TEXTLEFT;
    SetWindowLong(hwnd, GWL_STYLE, LONG((st & ~BS_TEXTALIGN) | align));
  } else if (is_check(st)) {
    SetWindowLong(hwnd, GWL_STYLE, LONG((st & ~BS_TEXTALIGN) | BS_TEXTLEFT));
    button_autosize(hwnd, false);
  }
  set_state(hwnd, (st & WS_DISABLED) ? BST_DISABLED : 0);
  return 0;
}

}  // namespace

// The erase comes before the resize, so it clears the old width, including the part a shorter text
// gives up.
void button_autosize(HWND hwnd, bool erase) {
  const SIZE t = text_size(hwnd, MwGetTextBuffer(hwnd, nullptr));
  if (erase) {
    ClientDC dc(hwnd);
    const SIZE cs = client_size(hwnd);
    if (dc) fill(dc.get(), RECT{0, 0, cs.cx, cs.cy}, 4);
  }
  RECT wr;
  if (!GetWindowRect(hwnd, &wr)) return;
  SetWindowPos(hwnd, nullptr, 0, 0, t.cx + 17, wr.bottom - wr.top, SWP_NOMOVE | SWP_NOZORDER);
}

LRESULT button_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE: return on_create(hwnd, reinterpret_cast<const CREATESTRUCT*>(lParam));
    case WM_DESTROY:
      // The record goes first and the pointer is then cleared, so that later messages find no
      // record instead of a freed one.
      delete record<button_data_t>(hwnd);
      MwSetWindowData(hwnd, nullptr);
      return 0;
    case WM_SETFOCUS:
      if (has(hwnd, BST_FOCUSED)) return 0;
      add(hwnd, BST_FOCUSED);
      button_repaint(hwnd);
      // BN_SETFOCUS goes out only when a label is linked, and after the label was told;
      // BN_KILLFOCUS follows the same rule.
      if (const button_data_t* d = record<button_data_t>(hwnd); d && d->link) {
        command(d->link, hwnd, BLN_FOCUS);
        if (IsWindow(hwnd)) notify(hwnd, BN_SETFOCUS);
      }
      return 0;
    case WM_KILLFOCUS:
      if (!has(hwnd, BST_FOCUSED)) return 0;
      drop(hwnd, BST_FOCUSED);
      button_repaint(hwnd);
      if (const button_data_t* d = record<button_data_t>(hwnd); d && d->link) {
        // The pointer may still be over the button when the focus leaves, and the label then shows
        // hover, not normal.
        command(d->link, hwnd, has(hwnd, BST_HOVER) ? BLN_HOVER : BLN_NORMAL);
        if (IsWindow(hwnd)) notify(hwnd, BN_KILLFOCUS);
      }
      return 0;
    case WM_ENABLE:
      if (wParam) {
        drop(hwnd, BST_DISABLED);
        tell_label(hwnd, BLN_NORMAL);
      } else {
        // The hover is ended before the disabled state is set and the label told.
        end_hover(hwnd, BST_HOVER);
        add(hwnd, BST_DISABLED);
        tell_label(hwnd, BLN_DISABLED);
      }
      if (IsWindow(hwnd)) button_repaint(hwnd);
      return 0;
    case WM_SETTEXT:
      DefWindowProc(hwnd, WM_SETTEXT, wParam, lParam);
      // A check box is as wide as its text, so a new text means a new width.
      if (is_check(style(hwnd))) button_autosize(hwnd, false);
      button_repaint(hwnd);
      return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_SHOWWINDOW:
      if (!wParam) end_hover(hwnd, BST_HOVER);
      return 0;
    case WM_NCCALCSIZE: border_calcsize(hwnd, lParam); return 0;
    case WM_NCPAINT: paint_border(hwnd, frame_brush(state(hwnd)), true); return 0;
    case WM_MOUSEMOVE:
      // Moves during a press change nothing; otherwise the repaint and notifications run only when
      // take_hover accepts the hover.
      if (has(hwnd, BST_PRESSED) || !take_hover(hwnd, BST_HOVER)) return 0;
      button_repaint(hwnd);
      if (style(hwnd) & BS_HOVERNOTIFY) {
        // Set before the parent is told, so that a hover ending inside its handler already owes
        // BN_LEAVE.
        add(hwnd, BST_HOVERSENT);
        notify(hwnd, BN_HOVER);
        if (!IsWindow(hwnd)) return 0;
      }
      tell_label(hwnd, BLN_HOVER);
      return 0;
    case WM_NCMOUSEMOVE:
      // The hovering button holds the capture, so a move off it arrives here as HTNOWHERE. A
      // pressed button waits for the release instead.
      if (wParam != WPARAM(HTNOWHERE) || has(hwnd, BST_PRESSED)) return 0;
      end_hover(hwnd, BST_HOVER);
      button_repaint(hwnd);
      if (!owed_leave(hwnd)) return 0;
      tell_label(hwnd, has(hwnd, BST_FOCUSED) ? BLN_FOCUS : BLN_NORMAL);
      return 0;
    case WM_CAPTURECHANGED:
      // The capture went elsewhere while the pointer was over the button
      // (its dialog disabled or hidden under a new window): it no longer
      // hovers nor is pressed, and shows so.
      if (!hover_lost(hwnd, BST_HOVER | BST_PRESSED)) return 0;
      button_repaint(hwnd);
      if (!owed_leave(hwnd)) return 0;
      tell_label(hwnd, has(hwnd, BST_FOCUSED) ? BLN_FOCUS : BLN_NORMAL);
      return 0;
    case WM_LBUTTONDOWN:
      add(hwnd, BST_PRESSED);
      button_repaint(hwnd);
      if (style(hwnd) & BS_PUSHNOTIFY) {
        notify(hwnd, BN_PUSHED);
        if (!IsWindow(hwnd)) return 0;
      }
      // A press also closes a reported hover: the parent gets BN_PUSHED first, then BN_LEAVE, each
      // if its style asks for it.
      if (!owed_leave(hwnd)) return 0;
      tell_label(hwnd, BLN_PUSHED);
      return 0;
    case WM_LBUTTONUP:
      if (!has(hwnd, BST_PRESSED)) return 0;
      // A self-toggling button flips its check here without BN_CLICKED. Others send BN_CLICKED
      // while BST_PRESSED is still set and lose it afterwards.
      if (toggles_itself(style(hwnd))) {
        set_state(hwnd, state(hwnd) ^ BST_CHECKED);
      } else {
        notify(hwnd, BN_CLICKED);
        if (!IsWindow(hwnd)) return 0;
      }
      drop(hwnd, BST_PRESSED);
      button_repaint(hwnd);
      return 0;
    case WM_NCLBUTTONUP:
      if (has(hwnd, BST_PRESSED) && (style(hwnd) & BS_PUSHNOTIFY)) {
        notify(hwnd, BN_UNPUSHED);
        if (!IsWindow(hwnd)) return 0;
      }
      // Released outside the button: no click follows, and the capture, press and hover are all
      // given up.
      if (wParam == WPARAM(HTNOWHERE)) {
        release_capture(hwnd);
        drop(hwnd, BST_PRESSED | BST_HOVER);
        button_repaint(hwnd);
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam != WPARAM(VK_RETURN)) return 0;
      // Flipped before BN_CLICKED, so a parent that asks BM_GETCHECK in its handler reads the new
      // state.
      if (toggles_itself(style(hwnd))) set_state(hwnd, state(hwnd) ^ BST_CHECKED);
      button_repaint(hwnd);
      notify(hwnd, BN_CLICKED);
      return 0;
    case WM_SIZE:
    case WM_ERASEBKGND:
    case WM_CHAR:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP: return 0;
    case BM_GETCHECK: return has(hwnd, BST_CHECKED) ? 1 : 0;
    case BM_SETCHECK: {
      const bool want = wParam != 0;
      // Repaints only on a real change and notifies nobody, so a parent can set the check from its
      // own handler without a loop.
      if (want != has(hwnd, BST_CHECKED)) {
        set_state(hwnd, state(hwnd) ^ BST_CHECKED);
        button_repaint(hwnd);
      }
      return 0;
    }
    case BM_SETLINK:
      if (button_data_t* d = record<button_data_t>(hwnd)) d->link = reinterpret_cast<HWND>(lParam);
      return 0;
    case BM_SETIMAGES:
      // The pointer replaces the one from creation and is not copied; null leaves an image button
      // blank.
      if (button_data_t* d = record<button_data_t>(hwnd)) d->images = reinterpret_cast<const button_images_t*>(wParam);
      button_repaint(hwnd);
      return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// Both classes share button_proc, so a change there affects BUTTON and DBUTTON alike.
ATOM MwRegisterButtonControl() { return register_control("BUTTON", button_proc, WHITE_BRUSH); }
ATOM MwRegisterDButtonControl() { return register_control("DBUTTON", button_proc, WHITE_BRUSH, CS_DBLCLKS); }

}  // namespace kiv::menu
