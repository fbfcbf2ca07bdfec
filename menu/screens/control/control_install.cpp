// The control windows, the advanced setup hub and the user windows in the
// start: the main menu's buttons 86 (RECORDCTRL), 88 (ALARMCTRL) and 89
// (AVCSET, which registers EXPCTRL and the user windows), all registered by
// the main menu at step 9; the live view's hooks recordctrl_open_live and
// avcset_create; the test socket's word `control` and the dump's "control".
//   control open avcset|recordctrl|alarmctrl|expctrl|usermanage
//       opens the window over the main window (RECORDCTRL as from the live
//       view, ALARMCTRL hiding it, as the main menu's are)
#include "menu/screens/control/control_install.h"

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/control/avcset.h"
#include "menu/screens/control/control.h"
#include "menu/screens/control/users.h"
#include "menu/screens/entry/entry.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

std::string control_word(const std::vector<std::string>& args, std::string_view) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  const std::string what = args.size() > 2 ? args[2] : "";
  HWND owner = main_wnd ? main_wnd : GetDesktopWindow();
  if (sub == "open") {
    HWND w = nullptr;
    if (what == "avcset") w = avcset_create(owner);
    else if (what == "recordctrl") w = recordctrl_open_live(owner);
    else if (what == "alarmctrl") w = alarmctrl_create(owner);
    else if (what == "expctrl") w = expctrl_create(owner);
    else if (what == "usermanage") w = usermanage_create(owner);
    else return "error control usage";
    return w ? "ok control" : "error control cannot-open";
  }
  return "error control usage";
}

std::string control_json() {
  std::string out = "{\"avcset\":";
  out += avcset_json();
  out += ",\"recordctrl\":" + recordctrl_json();
  out += ",\"alarmctrl\":" + alarmctrl_json();
  out += ",\"expctrl\":" + expctrl_json();
  out += ",\"users\":" + users_json();
  out += '}';
  return out;
}

}  // namespace

void control_install() {
  // REC CONTROL (86) hides the menu, ALARM CONTROL (88) too; ADVANCE (89):
  // the hub registers itself and its screens at step 9.
  mainmenu_add_screen(86, "recordctrl_open_menu", recordctrl_register,
                      [](HWND menu) { recordctrl_open_menu(menu); });
  mainmenu_add_screen(88, "alarmctrl_create", alarmctrl_register, [](HWND menu) { alarmctrl_create(menu); });
  avcset_set_entry("USERMANAGE", usermanage_create, usermanage_register);
  avcset_set_entry("EXPCTRL", expctrl_create, expctrl_register);
  mainmenu_add_screen(89, "avcset_create", avcset_register, [](HWND menu) { avcset_create(menu); });
  // The live view: its recording control key (after its own login) and its
  // way to the output window through the hub.
  screen_hooks_t& h = screen_hooks();
  h.recordctrl_open_live = [] { recordctrl_open_live(main_wnd); };
  h.avcset_create = [](HWND owner) { avcset_create(owner); };
  if (menu_test_enabled()) {
    menu_test_add_word("control", control_word);
    menu_test_add_dump("control", control_json);
  }
}

}  // namespace kiv::menu
