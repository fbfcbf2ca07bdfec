// The control windows: RECORDCTRL (recording per channel automatic, manual
// or stopped), ALARMCTRL (alarm arming per channel and the two alarm
// outputs by hand) and EXPCTRL (how long the speaker beeps for each kind of
// exception). See docs/menu_control.md.
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// RECORDCTRL's class (WinMain step 9).
void recordctrl_register();
// From the live view: the live window disabled while the window is open.
winsys::HWND recordctrl_open_live(winsys::HWND live);
// From the main menu: the menu hidden while the window is open.
winsys::HWND recordctrl_open_menu(winsys::HWND main_menu);
// The window with its controls, CONFIRM focused, the get sent. The opener
// is neither hidden nor disabled here (the two openers above do that).
winsys::HWND recordctrl_create(winsys::HWND opener);
// The radio choice of one channel: 1 automatic, 2 manual, anything else stop.
void recordctrl_set_mode(int channel, int mode);
winsys::HWND recordctrl_window();

void alarmctrl_register();
// The opener hidden while the window is open.
winsys::HWND alarmctrl_create(winsys::HWND opener);
// 1 automatic, 2 manual, 0 cleared; other values are ignored.
void alarmctrl_set_mode(int channel, int mode);
winsys::HWND alarmctrl_window();

void expctrl_register();
// The opener disabled while the window is open; the get for kind 0 sent.
winsys::HWND expctrl_create(winsys::HWND opener);
winsys::HWND expctrl_window();
// The kind number the list's entry stands for (0, 1, 3, 5, 6); -1 outside.
int expctrl_kind_of(int entry);

std::string recordctrl_json();
std::string alarmctrl_json();
std::string expctrl_json();

}  // namespace kiv::menu
