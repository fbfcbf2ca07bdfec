// The recording schedule and PTZ line setup (RECORDSET, UARTSET) and the
// alarm input setup (ALARMSET), opened from the configuration hub: each
// channel's (input's) records got when the window opens and when the
// channel changes, SAVE sending them to the chosen channels in the order
// the recorder expects. See docs/menu_recset.md.
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

void recordset_register();
winsys::HWND recordset_create(winsys::HWND hub);
winsys::HWND recordset_window();
// The chosen day's ranges into the controls (fill) or back (collect, false
// for a range whose start is not below its end).
bool recordset_day_exchange(winsys::HWND w, bool collect);
std::string recordset_json();

void uartset_register();
winsys::HWND uartset_create(winsys::HWND hub);
winsys::HWND uartset_window();
void uartset_exchange(winsys::HWND w, bool collect);
std::string uartset_json();

void alarmset_register();
winsys::HWND alarmset_create(winsys::HWND hub);
winsys::HWND alarmset_window();
std::string alarmset_json();

// The hub's entries, the test socket's word "recset" and the dump's
// "recset" (before WinMain runs).
void recset_install();

}  // namespace kiv::menu
