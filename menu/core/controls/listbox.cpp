// LISTBOX: a scrollable list of text rows with a focus row that the arrow
// keys move (wrapping around), apart from the selection that Enter or a
// click sets; a browse mode in which its dialog hands it every key; check
// marks, check-box rows, image rows, a caption strip and a scroll bar.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// Implements the list as a window procedure working on a listbox_data_t record attached to the
// window. Items form a singly linked list whose nodes come first from a pool inside the record and
// then from the heap, and a row number is turned into a node by walking from the head.
// listbox_proc builds the record in WM_CREATE, passes the LB_ messages to item_message and the
// rest to the key, scroll and paint functions, which change the record and then invalidate the
// rows affected. A notification can end with the window destroyed, record included, so code that
// goes on after one checks tell's result and fetches the record again.
constexpr int kMaxText = LB_TEXT_BYTES - 1;  // an item's text is cut there

struct lb_node_t {
  // Links the node either into the item list or into the free list, never both.
  lb_node_t* next = nullptr;
  char* text = nullptr;  // the item's own copy
  int capacity = 0;      // bytes the copy holds, without its NUL
  // The two picture pointers as the sender gave them; freeing the node does not release the
  // pictures.
  lb_item_images_t images;
  uint32_t flags = 0;
  uintptr_t data = 0;
  // The node lies in the record's pool, so it must go back to the free list and never to delete.
  bool embedded = false;
};

struct listbox_data_t {
  // Must equal the length of the linked list: at() and the scrolling limits trust it.
  int count = 0;
  int top = 0;      // the first row shown, never negative
  int visible = 0;  // whole rows shown (one, cut, when not even one fits)
  int cur = -1;     // the focus row
  // A divisor in set_visible, paint and the click handling, so it must not become 0.
  int item_h = 1;
  int text_h = 0;  // the font's height: a row's text and pictures are centred in it
  lb_node_t* head = nullptr;
  lb_node_t* tail = nullptr;
  // Items held here need no allocation for the node, though their text is still allocated.
  lb_node_t pool[LB_EMBEDDED_NODES];
  lb_node_t* free_nodes = nullptr;

  listbox_data_t() {
    // Runs backwards so that the free list starts at pool[0].
    for (int i = LB_EMBEDDED_NODES - 1; i >= 0; --i) {
      pool[i].embedded = true;
      pool[i].next = free_nodes;
      free_nodes = &pool[i];
    }
  }
};

listbox_data_t* data(HWND hwnd) { return record<listbox_data_t>(hwnd); }

// ---- Items -----------------------------------------------------------------------------

lb_node_t* new_node(listbox_data_t* d) {
  // Takes a pool node while one is free and otherwise allocates. The node comes back reset and
  // unlinked; null means out of memory.
  lb_node_t* n = d->free_nodes;
  if (n) {
    d->free_nodes = n->next;
  } else {
    n = new (std::nothrow) lb_node_t;
    if (!n) return nullptr;
  }
  // Saved because the reset below would clear the mark, and free_node would then pass pool memory
  // to delete.
  const bool embedded = n->embedded;
  *n = lb_node_t{};
  n->embedded = embedded;
  return n;
}

void free_node(listbox_data_t* d, lb_node_t* n) {
  // Releases the text and puts the node back where it came from. The caller must have unlinked it
  // first, since `next` is reused for the free list.
  delete[] n->text;
  n->text = nullptr;
  if (n->embedded) {
    n->next = d->free_nodes;
    d->free_nodes = n;
  } else {
    delete n;
  }
}

// A copy of the text cut at kMaxText bytes; null when out of memory.
char* copy_text(const char* s, int* len) {
  // Null counts as the empty text, and the memcpy below is skipped for length 0, so a null pointer
  // is not read. The caller owns the copy.
  const int n = int(strnlen(s ? s : "", size_t(kMaxText)));
  char* t = new (std::nothrow) char[size_t(n) + 1];
  if (!t) return nullptr;
  if (n) std::memcpy(t, s, size_t(n));
  t[n] = '\0';
  *len = n;
  return t;
}

// Null for an index outside 0 .. count - 1. The index stays intptr_t, so a huge value from a
// message is refused and not cut down to a valid one. The cost grows with the index.
lb_node_t* at(listbox_data_t* d, intptr_t i) {
  if (i < 0 || i >= d->count) return nullptr;
  lb_node_t* n = d->head;
  for (intptr_t k = 0; n && k < i; ++k) n = n->next;
  return n;
}

// In a multiple-selection list this is the lowest selected row; -1 when there is none.
int first_selected(listbox_data_t* d) {
  int i = 0;
  for (lb_node_t* n = d->head; n; n = n->next, ++i)
    if (n->flags & LBIF_SELECTED) return i;
  return -1;
}

void free_all(listbox_data_t* d) {
  for (lb_node_t* n = d->head; n;) {
    // Read before free_node, which deletes the node or points its `next` into the free list.
    lb_node_t* next = n->next;
    free_node(d, n);
    n = next;
  }
  // The view's first row and the focus row are left alone; LB_RESETCONTENT resets them itself.
  d->head = d->tail = nullptr;
  d->count = 0;
}

// ---- Painting requests ---------------------------------------------------------------------

// Rows from .. to - 1 that are in view wait for painting.
void redraw_rows(HWND hwnd, listbox_data_t* d, int from, int to) {
  // Cuts the range to the rows in view. With top 3, 5 rows visible and rows 17 high, the range 2
  // to 5 becomes 3 to 5 and invalidates y 0 to 34.
  from = std::max(from, d->top);
  to = std::min({to, d->top + d->visible, d->count});
  if (from >= to) return;
  const SIZE cs = client_size(hwnd);
  const RECT rc{0, (from - d->top) * d->item_h, cs.cx, (to - d->top) * d->item_h};
  InvalidateRect(hwnd, &rc, FALSE);
}

void redraw_row(HWND hwnd, listbox_data_t* d, int i) {
  // Row -1, the value for "none", asks for nothing.
  if (i >= 0) redraw_rows(hwnd, d, i, i + 1);
}

// From row `from` in view to the bottom of the client area.
void redraw_from(HWND hwnd, listbox_data_t* d, int from) {
  from = std::max(from, d->top);
  const SIZE cs = client_size(hwnd);
  // Reaches the bottom of the client area and not just the last row, because after a deletion the
  // strip below the rows has to be painted again too.
  const RECT rc{0, std::max(0, (from - d->top) * d->item_h), cs.cx, cs.cy};
  InvalidateRect(hwnd, &rc, FALSE);
}

void update_scrollbar(HWND hwnd, listbox_data_t* d) {
  if (!(style(hwnd) & WS_VSCROLL)) return;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  // The last row's index, not the count. With 12 items and a page of 5 the range is 0 to 11 and
  // the thumb can go as far as 7, the top that keeps the last page full.
  si.nMax = std::max(d->count - 1, 0);
  si.nPage = UINT(std::max(d->visible, 0));
  si.nPos = d->top;
  SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
  EnableScrollBar(hwnd, SB_VERT, ESB_ENABLE_BOTH);
}

void set_top(HWND hwnd, listbox_data_t* d, int top) {
  // Only the lower end is limited here; keeping the last page full is up to the callers.
  top = std::max(top, 0);
  if (top == d->top) return;
  d->top = top;
  update_scrollbar(hwnd, d);
  repaint(hwnd);
}

// Whole rows only: the strip below the last whole row stays empty, so no
// row shows cut under the one above it, and the last page (which the keys,
// the wheel and the scroll bar keep full) shows its last row whole.
void set_visible(HWND hwnd, listbox_data_t* d) {
  const int h = client_size(hwnd).cy;
  // A client height of 85 or 90 with rows 17 high gives 5, a height of 10 gives 1, and no height
  // gives 0.
  d->visible = h <= 0 ? 0 : std::max(1, h / d->item_h);
}

// ---- Notifications -----------------------------------------------------------------------

// Sends `code` when the style has one of `bits` (0: always). True while the
// window lives.
bool tell(HWND hwnd, unsigned code, DWORD bits) {
  // After a false result neither the window nor the record may be touched again.
  if (bits == 0 || (style(hwnd) & bits)) notify(hwnd, code);
  return IsWindow(hwnd);
}

// ---- Selection -------------------------------------------------------------------------------

// Selecting as a click does: a multiple-selection list toggles the item, a
// single-selection list moves its one selection there.
void select_item(HWND hwnd, listbox_data_t* d, int i) {
  // Changes the selection and the painting only: the focus row stays where it is, and telling the
  // parent is left to the caller.
  lb_node_t* n = at(d, i);
  if (!n) return;
  if (style(hwnd) & LBS_MULTISEL) {
    n->flags ^= LBIF_SELECTED;
  } else {
    const int s = first_selected(d);
    if (s != i) {
      // With nothing selected, s is -1 and at() gives null, so there is no old row to clear.
      if (lb_node_t* old = at(d, s)) {
        old->flags &= ~LBIF_SELECTED;
        redraw_row(hwnd, d, s);
      }
      n->flags |= LBIF_SELECTED;
    }
  }
  redraw_row(hwnd, d, i);
}

void set_sel(HWND hwnd, listbox_data_t* d, int i, bool on) {
  lb_node_t* n = at(d, i);
  if (!n) return;
  // Goes through select_item so that a single-selection list never holds two selected rows.
  // Switching off needs no such care and may leave none selected.
  if (on && !(style(hwnd) & LBS_MULTISEL)) return select_item(hwnd, d, i);
  const uint32_t old = n->flags;
  if (on)
    n->flags |= LBIF_SELECTED;
  else
    n->flags &= ~LBIF_SELECTED;
  if (n->flags != old) redraw_row(hwnd, d, i);
}

// 0 for no mark and in lists without the check mark style. If both flags were set, 1 would win.
int check_of(HWND hwnd, const lb_node_t* n) {
  if (!(style(hwnd) & LBS_CHECKMARKS)) return 0;
  if (n->flags & LBIF_CHECKED) return 1;
  if (n->flags & LBIF_CHECKED2) return 2;
  return 0;
}

void set_check(HWND hwnd, listbox_data_t* d, int i, lb_node_t* n, uint32_t check) {
  if (!(style(hwnd) & LBS_CHECKMARKS)) return;
  // The old mark goes first, so setting one replaces the other. A value other than 1 or 2 leaves
  // the row unmarked.
  n->flags &= ~0xF0u;
  if (check == 1) n->flags |= LBIF_CHECKED;
  if (check == 2) n->flags |= LBIF_CHECKED2;
  redraw_row(hwnd, d, i);
}

// ---- Scrolling ---------------------------------------------------------------------------------

// Moves the view by `delta` rows: up no further than row 0, down no further
// than keeps the last page full.
int scrolled_top(const listbox_data_t* d, int delta) {
  // With 12 items and 5 visible, one row down from top 3 gives 4, while a page down from top 5
  // would need 15 rows and gives 12 - 5 = 7.
  if (delta < 1) return std::max(0, d->top + delta);
  if (d->top + d->visible + delta <= d->count) return d->top + delta;
  // The view already reaches past the last item, as in a short list. Stay put: 3 items in a view
  // of 5 would otherwise give -2.
  if (d->top + d->visible > d->count) return d->top;
  return d->count - d->visible;
}

void on_vscroll(HWND hwnd, listbox_data_t* d, WPARAM wParam) {
  switch (LOWORD(wParam)) {
    case SB_LINEUP: set_top(hwnd, d, scrolled_top(d, -1)); break;
    case SB_LINEDOWN: set_top(hwnd, d, scrolled_top(d, 1)); break;
    case SB_PAGEUP: set_top(hwnd, d, scrolled_top(d, -d->visible)); break;
    case SB_PAGEDOWN: set_top(hwnd, d, scrolled_top(d, d->visible)); break;
    case SB_THUMBTRACK:
      // The thumb position is a signed 16-bit value. It is held between 0 and the last full page,
      // or at 0 for a list shorter than the view.
      set_top(hwnd, d, std::clamp(int(int16_t(HIWORD(wParam))), 0, std::max(0, d->count - d->visible)));
      break;
    default: break;
  }
}

// ---- Keys -----------------------------------------------------------------------------------

void move_focus_row(HWND hwnd, listbox_data_t* d, int row, int top) {
  // Moves the focus frame. While the view stays, only the old and the new row are repainted; when
  // the top row changes, every row moves and the whole list is.
  if (row == d->cur && top == d->top) return;
  const int old = d->cur;
  d->cur = row;
  if (top == d->top) {
    redraw_row(hwnd, d, old);
    redraw_row(hwnd, d, row);
  } else {
    d->top = std::max(top, 0);
    repaint(hwnd);
    update_scrollbar(hwnd, d);
  }
}

// Browse mode left (LBN_BROWSEOFF: when in it, or `always`) and the focus
// row cleared, as key 3 and the loss of focus do. True while the window lives.
bool leave_browse(HWND hwnd, bool always) {
  if (always || has(hwnd, LBST_BROWSE)) {
    // Dropped before the notification, so a handler that looks at the state, or takes the focus
    // away, finds browse mode already over.
    drop(hwnd, LBST_BROWSE);
    if (!tell(hwnd, LBN_BROWSEOFF, 0)) return false;
  }
  // Fetched anew because the handler of LBN_BROWSEOFF ran in between.
  listbox_data_t* d = data(hwnd);
  if (d && d->cur != -1) {
    const int old = d->cur;
    d->cur = -1;
    redraw_row(hwnd, d, old);
  }
  return true;
}

void key_cancel(HWND hwnd, bool always_browse_off) {
  // Sends LBN_SELCANCEL after LBN_BROWSEOFF, and only if the window survived the first. The
  // selected rows stay selected.
  if (leave_browse(hwnd, always_browse_off)) tell(hwnd, LBN_SELCANCEL, LBS_NOTIFY);
}

void on_keydown(HWND hwnd, listbox_data_t* d, int key) {
  // An empty list ignores every key but VK_CANCEL, for which LBN_BROWSEOFF is sent even outside
  // browse mode.
  if (d->count == 0) {
    if (key == VK_CANCEL) key_cancel(hwnd, true);
    return;
  }
  const DWORD st = style(hwnd);
  // Besides -1 this covers a focus row that deletions have left past the end. The arrows then
  // begin at the first row shown.
  const bool no_row = d->cur < 0 || d->cur >= d->count;
  switch (key) {
    case VK_UP: {
      int row = no_row ? d->top : d->cur - 1;
      int top = d->top;
      if (row < 0) {
        // Wraps to the last row with the last page full: with 12 items and 5 visible, up from row
        // 0 gives row 11 and top 7.
        row = d->count - 1;
        if (d->count > d->visible) top = d->count - d->visible;
      } else if (row < top) {
        top = top - 1;
      }
      move_focus_row(hwnd, d, row, top);
      return;
    }
    case VK_DOWN: {
      int row = no_row ? d->top : d->cur + 1;
      int top = d->top;
      if (row >= d->count) {
        row = 0;
        top = 0;
      } else if (row >= top + d->visible) {
        // The view follows by one row: with 5 visible and top 0, down from row 4 gives row 5 and
        // top 1.
        top = top + 1;
      }
      move_focus_row(hwnd, d, row, top);
      return;
    }
    case VK_RETURN:
      // Without a focus row the selection stays as it is, but LBN_SELCHANGE is still sent.
      if (!no_row) select_item(hwnd, d, d->cur);
      if (!tell(hwnd, LBN_SELCHANGE, LBS_NOTIFY)) return;
      if (!(st & LBS_BROWSE)) return;
      if (has(hwnd, LBST_BROWSE)) {
        // In browse mode Enter counts as a double click. The first Enter, below, enters the mode
        // and puts the focus row on the first row shown.
        notify(hwnd, LBN_DBLCLK);
      } else {
        add(hwnd, LBST_BROWSE);
        if (!tell(hwnd, LBN_BROWSEON, 0)) return;
        // The handler of LBN_BROWSEON has run, so the record is fetched again before use.
        d = data(hwnd);
        move_focus_row(hwnd, d, d->top, d->top);
      }
      return;
    case VK_CANCEL: key_cancel(hwnd, false); return;
    case VK_LEFT:
    case VK_RIGHT:
      if (!(st & LBS_BROWSE)) return;
      if (!tell(hwnd, key == VK_LEFT ? LBN_LEFT : LBN_RIGHT, 0)) return;
      d = data(hwnd);
      if (d->cur == -1) d->cur = 0;
      return;
    default: return;
  }
}

// ---- Painting ---------------------------------------------------------------------------------

// How far below a row's top a content `h` high starts: centred in the row,
// never above it.
int inset(const listbox_data_t* d, int h) { return std::max(0, (d->item_h - h) / 2); }

void paint_row(HWND hwnd, HDC dc, listbox_data_t* d, int i, lb_node_t* n, int width) {
  const int y = d->item_h * (i - d->top);
  const RECT row{0, y, width, y + d->item_h};
  // Painted in layers: the plain background, the selection or the box, the picture or the text,
  // and last the focus frame, which therefore stays visible on a selected row.
  fill(dc, row, 4);
  const bool sel = n->flags & LBIF_SELECTED;
  int x = 2;
  COLORREF bg = sys(1);
  bool pictured = false;
  if (n->flags & LBIF_IMAGES) {
    if (sel) {
      fill(dc, row, 2);
      bg = sys(2);
    }
    // An item with a picture shows the picture alone: its text may be in a
    // code page the list's font does not read (a language's own name).
    if (const GdImage* img = sel ? n->images.selected : n->images.normal) {
      DrawDIB(dc, x, y + inset(d, int(img->height)), img);
      pictured = true;
    }
  } else if (has(hwnd, LBST_CHECKBOXES)) {
    // The 15-pixel box is centred: in a row 17 high it starts 1 below the top. A selected row gets
    // the square inside the box filled, with 2 pixels left all round, and no bar.
    const int by = y + (d->item_h - 15) / 2;
    const RECT box{2, by, 17, by + 15};
    FrameRect2(dc, &box, brush(3));
    if (sel) fill(dc, RECT{box.left + 2, box.top + 2, box.right - 2, box.bottom - 2}, 0);
    x = 20;
  } else if (sel) {
    fill(dc, row, 2);
    bg = sys(2);
  }
  if (!pictured && n->text && *n->text) draw_text(dc, x, y + inset(d, d->text_h), n->text, -1, sys(9), bg);
  if (i == d->cur) FrameRect2(dc, &row, brush(5));
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  listbox_data_t* d = data(hwnd);
  if (!pdc || !d) return;
  HDC dc = pdc.get();
  const SIZE cs = client_size(hwnd);
  const RECT& area = pdc.area();
  // Only the rows that meet the area waiting for paint.
  const int first = d->top + std::max(0, area.top / d->item_h);
  const int last =
      std::min({d->top + std::max(0, (area.bottom - 1) / d->item_h), d->top + d->visible - 1, d->count - 1});
  lb_node_t* n = at(d, first);
  // Follows the links from the first row, so the list is walked once and not again for each row.
  for (int i = first; n && i <= last; ++i, n = n->next) paint_row(hwnd, dc, d, i, n, cs.cx);
  // Clears what lies under the last whole row. WM_ERASEBKGND does nothing, so old pixels would
  // stay there.
  const int below = std::max(0, std::min(d->count - d->top, d->visible) * d->item_h);
  if (below < cs.cy) fill(dc, RECT{0, below, cs.cx, cs.cy}, 4);
}

// Hovering wins over focus when both are set.
int frame_brush(uint32_t s) {
  if (s & LBST_HOVER) return 5;
  if (s & LBST_FOCUSED) return 6;
  return 3;
}

void paint_frame(HWND hwnd) {
  const DWORD st = style(hwnd);
  // WS_CAPTION covers more than one bit and shares one with WS_BORDER, so the whole mask is
  // compared; a plain border would otherwise pass for a caption.
  const bool caption = (st & WS_CAPTION) == WS_CAPTION;
  if (!(st & WS_BORDER) && !caption) return;
  HDC dc = GetWindowDC(hwnd);
  if (!dc) return;
  RECT wr;
  GetWindowRect(hwnd, &wr);
  const int ww = wr.right - wr.left, wh = wr.bottom - wr.top;
  const HBRUSH frame = brush(frame_brush(state(hwnd)));
  if (st & WS_BORDER) {
    const RECT r{0, 0, ww, wh};
    FrameRect2(dc, &r, frame);
  }
  if (caption) {
    // The text strip (y 2 to 20) and the line under it (20 to 22) fill the 20 pixels that
    // WM_NCCALCSIZE takes off below the border.
    fill(dc, RECT{2, 2, ww - 2, 20}, 4);
    SelectObject(dc, text_font(hwnd));
    const char* text = MwGetTextBuffer(hwnd, nullptr);
    if (text && *text) draw_text(dc, 3, 3, text, -1, sys(3), sys(1));
    const RECT line{2, 20, ww - 2, 22};
    FillRect(dc, &line, frame);
  }
  ReleaseDC(hwnd, dc);
}

// ---- Item messages ------------------------------------------------------------------------------

LRESULT add_string(HWND hwnd, listbox_data_t* d, const char* s) {
  int len = 0;
  // Both allocations come before any link changes, so running out of memory leaves the list as it
  // was.
  char* text = copy_text(s, &len);
  if (!text) return LB_ERR;
  lb_node_t* n = new_node(d);
  if (!n) {
    delete[] text;
    return LB_ERR;
  }
  n->text = text;
  n->capacity = len;
  if (d->tail)
    d->tail->next = n;
  else
    d->head = n;
  d->tail = n;
  const int index = d->count++;
  redraw_row(hwnd, d, index);
  update_scrollbar(hwnd, d);
  return index;
}

LRESULT delete_string(HWND hwnd, listbox_data_t* d, intptr_t i) {
  if (i < 0 || i >= d->count) return LB_ERR;
  // A singly linked list needs the node before the one removed; row 0 has none, and the head is
  // changed instead.
  lb_node_t* prev = i > 0 ? at(d, i - 1) : nullptr;
  lb_node_t* n = prev ? prev->next : d->head;
  (prev ? prev->next : d->head) = n->next;
  // Deleting the last row moves the tail back, to null when the list becomes empty. Otherwise the
  // next add_string would append to a freed node.
  if (d->tail == n) d->tail = prev;
  free_node(d, n);
  d->count--;
  redraw_from(hwnd, d, int(i));
  update_scrollbar(hwnd, d);
  return 0;
}

LRESULT set_text(HWND hwnd, listbox_data_t* d, intptr_t i, const char* s) {
  lb_node_t* n = at(d, i);
  if (!n) return LB_ERR;
  if (!s) s = "";
  const int len = int(strnlen(s, size_t(kMaxText)));
  // The buffer is replaced only when too small, and its capacity never shrinks: after "ITEM 01" (7
  // bytes) and then "AB", a text of 7 bytes still fits. If allocation fails the old text stays.
  if (len > n->capacity) {
    int copied = 0;
    char* t = copy_text(s, &copied);
    if (!t) return LB_ERR;
    delete[] n->text;
    n->text = t;
    n->capacity = copied;
  } else {
    std::memcpy(n->text, s, size_t(len));
    n->text[len] = '\0';
  }
  redraw_row(hwnd, d, int(i));
  return 0;
}

LRESULT find_string(listbox_data_t* d, intptr_t start, const char* s, bool exact) {
  if (!s || start < 0 || d->count == 0) return LB_ERR;
  // The search includes the start row and does not wrap at the end. Starting at the last row or
  // beyond begins again at row 0: with 12 items, 11 becomes 0 while 10 compares rows 10 and 11.
  if (start >= d->count - 1) start = 0;
  const size_t len = std::strlen(s);
  int i = int(start);
  for (lb_node_t* n = at(d, start); n; n = n->next, ++i) {
    const bool match =
        exact ? (std::strlen(n->text) == len && strcasecmp(n->text, s) == 0) : strncasecmp(n->text, s, len) == 0;
    if (match) return i;
  }
  return LB_ERR;
}

LRESULT item_message(HWND hwnd, listbox_data_t* d, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Signed, so that a -1 in wParam arrives as -1 and at() refuses it.
  const intptr_t index = intptr_t(wParam);
  switch (msg) {
    case LB_ADDSTRING: return add_string(hwnd, d, reinterpret_cast<const char*>(lParam));
    case LB_DELETESTRING: return delete_string(hwnd, d, index);
    case LB_RESETCONTENT:
      free_all(d);
      d->top = 0;
      d->cur = -1;
      update_scrollbar(hwnd, d);
      repaint(hwnd);
      return 0;
    case LB_SETSEL: set_sel(hwnd, d, int(index), lParam != 0); return 0;
    case LB_SETCURSEL:
    case LB_SETCARETINDEX:
      // Both messages move the selection and not the focus row, which is what LB_GETCARETINDEX
      // reads. No notification is sent for them.
      if (!at(d, index)) return LB_ERR;
      select_item(hwnd, d, int(index));
      return 0;
    case LB_GETSEL: {
      const lb_node_t* n = at(d, index);
      return n ? ((n->flags & LBIF_SELECTED) ? 1 : 0) : LB_ERR;
    }
    case LB_GETCURSEL: return first_selected(d);
    case LB_GETTEXT: {
      const lb_node_t* n = at(d, index);
      char* out = reinterpret_cast<char*>(lParam);
      if (!n || !out) return LB_ERR;
      // The message carries no buffer size: the sender must provide room for LB_TEXT_BYTES bytes.
      const size_t len = strnlen(n->text, size_t(kMaxText));
      std::memcpy(out, n->text, len);
      out[len] = '\0';
      return 0;
    }
    case LB_GETTEXTLEN: {
      const lb_node_t* n = at(d, index);
      return n ? LRESULT(std::strlen(n->text)) : LB_ERR;
    }
    case LB_GETCOUNT: return d->count;
    case LB_GETTOPINDEX: return d->top;
    case LB_FINDSTRING: return find_string(d, index, reinterpret_cast<const char*>(lParam), false);
    case LB_FINDSTRINGEXACT: return find_string(d, index, reinterpret_cast<const char*>(lParam), true);
    case LB_GETSELCOUNT: {
      int c = 0;
      for (const lb_node_t* n = d->head; n; n = n->next) c += (n->flags & LBIF_SELECTED) ? 1 : 0;
      return c;
    }
    case LB_GETNEXTSEL: {
      int i = 0;
      for (const lb_node_t* n = d->head; n; n = n->next, ++i)
        if (i > intptr_t(lParam) && (n->flags & LBIF_SELECTED)) return i;
      return LB_ERR;
    }
    case LB_GETPREVSEL: {
      const intptr_t i = intptr_t(lParam);
      const lb_node_t* n = at(d, i);
      // The given row must itself be selected. The answer is the nearest selected row before it,
      // or 0 when there is none.
      if (!n || !(n->flags & LBIF_SELECTED)) return LB_ERR;
      int prev = 0, k = 0;
      for (const lb_node_t* m = d->head; m && k < i; m = m->next, ++k)
        if (m->flags & LBIF_SELECTED) prev = k;
      return prev;
    }
    case LB_SETTOPINDEX: {
      // For a list shorter than the view the limit is negative, such as 3 - 5 = -2, and set_top
      // raises it to 0.
      const int top = index < 0 ? 0 : int(std::min<intptr_t>(index, d->count - d->visible));
      set_top(hwnd, d, top);
      return 0;
    }
    case LB_GETITEMDATA: {
      const lb_node_t* n = at(d, index);
      return n ? LRESULT(n->data) : LB_ERR;
    }
    case LB_SETITEMDATA: {
      lb_node_t* n = at(d, index);
      if (!n) return LB_ERR;
      n->data = uintptr_t(lParam);
      return 0;
    }
    case LB_GETCARETINDEX: return d->cur;
    case LB_SETITEMHEIGHT: {
      const int h = int(uintptr_t(lParam) & 0xFFFF);
      if (h == 0 || h == d->item_h) return 0;  // a row of no height would divide by zero
      d->item_h = h;
      // Uses the new row height, and the scroll bar's page uses the result, so the order of these
      // calls matters.
      set_visible(hwnd, d);
      update_scrollbar(hwnd, d);
      repaint(hwnd);
      return 0;
    }
    case LB_GETITEMHEIGHT: return d->item_h;
    case LB_SETTEXT: return set_text(hwnd, d, index, reinterpret_cast<const char*>(lParam));
    case LB_GETCHECKMARK: {
      const lb_node_t* n = at(d, index);
      return n ? check_of(hwnd, n) : LB_ERR;
    }
    case LB_SETCHECKMARK: {
      lb_node_t* n = at(d, index);
      if (!n) return LB_ERR;
      set_check(hwnd, d, int(index), n, uint32_t(lParam));
      return 0;
    }
    case LB_GETITEMADDDATA: {
      const lb_node_t* n = at(d, index);
      auto* rec = reinterpret_cast<lb_item_add_t*>(lParam);
      if (!n || !rec) return LB_ERR;
      rec->check = uint32_t(check_of(hwnd, n));
      return 0;
    }
    case LB_SETITEMADDDATA: {
      lb_node_t* n = at(d, index);
      const auto* rec = reinterpret_cast<const lb_item_add_t*>(lParam);
      if (!n || !rec) return LB_ERR;
      set_check(hwnd, d, int(index), n, rec->check);
      return 0;
    }
    case LB_SETITEMIMAGES: {
      lb_node_t* n = at(d, index);
      const auto* pair = reinterpret_cast<const lb_item_images_t*>(lParam);
      if (!n || !pair) return LB_ERR;
      // Copies the two pointers and not the pictures, which must live as long as the item may be
      // painted.
      n->images = *pair;
      n->flags |= LBIF_IMAGES;
      return 0;
    }
    case LB_INSERTSTRING:
    case LB_REFUSED: return LB_ERR;  // not supported
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// Relies on the LB_ codes lying between these two; whatever falls in the range never reaches the
// switch in listbox_proc.
bool is_item_message(UINT msg) { return msg >= LB_ADDSTRING && msg <= LB_REFUSED; }

}  // namespace

LRESULT listbox_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) {
    auto* d = new (std::nothrow) listbox_data_t;
    // -1 makes the creation of the window fail.
    if (!d) return -1;
    MwSetWindowData(hwnd, d);
    d->text_h = int(text_size(hwnd, "X").cy);
    // Set before set_visible first divides by it.
    d->item_h = list_row_height(d->text_h);
    set_state(hwnd, (style(hwnd) & LBS_CHECKBOXES) ? LBST_CHECKBOXES : 0);
    return 0;
  }
  listbox_data_t* d = data(hwnd);
  // No record yet or no longer: messages before WM_CREATE and after WM_DESTROY get the default
  // handling.
  if (!d) return DefWindowProc(hwnd, msg, wParam, lParam);
  if (is_item_message(msg)) return item_message(hwnd, d, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      // Comes before the delete because the pool nodes whose texts it frees lie inside the record.
      free_all(d);
      delete d;
      MwSetWindowData(hwnd, nullptr);
      return 0;
    case WM_SIZE: set_visible(hwnd, d); return 0;
    case WM_SETFOCUS:
      // A repeated WM_SETFOCUS neither repaints nor notifies again.
      if (has(hwnd, LBST_FOCUSED)) return 0;
      add(hwnd, LBST_FOCUSED);
      repaint_frame(hwnd);
      tell(hwnd, LBN_SETFOCUS, LBS_NOTIFY);
      return 0;
    case WM_KILLFOCUS:
      if (!has(hwnd, LBST_FOCUSED)) return 0;
      drop(hwnd, LBST_FOCUSED);
      repaint_frame(hwnd);
      // The parent hears LBN_BROWSEOFF before LBN_KILLFOCUS, and the second only if the window is
      // still there.
      if (leave_browse(hwnd, false)) tell(hwnd, LBN_KILLFOCUS, LBS_NOTIFY);
      return 0;
    case WM_SHOWWINDOW:
    case WM_ENABLE:
      // Nonzero means being shown or enabled. A list that is hidden or disabled must give up its
      // hover state.
      if (wParam) return DefWindowProc(hwnd, msg, wParam, lParam);
      end_hover(hwnd, LBST_HOVER);
      return 0;
    case WM_GETTEXT:
    // Nothing to erase, because paint covers the rows and the strip below them.
    case WM_ERASEBKGND: return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_NCCALCSIZE:
      if (RECT* r = reinterpret_cast<RECT*>(lParam)) {
        const DWORD st = style(hwnd);
        // A bordered list of 200 by 89 keeps a client area of 196 by 85; a caption takes 20 more
        // off the height.
        if (st & WS_BORDER) *r = RECT{r->left + 2, r->top + 2, r->right - 2, r->bottom - 2};
        if ((st & WS_CAPTION) == WS_CAPTION) r->top += 20;
      }
      return 0;
    case WM_NCPAINT: paint_frame(hwnd); return 0;
    case WM_GETDLGCODE: return 0x81;
    case WM_MOUSEMOVE:
      if (take_hover(hwnd, LBST_HOVER)) repaint_frame(hwnd);
      return 0;
    case WM_CAPTURECHANGED:  // lost without the pointer leaving: no hover shown
      if (hover_lost(hwnd, LBST_HOVER)) repaint_frame(hwnd);
      return 0;
    case WM_NCMOUSEMOVE:
      if (wParam == WPARAM(HTNOWHERE)) {
        end_hover(hwnd, LBST_HOVER);
        repaint_frame(hwnd);
        return 0;
      }
      if (wParam == WPARAM(HTVSCROLL) || wParam == WPARAM(HTHSCROLL)) return DefWindowProc(hwnd, msg, wParam, lParam);
      return 0;
    case WM_LBUTTONDOWN: {
      // With rows 17 high and top 3, a click at y 40 is in row 2 of the view and selects item 5.
      const int row = GET_Y_LPARAM(lParam) / d->item_h;
      const int i = row + d->top;
      if (row < 0 || row >= d->visible || i >= d->count) return 0;  // the strip below the rows: no row
      select_item(hwnd, d, i);
      tell(hwnd, LBN_SELCHANGE, LBS_NOTIFY | LBS_BROWSE);
      return 0;
    }
    case WM_LBUTTONDBLCLK: tell(hwnd, LBN_DBLCLK, LBS_BROWSE); return 0;
    case WM_KEYDOWN: on_keydown(hwnd, d, int(wParam)); return 0;
    case WM_MOUSEWHEEL:
      // The wheel's delta is taken as a number of rows, positive down, with the same limits as the
      // scroll bar.
      if (style(hwnd) & WS_VSCROLL) set_top(hwnd, d, scrolled_top(d, GET_WHEEL_DELTA(wParam)));
      return 0;
    case WM_VSCROLL: on_vscroll(hwnd, d, wParam); return 0;
    case WM_KEYUP:
    case WM_CHAR:
    case WM_NCLBUTTONUP:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// CS_DBLCLKS is what makes the window receive WM_LBUTTONDBLCLK, and so what LBN_DBLCLK from the
// mouse depends on.
ATOM MwRegisterListboxControl() { return register_control("LISTBOX", listbox_proc, BLACK_BRUSH, CS_DBLCLKS); }

}  // namespace kiv::menu
