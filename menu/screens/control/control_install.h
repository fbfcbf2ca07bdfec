// The control windows, the advanced setup hub and the user windows in the
// menu program's start (see control_install.cpp).
#pragma once

namespace kiv::menu {

void control_install();

}  // namespace kiv::menu
