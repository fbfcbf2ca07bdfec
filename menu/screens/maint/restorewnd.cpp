// RESTOREWND: groups of settings chosen by check boxes and put back to
// their defaults by the recorder (one u32 mask, bit = box id - 671).
#include <cstdio>

#include "menu/core/controls/controls.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/maint/maint.h"
#include "menu/screens/maint/maint_internal.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Boxes kFirst to kLast are consecutive, so a box's bit is its id minus 671. kAll lies just
// outside that range and never gets a bit in the mask.
constexpr int kWindowId = 49, kAll = 670, kFirst = 671, kLast = 678, kConfirm = 679, kExit = 680;
// Six rows, each closed by kGridEnd. restorewnd_create passes the row count 6 by hand, so a row
// added here has to change that number too.
constexpr uint16_t kGrid[] = {670, kGridEnd, 671, 672, kGridEnd, 673, 674, kGridEnd,
                              675, 676, kGridEnd, 677, 678, kGridEnd, 679, 680, kGridEnd};

struct RestoreWnd {
  HWND wnd = nullptr, opener = nullptr;
  focus_grid_t grid;
  int sent = 0;               // restore requests sent
  uint32_t last_mask = 0;     // the last mask sent
  int last_message = -1;      // the last result box
};
RestoreWnd& R() {
  static RestoreWnd r;
  return r;
}

HWND item(int id) { return GetDlgItem(R().wnd, id); }
bool checked(int id) { return SendMessage(item(id), BM_GETCHECK, 0, 0) == 1; }

// kAll is a plain BS_CHECKBOX, so a click leaves its mark alone and checked() still gives the
// state before the click. A box changed by hand does not touch kAll, which then keeps its old mark
// until the next click on it.
void toggle_all() {
  const bool on = !checked(kAll);
  SendMessage(item(kAll), BM_SETCHECK, on ? 1 : 0, 0);
  for (int id = kFirst; id <= kLast; ++id) SendMessage(item(id), BM_SETCHECK, on ? 1 : 0, 0);
}

void confirm(HWND hwnd) {
  RestoreWnd& r = R();
  uint32_t mask = 0;
  // Boxes 675 and 676 give bits 4 and 5, so the mask is 0x30; all eight give 0xFF.
  for (int id = kFirst; id <= kLast; ++id)
    if (checked(id)) mask |= 1u << (id - kFirst);
  if (mask == 0) return;
  uint8_t b[4];
  proto::put_le32(b, mask);
  // A request that could not be sent leaves the counters alone and the window not busy, so the
  // user can press CONFIRM again.
  if (req_send(proto::MAIN_CMD_RESTORE_DEFAULT, 4, 0, b, sizeof b) != 0) return;
  ++r.sent;
  r.last_mask = mask;
  dlg_set_busy_for(hwnd, 86, nullptr);
}

LRESULT restorewnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  RestoreWnd& r = R();
  if (maint_ignored(msg)) return 0;
  switch (msg) {
    case WM_ACTIVATE:
    case WM_KEYUP:
    case WM_CHAR: return 0;
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY:
      // Another dialog may have become the current one since, and its entry must stay.
      if (get_cur_dialog() == hwnd) clear_cur_dialog(0);
      dlg_clear_busy(hwnd);
      kit_untrack_dialog(hwnd);
      common_screen_forget(hwnd, &r.wnd, &r.opener);
      return 0;
    case WM_CMD_MSG: {
      const auto& head = *reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      if (head.cmdTag != proto::MAIN_CMD_RESTORE_DEFAULT) return -1;
      dlg_clear_busy(hwnd);
      // Success gives 85, a restore that needs a restart gives 99, and every other code gives the
      // failure text 86, the same number that confirm() passes with the busy state.
      r.last_message = head.cmdReturnCode == 0 ? 85 : head.cmdReturnCode == kReturnNeedReboot ? 99 : 86;
      msgbox_message(hwnd, r.last_message);
      return 0;
    }
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == BN_CLICKED && id == kAll)
        toggle_all();
      else if (code == BN_CLICKED && id == kConfirm)
        confirm(hwnd);
      else if (code == BN_CLICKED && id == kExit)
        DestroyWindow(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &r.grid, nullptr);
  }
}

}  // namespace

void restorewnd_register_class() { maint_register_class("RESTOREWND", restorewnd_proc); }

HWND restorewnd_create(HWND opener) {
  RestoreWnd& r = R();
  if (r.wnd) return r.wnd;
  // The wipe has to come before common_screen_open, which is handed the addresses of wnd and
  // opener inside this struct. It also sets the counters back for the new window.
  r = RestoreWnd{};
  HWND w = common_screen_open(opener, "RESTOREWND", kWindowId, &r.wnd, &r.opener);
  if (!w) return nullptr;
  // ALL SETTINGS is checked and unchecked by the window itself.
  maint_child(w, "BUTTON", kAll, BS_CHECKBOX | BS_TEXTLEFT);
  for (int id = kFirst; id <= kLast; ++id) maint_child(w, "BUTTON", id, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  maint_button(w, kConfirm, 0);
  maint_button(w, kExit, 7);
  // item() looks controls up through R().wnd, so this works only after common_screen_open has
  // stored the window there.
  screen_set_grid(w, &r.grid, item(kConfirm), 6, kGrid);
  return w;
}

HWND restorewnd_window() { return R().wnd; }

std::string restorewnd_json() {
  const RestoreWnd& r = R();
  // The names and the longest possible numbers come to about 100 characters, so the text fits
  // uncut.
  char b[160];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"sent\":%d,\"last_mask\":%u,\"last_message\":%d}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r.wnd)), r.sent, unsigned(r.last_mask),
                r.last_message);
  return b;
}

}  // namespace kiv::menu
