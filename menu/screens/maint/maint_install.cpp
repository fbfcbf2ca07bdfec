// The maintenance windows in the start. The test socket's word:
//   maint open diskwnd|sysconfig|outputwnd|restorewnd
//       opens the window over the main window (the main menu opens DISKWND
//       over itself; the advanced setup hub AVCSET opens the other three
//       over itself)
//   maint confirm
//       asks the output window's countdown question of a pending change
#include "menu/screens/maint/maint_install.h"

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/control/avcset.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/maint/maint.h"
#include "menu/screens/maint/maint_internal.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

std::string maint_word(const std::vector<std::string>& args, std::string_view) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  const std::string what = args.size() > 2 ? args[2] : "";
  HWND owner = main_wnd ? main_wnd : GetDesktopWindow();
  if (sub == "open") {
    HWND w = nullptr;
    if (what == "diskwnd") w = diskwnd_create(owner);
    else if (what == "sysconfig") w = sysconfig_create(owner);
    else if (what == "outputwnd") w = outputwnd_create(owner);
    else if (what == "restorewnd") w = restorewnd_create(owner);
    else return "error maint usage";
    return w ? "ok maint" : "error maint cannot-open";
  }
  if (sub == "confirm") {
    outputwnd_confirm_resolution(outputwnd_window());
    return "ok maint";
  }
  return "error maint usage";
}

}  // namespace

void maint_install() {
  mainmenu_add_screen(87, "diskwnd_create", diskwnd_register_class, [](HWND menu) { diskwnd_create(menu); });
  avcset_set_entry("SYSCONFIG", sysconfig_create, sysconfig_register_class);
  avcset_set_entry("OUTPUTWND", outputwnd_create, outputwnd_register_class);
  avcset_set_entry("RESTOREWND", restorewnd_create, restorewnd_register_class);
  // After a restart with a pending output change the live view opens the
  // main menu, the hub and then this window: over the hub when it is there.
  screen_hooks().outputwnd_create = [](HWND owner) {
    HWND hub = avcset_window();
    outputwnd_create(hub ? hub : owner);
  };
  screen_hooks().outputwnd_confirm_resolution = [] { outputwnd_confirm_resolution(outputwnd_window()); };
  if (menu_test_enabled()) {
    menu_test_add_word("maint", maint_word);
    menu_test_add_dump("maint", maint_json);
  }
}

}  // namespace kiv::menu
