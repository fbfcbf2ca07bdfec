// The controls' gallery (see gallery.h).
#include "menu/core/controls/gallery.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "menu/core/controls/controls.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Runs one test window that hosts the controls, records what they send it and describes the whole
// as JSON. Its state is a single record reached through G(): gallery_open creates the window and
// fill_gallery its children and popup menus, gallery_proc then appends notifications to a bounded
// list and forwards keys to the focused control, and gallery_json reads the live windows and that
// list back. gallery_word maps text commands onto these functions. The font has to be set on the
// window before fill_gallery runs, because the popup menus' row height is measured with it.
constexpr const char* kClass = "GALLERY";
// When the list is full the oldest note goes, while the total counts on: after 70 notifications
// the JSON lists the last 64 and gives notes_total as 70.
constexpr size_t kNotesKept = 64;
// Kept in the gallery's window flags, not in the Gallery record, so a new window starts without
// any state carried over from the one before.
constexpr uint32_t kBrowsing = 0x08;  // a LISTBOX of the gallery is in browse mode
// The path the arrow keys walk. The label, the plain text, the slider's buddy, the PRESSKEYs and
// the tip are left out, so they cannot be reached with the arrows.
const int kFocusOrder[] = {GAL_PUSH,   GAL_CHECK, GAL_TOGGLE, GAL_NUMBER, GAL_FIELD, GAL_LIST, GAL_COMBO,
                           GAL_DOUBLE, GAL_SLIDER, GAL_IP,    GAL_DATE,   GAL_TIME,  GAL_PLAN};

struct Note {
  unsigned code;
  int id;
  // INT_MIN stands for "no value": notes made from WM_COMMAND keep it, and gallery_json then
  // leaves the "value" member out.
  int value = INT_MIN;  // WM_HSCROLL's position (the code is then WM_HSCROLL)
};

struct Gallery {
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  std::deque<Note> notes;
  uint64_t total = 0;
  // The popup menus (owned by the gallery) and their items, which must
  // outlive them.
  HWND menu = nullptr, submenu = nullptr;
  int row = 0;  // their row height
  // Row 3's submenu handle is null here and is filled in by fill_gallery once that window exists.
  // Each opening overwrites it with the new handle.
  popmenu_item_t menu_items[5] = {
      {GAL_MENU_FIRST, PMI_COMMAND, PMI_ENABLED, nullptr, "LIVE VIEW"},
      {0, PMI_SEPARATOR, 0, nullptr, nullptr},
      {GAL_MENU_FIRST + 1, PMI_COMMAND, PMI_GRAYED, nullptr, "AUDIO"},
      {GAL_MENU_FIRST + 2, PMI_SUBMENU, PMI_ENABLED, nullptr, "SPLIT"},
      {GAL_MENU_FIRST + 3, PMI_COMMAND, PMI_ENABLED, nullptr, "MAIN MENU"},
  };
  popmenu_item_t submenu_items[2] = {
      {GAL_SUBMENU_FIRST, PMI_COMMAND, PMI_ENABLED, nullptr, "1 X 1"},
      {GAL_SUBMENU_FIRST + 1, PMI_COMMAND, PMI_ENABLED, nullptr, "2 X 2"},
  };
};

// Built on first use and kept until the program ends, so the item arrays handed to the popup menus
// stay at one address across closing and reopening.
Gallery& G() {
  static Gallery g;
  return g;
}

bool is_class(HWND hwnd, const char* cls) {
  char name[16];
  return hwnd && GetClassName(hwnd, name, sizeof name) > 0 && std::string_view(name) == cls;
}

// The focused control of the gallery (a COMBOBOX's EDIT or list counts as
// the COMBOBOX), or null.
HWND focused_child(HWND gallery) {
  // Climbs the parents until a window sits directly under the gallery: from a COMBOBOX's EDIT the
  // first step up gives the COMBOBOX, whose parent is the gallery. Focus in an unrelated window
  // runs out at the desktop or at null.
  for (HWND f = GetFocus(); f && f != GetDesktopWindow(); f = GetParent(f))
    if (GetParent(f) == gallery) return f;
  return nullptr;
}

void move_focus(HWND gallery, int key) {
  const HWND f = focused_child(gallery);
  // Id 0 matches no entry of the order, so without a focused control the position stays 0.
  const int id = f ? GetDlgCtrlID(f) : 0;
  const int n = int(std::size(kFocusOrder));
  int pos = 0;
  for (int i = 0; i < n; ++i)
    if (kFocusOrder[i] == id) pos = i;
  // Steps only when a control has the focus, so the first arrow lands on GAL_PUSH itself. A
  // focused control outside the order counts as position 0: down from a PRESSKEY goes to
  // GAL_CHECK.
  if (f) pos += (key == VK_UP || key == VK_LEFT) ? -1 : 1;
  // The ends do not wrap: down on GAL_PLAN, position 12 of 0 to 12, gives 13 and is cut back to
  // 12.
  pos = std::clamp(pos, 0, n - 1);
  SetFocus(GetDlgItem(gallery, kFocusOrder[pos]));
}

// Keys as the dialog kit hands them on.
void on_key(HWND gallery, int key, LPARAM lp) {
  // A slider takes the left and right keys.
  if ((key == VK_LEFT || key == VK_RIGHT) && is_class(GetFocus(), "SLIDER") && GetParent(GetFocus()) == gallery) {
    SendMessage(GetFocus(), WM_KEYDOWN, WPARAM(key), lp);
    return;
  }
  uint32_t flags = MwGetWindowFlags(gallery);
  if (flags & kBrowsing) {
    // In browse mode the list gets the arrows too, which is why this test comes before move_focus.
    const HWND f = GetFocus();
    if (is_class(f, "LISTBOX")) {
      SendMessage(f, WM_KEYDOWN, WPARAM(key), lp);
      return;
    }
    // The focus has left the list while the flag was still set. It is cleared, and the key goes on
    // through the normal path below.
    MwSetWindowFlags(gallery, flags & ~kBrowsing);
  }
  // The range test relies on the four arrow codes being consecutive, left first and down last.
  if (key >= VK_LEFT && key <= VK_DOWN) return move_focus(gallery, key);
  const HWND f = GetFocus();
  // With the focus on the gallery itself, sending the key on would come straight back to
  // gallery_proc and this function without end.
  if (f == GetDesktopWindow() || f == gallery) return;
  SendMessage(f, WM_KEYDOWN, WPARAM(key), lp);
}

void keep(Gallery& g, const Note& n) {
  g.notes.push_back(n);
  if (g.notes.size() > kNotesKept) g.notes.pop_front();
  g.total++;
}

// The popup menu at a screen point, as the live view opens its own.
void open_menu(const Gallery& g, int x, int y) {
  // WM_DESTROY clears only the gallery's own handle, so this one may be null or belong to a window
  // that is gone. IsWindow covers both.
  if (IsWindow(g.menu)) SendMessage(g.menu, PMM_SHOWAT, WPARAM(x), LPARAM(y));
}

// The tip over the slider's thumb while the pointer is on it.
void slider_tip(HWND gallery, bool show) {
  // Places the tip from the slider's position: the slider's screen corner is turned into gallery
  // coordinates and two pixels are added per step. With the slider at x 10 and position 30 the tip
  // is asked for at x 70, level with the slider's top.
  const HWND tip = GetDlgItem(gallery, GAL_TIP), slider = GetDlgItem(gallery, GAL_SLIDER);
  if (!tip || !slider) return;
  if (!show) {
    // A null text takes the tip down.
    SendMessage(tip, TTM_SHOWTEXT, 0, 0);
    return;
  }
  RECT r;
  GetWindowRect(slider, &r);
  POINT p{r.left, r.top};
  ScreenToClient(gallery, &p);
  const int pos = int(SendMessage(slider, SLM_GETPOS, 0, 0));
  SendMessage(tip, TTM_SHOWTEXT, reinterpret_cast<WPARAM>("SLIDER"), MAKELPARAM(p.x + 2 * pos, p.y));
}

LRESULT gallery_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Gallery& g = G();
  switch (msg) {
    case WM_HSCROLL: {
      const HWND from = reinterpret_cast<HWND>(lp);
      // Stored with the message number as its code, so scroll positions and WM_COMMAND codes share
      // one list in order of arrival. The int32_t cast keeps a negative position negative.
      keep(g, Note{WM_HSCROLL, GetDlgCtrlID(from), int(int32_t(wp))});
      return 0;
    }
    case WM_RBUTTONDOWN: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // The menu is placed by screen point, as for the "popup" word, while the click arrives in
      // client coordinates.
      ClientToScreen(hwnd, &p);
      open_menu(g, p.x, p.y);
      return 0;
    }
    case WM_KEYUP: {
      // The end of a slider's repeat.
      const HWND f = GetFocus();
      if (is_class(f, "SLIDER") && GetParent(f) == hwnd) SendMessage(f, WM_KEYUP, wp, lp);
      return 0;
    }
    case WM_COMMAND: {
      const unsigned code = HIWORD(wp);
      const int id = int(LOWORD(wp));
      // Recorded before anything acts on it, so the note of a command precedes those its handling
      // may cause.
      keep(g, Note{code, id});
      if (id == GAL_SLIDER && (code == BN_HOVER || code == BN_LEAVE)) slider_tip(hwnd, code == BN_HOVER);
      // The kit's reading of codes 6 and 7 (a LISTBOX entering and leaving
      // browse mode).
      if (code == LBN_BROWSEON) MwSetWindowFlags(hwnd, MwGetWindowFlags(hwnd) | kBrowsing);
      // Neither browse test looks at the sender's id, so the flag follows the code alone. on_key
      // drops it again if a key arrives while no LISTBOX has the focus.
      if (code == LBN_BROWSEOFF) MwSetWindowFlags(hwnd, MwGetWindowFlags(hwnd) & ~kBrowsing);
      return 0;
    }
    case WM_KEYDOWN: on_key(hwnd, int(wp), lp); return 0;
    case WM_CHAR: {
      const HWND f = GetFocus();
      // The same guard as in on_key: a character sent to the gallery itself would be forwarded
      // back here endlessly.
      if (f != GetDesktopWindow() && f != hwnd) SendMessage(f, WM_CHAR, wp, lp);
      return 0;
    }
    case WM_DESTROY:
      // After this gallery_window reports the gallery as closed, whichever way the window was
      // destroyed.
      if (g.hwnd == hwnd) g.hwnd = nullptr;
      return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

HWND child(HWND parent, const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id,
           void* param = nullptr) {
  return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, id, nullptr, param);
}

void fill_gallery(HWND g) {
  HWND push =
      child(g, "BUTTON", "PUSH", WS_BORDER | BS_TEXTCENTER | BS_PUSHNOTIFY | BS_HOVERNOTIFY, 10, 10, 100, 26, GAL_PUSH);
  HWND label = child(g, "STATIC", "LINKED", SS_LINKED, 120, 15, 100, 16, GAL_LABEL);
  SendMessage(push, BM_SETLINK, 0, reinterpret_cast<LPARAM>(label));
  child(g, "BUTTON", "CHECK", BS_AUTOCHECKBOX, 10, 46, 100, 20, GAL_CHECK);
  child(g, "BUTTON", "1", WS_BORDER | BS_AUTOTOGGLE, 120, 44, 30, 24, GAL_TOGGLE);
  child(g, "STATIC", "STATIC", SS_TEXT, 170, 48, 100, 16, GAL_TEXT);
  HWND number = child(g, "EDIT", "0", WS_BORDER | ES_NUMBER, 10, 80, 100, 22, GAL_NUMBER);
  SendMessage(number, EM_SETRANGE, 0, 9999);
  HWND field = child(g, "EDIT", "", WS_BORDER | ES_NOTIFY | ES_CHANGENOTIFY, 120, 80, 160, 22, GAL_FIELD);
  SendMessage(field, EM_LIMITTEXT, 16, 0);
  // With rows 17 high, the 2-pixel border leaves 85 of the 89 pixels, five whole rows for twelve
  // items, so the list has something to scroll.
  HWND list = child(g, "LISTBOX", "", WS_BORDER | WS_VSCROLL | LBS_NOTIFY | LBS_BROWSE, 10, 115, 200, 89, GAL_LIST);
  char text[16];
  // One buffer serves all rows because the LISTBOX copies each text as it is added.
  for (int i = 1; i <= 12; ++i) {
    std::snprintf(text, sizeof text, "ITEM %02d", i);
    SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  HWND combo = child(g, "COMBOBOX", "", CBS_NOTIFY | WS_VSCROLL, 230, 115, 150, 120, GAL_COMBO);
  for (int i = 1; i <= 8; ++i) {
    std::snprintf(text, sizeof text, "CHANNEL %02d", i);
    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  child(g, "DBUTTON", "DOUBLE", WS_BORDER | BS_TEXTCENTER, 300, 10, 100, 26, GAL_DOUBLE);

  HWND slider = child(g, "SLIDER", "", SLS_CHANGENOTIFY | SLS_HOVERNOTIFY, 10, 250, 220, 12, GAL_SLIDER);
  HWND buddy = child(g, "STATIC", "0", SS_TEXT, 240, 248, 60, 16, GAL_BUDDY);
  SendMessage(slider, SLM_SETRANGE, 0, 100);
  SendMessage(slider, SLM_SETBUDDY, 0, reinterpret_cast<LPARAM>(buddy));
  child(g, "PRESSKEY", "A", WS_BORDER, 310, 244, 32, 24, GAL_KEY);
  child(g, "PRESSKEY", " ", WS_BORDER, 346, 244, 48, 24, GAL_SPACE);
  child(g, "PRESSKEY", "", WS_BORDER | PKS_BACKSPACE, 398, 244, 32, 24, GAL_BACK);
  HWND ip = child(g, "IPADDRESS", "", WS_BORDER, 10, 280, 164, 24, GAL_IP);
  // One octet per byte, the first in the top byte: 0xC0 is 192 and the last, 0x0A, is 10.
  SendMessage(ip, VCM_SETVALUE, 0, LPARAM(0xC0A8010A));
  // The style words of the system setup's first date format (year first,
  // "-") and its 12-hour clock.
  HWND date = child(g, "DATECTRL", "", WS_BORDER | 0x01 | 0x10, 184, 280, 140, 24, GAL_DATE);
  // The year in the high word, then a byte each for month and day: 0x07DC021C.
  SendMessage(date, VCM_SETVALUE, 0, LPARAM(2012 << 16 | 2 << 8 | 28));
  HWND time = child(g, "TIMECTRL", "", WS_BORDER | TCS_12HOUR, 334, 280, 140, 24, GAL_TIME);
  // Hour, minute and second take a byte each, 0x0D0509 here. The hour is passed as 13 although the
  // control has the 12-hour style.
  SendMessage(time, VCM_SETVALUE, 0, LPARAM(13 << 16 | 5 << 8 | 9));
  HWND plan = child(g, "PLANCTRL", "", WS_BORDER, 10, 314, 80, 24, GAL_PLAN);
  // The same layout as the time with the lowest byte left 0: 0x171E00.
  SendMessage(plan, VCM_SETVALUE, 0, LPARAM(23 << 16 | 30 << 8));
  // Made without child() because that adds WS_VISIBLE: the tip has to stay hidden until the slider
  // reports a hover.
  CreateWindowEx(0, "TOOLTIP", "", WS_CHILD, 0, 0, 10, 10, g, GAL_TIP, nullptr, nullptr);

  // The popup menu and its submenu: rows of the height of "X" + 2.
  Gallery& gal = G();
  SIZE x;
  HDC dc = GetDC(g);
  SelectObject(dc, GetWindowFont(g));
  GetTextExtentPoint(dc, "X", 1, &x);
  ReleaseDC(g, dc);
  // For an "X" 14 high a row is 16, which makes the menu 5 * 16 + 6 = 86 high and the submenu 38.
  const int row = int(x.cy) + 2;
  gal.row = row;
  gal.menu = CreateWindowEx(0, "POPMENU", "MENU", WS_POPUP | WS_BORDER | PMS_LEFTBAND, 0, 0, 160,
                            5 * row + 2 + 4, g, GAL_MENU, nullptr, nullptr);
  gal.submenu = CreateWindowEx(0, "POPMENU", "SPLIT", WS_POPUP | WS_BORDER | PMS_SUBMENU, 0, 0, 100, 2 * row + 2 + 4,
                               gal.menu, GAL_SUBMENU, nullptr, nullptr);
  // Has to precede the PMM_SETITEMS for the main menu, so that its row 3 already names a live
  // submenu when the items are handed over.
  gal.menu_items[3].submenu = gal.submenu;
  SendMessage(gal.submenu, PMM_SETITEMS, 2, reinterpret_cast<LPARAM>(gal.submenu_items));
  SendMessage(gal.menu, PMM_SETITEMS, 5, reinterpret_cast<LPARAM>(gal.menu_items));
}

// ---- JSON ------------------------------------------------------------------------------

// Appends printf-style pieces (each well under 256 bytes).
void put(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(std::string& out, const char* fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so it is limited to what the
  // buffer holds: a piece of 300 bytes is appended as its first 255, and an error adds nothing.
  if (n > 0) out.append(b, size_t(std::min(n, int(sizeof b) - 1)));
}

// Starts with a comma, like put_text, so it must follow another member of the same object. The
// rectangle is in screen coordinates.
void put_rect(std::string& out, HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  put(out, ",\"rect\":[%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
}

void put_text(std::string& out, const char* text) {
  out.append(",\"text\":");
  // Appended directly instead of through put, so put's buffer does not limit the text's length.
  out.append(MwJsonText(text));
}

// The cast to long matches the %ld of the put calls.
long msg(HWND h, UINT m, WPARAM w = 0, LPARAM l = 0) { return long(SendMessage(h, m, w, l)); }

// Writes one control as an object: id, class, state and rectangle for every class, then members
// chosen by class name. A class without a branch gets the common members alone.
void put_control(std::string& out, HWND c) {
  char cls[16];
  GetClassName(c, cls, sizeof cls);
  const std::string_view k = cls;
  put(out, "{\"id\":%d,\"class\":\"%s\",\"state\":%u", GetDlgCtrlID(c), cls, unsigned(MwGetWindowFlags(c)));
  put_rect(out, c);
  char text[LB_TEXT_BYTES];
  // Sent to every class, but a LISTBOX answers without writing to the buffer. Use `text` only in
  // the branches of classes that fill it.
  SendMessage(c, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  if (k == "BUTTON" || k == "DBUTTON") {
    put(out, ",\"check\":%ld", msg(c, BM_GETCHECK));
    put_text(out, text);
  } else if (k == "STATIC") {
    put_text(out, MwGetTextBuffer(c, nullptr));
  } else if (k == "EDIT") {
    put_text(out, text);
    put(out, ",\"value\":%ld", msg(c, EM_GETVALUE));
  } else if (k == "LISTBOX") {
    put(out, ",\"count\":%ld,\"top\":%ld,\"cur\":%ld,\"item_height\":%ld,\"sel\":[", msg(c, LB_GETCOUNT),
        msg(c, LB_GETTOPINDEX), msg(c, LB_GETCARETINDEX), msg(c, LB_GETITEMHEIGHT));
    const char* sep = "";
    // LB_GETNEXTSEL looks strictly after the given row, so -1 starts at row 0. With rows 2 and 5
    // selected the calls give 2, 5 and then LB_ERR, which is negative and ends the loop.
    for (long i = msg(c, LB_GETNEXTSEL, 0, -1); i >= 0; i = msg(c, LB_GETNEXTSEL, 0, i)) {
      put(out, "%s%ld", sep, i);
      sep = ",";
    }
    out.append("]");
  } else if (k == "SLIDER") {
    int32_t lo = 0, hi = 0;
    SendMessage(c, SLM_GETRANGE, reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi));
    put(out, ",\"pos\":%ld,\"min\":%d,\"max\":%d", msg(c, SLM_GETPOS), int(lo), int(hi));
  } else if (k == "PRESSKEY" || k == "TOOLTIP") {
    put_text(out, MwGetTextBuffer(c, nullptr));
    put(out, ",\"visible\":%s", IsWindowVisible(c) ? "true" : "false");
  } else if (k == "IPADDRESS" || k == "DATECTRL" || k == "TIMECTRL" || k == "PLANCTRL") {
    int n = 0, cur = -1;
    const valuectl_field_t* f = valuectl_fields(c, &n, &cur);
    // The uint32_t cast keeps a value with its top bit set, such as GAL_IP's, from being printed
    // sign-extended. The style is cut to its low word, which holds the class's own bits.
    put(out, ",\"value\":%lu,\"cur\":%d,\"style\":%lu,\"fields\":[", static_cast<unsigned long>(uint32_t(msg(c, VCM_GETVALUE))), cur,
        static_cast<unsigned long>(GetWindowLong(c, GWL_STYLE) & 0xFFFF));
    for (int i = 0; i < n; ++i) {
      out.append(i ? "," : "");
      out.append(MwJsonText(f[i].text));
    }
    out.append("],\"field_x\":[");
    for (int i = 0; i < n; ++i) put(out, "%s%d", i ? "," : "", f[i].text_x);
    out.append("]");
  } else if (k == "COMBOBOX") {
    put(out, ",\"count\":%ld,\"sel\":%ld", msg(c, CB_GETCOUNT), msg(c, CB_GETCURSEL));
    put_text(out, text);
    put(out, ",\"dropped\":%s", (MwGetWindowFlags(c) & CBST_DROPPED) ? "true" : "false");
  }
  out.append("}");
}

}  // namespace

// Has to run before gallery_open, which creates its controls by class name. The results are
// dropped, so a failed registration is not reported here.
void controls_register() {
  MwRegisterListboxControl();
  MwRegisterButtonControl();
  MwRegisterDButtonControl();
  MwRegisterStaticControl();
  MwRegisterEditControl();
  MwRegisterComboboxControl();
  MwRegisterDatectrlControl();
  MwRegisterTimectrlControl();
  MwRegisterPlanctrlControl();
  MwRegisterIpaddressControl();
  MwRegisterPopmenuControl();
  MwRegisterSliderControl();
  MwRegisterPresskeyControl();
  MwRegisterTooltipControl();
}

HWND gallery_window() { return IsWindow(G().hwnd) ? G().hwnd : nullptr; }

HWND gallery_open(HFONT font) {
  Gallery& g = G();
  // A second call returns the window as it is: the font argument is ignored and the notes are
  // kept.
  if (HWND h = gallery_window()) return h;
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = gallery_proc;
  wc.hbrBackground = GetStockObject(BLACK_BRUSH);
  wc.lpszClassName = kClass;
  RegisterClass(&wc);  // 0 the second time: the class exists
  // Emptied before the window and its controls exist, so notifications sent while they are being
  // created are kept.
  g.notes.clear();
  g.total = 0;
  g.hwnd = CreateWindowEx(0, kClass, "GALLERY", WS_POPUP | WS_CAPTION, 40, 40, 560, 420, nullptr, 0, nullptr, nullptr);
  if (!g.hwnd) return nullptr;
  if (font) SetWindowFont(g.hwnd, font, FALSE);
  fill_gallery(g.hwnd);
  ShowWindow(g.hwnd, SW_SHOW);
  SetFocus(GetDlgItem(g.hwnd, GAL_PUSH));
  return g.hwnd;
}

void gallery_close() {
  if (HWND h = gallery_window()) DestroyWindow(h);
  // WM_DESTROY has normally cleared the handle already. This also covers a handle whose window was
  // gone before the call.
  G().hwnd = nullptr;
}

std::string gallery_json() {
  const Gallery& g = G();
  const HWND h = gallery_window();
  if (!h) return "null";
  const HWND f = focused_child(h);
  std::string out;
  put(out, "{\"hwnd\":%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
  put_rect(out, h);
  if (f)
    put(out, ",\"focus\":%d", GetDlgCtrlID(f));
  else
    out.append(",\"focus\":null");
  put(out, ",\"browse\":%s,\"notes_total\":%llu,\"notes\":[", (MwGetWindowFlags(h) & kBrowsing) ? "true" : "false",
      static_cast<unsigned long long>(g.total));
  for (size_t i = 0; i < g.notes.size(); ++i) {
    const Note& n = g.notes[i];
    if (n.value != INT_MIN)
      put(out, "%s{\"code\":%u,\"id\":%d,\"value\":%d}", i ? "," : "", n.code, n.id, n.value);
    else
      put(out, "%s{\"code\":%u,\"id\":%d}", i ? "," : "", n.code, n.id);
  }
  out.append("],\"controls\":[");
  const char* sep = "";
  // Relies on the ids from GAL_PUSH to GAL_TIP being consecutive. The two menus are popups and not
  // children, so they are written separately below.
  for (int id = GAL_PUSH; id <= GAL_TIP; ++id) {
    if (HWND c = GetDlgItem(h, id)) {
      out.append(sep);
      put_control(out, c);
      // Set after the first control written, so an id without a window leaves no stray comma.
      sep = ",";
    }
  }
  out.append("]");
  // The popup menu and its submenu.
  out.append(",\"menus\":[");
  sep = "";
  for (HWND m : {g.menu, g.submenu}) {
    if (!IsWindow(m)) continue;
    put(out, "%s{\"id\":%d,\"shown\":%s,\"sel\":%d,\"state\":%u,\"row\":%d", sep, GetDlgCtrlID(m),
        IsWindowVisible(m) ? "true" : "false", popmenu_selected(m), unsigned(MwGetWindowFlags(m)), g.row);
    put_rect(out, m);
    out.append("}");
    sep = ",";
  }
  out.append("]}");
  return out;
}

// Takes effect at the next "open"; a gallery already on screen keeps its font.
void gallery_set_font(HFONT font) { G().font = font; }

std::string gallery_word(const std::vector<std::string>& a, std::string_view) {
  // a[0] is the word "gallery" itself. An unknown command, or "focus" or "popup" with the wrong
  // number of arguments, falls through to the usage line.
  const std::string what = a.size() > 1 ? a[1] : "";
  if (what == "open") return gallery_open(G().font) ? "ok gallery open" : "error gallery cannot open";
  if (what == "close") {
    gallery_close();
    return "ok gallery close";
  }
  if (what == "clear") {
    G().notes.clear();
    G().total = 0;
    return "ok gallery clear";
  }
  if (what == "popup" && a.size() == 4) {
    if (!gallery_window()) return "error gallery not open";
    char *ex = nullptr, *ey = nullptr;
    const long x = std::strtol(a[2].c_str(), &ex, 10), y = std::strtol(a[3].c_str(), &ey, 10);
    // The end pointer must have reached the end of the text, so "12x" is refused. An empty
    // argument would pass that test with the value 0, hence the separate checks.
    if (*ex != '\0' || *ey != '\0' || a[2].empty() || a[3].empty()) return "error gallery usage: gallery popup X Y";
    open_menu(G(), int(x), int(y));
    return "ok gallery popup";
  }
  if (what == "focus" && a.size() == 3) {
    const HWND h = gallery_window();
    if (!h) return "error gallery not open";
    char* end = nullptr;
    const long id = std::strtol(a[2].c_str(), &end, 10);
    // An empty ID parses as 0, an id that fill_gallery gives to no control.
    const HWND c = *end == '\0' ? GetDlgItem(h, int(id)) : nullptr;
    if (!c) return "error gallery no control " + a[2];
    SetFocus(c);
    return "ok gallery focus";
  }
  return "error gallery usage: gallery open | close | focus ID | clear | popup X Y";
}

}  // namespace kiv::menu
