// The encoding setup PICTURESET (per channel: the main stream's encoder
// record and the overlay's display switches, the encoder record copied to
// other channels) and the overlay position editor OSDOVERLAY; COVERSET is
// registered only. See docs/menu_config.md.
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

void pictureset_register();
winsys::HWND pictureset_create(winsys::HWND hub);
winsys::HWND pictureset_window();
// The frame-rate limit of a size code (1 CIF, 3 HALF D1, 6 or 7 D1) on the
// current video system: the system header's byte, else the built-in one.
int pictureset_frame_limit_of(int size_code);
// A position of the 720-wide frame on this screen's live area and back
// (VGA screens scale, television screens keep it).
void pictureset_to_screen(int32_t* x, int32_t* y);
void pictureset_to_frame(int32_t* x, int32_t* y);

// The editor over the live area for `pos` (x, y in live-area coordinates),
// showing `text`. The editor or null.
winsys::HWND osdoverlay_create(winsys::HWND opener, int channel, int32_t* pos, const char* text);
winsys::HWND osdoverlay_window();

std::string pictureset_json();

}  // namespace kiv::menu
