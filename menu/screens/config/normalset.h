// The system setup NORMALSET: the system date and time (SET TIME), the date
// and time display formats, the menu language (previewed at once, undone on
// EXIT unless saved), the recorder's id and the video system, saved as the
// 8-byte general system section. Opened by the configuration hub's SYSTEM
// button. See docs/menu_config.md.
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

void normalset_register();
// The window over the hub (blocked while it is open); the window or null.
winsys::HWND normalset_create(winsys::HWND hub);
winsys::HWND normalset_window();

// The controls from `bytes` (fill: the kept section, and the current local
// time into the date and time fields) or the 8 bytes from the controls
// (collect: byte 3 the menu's current language, bytes 6-7 zero).
void normalset_exchange(winsys::HWND window, uint8_t bytes[8], bool fill);
// The lists: on creation the separator, language, DVR ID range and video
// system lists as well; the date order and time format lists always (on
// refresh emptied first, in the current language).
void normalset_fill_lists(winsys::HWND window, bool creating);
// The language list's height for `count` enabled languages with the flash
// block (`valid`), and whether it scrolls; `table` is its height in the
// text tables.
int normalset_lang_list_height(bool valid, int count, int table, bool* scrolls);

std::string normalset_json();

}  // namespace kiv::menu
