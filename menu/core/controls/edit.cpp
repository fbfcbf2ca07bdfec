// EDIT: the one-line text field. Focus selects the whole text so that the
// first character typed replaces it; a click or the edit key asks the
// dialog for an on-screen keyboard, which types with WM_CHAR and WM_KEYDOWN
// and ends the editing with EM_ENDEDIT; a numeric field keeps its value in
// its range. The text lives in the window's own text buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/console.h"
#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

// Implements a one-line text or number field over two stores: the window's text buffer holds the
// characters, and a heap record holds the length, caret, scroll offset and limits. Messages enter
// at edit_proc, which passes focus, mouse, key and character input to helpers; these keep buffer
// and record in step, then request a repaint and move the caret. Focus, editing and whole-text
// selection are bits in the window's flag word. A parent may destroy the window while handling a
// notification, so code that goes on afterwards checks IsWindow first.
static_assert(EDIT_CAPACITY + 1 <= int(MW_TEXT_BYTES), "the window's text buffer holds the field's text");

// length mirrors the NUL-terminated text in the window's buffer, so whatever writes the buffer
// must update it too. caret and first count characters, not pixels; the caret's column on screen
// is caret - first.
struct edit_data_t {
  int capacity = EDIT_CAPACITY;
  int char_w = 1, char_h = 0;  // the cell of the fixed-pitch text: "X" in the parent's font
  int visible = 0;             // characters that fit
  int length = 0;
  int caret = 0;  // 0 ... length
  int first = 0;  // the first character shown
  int password_char = '*';
  int left = 1, top = 1, right = 2;  // margins
  int limit = 8;                     // most characters typing gives a text field
  int minimum = 0, maximum = 65535;  // a numeric field's range
};

edit_data_t* data(HWND hwnd) { return record<edit_data_t>(hwnd); }
char* text_of(HWND hwnd) { return MwGetTextBuffer(hwnd, nullptr); }
bool numeric(HWND hwnd) { return style(hwnd) & ES_NUMBER; }

// The number at the start of a text (leading blanks, a sign, digits),
// saturated to the range of an int.
int parse_number(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Capping at 2^31 rather than the int maximum lets a minus sign still give INT32_MIN; without
    // a cap a long run of digits would overflow v.
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (neg) v = -v;
  return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// Replaces the text (at most the capacity).
void put_text(HWND hwnd, edit_data_t* d, const char* s, int n) {
  char* buf = text_of(hwnd);
  // A zero or negative count gives an empty text. caret and first are not touched here, so the
  // caller must set them to fit the new length, and must send EN_CHANGE itself where one is due.
  const size_t len = n <= 0 ? 0 : std::min(size_t(n), size_t(EDIT_CAPACITY));
  std::memmove(buf, s, len);  // s may lie in the buffer itself
  buf[len] = '\0';
  d->length = int(len);
}

void put_number(HWND hwnd, edit_data_t* d, int v) {
  char num[16];
  const int n = std::snprintf(num, sizeof num, "%d", v);
  put_text(hwnd, d, num, n);
}

void move_caret(HWND hwnd, const edit_data_t* d) {
  // The caret is moved only while this window owns it. With char_w 8, left 1, first 2 and caret 5
  // it goes to x = 25.
  if (MwGetCaretWindow() == hwnd) SetCaretPos(d->left + d->char_w * (d->caret - d->first), d->top);
}

void caret_on(HWND hwnd, edit_data_t* d) {
  // The flag alone does not prove ownership: another window may have taken the caret since, and
  // then it is created again.
  if (has(hwnd, EST_CARET) && MwGetCaretWindow() == hwnd) return;
  RECT wr;
  GetWindowRect(hwnd, &wr);
  CreateCaret(hwnd, nullptr, 4, wr.bottom - wr.top - 2);
  d->caret = d->length;
  move_caret(hwnd, d);
  ShowCaret(hwnd);
  add(hwnd, EST_CARET);
}

void caret_off(HWND hwnd) {
  if (!has(hwnd, EST_CARET)) return;
  drop(hwnd, EST_CARET);
  if (MwGetCaretWindow() == hwnd) DestroyCaret();
}

void unselect(HWND hwnd) {
  if (!has(hwnd, EST_ALLSEL)) return;
  drop(hwnd, EST_ALLSEL);
  repaint(hwnd);
}

// A notification of the ES_NOTIFY set; true while the window lives.
bool tell(HWND hwnd, unsigned code) {
  if (style(hwnd) & ES_NOTIFY) notify(hwnd, code);
  return IsWindow(hwnd);
}

bool tell_change(HWND hwnd) {
  if (style(hwnd) & ES_CHANGENOTIFY) notify(hwnd, EN_CHANGE);
  return IsWindow(hwnd);
}

// Empties a text that is not empty: EN_CHANGE, repaint, the caret to the margin.
void empty_text(HWND hwnd, edit_data_t* d) {
  put_text(hwnd, d, "", 0);
  d->first = d->caret = 0;
  // The record is deleted with the window, so d must not be used once this answers false.
  if (!tell_change(hwnd)) return;
  repaint(hwnd);
  move_caret(hwnd, data(hwnd));
}

// An empty text becomes the minimum, a number outside the range its bound.
void correct(HWND hwnd, edit_data_t* d) {
  int v;
  if (d->length == 0) {
    v = d->minimum;
  } else {
    const int n = parse_number(text_of(hwnd));
    // Typing checks only the maximum, so a number below the minimum stands until this runs at the
    // loss of focus or the end of editing. With a range of 10 to 200, "5" becomes 10 and "999"
    // becomes 200.
    if (n >= d->minimum && n <= d->maximum) return;
    v = n < d->minimum ? d->minimum : d->maximum;
  }
  put_number(hwnd, d, v);
  d->first = 0;
  d->caret = d->length;
  repaint(hwnd);
  move_caret(hwnd, d);
}

void start_edit(HWND hwnd) {
  // Sent whether or not ES_NOTIFY is set, and before the state changes, so the parent handles it
  // with EST_EDITING still clear.
  notify(hwnd, numeric(hwnd) ? EN_WANTNUMKBD : EN_WANTCHARKBD);
  if (!IsWindow(hwnd)) return;
  add(hwnd, EST_EDITING | EST_ALLSEL);
  repaint(hwnd);
  if (edit_data_t* d = data(hwnd)) caret_on(hwnd, d);
}

void on_setfocus(HWND hwnd, edit_data_t* d) {
  if (has(hwnd, EST_FOCUSED)) return;
  add(hwnd, EST_FOCUSED);
  repaint_frame(hwnd);
  if (!(style(hwnd) & ES_READONLY)) {
    if (!has(hwnd, EST_ALLSEL)) {
      add(hwnd, EST_ALLSEL);
      repaint(hwnd);
    }
    caret_on(hwnd, d);
  }
  tell(hwnd, EN_SETFOCUS);
}

void on_killfocus(HWND hwnd, edit_data_t* d) {
  if (!has(hwnd, EST_FOCUSED)) return;
  drop(hwnd, EST_FOCUSED);
  repaint_frame(hwnd);
  caret_off(hwnd);
  // Corrected before EN_KILLFOCUS, so a parent that reads the value in its handler gets one inside
  // the range.
  if (numeric(hwnd)) correct(hwnd, d);
  unselect(hwnd);
  tell(hwnd, EN_KILLFOCUS);
}

void on_lbuttondown(HWND hwnd, edit_data_t* d, int x) {
  if (style(hwnd) & ES_READONLY) {
    LRESULT r = 0;
    if (style(hwnd) & ES_NOTIFY) r = notify(hwnd, EN_ENTER);
    // A nonzero answer to EN_ENTER keeps the focus from moving here; without ES_NOTIFY nothing is
    // asked and r stays 0.
    if (IsWindow(hwnd) && r == 0 && !has(hwnd, EST_FOCUSED)) SetFocus(hwnd);
    return;
  }
  // The first click only starts the editing, with the whole text selected; the next one drops the
  // selection and places the caret.
  if (!has(hwnd, EST_EDITING)) return start_edit(hwnd);
  unselect(hwnd);
  // With left 1, char_w 8 and first 2, a click at x = 30 gives k = 3 and caret 5; a click past the
  // text stops at length.
  const int k = (x - d->left) / d->char_w;
  const int c = k < 0 ? d->first : std::min(d->first + k, d->length);
  if (c != d->caret) {
    d->caret = c;
    move_caret(hwnd, d);
  }
}

// Keys 107 and 109 of a numeric field without ES_NOTIFY.
void step(HWND hwnd, edit_data_t* d, int delta) {
  // The sum is taken in long long so that a step from the int maximum cannot wrap. An empty field
  // takes the minimum whatever the delta, and a step that would leave the range is dropped.
  const long long v = d->length ? (long long)parse_number(text_of(hwnd)) + delta : d->minimum;
  if (v < d->minimum || v > d->maximum) return;
  put_number(hwnd, d, int(v));
  d->caret = std::min(d->length, d->visible);
  d->first = 0;
  drop(hwnd, EST_ALLSEL);
  repaint(hwnd);
  move_caret(hwnd, d);
}

void on_keydown(HWND hwnd, edit_data_t* d, int key) {
  const DWORD st = style(hwnd);
  if ((st & ES_READONLY) && (key == VK_BACK || key == VK_EDIT || key == VK_LEFT || key == VK_RIGHT)) return;
  switch (key) {
    case VK_BACK:
      if (has(hwnd, EST_ALLSEL)) {
        drop(hwnd, EST_ALLSEL);
        if (d->length) empty_text(hwnd, d);
      } else if (d->caret > 0) {
        char* buf = text_of(hwnd);
        // The count includes the NUL: deleting the last character moves just that one byte.
        std::memmove(buf + d->caret - 1, buf + d->caret, size_t(d->length - d->caret + 1));
        d->caret--;
        // Scrolling back with the deletion keeps caret - first unchanged, so the caret stays in
        // place on screen and hidden text comes in from the left.
        if (d->first > 0) d->first--;
        d->length--;
        if (!tell_change(hwnd)) return;
        repaint(hwnd);
        move_caret(hwnd, d);
      }
      return;
    case VK_CLEAR:
      drop(hwnd, EST_ALLSEL);
      if (d->length) empty_text(hwnd, d);
      return;
    case VK_RETURN: tell(hwnd, EN_ENTER); return;
    case VK_EDIT:
      if (!has(hwnd, EST_EDITING)) start_edit(hwnd);
      return;
    case VK_LEFT:
      unselect(hwnd);
      if (d->caret == 0) return;
      d->caret--;
      if (d->caret < d->first) {
        d->first = d->caret;
        repaint(hwnd);
      }
      move_caret(hwnd, d);
      return;
    case VK_RIGHT:
      unselect(hwnd);
      if (d->caret >= d->length) return;
      d->caret++;
      // The caret may stand at first + visible, just after the last full cell. With visible 5 and
      // first 0, caret 5 needs no scrolling and caret 6 makes first 1.
      if (d->caret > d->first + d->visible) {
        d->first++;
        repaint(hwnd);
      }
      move_caret(hwnd, d);
      return;
    case VK_ADD:
    case VK_SUBTRACT:
      if (st & ES_NOTIFY) {
        notify(hwnd, key == VK_ADD ? EN_STEPUP : EN_STEPDOWN);
      } else if (st & ES_NUMBER) {
        step(hwnd, d, key == VK_ADD ? 1 : -1);
      }
      return;
    default: return;
  }
}

// Inserts a character at the caret; the text scrolls when the caret stood
// at the right edge.
void insert(HWND hwnd, edit_data_t* d, char c) {
  char* buf = text_of(hwnd);
  std::memmove(buf + d->caret + 1, buf + d->caret, size_t(d->length - d->caret + 1));
  buf[d->caret] = c;
  // Must be read before the caret moves, as the test is about its old place. Callers have already
  // checked that one more character fits.
  const bool at_edge = d->caret == d->first + d->visible;
  d->caret++;
  d->length++;
  if (at_edge) d->first++;
}

void one_char(HWND hwnd, edit_data_t* d, char c) {
  put_text(hwnd, d, &c, 1);
  d->first = 0;
  d->caret = 1;
  drop(hwnd, EST_ALLSEL);
}

void on_char(HWND hwnd, edit_data_t* d, unsigned ch) {
  const DWORD st = style(hwnd);
  if (st & ES_READONLY) return;
  if (ch < 0x20 || ch > 0xFF) return;  // no control characters, no NUL in the text
  char c = char(ch);
  if (st & ES_NUMBER) {
    if (c < '0' || c > '9') return;
    // A leading zero is replaced, not extended: typing 5 on "0" gives "5" rather than "05".
    if (has(hwnd, EST_ALLSEL) || d->length == 0 || text_of(hwnd)[0] == '0') {
      one_char(hwnd, d, c);
    } else {
      if (d->length >= d->capacity) return;
      insert(hwnd, d, c);
    }
    // A digit that takes the number over the maximum starts a new one: with a maximum of 100,
    // typing 7 after "25" makes 257, so the field becomes "7".
    if (parse_number(text_of(hwnd)) > d->maximum) one_char(hwnd, d, c);
    repaint(hwnd);
    move_caret(hwnd, d);
    return;
  }
  if ((st & ES_LOWERCASE) && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (has(hwnd, EST_ALLSEL)) {
    if (d->limit <= 0) return;
    one_char(hwnd, d, c);
  } else {
    if (d->length >= d->limit || d->length >= d->capacity) return;
    insert(hwnd, d, c);
  }
  if (!tell_change(hwnd)) return;
  repaint(hwnd);
  move_caret(hwnd, data(hwnd));
}

void paint(HWND hwnd) {
  // Built before the record is tested, so that BeginPaint and EndPaint validate the area even when
  // there is no text to draw.
  PaintDC pdc(hwnd);
  if (!pdc) return;
  HDC dc = pdc.get();
  const edit_data_t* d = data(hwnd);
  const SIZE cs = client_size(hwnd);
  fill(dc, RECT{0, 0, cs.cx, cs.cy}, 4);
  if (!d || d->length == 0) return;
  const uint32_t s = state(hwnd);
  COLORREF fg = sys(9), bg = sys(1);
  if (s & EST_DISABLED)
    fg = sys(17);
  else if (s & EST_ALLSEL)
    bg = sys(2);
  if (style(hwnd) & ES_PASSWORD) {
    char stars[EDIT_CAPACITY + 1];
    const int n = std::clamp(std::min(d->length - d->first, d->visible), 0, EDIT_CAPACITY);
    std::memset(stars, '*', size_t(n));
    stars[n] = '\0';
    if (n) draw_text(dc, d->left, d->top, stars, n, fg, bg);
  } else {
    draw_text(dc, d->left, d->top, text_of(hwnd) + d->first, -1, fg, bg);
  }
}

int frame_brush(uint32_t s) {
  // The order is the precedence: a field both hovered and focused gets the hover brush.
  if (s & EST_DISABLED) return 1;
  if (s & EST_HOVER) return 5;
  if (s & EST_FOCUSED) return 6;
  return 3;
}

LRESULT on_create(HWND hwnd) {
  auto* d = new (std::nothrow) edit_data_t;
  if (!d) {
    con_printf("EDIT: malloc error!\n");
    // An answer of -1 to WM_CREATE makes the window's creation fail. No record is set, so messages
    // that still arrive go to DefWindowProc.
    return -1;
  }
  MwSetWindowData(hwnd, d);
  const SIZE x = text_size(hwnd, "X");
  d->char_w = std::max(1, int(x.cx));  // a glyphless font still gives a cell
  d->char_h = x.cy;
  char* buf = text_of(hwnd);
  d->length = std::min(int(std::strlen(buf)), d->capacity);
  buf[d->length] = '\0';
  set_state(hwnd, (style(hwnd) & WS_DISABLED) ? EST_DISABLED : 0);
  return 0;
}

}  // namespace

LRESULT edit_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Handled ahead of the record test because this message is what creates the record.
  if (msg == WM_CREATE) return on_create(hwnd);
  edit_data_t* d = data(hwnd);
  if (!d) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      caret_off(hwnd);
      delete d;
      // Cleared so that messages arriving after the delete find no record and take the
      // DefWindowProc path above.
      MwSetWindowData(hwnd, nullptr);
      return 0;
    // A client width of 100 with margins 1 and 2 and 8-pixel cells gives 97 / 8 = 12 characters.
    // on_create keeps char_w at 1 or more, so the divisor is not zero.
    case WM_SIZE: d->visible = std::max(0, (int(LOWORD(uintptr_t(lParam))) - d->left - d->right) / d->char_w); return 0;
    case WM_SETFOCUS: on_setfocus(hwnd, d); return 0;
    case WM_KILLFOCUS: on_killfocus(hwnd, d); return 0;
    case WM_ENABLE:
      if (wParam) {
        drop(hwnd, EST_DISABLED);
      } else {
        add(hwnd, EST_DISABLED);
        end_hover(hwnd, EST_HOVER);
      }
      repaint_frame(hwnd);
      repaint(hwnd);
      return 0;
    case WM_SETTEXT: {
      const char* s = reinterpret_cast<const char*>(lParam);
      if (!s) s = "";
      put_text(hwnd, d, s, int(std::strlen(s)));
      d->first = d->caret = 0;
      repaint(hwnd);
      move_caret(hwnd, d);
      return 0;
    }
    case WM_GETTEXT: {
      char* out = reinterpret_cast<char*>(lParam);
      if (!out || wParam == 0) return 0;
      // wParam counts the NUL too: with room for 4, a text of 6 characters yields 3 and the answer
      // is 3.
      const int n = int(std::min<size_t>(size_t(d->length), size_t(wParam) - 1));
      std::memcpy(out, text_of(hwnd), size_t(n));
      out[n] = '\0';
      return n;
    }
    case WM_GETTEXTLENGTH: return d->length;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_SHOWWINDOW:
      if (!wParam) end_hover(hwnd, EST_HOVER);
      return 0;
    case WM_NCCALCSIZE: border_calcsize(hwnd, lParam); return 0;
    case WM_NCPAINT: paint_border(hwnd, frame_brush(state(hwnd)), false); return 0;
    case WM_GETDLGCODE: return 0x89;
    case WM_MOUSEMOVE:
      if (!take_hover(hwnd, EST_HOVER)) return 0;
      repaint_frame(hwnd);
      tell(hwnd, EN_HOVER);
      return 0;
    case WM_NCMOUSEMOVE:
      if (wParam != WPARAM(HTNOWHERE)) return 0;
      end_hover(hwnd, EST_HOVER);
      repaint_frame(hwnd);
      tell(hwnd, EN_LEAVE);
      return 0;
    case WM_CAPTURECHANGED:  // lost without the pointer leaving: no hover shown
      if (!hover_lost(hwnd, EST_HOVER)) return 0;
      repaint_frame(hwnd);
      tell(hwnd, EN_LEAVE);
      return 0;
    case WM_LBUTTONDOWN: on_lbuttondown(hwnd, d, GET_X_LPARAM(lParam)); return 0;
    case WM_KEYDOWN: on_keydown(hwnd, d, int(wParam)); return 0;
    case WM_CHAR: on_char(hwnd, d, unsigned(wParam)); return 0;
    case WM_LBUTTONUP:
    case WM_KEYUP:
    case WM_ERASEBKGND:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP: return 0;
    case EM_LIMITTEXT: {
      const intptr_t n = intptr_t(wParam);
      if (n >= d->capacity)
        d->limit = d->capacity - 1;
      else if (n >= 0)
        d->limit = int(n);
      return 0;
    }
    case EM_SETPASSWORDCHAR:
      if ((style(hwnd) & ES_PASSWORD) && int(wParam) != d->password_char) {
        d->password_char = int(wParam);
        repaint(hwnd);
      }
      return 0;
    case EM_SETREADONLY: {
      const DWORD st = style(hwnd);
      SetWindowLong(hwnd, GWL_STYLE, LONG(wParam ? st | ES_READONLY : st & ~ES_READONLY));
      return 0;
    }
    case EM_GETPASSWORDCHAR:
      if (lParam) *reinterpret_cast<int32_t*>(lParam) = d->password_char;
      return 0;
    case EM_SETRANGE:
      if (numeric(hwnd)) {
        const int a = int(intptr_t(wParam)), b = int(lParam);
        // The bounds may come in either order; minimum <= maximum then holds, as std::clamp in
        // EM_SETVALUE requires. The present text is not checked against the new range here.
        d->minimum = std::min(a, b);
        d->maximum = std::max(a, b);
      }
      return 0;
    case EM_SETVALUE:
      if (numeric(hwnd)) {
        put_number(hwnd, d, std::clamp(int(lParam), d->minimum, d->maximum));
        d->first = d->caret = 0;
        repaint(hwnd);
        move_caret(hwnd, d);
      }
      return 0;
    case EM_GETVALUE:
      if (!numeric(hwnd)) return 0;
      if (d->length == 0) return d->minimum;
      // Only the upper bound is applied: a half-typed number below the minimum is returned as it
      // stands.
      return std::min(parse_number(text_of(hwnd)), d->maximum);
    case EM_ENDEDIT:
      // With this bit gone, the next click or edit key asks for the keyboard again, even if the
      // field has kept the focus.
      drop(hwnd, EST_EDITING);
      if (numeric(hwnd)) correct(hwnd, d);
      unselect(hwnd);
      caret_off(hwnd);
      return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterEditControl() { return register_control("EDIT", edit_proc, WHITE_BRUSH); }

}  // namespace kiv::menu
