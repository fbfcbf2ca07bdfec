// The configuration hub and the information windows in the menu program's
// start (see config_install.cpp).
#pragma once

namespace kiv::menu {

void config_install();

}  // namespace kiv::menu
