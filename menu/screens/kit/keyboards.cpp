// The on-screen keyboards NUMKBD (digits, clear, backspace) and CHARKBD
// (digits, three pages of letters or symbols, space, page keys,
// backspace): popups made once at start-up, shown beside the EDIT that
// asked for them and typing into it.
#include "menu/core/controls/ctrl_common.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/kit/kit.h"

namespace kiv::menu {

using namespace winsys;

// One binding for each keyboard: WM_CREATE fills in the size and first key, and kbd_show the owner
// and EDIT at each showing.
kbd_binding_t numkbd_binding, charkbd_binding;
// 0 is small letters, 1 capitals, 2 symbols.
int32_t charkbd_page = 0;
HWND numkbd_wnd = nullptr, charkbd_wnd = nullptr;

namespace {

constexpr DWORD kKbdStyle = 0x80800000;  // popup with border
// Must hold 26 characters, one for each of the keys 10 to 35; charkbd_char indexes it without a
// check.
constexpr const char* kSymbols = "!@#%&*_-+=()[]{}|\\:;\"',.?/";
constexpr int kKeySize = 22, kKeyPitch = 24;

// Not usable during WM_CREATE: numkbd_wnd is assigned only after CreateWindowEx returns.
bool numeric_kbd(HWND hwnd) { return hwnd && hwnd == numkbd_wnd; }
kbd_binding_t& binding(HWND hwnd) { return numeric_kbd(hwnd) ? numkbd_binding : charkbd_binding; }
int last_key(HWND hwnd) { return kKeyBase + (numeric_kbd(hwnd) ? kNumkbdKeys : kCharkbdKeys) - 1; }

// Moves the highlight to key k: the old key released when it differs,
// then k pressed when it exists.
void move_to(HWND kbd, int k) {
  kbd_binding_t& b = binding(kbd);
  if (b.key != k) {
    if (HWND old = GetDlgItem(kbd, b.key)) SendMessage(old, PKM_RELEASE, 1, 0);
  }
  if (HWND key = GetDlgItem(kbd, k)) {
    b.key = k;
    SendMessage(key, PKM_PRESS, 1, 0);
  }
}

// Closes a shown keyboard with code K (0: tells no owner) and, with
// `end_edit`, ends the EDIT's editing.
void close_kbd(HWND kbd, unsigned code, bool end_edit) {
  if (!kbd || !(MwGetWindowFlags(kbd) & KBDF_SHOWN)) return;
  // The flag goes first, because hiding the window can bring WM_KILLFOCUS and with it another
  // close_kbd, which then returns at once.
  MwSetWindowFlags(kbd, MwGetWindowFlags(kbd) & ~KBDF_SHOWN);
  ShowWindow(kbd, SW_HIDE);
  // A copy, not a reference: the messages below run other code, which may call kbd_show and bind
  // the keyboard anew.
  const kbd_binding_t b = binding(kbd);
  if (end_edit && b.edit && IsWindow(b.edit)) SendMessage(b.edit, EM_ENDEDIT, 0, 0);
  if (code && b.owner && IsWindow(b.owner))
    SendMessage(b.owner, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b.edit), code), LPARAM(b.edit));
}

// Input is dropped when the EDIT no longer exists.
void to_edit(HWND kbd, UINT msg, WPARAM w) {
  const kbd_binding_t& b = binding(kbd);
  if (b.edit && IsWindow(b.edit)) SendMessage(b.edit, msg, w, 0);
}

// Keys 0 to 9 type their digit, so kKeyBase + 7 sends '7'. The two after them, C and backspace, go
// as key codes 12 and 8.
void perform_num(HWND kbd, int k) {
  if (k >= kKeyBase && k <= kKeyBase + 9)
    to_edit(kbd, WM_CHAR, WPARAM('0' + (k - kKeyBase)));
  else if (k == kKeyBase + 10)
    to_edit(kbd, WM_KEYDOWN, 12);
  else if (k == kKeyBase + 11)
    to_edit(kbd, WM_KEYDOWN, 8);
}

void relabel() {
  if (!charkbd_wnd) return;
  // Only the 26 keys in the middle depend on the page; the digits and the last four keep their
  // labels.
  for (int i = 10; i < 36; ++i) {
    const char label[2] = {charkbd_char(charkbd_page, i), 0};
    if (HWND key = GetDlgItem(charkbd_wnd, kKeyBase + i)) SetWindowText(key, label);
  }
}

void set_page(int page) {
  // Stored before relabel(), which reads the page from here.
  charkbd_page = page;
  relabel();
}

// Lays the keys out row by row, with ids counting up from kKeyBase, the order the arrow keys rely
// on. Key 13 of a 10-column keyboard is at x = 2 + 24 * 3 = 74, y = 2 + 24 = 26.
HWND make_kbd(const char* cls, int w, int h, int id, int keys, int cols, const char* const* labels,
              const DWORD* kinds) {
  HWND kbd = CreateWindowEx(0, cls, "", kKbdStyle, 0, 0, w, h, nullptr, id, nullptr, nullptr);
  if (!kbd) return nullptr;
  if (menu_font) SetWindowFont(kbd, menu_font, FALSE);
  for (int i = 0; i < keys; ++i)
    CreateWindowEx(0, "PRESSKEY", labels[i], 0x50800000 | kinds[i], 2 + kKeyPitch * (i % cols),
                   2 + kKeyPitch * (i / cols), kKeySize, kKeySize, kbd, kKeyBase + i, nullptr, nullptr);
  return kbd;
}

LRESULT kbd_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const bool num = numeric_kbd(hwnd);
  switch (msg) {
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
      // The class name decides here because the window handles are not stored yet; binding() would
      // pick CHARKBD for both.
      kbd_binding_t& b = std::string_view(cs->lpszClass ? cs->lpszClass : "") == "NUMKBD" ? numkbd_binding
                                                                                          : charkbd_binding;
      b.key = kKeyBase;
      b.width = cs->cx;
      b.height = cs->cy;
      MwSetWindowFlags(hwnd, 0);
      return 0;
    }
    // Does nothing on a keyboard already closed, as close_kbd tests KBDF_SHOWN.
    case WM_KILLFOCUS: close_kbd(hwnd, KBN_LOSTFOCUS, true); return 0;
    case WM_NCCALCSIZE: ctrl::border_calcsize(hwnd, lParam); return 0;
    case WM_NCPAINT:
      if (ctrl::style(hwnd) & WS_BORDER) ctrl::paint_border(hwnd, 1, false);
      return 0;
    case WM_KEYDOWN: {
      const int key = binding(hwnd).key;
      // Keys in a row; must match the column counts that numkbd_create gives make_kbd.
      const int step = num ? 3 : 10;
      switch (int(wParam)) {
        case 3: close_kbd(hwnd, KBN_CLOSED, true); break;
        case 8: to_edit(hwnd, WM_KEYDOWN, 8); break;
        case 13:
          if (num)
            perform_num(hwnd, key);
          else
            charkbd_key(key);
          break;
        case 37:
          // Left and right follow the ids, so they run on across rows: left from key 3 of NUMKBD
          // goes to key 2, the end of the row above.
          if (key != kKeyBase) move_to(hwnd, key - 1);
          break;
        case 38:
          // Up and down stop at the edges. On NUMKBD, key 4 goes up to 1 and key 2 stays; key 8
          // goes down to 11, while key 9 stays because 12 is past the last.
          if (key > kKeyBase + step - 1) move_to(hwnd, key - step);
          break;
        case 39:
          if (key != last_key(hwnd)) move_to(hwnd, key + 1);
          break;
        case 40:
          if (key + step <= last_key(hwnd)) move_to(hwnd, key + step);
          break;
        case 144:
          // Goes round all three pages, 0, 1, 2 and back to 0.
          if (!num) set_page((charkbd_page + 1) % 3);
          break;
        default: break;
      }
      return 0;
    }
    case WM_CHAR:
      to_edit(hwnd, WM_CHAR, wParam);
      // A typed digit also moves the highlight; both keyboards have the digits as keys 0 to 9.
      if (wParam >= '0' && wParam <= '9') move_to(hwnd, kKeyBase + int(wParam - '0'));
      return 0;
    case WM_COMMAND:
      if (HIWORD(wParam) == PKN_CLICKED) {
        // A click that arrives after the keyboard was closed types nothing.
        if (!(MwGetWindowFlags(hwnd) & KBDF_SHOWN)) return 0;
        const int k = int(LOWORD(wParam));
        move_to(hwnd, k);
        if (num)
          perform_num(hwnd, binding(hwnd).key);
        else
          charkbd_key(k);
      } else if (HIWORD(wParam) == PKN_RCLICK) {
        close_kbd(hwnd, KBN_CLOSED, true);
      }
      return 0;
    case WM_RBUTTONDOWN: close_kbd(hwnd, KBN_CLOSED, true); return 0;
    case WM_DESTROY:
    case WM_MOVE:
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_KEYUP:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONUP:
      return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

// Returns 0 for an index that has no character. Index 12 is 'c' on page 0, 'C' on page 1 and '#'
// on page 2.
char charkbd_char(int page, int index) {
  if (index < 10) return index >= 0 ? char('0' + index) : 0;
  if (index >= 36) return index == 36 ? ' ' : 0;
  switch (page) {
    case 1: return char('A' + index - 10);
    case 2: return kSymbols[index - 10];
    default: return char('a' + index - 10);
  }
}

LRESULT numkbd_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return kbd_proc(hwnd, msg, wParam, lParam); }
LRESULT charkbd_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return kbd_proc(hwnd, msg, wParam, lParam);
}

// Has to run before numkbd_create, which makes windows of these two classes.
void numkbd_register() {
  screen_register_class("NUMKBD", numkbd_proc);
  screen_register_class("CHARKBD", charkbd_proc);
}

void numkbd_create() {
  static const char* const num_labels[kNumkbdKeys] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "C", ""};
  static const DWORD num_kinds[kNumkbdKeys] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, PKS_BACKSPACE};
  // The sizes are the key pitch times columns and rows, plus 5: 3 * 24 + 5 = 77 and 4 * 24 + 5 =
  // 101; CHARKBD's ten columns give 245.
  numkbd_wnd = make_kbd("NUMKBD", 77, 101, kNumkbdId, kNumkbdKeys, 3, num_labels, num_kinds);
  static char letters[26][2];
  static const char* char_labels[kCharkbdKeys];
  static DWORD char_kinds[kCharkbdKeys];
  for (int i = 0; i < kCharkbdKeys; ++i) {
    char_kinds[i] = 0;
    if (i < 10) {
      char_labels[i] = num_labels[i];
    } else if (i < 36) {
      letters[i - 10][0] = charkbd_char(charkbd_page, i);
      letters[i - 10][1] = 0;
      char_labels[i] = letters[i - 10];
    }
  }
  // The loop above gives keys 36 to 39 no label, so each one is set here.
  char_labels[36] = " ";
  char_labels[37] = "Aa";
  char_labels[38] = "";
  char_kinds[38] = PKS_SYMBOL;
  char_labels[39] = "";
  char_kinds[39] = PKS_BACKSPACE;
  charkbd_wnd = make_kbd("CHARKBD", 245, 101, kCharkbdId, kCharkbdKeys, 10, char_labels, char_kinds);
}

int kbd_show(HWND dialog, HWND edit, int numeric) {
  // Done before the binding is changed, so the previous EDIT and owner are the ones told. It
  // happens even when the call then returns 0 for a null dialog or EDIT.
  for (HWND k : {numkbd_wnd, charkbd_wnd}) close_kbd(k, KBN_LOSTFOCUS, true);
  if (!dialog || !edit) return 0;
  HWND kbd = numeric ? numkbd_wnd : charkbd_wnd;
  if (!kbd) return 0;
  kbd_binding_t& b = binding(kbd);
  b.owner = dialog;
  b.edit = edit;
  move_to(kbd, kKeyBase);
  RECT er;
  GetWindowRect(edit, &er);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  int x, y;
  // Right of the EDIT if it fits, its top level with the EDIT's or, near the screen's lower edge,
  // its bottom. On a 720-wide screen with er.right 600, NUMKBD fits at 601, as 601 + 77 is 678.
  // CHARKBD does not, so it is right-aligned at 600 - 245 = 355 and goes above the EDIT, or below
  // it when there is no room above.
  if (er.right + 1 + b.width <= sw) {
    x = er.right + 1;
    y = er.top + b.height > sh ? er.bottom - b.height : er.top;
  } else {
    x = er.right - b.width;
    y = b.height < er.top ? er.top - b.height - 1 : er.bottom + 1;
  }
  // Made before every screen, it is raised above the dialog it serves.
  SetWindowPos(kbd, HWND_TOP, x, y, 0, 0, SWP_NOSIZE);
  ShowWindow(kbd, SW_SHOW);
  SetFocus(kbd);
  // Set last, so that messages sent while the keyboard is shown and focused cannot close it:
  // close_kbd ignores a keyboard without this flag.
  MwSetWindowFlags(kbd, MwGetWindowFlags(kbd) | KBDF_SHOWN);
  return 1;
}

// Unlike close_kbd, sends the owner no WM_COMMAND; the caller clears its own DLGF_KBD_OPEN. notify
// only decides whether the EDIT ends its editing.
void kbd_hide(int notify) {
  for (HWND kbd : {numkbd_wnd, charkbd_wnd}) {
    if (!kbd || !(MwGetWindowFlags(kbd) & KBDF_SHOWN)) continue;
    MwSetWindowFlags(kbd, MwGetWindowFlags(kbd) & ~KBDF_SHOWN);
    ShowWindow(kbd, SW_HIDE);
    const kbd_binding_t& b = binding(kbd);
    if (notify && b.edit && IsWindow(b.edit)) SendMessage(b.edit, EM_ENDEDIT, 0, 0);
  }
}

namespace {

// A window counts as within itself, and a null one is within nothing.
bool within(HWND w, HWND outer) {
  for (; w; w = GetParent(w))
    if (w == outer) return true;
  return false;
}

}  // namespace

void kbd_watch_press(UINT msg, POINT pt) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN: break;
    default: return;
  }
  const HWND at = WindowFromPoint(pt);
  for (HWND kbd : {numkbd_wnd, charkbd_wnd}) {
    if (!kbd || !(MwGetWindowFlags(kbd) & KBDF_SHOWN)) continue;
    const kbd_binding_t& b = binding(kbd);
    // A press on the keyboard, its keys or the EDIT it serves leaves it open; a press elsewhere
    // closes it.
    if (within(at, kbd) || (b.edit && within(at, b.edit))) continue;
    close_kbd(kbd, KBN_LOSTFOCUS, true);
  }
}

void charkbd_key(int key) {
  const int i = key - kKeyBase;
  if (i >= 0 && i <= 36) {
    // The cast through uint8_t keeps the character from being sign-extended in the WPARAM.
    to_edit(charkbd_wnd, WM_CHAR, WPARAM(uint8_t(charkbd_char(charkbd_page, i))));
  } else if (i == 37) {
    // From either capitals or symbols this goes back to small letters; only from small letters
    // does it go to capitals.
    set_page(charkbd_page == 0 ? 1 : 0);
  } else if (i == 38) {
    if (charkbd_page != 2) set_page(2);
  } else if (i == 39) {
    to_edit(charkbd_wnd, WM_KEYDOWN, 8);
  }
}

}  // namespace kiv::menu
