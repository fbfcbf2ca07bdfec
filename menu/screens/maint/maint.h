// The maintenance windows (docs/menu_maint.md): DISKWND (the two disk
// slots and formatting), SYSCONFIG (firmware upgrade from a USB disk and
// the automatic reboot), OUTPUTWND (VGA picture, resolution, display
// device and volume, with the timed confirmation that survives a restart
// of the menu program) and RESTOREWND (settings back to their defaults).
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// Registers DISKWND, SYSCONFIG, OUTPUTWND and RESTOREWND; 1.
int maint_register();

// Each opens over `opener` (blocked while the window lives) and returns the
// window, or the open one, or null.
winsys::HWND diskwnd_create(winsys::HWND opener);
winsys::HWND sysconfig_create(winsys::HWND opener);
winsys::HWND outputwnd_create(winsys::HWND opener);
winsys::HWND restorewnd_create(winsys::HWND opener);
winsys::HWND diskwnd_window();
winsys::HWND sysconfig_window();
winsys::HWND outputwnd_window();
winsys::HWND restorewnd_window();

// DISKWND: the three detail lines of the selected slot.
void diskwnd_show_disk(winsys::HWND window);

// SYSCONFIG: the automatic-maintenance record shown (collect 0) or
// collected from the controls (collect 1).
void sysconfig_exchange(winsys::HWND window, int collect);
// The list item of a day code and the day code of a list item.
int sysconfig_day_item(uint32_t code);
uint32_t sysconfig_day_code(int item);
// Message 233 filled with the four bytes of a version word, high to low.
std::string sysconfig_version_question(uint32_t word);

// OUTPUTWND: the countdown question of a pending change (nothing when none).
void outputwnd_confirm_resolution(winsys::HWND window);

// The dump's "maint".
std::string maint_json();

}  // namespace kiv::menu
