// The key map of MwDeliverKeyboardEvent on this board: the 16-bit panel
// key (code << 8 | value) to the virtual key the windows get in wParam
// (lParam keeps the key itself). Keys 0x0001-0x00FF are their own virtual
// keys; the panel keys 0xF801-0xF907 follow the table in keymap.cpp; any
// other key is 0xFC, which no window handles.
//
// Two keys are timed while held (the clock's tick counts them): F2 (0xF81C)
// sets its flag when pressed and clears the flag and its seconds when
// released; the power key (0xF854) is held while pressed.
#pragma once

namespace kiv::menu {

constexpr int kVkUnknown = 0xFC;

extern int key_f2_flag;
extern int key_f2_seconds;
extern int key_power_flag;

// The engine's key_map hook.
int menu_key_map(int key, bool pressed);

}  // namespace kiv::menu
