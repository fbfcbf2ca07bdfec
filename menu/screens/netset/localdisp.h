// The local display setup LOCALDISP (centred single channel, the live
// view's automatic sequence: dwell time, full-screen channels, quad and
// 9-window pages) and the channel-name window CHNAMEWND. Both show the
// copies the command dispatch keeps from the recorder's notices and ask
// nothing when they open. See docs/menu_netset.md.
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

constexpr int kLocalDisplaySize = 20, kChnNamesSize = 128;

// Registers LOCALDISP and CHNAMEWND.
void localdisp_register();
// LOCALDISP over the hub (blocked while it is open); the window or null.
winsys::HWND localdisp_create(winsys::HWND hub);
winsys::HWND localdisp_window();
// The controls from `record` (fill) or a zeroed record from them (collect).
void localdisp_exchange(winsys::HWND localdisp, uint8_t record[kLocalDisplaySize], bool fill);
winsys::HWND chnamewnd_create(winsys::HWND localdisp);
winsys::HWND chnamewnd_window();
// The channel names as SAVE sends them: each EDIT's text cut to 16 bytes
// on a character boundary, zero-padded, 16 bytes without a zero.
void chnamewnd_collect(winsys::HWND chname, uint8_t names[kChnNamesSize]);

std::string localdisp_json();

}  // namespace kiv::menu
