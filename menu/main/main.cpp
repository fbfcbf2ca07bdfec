// kivosd_8181: the menu program of the recorder in the root named by
// KIV_ROOT. The recorder has it started through the menu launcher; it waits
// for the recorder's "/tmp/local_server", opens the window system on the
// board's screen "/dev/fb1" with the mouse and keys of "/tmp/mksvr" (it
// waits for them too) and runs until the recorder ends it (REINITIALIZE_OSD), the
// link ends (status 2) or SIGTERM (status 0). KIV_MENU_TEST opens the test
// socket "/tmp/kivosd_test" (with the controls' gallery and the kit's test
// dialog).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "board/screen_devices.h"
#include "menu/core/controls/gallery.h"
#include "menu/core/drivers.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/playback/playback.h"
#include "menu/screens/kit/kit_test.h"
#include "menu/screens/config/config_install.h"
#include "menu/screens/backup/backup.h"
#include "menu/screens/netset/netset_install.h"
#include "menu/screens/control/control_install.h"
#include "menu/screens/maint/maint_install.h"
#include "menu/screens/recset/recset.h"
#include "winsys/engine.h"

namespace {

// The gallery opens with the menu's font of the moment.
std::string gallery_word(const std::vector<std::string>& args, std::string_view line) {
  kiv::menu::gallery_set_font(kiv::menu::menu_font);
  return kiv::menu::gallery_word(args, line);
}

}  // namespace

int main() {
  using namespace kiv;
  if (root_init_from_env() != 0) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  clk::init_from_env();
  std::signal(SIGPIPE, SIG_IGN);
  // 1.
  if (menu::MwUserInit() < 0) return 1;
  // The font classes, and the language of the start (WinMain's step 6).
  menu::lang_install();
  // 2. The board's screen devices live in this process; the engine opens
  // the menu's screen, keyboard and mouse drivers.
  board::screen_devices_add();
  menu::menu_set_drivers();
  if (winsys::MwOpen() != 0) {
    con_printf("kivosd: the window system cannot open\n");
    return 1;
  }
  // The parts WinMain calls: the control classes (step 7); the controls'
  // gallery on the test socket.
  menu::menu_hooks().register_controls = menu::controls_register;
  // The live view: the main window's procedure, WinMain's steps 12-19, the
  // link's handler.
  menu::live_install();
  // The dialog kit: the box and keyboard classes (steps 9 and 10), the live
  // view's hooks for boxes and busy; its test dialog on the test socket.
  menu::kit_install();
  // The entry windows: login gate, main menu, exit, notice and alarm window
  // (step 9), the live view's hooks for them.
  menu::entry_install();
  // The recording search and the playback window: their classes, the live
  // view's playback hooks, the test socket's word "playback".
  menu::playback_install();
  if (menu::menu_test_enabled()) {
    menu::menu_test_add_word("gallery", gallery_word);
    menu::menu_test_add_dump("gallery", menu::gallery_json);
    menu::menu_test_add_word("kit", menu::kit_test_word);
    menu::menu_test_add_dump("kit_test", menu::kit_test_json);
  }
  // The configuration hub and the information windows (their classes at
  // step 9; the test socket's word "config").
  menu::config_install();
  // The backup window and its search dialog (main menu button 90, the live
  // view's popup; the test socket's word "backup").
  menu::backup_install();
  // The network, e-mail, local display and channel-name screens (the
  // hub's entries; the test socket's word "netset").
  menu::netset_install();
  // The control windows, the advanced setup hub and the user windows
  // (their classes at step 9; the test socket's word "control").
  menu::control_install();
  // The maintenance windows: DISKWND on the main menu, the output window's
  // restart hooks, the test socket's word "maint".
  menu::maint_install();
  // The recording, PTZ, alarm input and motion setups (the hub's entries;
  // the test socket's word "recset").
  menu::recset_install();
  // 3.
  menu::WinMain(nullptr, nullptr, nullptr, winsys::SW_SHOW);
  // 4.
  winsys::MwClose();
  return menu::link_lost() ? 2 : 0;
}
