// The controls the viewer creates (STATIC, BUTTON, EDIT, COMBOBOX with its
// list) and the shell's windows (task bar, input-panel button and panel).
#include <algorithm>
#include <ctime>

#include "base/clock.h"
#include "mobile/ui/font.h"
#include "mobile/ui/window_internal.h"

namespace kiv::mobile {

namespace {

// pressed lasts from the pen's press to its release and decides whether the release counts as a
// click. checked is stored for any kind of button but painted only for check boxes.
struct ButtonState : ControlState {
  bool checked = false;
  bool pressed = false;
};

// limit counts 16-bit units and stops typed characters only; EditProc does not shorten a text that
// is already there.
struct EditState : ControlState {
  size_t limit = 30000;
};

struct ComboState : ControlState {
  std::vector<std::u16string> items;
  // Index into items, or -1 for no selection. Inserting and deleting items must move it along, or
  // it would name another item.
  int sel = -1;
  size_t limit = 30000;
  HWND list = nullptr;  // the open list
  // The height the combo was made with below its field: the room of its
  // list when it drops (0: a few rows).
  int list_room = 0;
  int top = 0;  // the first item the open list shows
};

// Creates the state at the first use, so a window needs no setup message. The cast gives null when
// the window already holds a state of another type, so each window must be asked for one type
// only.
template <typename T>
T* StateOf(Wnd* w) {
  if (!w->state) w->state = std::make_unique<T>();
  return dynamic_cast<T*>(w->state.get());
}

// Both sides must reach 480 pixels: a 480 by 640 screen gives 2, while 240 by 320 and 320 by 480
// give 1.
int Scale() { return GetSystemMetrics(SM_CXSCREEN) >= 480 && GetSystemMetrics(SM_CYSCREEN) >= 480 ? 2 : 1; }

// A control also counts as disabled when a window above it in the parent chain is, so its text
// turns grey with its dialog.
bool Enabled(const Wnd* w) {
  for (; w; w = w->parent)
    if (w->style & WS_DISABLED) return false;
  return true;
}

// Background and text colours a parent chooses for a control.
HBRUSH CtlColor(Wnd* w, HDC dc, UINT msg) {
  // The defaults are set before the parent is asked, so that its handler can override them in the
  // same device context. A null result means that the parent gave no brush and the control fills
  // its background itself.
  SetTextColor(dc, Enabled(w) ? kTextColor : kDisabledText);
  SetBkColor(dc, kFaceColor);
  if (w->parent == nullptr) return nullptr;
  return reinterpret_cast<HBRUSH>(SendMessage(H(w->parent), msg, WPARAM(dc), LPARAM(H(w))));
}

void Frame(HDC dc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FrameRect(dc, &r, b);
  DeleteObject(b);
}

void Fill(HDC dc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// At scale 1 a list row is kFontHeight + 2 high and the combo field kFontHeight + 6; at scale 2
// these become kFontHeight + 4 and kFontHeight + 12.
int ItemHeight() { return kFontHeight + 2 * Scale(); }
// The height of a combo box's field (its window; the list drops below it).
int FieldHeight() { return ItemHeight() + 4 * Scale(); }

// Where and how each control draws its text (client coordinates of the
// control): one rule for painting and for the check that a text fits.
// A static wraps its text only when it has room for a second line; a
// one-line static (a status line, a label) cuts a long text at its end.
UINT StaticFormat(const Wnd* w, const RECT& client) {
  // The low two style bits hold the alignment; a value other than centre or right falls back to
  // left.
  UINT align = (w->style & 3) == SS_CENTER ? DT_CENTER : (w->style & 3) == SS_RIGHT ? DT_RIGHT : DT_LEFT;
  return align | (client.height() < 2 * kFontHeight ? DT_SINGLELINE : DT_WORDBREAK);
}
constexpr UINT kButtonFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
constexpr UINT kFieldFormat = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
// At scale 1 the box is 12 pixels and its text starts at 16; at scale 2 these are 24 and 32.
// ButtonProc and TextFitJson both take the text's place from here.
int CheckBoxSize() { return 12 * Scale(); }
RECT CheckTextRect(const RECT& client) { return RECT{CheckBoxSize() + 4 * Scale(), 0, client.right, client.bottom}; }
// Inside the push button's frame, a pixel clear of it at the sides.
RECT PushTextRect(const RECT& client) { return RECT{2, 1, client.right - 2, client.bottom - 1}; }
// This is also the side of the square arrow box at the right end, used for painting and for hit
// testing.
int ComboField(const RECT& client) { return std::min(client.height(), FieldHeight()); }
// Left of the arrow.
RECT ComboTextRect(const RECT& client) {
  int field = ComboField(client);
  // With a client 100 wide, a field of 19 and scale 1, the text runs from 2 to 79 and the arrow
  // box starts at 81.
  return RECT{2 * Scale(), 0, client.right - field - 2, field};
}

}  // namespace

// ---- STATIC -----------------------------------------------------------------

LRESULT StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = FromHandle(h);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH b = CtlColor(w, dc, WM_CTLCOLORSTATIC);
      // Without a brush the fill takes the colour in the device context, so a parent that only
      // sets the background colour still gets its way.
      if (b != nullptr) FillRect(dc, &r, b);
      else Fill(dc, r, GetBkColor(dc));
      SetBkMode(dc, TRANSPARENT);
      DrawText(dc, w->text, &r, StaticFormat(w, r));
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONUP:
      // Clicks are reported only by statics that ask for them with SS_NOTIFY.
      if (w->style & SS_NOTIFY) Notify(w, STN_CLICKED);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- BUTTON -----------------------------------------------------------------

LRESULT ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = FromHandle(h);
  // A press only marks the button and repaints it; the click is decided at the release. The type
  // bits of the style choose between the check box and the push button look.
  ButtonState* st = StateOf<ButtonState>(w);
  DWORD kind = w->style & BS_TYPEMASK;
  bool check = kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH b = CtlColor(w, dc, WM_CTLCOLORBTN);
      SetBkMode(dc, TRANSPARENT);
      if (check) {
        if (b != nullptr) FillRect(dc, &r, b);
        else Fill(dc, r, kFaceColor);
        int s = CheckBoxSize();
        // Centred in height: in a client 20 high, a box of 12 runs from 4 to 16.
        RECT box{0, (r.height() - s) / 2, s, (r.height() - s) / 2 + s};
        Frame(dc, box, kFrameColor);
        if (st->checked) Fill(dc, RECT{box.left + 3, box.top + 3, box.right - 3, box.bottom - 3}, kTextColor);
        RECT t = CheckTextRect(r);
        DrawText(dc, w->text, &t, kFieldFormat);
      } else {
        Fill(dc, r, st->pressed ? kPressedColor : RGB(230, 230, 230));
        Frame(dc, r, kFrameColor);
        if (st->pressed) SetTextColor(dc, RGB(255, 255, 255));
        RECT t = PushTextRect(r);
        DrawText(dc, w->text, &t, kButtonFormat);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      st->pressed = true;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_LBUTTONUP: {
      bool was = st->pressed;
      // Cleared wherever the pen is lifted, so a release outside the button repaints it as raised
      // without a click.
      st->pressed = false;
      InvalidateRect(h, nullptr, TRUE);
      RECT r;
      GetClientRect(h, &r);
      if (was && r.contains(GET_X_LPARAM(lp), GET_Y_LPARAM(lp))) {
        // Only BS_AUTOCHECKBOX toggles by itself; a BS_CHECKBOX waits for BM_SETCHECK. The toggle
        // comes before Notify, so a handler that sends BM_GETCHECK reads the new state.
        if (kind == BS_AUTOCHECKBOX) st->checked = !st->checked;
        Notify(w, BN_CLICKED);
      }
      return 0;
    }
    case BM_GETCHECK:
      return st->checked ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
      st->checked = wp == BST_CHECKED;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- EDIT -------------------------------------------------------------------

LRESULT EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = FromHandle(h);
  EditState* st = StateOf<EditState>(w);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH b = CtlColor(w, dc, WM_CTLCOLOREDIT);
      if (b != nullptr) FillRect(dc, &r, b);
      else Fill(dc, r, kFaceColor);
      Frame(dc, r, GetFocus() == h ? kPressedColor : kFrameColor);
      // Painting works on a copy: the stars of a password field, the caret bar and the cutting
      // below leave the real text alone.
      std::u16string shown = (w->style & ES_PASSWORD) ? std::u16string(w->text.size(), u'*') : w->text;
      // Added before the width is measured, so that the caret stays in view at the end of a long
      // text.
      if (GetFocus() == h) shown += u'|';
      RECT t{2 * Scale(), 0, r.right - 2 * Scale(), r.bottom};
      SetBkMode(dc, TRANSPARENT);
      // Long texts scroll: the end stays in view.
      while (!shown.empty() && TextWidth(shown) > t.width()) shown.erase(0, 1);
      DrawText(dc, shown, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus(h);
      return 0;
    case WM_CHAR: {
      // Characters are added and removed at the end only. Code 8 is backspace and takes away one
      // 16-bit unit; other codes below 0x20 are ignored. Input that changes nothing returns early,
      // so the parent gets no EN_CHANGE for it.
      char16_t c = char16_t(wp);
      if (c == 8) {
        if (w->text.empty()) return 0;
        w->text.pop_back();
      } else if (c >= 0x20) {
        if (w->text.size() >= st->limit) return 0;
        w->text += c;
      } else {
        return 0;
      }
      InvalidateRect(h, nullptr, TRUE);
      Notify(w, EN_CHANGE);
      return 0;
    }
    case EM_LIMITTEXT:
      // A limit of 0 restores the default of 30000 units.
      st->limit = wp == 0 ? 30000 : size_t(wp);
      return 0;
    // Accepted without effect, as the control keeps no selection.
    case EM_SETSEL:
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- COMBOBOX ---------------------------------------------------------------

namespace {

// The open list's geometry: rows shown, and its scroll bar when the items
// do not all fit (client coordinates of the list).
struct ListGeometry {
  int rows = 1;
  bool bar = false;
  RECT items;  // where the rows are
  RECT bar_rect, up, down;
};

// Painting, hit testing and scrolling share this one layout, so that a tap lands on what is drawn.
// For a client of 100 by 62, rows of 15 and a bar 13 wide, (62 - 2) / 15 gives 4 rows; with 10
// items the bar is needed, the rows run from x 1 to 86 and the bar from 86 to 99.
ListGeometry Geometry(const RECT& client, int count) {
  ListGeometry g;
  int ih = ItemHeight();
  g.rows = std::max(1, (client.height() - 2) / ih);
  g.bar = count > g.rows;
  int bw = g.bar ? GetSystemMetrics(SM_CXVSCROLL) : 0;
  g.items = RECT{1, 1, client.right - 1 - bw, client.bottom - 1};
  if (g.bar) {
    g.bar_rect = RECT{client.right - 1 - bw, 1, client.right - 1, client.bottom - 1};
    // In a very low list the arrows shrink to half the bar each, so that they do not overlap.
    int arrow = std::min(bw, g.bar_rect.height() / 2);
    g.up = RECT{g.bar_rect.left, g.bar_rect.top, g.bar_rect.right, g.bar_rect.top + arrow};
    g.down = RECT{g.bar_rect.left, g.bar_rect.bottom - arrow, g.bar_rect.right, g.bar_rect.bottom};
  }
  return g;
}

ListGeometry GeometryOf(Wnd* combo) {
  ComboState* st = StateOf<ComboState>(combo);
  Wnd* list = FromHandle(st->list);
  // A closed list gives the default geometry: one row and no bar.
  if (list == nullptr) return ListGeometry{};
  RECT c = ClientScreenRect(list);
  return Geometry(RECT{0, 0, c.width(), c.height()}, int(st->items.size()));
}

// Moves the first shown item so that `top` is within the list and, when
// `keep_sel`, the selection is shown.
void ScrollTo(Wnd* combo, int top, bool keep_sel) {
  ComboState* st = StateOf<ComboState>(combo);
  ListGeometry g = GeometryOf(combo);
  int count = int(st->items.size());
  // Moves no further than needed. With 4 rows, top 0 and item 7 selected, top becomes 7 - 4 + 1 =
  // 4, and the selection is the last row shown.
  if (keep_sel && st->sel >= 0) {
    if (st->sel < top) top = st->sel;
    if (st->sel >= top + g.rows) top = st->sel - g.rows + 1;
  }
  // The inner min keeps the last page full: 10 items in 4 rows stop at top 6. When the items are
  // fewer than the rows it goes negative, and the outer max brings it back to 0.
  top = std::max(0, std::min(top, count - g.rows));
  if (top == st->top) return;
  st->top = top;
  if (Wnd* list = FromHandle(st->list)) Invalidate(ScreenRect(list));
}

void CloseList(Wnd* combo, bool notify) {
  ComboState* st = StateOf<ComboState>(combo);
  if (st->list == nullptr) return;
  // The handle is cleared before the window is destroyed, so code that runs during the destruction
  // already finds the list closed and does not close it twice.
  HWND list = std::exchange(st->list, nullptr);
  DestroyWindow(list);
  if (notify) Notify(combo, CBN_CLOSEUP);
}

void OpenList(Wnd* combo) {
  ComboState* st = StateOf<ComboState>(combo);
  if (st->list != nullptr) return;
  Notify(combo, CBN_DROPDOWN);  // the parent may fill the list now
  if (FromHandle(H(combo)) == nullptr) return;
  RECT r = ScreenRect(combo);
  int ih = ItemHeight();
  // The extra 2 pixels are the list's border, one above and one below the rows.
  int room = st->list_room > 0 ? st->list_room : 6 * ih + 2;
  int rows = std::max(1, int(st->items.size()));
  // An empty combo still opens with the height of one row.
  int h = std::min(rows * ih + 2, room);
  // Below the field while the screen has room for it; else above it when
  // there is more room there.
  int screen_h = GetSystemMetrics(SM_CYSCREEN);
  int top = r.bottom;
  // On a screen 320 high, with the field from 281 to 300 and a wanted height of 92, only 20 pixels
  // are left below and 281 above, so the list opens above with its top at 189.
  if (screen_h - r.bottom < h && r.top > screen_h - r.bottom) {
    h = std::min(h, r.top);
    top = r.top - h;
  } else {
    h = std::min(h, screen_h - r.bottom);
  }
  // Whole rows only (a part of a row would show an item that a tap there
  // cannot take).
  h = std::max(ih, (h - 2) / ih * ih) + 2;
  // Reset before the window exists, since it paints from this index; ScrollTo then brings the
  // selected item into view.
  st->top = 0;
  st->list = CreateWindowEx(0, u"ComboLBox", u"", WS_POPUP | WS_VISIBLE, r.left, top, r.width(), h, H(combo), 0);
  ScrollTo(combo, 0, true);
}

void SetSel(Wnd* combo, int sel) {
  ComboState* st = StateOf<ComboState>(combo);
  // An index outside the list clears the selection, so sel stays either -1 or a valid index.
  st->sel = (sel >= 0 && sel < int(st->items.size())) ? sel : -1;
  // An editable combo keeps its text when the selection is cleared, as it may be what the user
  // typed. A plain drop-down list goes blank, because its field shows nothing but the selected
  // item.
  if ((combo->style & 3) == CBS_DROPDOWN) combo->text = st->sel >= 0 ? st->items[size_t(st->sel)] : combo->text;
  else combo->text = st->sel >= 0 ? st->items[size_t(st->sel)] : u"";
  if (Visible(combo)) Invalidate(ScreenRect(combo));
  if (st->list != nullptr) ScrollTo(combo, st->top, true);
}

// The combo's window is its field; what it was made (or moved) with below
// that is the room of its list.
void KeepField(Wnd* combo) {
  // Runs at creation and after a size change. A combo made 100 high with a field of 19 keeps 81 as
  // the room of its list. A height that is no more than the field leaves the earlier room in
  // place. The rectangle is changed directly, not through MoveWindow, so this starts no further
  // move.
  ComboState* st = StateOf<ComboState>(combo);
  int field = FieldHeight();
  if (combo->rect.height() <= field) return;
  st->list_room = combo->rect.height() - field;
  combo->rect.bottom = combo->rect.top + field;
}

void Arrow(HDC dc, const RECT& box, bool down) {
  // Draws the triangle as one-pixel-high bars. In a box of 20 by 20 the size is 5, and the bars of
  // a down arrow are 10, 8, 6, 4 and 2 pixels wide; an up arrow has them in reverse.
  int size = std::max(2, std::min(box.width(), box.height()) / 4);
  int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2 - size / 2;
  for (int i = 0; i < size; ++i) {
    int half = down ? size - i : i + 1;
    Fill(dc, RECT{cx - half, cy + i, cx + half, cy + i + 1}, kTextColor);
  }
}

}  // namespace

// Owns the items, the selection and the field's text; the open list is a separate window that
// reads them from this state. Messages that change items must therefore also correct sel and,
// while the list is open, its scroll position or its picture.
LRESULT ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = FromHandle(h);
  ComboState* st = StateOf<ComboState>(w);
  bool editable = (w->style & 3) == CBS_DROPDOWN;
  // Copies the NUL-terminated text that lp points to, with null as an empty text, so the combo
  // does not depend on the sender's buffer afterwards.
  auto str = [&]() { return lp ? std::u16string(reinterpret_cast<const char16_t*>(lp)) : std::u16string(); };
  switch (msg) {
    case WM_CREATE:
    case WM_SIZE:
      KeepField(w);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT c;
      GetClientRect(h, &c);
      int field = ComboField(c);
      RECT r{0, 0, c.right, field};
      HBRUSH b = CtlColor(w, dc, editable ? WM_CTLCOLOREDIT : WM_CTLCOLORLISTBOX);
      if (b != nullptr) FillRect(dc, &r, b);
      else Fill(dc, r, kFaceColor);
      Frame(dc, r, GetFocus() == h ? kPressedColor : kFrameColor);
      RECT a{r.right - field, 0, r.right, field};
      Fill(dc, a, RGB(230, 230, 230));
      Frame(dc, a, kFrameColor);
      Arrow(dc, a, true);
      RECT t = ComboTextRect(c);
      SetBkMode(dc, TRANSPARENT);
      std::u16string shown = w->text;
      if (editable && GetFocus() == h) shown += u'|';
      DrawText(dc, shown, &t, kFieldFormat);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      RECT c;
      GetClientRect(h, &c);
      int x = GET_X_LPARAM(lp);
      // An editable combo opens from its arrow; the text part takes keys.
      if (!editable || x >= c.right - ComboField(c)) {
        // A tap on the field of an open combo closes the list again.
        if (st->list) CloseList(w, true);
        else OpenList(w);
      }
      return 0;
    }
    case WM_CHAR: {
      if (!editable) return 0;
      // Works like the edit field, at the end of the text only. A full field or another control
      // code leaves without CBN_EDITCHANGE.
      char16_t c = char16_t(wp);
      if (c == 8) {
        if (w->text.empty()) return 0;
        w->text.pop_back();
      } else if (c >= 0x20 && w->text.size() < st->limit) {
        w->text += c;
      } else {
        return 0;
      }
      InvalidateRect(h, nullptr, TRUE);
      Notify(w, CBN_EDITCHANGE);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_DESTROY:
      st->list = nullptr;  // owned windows go with the combo
      return 0;
    case CB_ADDSTRING:
      st->items.push_back(str());
      if (st->list) Invalidate(ScreenRect(FromHandle(st->list)));
      return LRESULT(st->items.size() - 1);
    case CB_INSERTSTRING: {
      int at = int(intptr_t(wp));
      // A position outside the list, such as -1, appends.
      if (at < 0 || at > int(st->items.size())) at = int(st->items.size());
      st->items.insert(st->items.begin() + at, str());
      // An item put at or before the selected one pushes it down, so the index follows it: with
      // sel 2, an insertion at 1 makes it 3.
      if (st->sel >= at) ++st->sel;
      if (st->list) Invalidate(ScreenRect(FromHandle(st->list)));
      return at;
    }
    case CB_DELETESTRING: {
      size_t at = size_t(wp);
      // A negative index becomes a huge unsigned value here and is refused by the same test.
      if (at >= st->items.size()) return CB_ERR;
      st->items.erase(st->items.begin() + long(at));
      // Deleting the selected item clears the selection; deleting one before it moves the index up
      // by one.
      if (st->sel == int(at)) SetSel(w, -1);
      else if (st->sel > int(at)) --st->sel;
      if (st->list) ScrollTo(w, st->top, false);
      return LRESULT(st->items.size());
    }
    case CB_GETCOUNT:
      return LRESULT(st->items.size());
    case CB_GETCURSEL:
      return st->sel;
    case CB_SETCURSEL:
      SetSel(w, int(intptr_t(wp)));
      // Setting -1 clears the selection and returns CB_ERR as well, so that result does not by
      // itself mean a failed call.
      return st->sel >= 0 && st->sel == int(intptr_t(wp)) ? st->sel : CB_ERR;
    case CB_GETLBTEXTLEN:
      return size_t(wp) < st->items.size() ? LRESULT(st->items[wp].size()) : CB_ERR;
    case CB_GETLBTEXT: {
      // The caller's buffer must hold CB_GETLBTEXTLEN + 1 units.
      if (size_t(wp) >= st->items.size() || lp == 0) return CB_ERR;
      auto* out = reinterpret_cast<char16_t*>(lp);
      const std::u16string& s = st->items[wp];
      // copy writes no terminator, so the NUL is added separately. The returned length does not
      // count it.
      s.copy(out, s.size());
      out[s.size()] = 0;
      return LRESULT(s.size());
    }
    case CB_RESETCONTENT:
      st->items.clear();
      // After the clear no index is valid, so SetSel also resets the field by its usual rule for
      // each style.
      SetSel(w, -1);
      if (st->list) ScrollTo(w, 0, false);
      return 0;
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
      std::u16string s = str();
      int start = int(intptr_t(wp));
      size_t n = st->items.size();
      for (size_t k = 0; k < n; ++k) {
        // Starts after item start and wraps round, testing start itself last. With 4 items and
        // start 2 the order is 3, 0, 1, 2; with start -1 it is 0 to 3. In an empty list the loop
        // does not run, so there is no division by zero.
        size_t i = (size_t(start + 1) + k) % n;
        const std::u16string& it = st->items[i];
        // Only CB_FINDSTRINGEXACT compares the whole text; the other two accept an item that
        // begins with s. Upper and lower case differ in both.
        bool hit = msg == CB_FINDSTRINGEXACT ? it == s : it.compare(0, s.size(), s) == 0;
        if (hit) {
          // The one search of the three that also changes the selection. It sends no notice to the
          // parent.
          if (msg == CB_SELECTSTRING) SetSel(w, int(i));
          return LRESULT(i);
        }
      }
      return CB_ERR;
    }
    case CB_LIMITTEXT:
      st->limit = wp == 0 ? 30000 : size_t(wp);
      return TRUE;
    case CB_SHOWDROPDOWN:
      // Opening an open list or closing a closed one does nothing, so callers need not ask for the
      // state first.
      if (wp) OpenList(w);
      else CloseList(w, true);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return st->list != nullptr;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// The list window has no state of its own: it finds its combo through the owner handle and works
// on that combo's items, selection and top. When the combo is gone, only the default handling is
// left.
LRESULT ComboListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = FromHandle(h);
  Wnd* combo = FromHandle(w->owner);
  if (combo == nullptr) return DefWindowProc(h, msg, wp, lp);
  ComboState* st = StateOf<ComboState>(combo);
  int ih = ItemHeight();
  RECT r;
  GetClientRect(h, &r);
  const int count = int(st->items.size());
  const ListGeometry g = Geometry(r, count);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      Fill(dc, r, kFaceColor);
      Frame(dc, r, kFrameColor);
      SetBkMode(dc, TRANSPARENT);
      // Bounded by the items and by the whole rows, so a short list leaves the rest of its area
      // blank.
      for (int i = st->top; i < count && i < st->top + g.rows; ++i) {
        RECT row{g.items.left, g.items.top + (i - st->top) * ih, g.items.right, g.items.top + (i - st->top + 1) * ih};
        if (i == st->sel) {
          Fill(dc, row, kPressedColor);
          SetTextColor(dc, RGB(255, 255, 255));
        } else {
          SetTextColor(dc, kTextColor);
        }
        RECT t{row.left + 2 * Scale(), row.top, row.right, row.bottom};
        DrawText(dc, st->items[size_t(i)], &t, kFieldFormat);
      }
      if (g.bar) {
        Fill(dc, g.bar_rect, RGB(225, 225, 225));
        for (const RECT& a : {g.up, g.down}) {
          Fill(dc, a, RGB(200, 200, 200));
          Frame(dc, a, kFrameColor);
        }
        Arrow(dc, g.up, false);
        Arrow(dc, g.down, true);
        // The thumb: where the shown rows lie among all.
        int track = g.down.top - g.up.bottom;
        // With a track of 60, 4 rows and 10 items the thumb is 60 * 4 / 10 = 24 high. The minimum
        // keeps it visible in a very long list.
        int thumb = std::max(4 * Scale(), track * g.rows / std::max(1, count));
        // The thumb travels over the track less its own height: at top 6, the last position for 10
        // items in 4 rows, it is moved 36 down and ends exactly at the track's end.
        int at = g.up.bottom + (track - thumb) * st->top / std::max(1, count - g.rows);
        Fill(dc, RECT{g.bar_rect.left + 1, at, g.bar_rect.right - 1, at + thumb}, kFrameColor);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      // The scroll bar acts at the press: an arrow moves one row, the
      // track a page towards the pen.
      if (!g.bar) return 0;
      // Rows do not react here; an item is taken at the release.
      int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
      if (!g.bar_rect.contains(x, y)) return 0;
      if (g.up.contains(x, y)) ScrollTo(combo, st->top - 1, false);
      else if (g.down.contains(x, y)) ScrollTo(combo, st->top + 1, false);
      else {
        int track = g.down.top - g.up.bottom;
        // The middle of the shown rows in proportion to all items, doubled to stay in whole
        // numbers. With a track of 60, 10 items, 4 rows and top 6 it lies 60 * 16 / 20 = 48 below
        // the up arrow. A press above it goes back four rows, otherwise forward four; ScrollTo
        // limits both.
        int thumb_mid = g.up.bottom + track * (2 * st->top + g.rows) / (2 * std::max(1, count));
        ScrollTo(combo, st->top + (y < thumb_mid ? -g.rows : g.rows), false);
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
      if (!g.items.contains(x, y)) return 0;
      int i = st->top + (y - g.items.top) / ih;
      // The item area may hold blank space below the last item or the last whole row; a tap there
      // chooses nothing and leaves the list open.
      if (i >= count || i >= st->top + g.rows) return 0;
      // This destroys the list window, so h must not be used after it. The close is silent because
      // CBN_CLOSEUP follows below, once and last. The selection is set before the notices, so a
      // handler for CBN_SELCHANGE reads the new item.
      CloseList(combo, false);
      SetSel(combo, i);
      Notify(combo, CBN_SELENDOK);
      Notify(combo, CBN_SELCHANGE);
      Notify(combo, CBN_CLOSEUP);
      return 0;
    }
    case WM_CLOSE:
      CloseList(combo, true);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

bool ComboListItemRect(HWND combo, int index, RECT* out) {
  bool ok = false;
  // The lambda writes to ok and out by reference, so the call has to finish before this function
  // returns. out is left untouched when the result is false.
  RunOnUiThread([&] {
    Wnd* c = FromHandle(combo);
    if (c == nullptr || c->cls != u"COMBOBOX") return;
    ComboState* st = StateOf<ComboState>(c);
    Wnd* list = FromHandle(st->list);
    if (list == nullptr || index < 0 || index >= int(st->items.size())) return;
    if (index < st->top || index >= st->top + GeometryOf(c).rows) return;  // not shown
    RECT lr = ClientScreenRect(list);
    RECT items = GeometryOf(c).items;
    int ih = ItemHeight();
    // The list's screen position, plus the one-pixel border in items, plus the rows scrolled into
    // view before this one. With top 4, item 6 is the third row and lies two row heights down.
    int at = lr.top + items.top + (index - st->top) * ih;
    *out = RECT{lr.left + items.left, at, lr.left + items.right, at + ih};
    ok = true;
  });
  return ok;
}

bool ComboListArrow(HWND combo, bool down, RECT* out) {
  bool ok = false;
  RunOnUiThread([&] {
    Wnd* c = FromHandle(combo);
    if (c == nullptr || c->cls != u"COMBOBOX") return;
    Wnd* list = FromHandle(StateOf<ComboState>(c)->list);
    ListGeometry g = GeometryOf(c);
    // Without a scroll bar there are no arrows to give; g is then the closed geometry or one whose
    // bar rectangles are empty.
    if (list == nullptr || !g.bar) return;
    RECT lr = ClientScreenRect(list);
    RECT a = down ? g.down : g.up;
    *out = RECT{lr.left + a.left, lr.top + a.top, lr.left + a.right, lr.top + a.bottom};
    ok = true;
  });
  return ok;
}

// Whether the texts a control shows fit it ("" for a control whose texts
// are the user's own, such as an edit field).
std::string TextFitJson(Wnd* w) {
  // Measures with the same rectangles and formats that the paint code uses, so the answer matches
  // what is drawn. A change to a control's text placement must go through those shared helpers, or
  // the two drift apart.
  RECT c = ClientScreenRect(w);
  RECT client{0, 0, c.width(), c.height()};
  bool fits = true;
  if (w->cls == u"STATIC") {
    fits = TextFits(w->text, client, StaticFormat(w, client));
  } else if (w->cls == u"BUTTON") {
    DWORD kind = w->style & BS_TYPEMASK;
    bool check = kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX;
    fits = check ? TextFits(w->text, CheckTextRect(client), kFieldFormat)
                 : TextFits(w->text, PushTextRect(client), kButtonFormat);
  } else if (w->cls == u"COMBOBOX" && (w->style & 3) == CBS_DROPDOWNLIST) {
    // Any item may come to show in the field.
    RECT t = ComboTextRect(client);
    // One item too wide is enough to make the result false; an empty list fits.
    for (const std::u16string& item : StateOf<ComboState>(w)->items) fits = fits && TextFits(item, t, kFieldFormat);
  } else {
    return "";
  }
  return std::string("\"text_fits\":") + (fits ? "true" : "false");
}

// Returns the members of a JSON object without the braces, or an empty text for a control with
// nothing to report, so the caller has to supply the braces and any comma before them.
std::string ControlJson(const Wnd* w) {
  // StateOf may have to create the state, which needs a window that is not const.
  auto* any = const_cast<Wnd*>(w);
  std::string s = TextFitJson(any);
  // Puts a comma only between members, as TextFitJson may have returned nothing.
  auto add = [&s](const std::string& more) { s += (s.empty() ? "" : ",") + more; };
  if (w->cls == u"BUTTON") {
    DWORD kind = w->style & BS_TYPEMASK;
    if (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX)
      add(std::string("\"checked\":") + (StateOf<ButtonState>(any)->checked ? "true" : "false"));
  } else if (w->cls == u"COMBOBOX") {
    ComboState* st = StateOf<ComboState>(any);
    std::string items = "\"items\":[";
    for (size_t i = 0; i < st->items.size(); ++i) {
      if (i) items += ",";
      items += JsonText(st->items[i]);
    }
    add(items + "],\"selection\":" + std::to_string(st->sel) + ",\"dropped\":" + (st->list ? "true" : "false"));
  } else if (w->cls == u"ComboLBox") {
    if (Wnd* combo = FromHandle(w->owner)) {
      ListGeometry g = GeometryOf(combo);
      add("\"top\":" + std::to_string(StateOf<ComboState>(combo)->top) + ",\"rows\":" + std::to_string(g.rows) +
          ",\"scroll_bar\":" + (g.bar ? "true" : "false"));
    }
  } else if (w->cls == u"EDIT" && (w->style & ES_PASSWORD)) {
    add("\"password\":true");
  }
  return s;
}

// ---- Shell ------------------------------------------------------------------

namespace {

// The shell's windows and its two switches. The flags are the wish; ShellLayout turns them into
// window styles and positions, so a change of a flag takes effect only after that call.
struct Shell {
  HWND taskbar = nullptr;
  HWND sip_button = nullptr;
  HWND sip_panel = nullptr;
  bool taskbar_shown = true;
  bool sip_on = false;
};

Shell& S() {
  static Shell s;
  return s;
}

}  // namespace

bool SipOn() { return S().sip_on; }

void SetSipOn(bool on) {
  S().sip_on = on;
  ShellLayout();
}

void ShellCreate() {
  Shell& s = S();
  // Drops handles and switches of an earlier start, so the shell begins with the task bar shown
  // and the input panel off.
  s = Shell{};
  // The three windows are created without a size; ShellLayout below gives them their places. The
  // panel starts without WS_VISIBLE, in line with sip_on being false.
  s.taskbar = CreateWindowEx(0, u"HHTaskBar", u"", WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr, 0, TaskBarProc);
  s.sip_button = CreateWindowEx(0, u"MS_SIPBUTTON", u"", WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr, 0, SipButtonProc);
  s.sip_panel = CreateWindowEx(0, u"SipWndClass", u"", WS_POPUP, 0, 0, 0, 0, nullptr, 0, SipPanelProc);
  ShellLayout();
}

void ShellLayout() {
  Shell& s = S();
  int W = GetSystemMetrics(SM_CXSCREEN), H_ = GetSystemMetrics(SM_CYSCREEN), tb = TaskBarHeight();
  int f = Scale();
  if (Wnd* t = FromHandle(s.taskbar)) {
    // In each block both the old and the new rectangle are invalidated, so the area a window
    // leaves is painted again as well. A handle that is no longer found is skipped.
    Invalidate(t->rect);
    t->rect = RECT{0, 0, W, tb};
    if (s.taskbar_shown) t->style |= WS_VISIBLE;
    else t->style &= ~WS_VISIBLE;
    Invalidate(t->rect);
  }
  if (Wnd* b = FromHandle(s.sip_button)) {
    Invalidate(b->rect);
    // Centred at the bottom: on a screen 240 wide at scale 1 it runs from 96 to 144.
    b->rect = RECT{W / 2 - 24 * f, H_ - tb, W / 2 + 24 * f, H_};
    Invalidate(b->rect);
  }
  if (Wnd* p = FromHandle(s.sip_panel)) {
    Invalidate(p->rect);
    // The panel sits directly above the strip of the button, 80 pixels high at scale 1 and 160 at
    // scale 2.
    p->rect = RECT{0, H_ - tb - 80 * f, W, H_ - tb};
    if (s.sip_on) p->style |= WS_VISIBLE;
    else p->style &= ~WS_VISIBLE;
    Invalidate(p->rect);
  }
}

BOOL SHFullScreen(HWND, DWORD flags) {
  RunOnUiThread([&] {
    Shell& s = S();
    // When both flags of a pair are given, the show flag wins because it is tested last. With
    // neither, the state stays as it was.
    if (flags & SHFS_HIDETASKBAR) s.taskbar_shown = false;
    if (flags & SHFS_SHOWTASKBAR) s.taskbar_shown = true;
    if (flags & SHFS_HIDESIPBUTTON) ShowWindow(s.sip_button, SW_HIDE);
    if (flags & SHFS_SHOWSIPBUTTON) ShowWindow(s.sip_button, SW_SHOW);
    ShellLayout();
  });
  return TRUE;
}

LRESULT TaskBarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      Fill(dc, r, kCaptionColor);
      SetTextColor(dc, RGB(255, 255, 255));
      SetBkMode(dc, TRANSPARENT);
      // The bar has no title of its own: it shows the text of the foreground window at the time of
      // painting, and the ok button only if that window has done_button set.
      HWND fg = GetForegroundWindow();
      Wnd* f = FromHandle(fg);
      // Ends 4 scaled pixels before the ok button, which begins 36 from the right edge.
      RECT t{4, 0, r.right - 40 * Scale(), r.bottom};
      if (f != nullptr) DrawText(dc, f->text, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      if (f != nullptr && f->done_button) {
        RECT ok{r.right - 36 * Scale(), 2, r.right - 2, r.bottom - 2};
        Frame(dc, ok, RGB(255, 255, 255));
        DrawText(dc, u"ok", &ok, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONUP: {
      Wnd* f = FromHandle(GetForegroundWindow());
      RECT r;
      GetClientRect(h, &r);
      // Uses the same 36 scaled pixels as the painted button, over the full height of the bar. The
      // tap is sent as an ordinary IDOK click, so a dialog handles it like its own OK button.
      if (f != nullptr && f->done_button && GET_X_LPARAM(lp) >= r.right - 36 * Scale())
        SendMessage(H(f), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return 0;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

LRESULT SipButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      Fill(dc, r, RGB(60, 60, 60));
      // A small keyboard.
      int f = Scale();
      // The outline is 20 by 12 at scale 1, and the four keys in it are 2 wide, starting at 2, 6,
      // 10 and 14 from its left edge.
      RECT k{r.width() / 2 - 10 * f, r.height() / 2 - 6 * f, r.width() / 2 + 10 * f, r.height() / 2 + 6 * f};
      Frame(dc, k, RGB(255, 255, 255));
      for (int i = 0; i < 4; ++i)
        Fill(dc, RECT{k.left + 2 * f + i * 4 * f, k.top + 3 * f, k.left + 4 * f + i * 4 * f, k.top + 5 * f},
             RGB(255, 255, 255));
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONUP:
      // Goes through SetSipOn rather than the flag alone, so the panel is shown or hidden at once.
      SetSipOn(!SipOn());
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

LRESULT SipPanelProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Four rows of ten keys; painting and tapping both index this table, so every row must keep ten
  // characters. The < stands for backspace and is drawn as a left arrow, and the two blanks at the
  // end type spaces.
  static const char16_t* rows[] = {u"1234567890", u"qwertyuiop", u"asdfghjkl.", u"zxcvbnm<  "};
  RECT r;
  GetClientRect(h, &r);
  int cw = r.width() / 10, rh = r.height() / 4;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      Fill(dc, r, RGB(200, 200, 200));
      SetBkMode(dc, TRANSPARENT);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x) {
          RECT k{x * cw, y * rh, (x + 1) * cw, (y + 1) * rh};
          Frame(dc, k, kFrameColor);
          char16_t c = rows[y][x];
          std::u16string label = c == u'<' ? u"\u2190" : std::u16string(1, c);
          DrawText(dc, label, &k, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONUP: {
      // The divisors are kept at 1 or more for a panel that has no size yet. Whole-number key
      // widths leave a strip at the right: 245 pixels give keys of 24, and a tap at 244 yields
      // column 10, which the next line drops.
      int x = GET_X_LPARAM(lp) / std::max(1, cw), y = GET_Y_LPARAM(lp) / std::max(1, rh);
      if (x < 0 || x > 9 || y < 0 || y > 3) return 0;
      char16_t c = rows[y][x];
      // Code 8 is what EditProc and ComboProc take as backspace.
      KeyChar(c == u'<' ? char16_t(8) : c);
      return 0;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace kiv::mobile
