// Shared by the entry windows' files.
#pragma once

#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// Registers a window class of the entry windows (CS_HREDRAW | CS_VREDRAW,
// stock brush 4).
void entry_register_class(const char* name, winsys::WNDPROC proc);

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
