// LOGOWND, the full-screen notice of a reboot or shut-down, and ALARMINFO,
// the live view's list of active alarm inputs with CLEAR behind the gate.
#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/screen_kind.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Implements two notices that share one static state. The LOGOWND notice fills the screen and
// paints its own caption as the message. The ALARMINFO window is created once and then shown and
// hidden, so its list keeps collecting and dropping lines while it is out of sight. While shown it
// holds a block on the live view, and the blocking flag makes sure that block is taken and
// released once. Each line carries its input number as item data, which is how a line is found
// again for removal.
constexpr int kAlarmWindowId = 5;
constexpr int kList = 3, kClear = 4, kExit = 5;
constexpr uint16_t kIds[] = {kList, kClear, kExit, kGridEnd};

struct Notices {
  HWND logo = nullptr;
  HWND alarm = nullptr;
  HWND live = nullptr;
  bool blocking = false;  // the alarm window holds a block on the live view
  focus_grid_t grid;
};

Notices& N() {
  static Notices n;
  return n;
}

LRESULT logownd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (!dc) return 0;
      FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(14)));
      char text[128] = {};
      // The message is the window's caption, set by logownd_create; the buffer limits what is
      // painted to 127 characters.
      GetWindowText(hwnd, text, sizeof text);
      const int n = int(std::strlen(text));
      if (n) {
        if (menu_font) SelectObject(dc, menu_font);
        SIZE sz{};
        GetTextExtentPoint(dc, text, n, &sz);
        const int w = scr_rect.right - scr_rect.left, h = scr_rect.bottom - scr_rect.top;
        SetBkColor(dc, GetSysColor(8));
        SetTextColor(dc, GetSysColor(9));
        // Centred across the screen, with its top at two thirds of the height: a height of 576
        // gives 2 * 192 = 384.
        TextOut(dc, (w - sz.cx) / 2, 2 * (h / 3), text, n);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    // Keys and mouse buttons are swallowed, so the user cannot dismiss the notice with them.
    case WM_KEYDOWN: case WM_KEYUP: case WM_CHAR: case WM_COMMAND: case WM_NCPAINT: case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_CREATE: case WM_DESTROY:
      return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

// Hides the window without destroying it, so the list survives. A window already hidden returns
// early, and the flag keeps a block from being released that was not taken here.
void hide_alarm(HWND wnd) {
  Notices& n = N();
  if (!IsWindowVisible(wnd)) return;
  ShowWindow(wnd, SW_HIDE);
  if (n.blocking && n.live && IsWindow(n.live)) dlg_unblock(n.live);
  n.blocking = false;
}

LRESULT alarminfo_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Notices& n = N();
  switch (msg) {
    case WM_COMMAND: {
      if (HIWORD(wp) != BN_CLICKED) return 0;
      // CLEAR runs alarm_clear_all through the gate with right 0x0008; a click from any other
      // button only hides the window.
      if (LOWORD(wp) == kClear)
        login_gate(hwnd, 2, 0x0008, alarm_clear_all);
      else
        hide_alarm(hwnd);
      return 0;
    }
    case WM_LANG_CHANGED: {
      if (!cur_lang_desc) return 0;
      SetWindowText(hwnd, cur_lang_desc->captions[kAlarmWindowId]);
      SetWindowText(GetDlgItem(hwnd, kList), cur_lang_desc->labels[kList]);
      for (int id : {kClear, kExit}) {
        const win_rect_t& r = cur_lang_desc->ctrl_rects[id];
        MoveWindow(GetDlgItem(hwnd, id), r.x, r.y, r.width, r.height, TRUE);
      }
      SetWindowText(GetDlgItem(hwnd, kClear), cur_lang_desc->labels[kClear]);
      // The exit button's text comes from the messages, not from the labels as for CLEAR;
      // alarminfo_create uses the same entry.
      SetWindowText(GetDlgItem(hwnd, kExit), cur_lang_desc->messages[7]);
      return 0;
    }
    case WM_DESTROY:
      // Covers a window destroyed while still shown, which would otherwise leave the live view
      // blocked.
      if (n.blocking && n.live && IsWindow(n.live)) dlg_unblock(n.live);
      n.blocking = false;
      n.alarm = nullptr;
      kit_untrack_dialog(hwnd);
      return 0;
    case WM_CREATE: case WM_SIZE: case WM_ACTIVATE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ENABLE:
    case WM_ERASEBKGND: case WM_SHOWWINDOW: case WM_NCLBUTTONDOWN: case WM_NCLBUTTONUP: case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP: case WM_KEYUP: case WM_CHAR: case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      return 0;
    default: return dlg_default_proc(hwnd, msg, wp, lp, &n.grid, alarminfo_close);
  }
}

}  // namespace

void logownd_register() { entry_register_class("LOGOWND", logownd_proc); }

HWND logownd_window() { return N().logo; }

HWND logownd_create(const char* text) {
  // The window in front is blocked before the notice exists, since afterwards the notice itself
  // could be the first visible one.
  if (HWND first = GetFirstVisibleWindow()) dlg_block(first);
  // A null text falls back to caption 0, or to an empty title while no language is loaded.
  const char* title = text ? text : (cur_lang_desc ? cur_lang_desc->captions[0] : "");
  const RECT& r = scr_rect;
  N().logo = CreateWindowEx(0, "LOGOWND", title, 0x12000000, r.left, r.top, r.right - r.left, r.bottom - r.top,
                            nullptr, 0, nullptr, nullptr);
  if (N().logo && menu_font) SetWindowFont(N().logo, menu_font, FALSE);
  return N().logo;
}

std::string alarminfo_line(int input, const char* clock_text) {
  // "  NN", spaces to column 12, then 20 characters of the clock text.
  std::string line = "  0";
  // Inputs count from 0 but are shown from 1: input 2 gives "  03" and input 7 gives "  08". The
  // mask keeps the result a single digit.
  line += char('1' + (input & 7));
  line.resize(12, ' ');
  const std::string clock = clock_text ? std::string(clock_text).substr(0, 20) : std::string();
  line += clock;
  // Padding to 32 gives lines of equal length even when the clock text is short or null.
  line.resize(32, ' ');
  return line;
}

void alarminfo_register() { entry_register_class("ALARMINFO", alarminfo_proc); }

// Builds the window and its controls but does not show it; alarminfo_show does that, and takes the
// block on the live view given here.
HWND alarminfo_create(HWND live) {
  Notices& n = N();
  win_rect_t rc{};
  if (!cur_lang_desc || !lang_window_place(cur_lang_desc, kAlarmWindowId, &rc)) return nullptr;
  n.live = live;
  HWND w = CreateWindowEx(0, "ALARMINFO", cur_lang_desc->captions[kAlarmWindowId], 0x00CF0000, rc.x, rc.y,
                          rc.width, rc.height, nullptr, kAlarmWindowId, nullptr, nullptr);
  if (!w) return nullptr;
  n.alarm = w;
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  ctrl_create(w, "LISTBOX", kList, 0x50E00000, nullptr);
  ctrl_create(w, "BUTTON", kClear, 0x50800400, nullptr);
  SetWindowText(ctrl_create(w, "BUTTON", kExit, 0x50800400, nullptr), cur_lang_desc->messages[7]);
  n.grid = focus_grid_t{};
  n.grid.rows = 1;
  n.grid.ids = kIds;
  n.grid.home = GetDlgItem(w, kClear);
  kit_track_dialog(w, &n.grid);
  return w;
}

// Works while the window is hidden as well. The clock text is copied into the line now, so the
// line keeps the time at which it was added. Adding an input twice gives two lines.
void alarminfo_add(int input) {
  if (!N().alarm || input < 0 || input > 7) return;
  HWND list = GetDlgItem(N().alarm, kList);
  const std::string line = alarminfo_line(input, clock_state.text);
  const LRESULT at = SendMessage(list, LB_ADDSTRING, 0, LPARAM(line.c_str()));
  // A negative result means that no line was added, so there is nothing to tag with the input
  // number.
  if (at >= 0) SendMessage(list, LB_SETITEMDATA, WPARAM(at), LPARAM(input));
}

void alarminfo_remove(int input) {
  if (!N().alarm) return;
  HWND list = GetDlgItem(N().alarm, kList);
  const LRESULT count = SendMessage(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i)
    if (SendMessage(list, LB_GETITEMDATA, WPARAM(i), 0) == LRESULT(input)) {
      SendMessage(list, LB_DELETESTRING, WPARAM(i), 0);
      // Deleting shifts the later lines and makes count stale, so the loop must end here; of two
      // lines with the same input only the first goes.
      return;
    }
}

void alarminfo_show(HWND wnd) {
  Notices& n = N();
  if (!wnd || IsWindowVisible(wnd)) return;
  // Blocks the live view only if no block is held, so that one unblock in hide_alarm or WM_DESTROY
  // is enough.
  if (n.live && !n.blocking) {
    dlg_block(n.live);
    n.blocking = true;
  }
  SetWindowPos(wnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ShowWindow(wnd, SW_SHOW);
  focus_grid_sync(&n.grid);
  SetFocus(n.grid.home);
}

int alarminfo_close(HWND wnd) {
  hide_alarm(wnd);
  return 0;
}

std::string alarminfo_json() {
  const Notices& n = N();
  std::string out = "{\"logo\":";
  out += std::to_string(reinterpret_cast<uintptr_t>(n.logo));
  out += ",\"alarm\":";
  out += std::to_string(reinterpret_cast<uintptr_t>(n.alarm));
  out += n.blocking ? ",\"blocking\":1" : ",\"blocking\":0";
  out += ",\"lines\":[";
  if (n.alarm) {
    HWND list = GetDlgItem(n.alarm, kList);
    const LRESULT count = SendMessage(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      if (i) out += ',';
      out += std::to_string(SendMessage(list, LB_GETITEMDATA, WPARAM(i), 0));
    }
    out += "],\"texts\":[";
    for (LRESULT i = 0; i < count; ++i) {
      char text[LB_TEXT_BYTES] = {};
      SendMessage(list, LB_GETTEXT, WPARAM(i), LPARAM(text));
      std::string t;
      // Quotes, backslashes and characters outside printable ASCII become '?', which keeps the
      // JSON valid without escaping.
      for (const char* c = text; *c; ++c) t += (*c >= 0x20 && *c < 0x7F && *c != '"' && *c != '\\') ? *c : '?';
      out += i ? ",\"" : "\"";
      out += t;
      out += '"';
    }
  } else {
    // With no window both arrays stay empty; this closes the first and opens the second, so the
    // common ending fits either branch.
    out += "],\"texts\":[";
  }
  return out + "]}";
}

void notices_reset() {
  // The windows go before the state is cleared: the alarm window's WM_DESTROY needs the live
  // handle and the flag to lift its block.
  if (N().alarm && IsWindow(N().alarm)) DestroyWindow(N().alarm);
  if (N().logo && IsWindow(N().logo)) DestroyWindow(N().logo);
  N() = Notices{};
}

}  // namespace kiv::menu
