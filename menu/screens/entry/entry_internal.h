// Shared by the entry windows' files.
#pragma once

#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// Registers a window class of the entry windows (CS_HREDRAW | CS_VREDRAW,
// stock brush 4).
void entry_register_class(const char* name, winsys::WNDPROC proc);
// WM_PAINT of an entry window that paints nothing but its background
// (stock brush 4) under its controls: neither the video nor a window closed
// before shows through it.
void entry_paint_background(winsys::HWND hwnd);

std::string userlogin_json();
std::string mainmenu_json();
std::string alarminfo_json();
void userlogin_reset();
void mainmenu_reset();
void exitsys_reset();
void notices_reset();
void ptzctrl_reset();
void adjustbar_reset();
std::string adjustbar_json();

}  // namespace kiv::menu
