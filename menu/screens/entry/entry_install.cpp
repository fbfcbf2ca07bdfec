// The entry windows in the start: their classes at WinMain's step 9, the
// live view's hooks and the dump's "entry".
#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "menu/screens/kit/kit.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

// Connects the entry windows to the rest of the menu. entry_install queues their class
// registrations for the ScreenClasses step and fills the shared hook table, so that callers reach
// the windows through the hooks. The lambdas there are thin adapters that drop results, supply
// fixed arguments or reorder parameters. entry_json joins the windows' states into one JSON
// object, and entry_reset runs their resets in turn.
void entry_register_class(const char* name, WNDPROC proc) {
  screen_register_class(name, proc);
}

void entry_paint_background(HWND hwnd) {
  PAINTSTRUCT ps;
  // EndPaint must pair with a successful BeginPaint, so both it and the fill are skipped when
  // there is no DC.
  if (HDC dc = BeginPaint(hwnd, &ps)) {
    FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(4)));
    EndPaint(hwnd, &ps);
  }
}

// The helpers' results go in unescaped, so each must be a complete JSON value; window handles
// appear as decimal numbers.
std::string entry_json() {
  std::string out = "{\"login\":";
  out += userlogin_json();
  out += ",\"mainmenu\":";
  out += mainmenu_json();
  out += ",\"exitsys\":";
  out += std::to_string(reinterpret_cast<uintptr_t>(exitsys_window()));
  out += ",\"notices\":";
  out += alarminfo_json();
  out += ",\"ptz\":{\"hwnd\":";
  out += std::to_string(reinterpret_cast<uintptr_t>(ptzctrl_window()));
  out += ",\"mode\":";
  out += std::to_string(ptzctrl_mode());
  out += "},\"adjust\":";
  out += adjustbar_json();
  out += "}";
  return out;
}

void entry_install() {
  menu_register(MenuStep::ScreenClasses, "userlogin_register", [](HWND) { userlogin_register(); });
  // This covers EXITSYS too: mainmenu_register also runs the register functions held in the menu's
  // screen table.
  menu_register(MenuStep::ScreenClasses, "mainmenu_register", [](HWND) { mainmenu_register(); });
  menu_register(MenuStep::ScreenClasses, "logownd_register", [](HWND) { logownd_register(); });
  menu_register(MenuStep::ScreenClasses, "alarminfo_register", [](HWND) { alarminfo_register(); });
  menu_register(MenuStep::ScreenClasses, "ptzctrl_register", [](HWND) { ptzctrl_register(); });
  menu_register(MenuStep::ScreenClasses, "adjustbar_register", [](HWND) { adjustbar_register(); });
  screen_hooks_t& h = screen_hooks();
  h.userlogin_create = [](HWND owner, int word, uint32_t bit, login_cb_t then) {
    userlogin_create(owner, word, bit, then);
  };
  h.mainmenu_create = [](HWND owner) { mainmenu_create(owner); };
  h.logownd_create = [](const char* text) { logownd_create(text); };
  h.alarminfo_create = alarminfo_create;
  // alarm_window is read when the hook runs, not when it is installed.
  h.alarminfo_show = [] { alarminfo_show(alarm_window); };
  h.alarminfo_add = alarminfo_add;
  h.alarminfo_remove = alarminfo_remove;
  h.ptzctrl_create = ptzctrl_create;
  // The hook names only the new item, so the previous one is remembered here and released first: 3
  // followed by 5 gives (3, 0), then (5, 1).
  h.ptzctrl_focus_item = [](int item) {
    static int selected = -1;
    if (selected >= 0 && selected != item) ptzctrl_focus_item(selected, 0);
    ptzctrl_focus_item(item, 1);
    selected = item;
  };
  h.ptzctrl_send_action = [](int action, int on) { ptzctrl_send_action(action, on); };
  h.ptzctrl_forward_key = [](int item, UINT msg, WPARAM key) {
    ptzctrl_forward_key(item, msg, key, msg == WM_KEYDOWN ? LPARAM(key) : 0);
  };
  h.ptzctrl_set_value = [](int item, int) { ptzctrl_set_value(item); };
  h.adjustbar_create = [](HWND owner) { adjustbar_create(owner); };
  if (menu_test_enabled()) menu_test_add_dump("entry", entry_json);
}

void entry_reset() {
  exitsys_reset();
  userlogin_reset();
  mainmenu_reset();
  notices_reset();
  ptzctrl_reset();
  adjustbar_reset();
}

}  // namespace kiv::menu
