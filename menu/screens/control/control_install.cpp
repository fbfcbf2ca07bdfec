// The control windows and the advanced setup hub in the start: the main
// menu's button 89 (AVCSET, its classes registered by the main menu at
// step 9), the live view's hook avcset_create, the test socket's word
// `control` and the dump's "control".
//   control open avcset
//       opens the window over the main window (the main menu opens it over
//       itself)
#include "menu/screens/control/control_install.h"

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/control/avcset.h"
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
    else return "error control usage";
    return w ? "ok control" : "error control cannot-open";
  }
  return "error control usage";
}

std::string control_json() {
  std::string out = "{\"avcset\":";
  out += avcset_json();
  out += '}';
  return out;
}

}  // namespace

void control_install() {
  // ADVANCE (89): the hub registers itself and its screens at step 9.
  mainmenu_add_screen(89, "avcset_create", avcset_register, [](HWND menu) { avcset_create(menu); });
  // The live view's way to the output window goes through the hub too.
  screen_hooks().avcset_create = [](HWND owner) { avcset_create(owner); };
  if (menu_test_enabled()) {
    menu_test_add_word("control", control_word);
    menu_test_add_dump("control", control_json);
  }
}

}  // namespace kiv::menu
