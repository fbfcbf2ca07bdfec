// EXITSYS: log out, shut down or reboot; the main menu is hidden while it
// is open and shown again when it closes without logging out.
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Runs the exit dialog, a list of three actions with a confirm and a cancel button. exitsys_create
// hides the main menu and keeps its handle, and the way the dialog ends decides what becomes of
// that menu: cancelling shows it again, logging out destroys it. Shut-down and reboot pass through
// the login gate first. The one static ExitSys holds the window, the hidden menu and the focus
// grid that the dialog code is given a pointer to.
constexpr int kWindowId = 52;
constexpr int kList = 723, kConfirm = 724, kCancel = 725;
constexpr uint16_t kIds[] = {kList, kConfirm, kCancel, kGridEnd};

struct ExitSys {
  HWND wnd = nullptr;
  HWND menu = nullptr;
  focus_grid_t grid;
};

ExitSys& E() {
  static ExitSys e;
  return e;
}

const char* message(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }

// The list index selects the action, so the cases must follow the order in which exitsys_create
// adds the strings. Without a selection nothing happens.
void confirm(HWND hwnd) {
  switch (SendMessage(GetDlgItem(hwnd, kList), CB_GETCURSEL, 0, 0)) {
    case 0: {
      user_logout(0);
      // The menu handle is taken out of the shared state before the dialog goes; the menu is then
      // destroyed rather than shown, and its own WM_DESTROY unblocks its parent.
      HWND menu = E().menu;
      E().menu = nullptr;
      DestroyWindow(hwnd);
      if (menu && IsWindow(menu)) DestroyWindow(menu);
      return;
    }
    case 1: login_gate(hwnd, 2, 0x80, sys_shutdown); return;
    case 2: login_gate(hwnd, 2, 0x40, sys_reboot); return;
    default: return;
  }
}

LRESULT exitsys_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  ExitSys& e = E();
  switch (msg) {
    case WM_DESTROY:
      kit_untrack_dialog(hwnd);
      dlg_close_popups(hwnd, 0);
      e.wnd = nullptr;
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      if (HIWORD(wp) == BN_CLICKED && id == kConfirm)
        confirm(hwnd);
      else if (HIWORD(wp) == BN_CLICKED && id == kCancel)
        exitsys_close(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    case WM_CMD_MSG: return -1;
    default: return dlg_default_proc(hwnd, msg, wp, lp, &e.grid, exitsys_close);
  }
}

}  // namespace

void exitsys_register() { entry_register_class("EXITSYS", exitsys_proc); }

HWND exitsys_window() { return E().wnd; }

HWND exitsys_create(HWND menu) {
  ExitSys& e = E();
  // A second call returns the open dialog and ignores its menu argument.
  if (e.wnd) return e.wnd;
  win_rect_t rc{};
  if (!cur_lang_desc || !lang_window_place(cur_lang_desc, kWindowId, &rc)) return nullptr;
  HWND w = CreateWindowEx(0, "EXITSYS", cur_lang_desc->captions[kWindowId], 0x00CF0000, rc.x, rc.y, rc.width,
                          rc.height, nullptr, kWindowId, nullptr, nullptr);
  if (!w) return nullptr;
  e.wnd = w;
  e.menu = menu;
  // Hidden only once the dialog exists, so a failed creation leaves the menu on the screen.
  if (menu) ShowWindow(menu, SW_HIDE);
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  ctrl_create(w, "STATIC", 722, 0x50002000, nullptr);
  HWND list = ctrl_create(w, "COMBOBOX", kList, 0x50800000, nullptr);
  // Indexes 0, 1 and 2 get messages 294, 295 and 296, matching the cases in confirm.
  for (int m : {294, 295, 296}) SendMessage(list, CB_ADDSTRING, 0, LPARAM(message(m)));
  SendMessage(list, CB_SETCURSEL, 0, 0);
  SetWindowText(ctrl_create(w, "BUTTON", kConfirm, 0x50800400, nullptr), message(0));
  SetWindowText(ctrl_create(w, "BUTTON", kCancel, 0x50800400, nullptr), message(1));
  e.grid = focus_grid_t{};
  e.grid.rows = 1;
  e.grid.ids = kIds;
  e.grid.home = GetDlgItem(w, kConfirm);
  kit_track_dialog(w, &e.grid);
  ShowWindow(w, SW_SHOW);
  focus_grid_sync(&e.grid);
  SetFocus(e.grid.home);
  return w;
}

int exitsys_close(HWND dialog) {
  HWND menu = E().menu;
  E().menu = nullptr;
  DestroyWindow(dialog);
  if (menu && IsWindow(menu)) {
    ShowWindow(menu, SW_SHOW);
    // The main menu answers WM_ENABLE by focusing its current button again and refreshing the tip.
    SendMessage(menu, WM_ENABLE, 1, 0);
  }
  return 0;
}

void exitsys_reset() {
  // Destroyed before the state is cleared, so that WM_DESTROY still finds the grid in place; the
  // menu is not shown again.
  if (E().wnd && IsWindow(E().wnd)) DestroyWindow(E().wnd);
  E() = ExitSys{};
}

}  // namespace kiv::menu
