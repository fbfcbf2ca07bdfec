// The configuration hub and the information windows in the start: the
// main menu's buttons 84 and 85 (their classes registered by the main
// menu at step 9), the test socket's word `config` and the dump's
// "config".
//   config open sysset|sysinfo|diskinfo|loginfo|versionwnd|connectwnd|pictureset|normalset
//       opens the window over the main window (the main menu opens them
//       over itself); normalset over the configuration hub when it is open
#include "menu/screens/config/config_install.h"

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/config/confighub.h"
#include "menu/screens/config/normalset.h"
#include "menu/screens/config/pictureset.h"
#include "menu/screens/config/sysinfo.h"
#include "menu/screens/entry/entry.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

std::string config_word(const std::vector<std::string>& args, std::string_view) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  const std::string what = args.size() > 2 ? args[2] : "";
  HWND owner = main_wnd ? main_wnd : GetDesktopWindow();
  if (sub == "open") {
    HWND w = nullptr;
    if (what == "sysset") w = sysset_create(owner);
    else if (what == "sysinfo") w = sysinfownd_create(owner);
    else if (what == "diskinfo") w = diskinfo_create(owner);
    else if (what == "loginfo") w = loginfo_create(owner);
    else if (what == "versionwnd") w = versionwnd_create(owner);
    else if (what == "connectwnd") w = connectwnd_create(owner);
    else if (what == "pictureset") w = pictureset_create(owner);
    else if (what == "normalset") w = normalset_create(sysset_window() ? sysset_window() : owner);
    else return "error config usage";
    return w ? "ok config" : "error config cannot-open";
  }
  return "error config usage";
}

std::string config_json() {
  std::string out = "{\"sysset\":";
  out += sysset_json();
  out += ",\"sysinfo\":";
  out += sysinfo_json();
  out += ",\"pictureset\":";
  out += pictureset_json();
  out += ",\"normalset\":";
  out += normalset_json();
  out += '}';
  return out;
}

}  // namespace

void config_install() {
  // The main menu's SYSTEM INFO (84) and SYSTEM SETUP (85); it registers
  // the classes at step 9.
  mainmenu_add_screen(84, "sysinfownd_create", [] { sysinfownd_register(); },
                      [](HWND menu) { sysinfownd_create(menu); });
  mainmenu_add_screen(85, "sysset_create", sysset_register, [](HWND menu) { sysset_create(menu); });
  // The hub's screens of this part.
  sysset_set_entry("NORMALSET", normalset_create, normalset_register);
  sysset_set_entry("PICTURESET", pictureset_create, pictureset_register);
  if (menu_test_enabled()) {
    menu_test_add_word("config", config_word);
    menu_test_add_dump("config", config_json);
  }
}

}  // namespace kiv::menu
