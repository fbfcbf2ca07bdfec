// COMBOBOX: a read-only EDIT (id 100) with a drop button and a pop-up
// LISTBOX (id 101); the plus and minus keys step through the items without
// opening the list.
#include <algorithm>
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// Joins an EDIT, a drop button painted here and a pop-up LISTBOX into one control. The list holds
// the items and the selection, and the EDIT shows a copy of the selected text, so the CB_ messages
// are mostly passed on to the list. Both children report by WM_COMMAND to from_edit and from_list,
// which open, close, step or copy the selection; CBST_DROPPED records whether the list is open.
// The record is freed in WM_DESTROY, which a notification can bring about, so code copies the
// handles it needs before such calls and tests IsWindow after them.
struct combobox_data_t {
  HWND edit = nullptr;
  HWND list = nullptr;  // none when no height was left for it
  // Also the height of the whole closed control, and the distance from its top to the dropped
  // list.
  int edit_h = 0;
  RECT button;  // the drop button, client coordinates
  int list_w = 0, list_h = 0;
  // Read once at creation; drop_list compares against it to choose between below and above.
  int screen_h = 0;
};

// Null before on_create has stored the record and again once WM_DESTROY has cleared it.
combobox_data_t* data(HWND hwnd) { return record<combobox_data_t>(hwnd); }

// The arrow as displayed, top row first (4 black, 5 white).
constexpr uint8_t kArrowRows[7][12] = {
    {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4},
    {4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 4, 4}, {4, 4, 4, 5, 5, 5, 5, 5, 5, 4, 4, 4}, {4, 4, 4, 4, 5, 5, 5, 5, 4, 4, 4, 4},
    {4, 4, 4, 4, 4, 5, 5, 4, 4, 4, 4, 4},
};

// Stored bottom-up, as the engine's upside-down images are.
struct Arrow {
  // The image points into this same object, so an Arrow must not be copied or moved.
  uint8_t bits[7 * 12];
  GdImage image;
  Arrow() {
    // Turns the rows over: displayed row 0 lands at offset 72, the last stored row, and row 6 at
    // offset 0.
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 12; ++c) bits[(6 - r) * 12 + c] = kArrowRows[r][c];
    image.width = 12;
    image.height = 7;
    image.pitch = 12;
    image.compression = GD_IMAGE_UPSIDEDOWN;
    image.imagebits = bits;
  }
};

void repaint_button(HWND hwnd, const combobox_data_t* d) { InvalidateRect(hwnd, &d->button, FALSE); }

// The record is not touched after ShowWindow, since handlers run by it may destroy the combobox.
void hide_list(HWND hwnd, combobox_data_t* d) {
  ShowWindow(d->list, SW_HIDE);
  if (IsWindow(hwnd)) drop(hwnd, CBST_DROPPED);
}

// The list hidden and the EDIT focused.
void close_list(HWND hwnd, combobox_data_t* d) {
  // Read before hiding, because the record may be gone afterwards.
  const HWND edit = d->edit;
  hide_list(hwnd, d);
  SetFocus(edit);
}

// The list's view brought to its selection when that is out of view: the
// selected row at the top, or on the last page.
void show_selection(HWND list) {
  const int sel = int(SendMessage(list, LB_GETCURSEL, 0, 0));
  const int row_h = int(SendMessage(list, LB_GETITEMHEIGHT, 0, 0));
  // No selection, or no usable row height to divide by.
  if (sel < 0 || row_h <= 0) return;
  RECT rc;
  GetClientRect(list, &rc);
  // Whole rows in view, at least one. With a height of 100 and rows of 20 that is 5: from top 2
  // rows 2 to 6 show, so selection 6 leaves the view alone and 7 moves it.
  const int rows = std::max(1, int(rc.bottom - rc.top) / row_h);
  const int top = int(SendMessage(list, LB_GETTOPINDEX, 0, 0));
  if (sel < top || sel >= top + rows) SendMessage(list, LB_SETTOPINDEX, WPARAM(sel), 0);
}

// Opens the list under the COMBOBOX, or above it when it would pass the
// screen's bottom, showing the selected item.
void drop_list(HWND hwnd, combobox_data_t* d) {
  // Scrolled before it is shown, so that the list appears with the selection already in view.
  show_selection(d->list);
  if (!IsWindow(hwnd)) return;
  POINT p{0, d->edit_h};
  ClientToScreen(hwnd, &p);
  // With edit_h 22, list_h 104 and a screen of 768, a combobox at y = 700 gives 722 + 104 = 826,
  // too low; 722 - 126 = 596 puts the list's bottom at 700, right on the combobox's top.
  if (p.y + d->list_h > d->screen_h) p.y -= d->list_h + d->edit_h;
  const HWND list = d->list;
  SetWindowPos(list, HWND_TOP, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  SetFocus(list);
  if (IsWindow(hwnd)) add(hwnd, CBST_DROPPED);
}

// The list's selection into the EDIT, then CBN_SELCHANGE.
void take_selection(HWND hwnd, combobox_data_t* d, int index) {
  char text[LB_TEXT_BYTES];
  // A failed read leaves the EDIT as it was and sends no notification.
  if (SendMessage(d->list, LB_GETTEXT, WPARAM(index), reinterpret_cast<LPARAM>(text)) != 0) return;
  // Done before the notification, so a parent that reads the combobox's text in its handler gets
  // the new item.
  SetWindowText(d->edit, text);
  if (style(hwnd) & CBS_NOTIFY) notify(hwnd, CBN_SELCHANGE);
}

// Plus and minus: the next or previous item, wrapping around; nothing on an
// empty list.
void step(HWND hwnd, combobox_data_t* d, int delta) {
  if (!d->list) return;
  const int count = int(SendMessage(d->list, LB_GETCOUNT, 0, 0));
  if (count <= 0) return;
  const int sel = int(SendMessage(d->list, LB_GETCURSEL, 0, 0));
  // With 5 items, minus goes from 0 to 4 and plus from 4 to 0. Without a selection (-1) either key
  // picks item 0. A single item is chosen again, and notified again.
  int next;
  if (delta < 0)
    next = sel < 0 ? 0 : (sel == 0 ? count - 1 : sel - 1);
  else
    next = sel + 1 >= count ? 0 : sel + 1;
  if (SendMessage(d->list, LB_SETCURSEL, WPARAM(next), 0) != 0) return;
  take_selection(hwnd, d, next);
}

LRESULT from_list(HWND hwnd, combobox_data_t* d, unsigned code) {
  switch (code) {
    // Moving the focus is enough: the list answers the loss with LBN_KILLFOCUS, which hides it.
    case LBN_SELCANCEL: SetFocus(d->edit); break;
    case LBN_KILLFOCUS:
      // Skipped when the list is not marked as open.
      if (has(hwnd, CBST_DROPPED)) hide_list(hwnd, d);
      break;
    case LBN_SELCHANGE: {
      // Copied first, as take_selection notifies the parent, which may destroy the combobox and
      // its record.
      const HWND edit = d->edit;
      const int sel = int(SendMessage(d->list, LB_GETCURSEL, 0, 0));
      if (sel != -1) take_selection(hwnd, d, sel);
      if (IsWindow(hwnd)) SetFocus(edit);
      break;
    }
    default: break;
  }
  return 0;
}

// The four focus and hover codes change a flag and reach the button's repaint at the end; the
// other codes return earlier. The answer is 1 only when Enter opened the list.
LRESULT from_edit(HWND hwnd, combobox_data_t* d, unsigned code) {
  switch (code) {
    case EN_SETFOCUS: add(hwnd, CBST_EDITFOCUS); break;
    case EN_KILLFOCUS: drop(hwnd, CBST_EDITFOCUS); break;
    case EN_HOVER: add(hwnd, CBST_HOVER); break;
    case EN_LEAVE: drop(hwnd, CBST_HOVER); break;
    case EN_ENTER:
      if (!d->list) return 0;
      if (has(hwnd, CBST_DROPPED)) {
        close_list(hwnd, d);
        return 0;
      }
      drop_list(hwnd, d);
      return 1;
    case EN_STEPDOWN: step(hwnd, d, -1); return 0;
    case EN_STEPUP: step(hwnd, d, 1); return 0;
    default: return 0;
  }
  repaint_button(hwnd, d);
  return 0;
}

// Hover wins over the EDIT's focus, and an open list has no colour of its own.
int button_brush(uint32_t s) {
  if (s & CBST_DISABLED) return 1;
  if (s & CBST_HOVER) return 5;
  if (s & CBST_EDITFOCUS) return 6;
  return 3;
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  const combobox_data_t* d = data(hwnd);
  if (!pdc || !d) return;
  HDC dc = pdc.get();
  const int bl = d->button.left, w = d->button.right, e = d->button.bottom;
  const HBRUSH b = brush(button_brush(state(hwnd)));
  // Top, bottom and right, each 2 pixels thick; the left side stays open, where the EDIT with its
  // own border ends.
  const RECT strips[3] = {{bl, 0, w, 2}, {bl, e - 2, w, e}, {w - 2, 2, w, e - 2}};
  for (const RECT& s : strips) FillRect(dc, &s, b);
  fill(dc, RECT{bl, 2, w - 2, e - 2}, 4);
  // The arrow has a fixed place, not a centred one: one pixel in from the button's left and 7
  // down.
  DrawDIB(dc, bl + 1, 7, combobox_arrow_image());
}

LRESULT on_create(HWND hwnd, const CREATESTRUCT* cs) {
  auto* d = new (std::nothrow) combobox_data_t;
  if (!d || !cs) {
    delete d;
    return -1;
  }
  MwSetWindowData(hwnd, d);
  const DWORD st = style(hwnd);
  const bool disabled = st & WS_DISABLED;
  const int w = cs->cx, h = cs->cy;
  const int th = int(text_size(hwnd, "X").cy);
  // The creation height covers the EDIT and the open list: a text height of 16 gives e = 22, and
  // of a total of 142 the list gets 120, before rounding to whole rows.
  const int e = th + 6;
  const int sb = GetSystemMetrics(SM_CXVSCROLL);
  d->edit_h = e;
  d->list_w = w;
  d->list_h = h - e;
  // The list keeps the rows its table height was given for, at its own
  // row height (and its frame), so that every row shows whole.
  if (const int rows = list_table_rows(d->list_h, th); rows > 0) d->list_h = rows * list_row_height(th) + 4;
  d->screen_h = GetSystemMetrics(SM_CYSCREEN);
  // With w = 200 and a scroll bar 20 wide the button spans x 180 to 200, and the EDIT takes the
  // 180 pixels before it.
  d->button = RECT{w - sb, 0, w, e};
  // The scroll bar is the list's.
  if (st & WS_VSCROLL) SetWindowLong(hwnd, GWL_STYLE, LONG(st & ~WS_VSCROLL));
  // Shrinks the window to its closed height; the list is a window of its own and needs no room in
  // it.
  SetWindowPos(hwnd, nullptr, 0, 0, w, e, SWP_NOMOVE | SWP_NOZORDER);
  set_state(hwnd, disabled ? CBST_DISABLED : 0);
  // ES_NOTIFY is what makes the EDIT send the codes from_edit lives on. ES_READONLY leaves the
  // text to the list's items.
  const DWORD edit_style = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY | ES_NOTIFY | (disabled ? WS_DISABLED : 0);
  d->edit = CreateWindowEx(0, "EDIT", "", edit_style, 0, 0, w - sb, e, hwnd, CB_EDIT_ID, nullptr, nullptr);
  if (!d->edit) return -1;
  // Without height left there is no list, and the code that uses d->list has to test for null.
  if (d->list_h > 0) {
    // st is the style read at the start, so it still carries WS_VSCROLL although the combobox's
    // own style has lost it.
    const DWORD list_style = WS_POPUP | WS_BORDER | LBS_NOTIFY | (st & WS_VSCROLL) | (disabled ? WS_DISABLED : 0);
    d->list = CreateWindowEx(0, "LISTBOX", "lst", list_style, 0, 0, w, d->list_h, hwnd, CB_LIST_ID, nullptr, nullptr);
    if (!d->list) return -1;
  }
  return 0;
}

}  // namespace

const GdImage* combobox_arrow_image() {
  // Built on first use and shared by all comboboxes; the returned pointer stays valid until the
  // program ends.
  static const Arrow arrow;
  return &arrow.image;
}

LRESULT combobox_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Handled before the record is looked up, because creation is what makes it.
  if (msg == WM_CREATE) return on_create(hwnd, reinterpret_cast<const CREATESTRUCT*>(lParam));
  combobox_data_t* d = data(hwnd);
  if (!d) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY: {
      // The pointer is cleared and the record freed before the children go, so anything they send
      // while being destroyed finds no record and ends in DefWindowProc.
      const HWND list = d->list, edit = d->edit;
      MwSetWindowData(hwnd, nullptr);
      delete d;
      if (list) DestroyWindow(list);
      if (edit) DestroyWindow(edit);
      return 0;
    }
    case WM_ENABLE: {
      const bool enable = wParam != 0;
      // Already in the wanted state: enabling an enabled combobox compares true with true and
      // returns.
      if (enable == !has(hwnd, CBST_DISABLED)) return 0;
      const HWND edit = d->edit, list = d->list;
      EnableWindow(edit, enable);
      if (list) EnableWindow(list, enable);
      if (!IsWindow(hwnd)) return 0;
      if (enable)
        drop(hwnd, CBST_DISABLED);
      else
        add(hwnd, CBST_DISABLED);
      repaint_button(hwnd, data(hwnd));
      return 0;
    }
    case WM_GETTEXT: return SendMessage(d->edit, WM_GETTEXT, wParam, lParam);
    case WM_PAINT: paint(hwnd); return 0;
    case WM_SETFOCUS: SetFocus(d->edit); return 0;
    case WM_SHOWWINDOW:
      // The list is a pop-up, not a child, so it has to be hidden explicitly along with the
      // combobox.
      if (!wParam && d->list && has(hwnd, CBST_DROPPED)) close_list(hwnd, d);
      return 0;
    case WM_NCHITTEST: {
      // The drop button answers as a non-client part, so that a press on it
      // arrives as WM_NCLBUTTONDOWN.
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ScreenToClient(hwnd, &p);
      if (PtInRect(&d->button, p)) return HTBORDER;
      return DefWindowProc(hwnd, msg, wParam, lParam);
    }
    case WM_NCLBUTTONDOWN:
      if (!d->list) return 0;
      if (has(hwnd, CBST_DROPPED))
        close_list(hwnd, d);
      else
        drop_list(hwnd, d);
      return 0;
    case WM_GETDLGCODE: return 0x81;
    case WM_COMMAND: {
      const HWND from = reinterpret_cast<HWND>(lParam);
      // Both the handle and the id must match; commands from other senders are ignored.
      if (d->list && from == d->list && LOWORD(wParam) == unsigned(CB_LIST_ID))
        return from_list(hwnd, d, HIWORD(wParam));
      if (from == d->edit && LOWORD(wParam) == unsigned(CB_EDIT_ID)) return from_edit(hwnd, d, HIWORD(wParam));
      return 0;
    }
    // Without a list the item messages answer LB_ERR, except the count, which is 0.
    case CB_ADDSTRING: return d->list ? SendMessage(d->list, LB_ADDSTRING, 0, lParam) : LB_ERR;
    case CB_GETCOUNT: return d->list ? SendMessage(d->list, LB_GETCOUNT, 0, 0) : 0;
    case CB_GETCURSEL: return d->list ? SendMessage(d->list, LB_GETCURSEL, 0, 0) : LB_ERR;
    // The EDIT holds its own copy of the text, so emptying the list alone would leave the old item
    // showing.
    case CB_RESETCONTENT:
      if (d->list) SendMessage(d->list, LB_RESETCONTENT, 0, 0);
      SetWindowText(d->edit, "");
      return 0;
    case CB_SETCURSEL: {
      if (!d->list) return LB_ERR;
      const LRESULT r = SendMessage(d->list, LB_SETCURSEL, wParam, 0);
      // The text follows only a selection the list accepted. Unlike the keys and clicks in the
      // list, this sends no CBN_SELCHANGE.
      if (r == 0) {
        char text[LB_TEXT_BYTES];
        if (SendMessage(d->list, LB_GETTEXT, wParam, reinterpret_cast<LPARAM>(text)) == 0) SetWindowText(d->edit, text);
      }
      return r;
    }
    case CB_GETITEMDATA: return d->list ? SendMessage(d->list, LB_GETITEMDATA, wParam, 0) : LB_ERR;
    case CB_SETITEMDATA: return d->list ? SendMessage(d->list, LB_SETITEMDATA, wParam, lParam) : LB_ERR;
    case CB_REDRAW:
      repaint_button(hwnd, d);
      repaint(d->edit);
      return 0;
    case CB_SETITEMIMAGES: return d->list ? SendMessage(d->list, LB_SETITEMIMAGES, wParam, lParam) : LB_ERR;
    case CB_REFUSED: return d->list ? SendMessage(d->list, LB_REFUSED, wParam, lParam) : LB_ERR;
    // Swallowed on purpose: the combobox has no frame of its own to size or paint, and typing
    // belongs to the EDIT or the list, which take the focus.
    case WM_SIZE:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_NCPAINT:
    case WM_NCCALCSIZE:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_NCLBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_MOUSEWHEEL: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterComboboxControl() { return register_control("COMBOBOX", combobox_proc, WHITE_BRUSH); }

}  // namespace kiv::menu
