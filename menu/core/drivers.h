// The engine's devices on this board: the screen driver (scrdev) over
// "/dev/fb%d" and the channel overlays, the mouse and keyboard drivers on
// "/tmp/mksvr", and the board's engine entry points (the screen open with
// the system palette, the mouse layer with the hardware cursor, the key
// map). Set before MwOpen.
#pragma once

namespace kiv::menu {

void menu_set_drivers();

}  // namespace kiv::menu
