// The controls' gallery: a test window holding controls of every class
// here, which passes keys to its focused control the way the dialog kit
// does (a LISTBOX in browse mode gets every key; the arrows otherwise move
// the focus along the controls) and keeps the notifications it receives.
// The test socket opens it with the word "gallery" and shows it under the
// dump's key "gallery".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "winsys/types.h"

namespace kiv::menu {

// The registration of WinMain's step 7 for these classes: LISTBOX, BUTTON,
// DBUTTON, STATIC, EDIT, COMBOBOX, DATECTRL, TIMECTRL, PLANCTRL, IPADDRESS,
// POPMENU, SLIDER, PRESSKEY, TOOLTIP, in this order.
void controls_register();

// Control ids of the gallery.
enum GalleryId {
  GAL_PUSH = 1,     // BUTTON, bordered, BN_PUSHED/UNPUSHED and BN_HOVER/LEAVE
  GAL_LABEL = 2,    // STATIC linked to GAL_PUSH
  GAL_CHECK = 3,    // BUTTON, check box toggled by clicks
  GAL_TOGGLE = 4,   // BUTTON, one-character toggle
  GAL_TEXT = 5,     // STATIC, plain text
  GAL_NUMBER = 6,   // EDIT, numeric 0-9999
  GAL_FIELD = 7,    // EDIT, text field, limit 16, EN_CHANGE
  GAL_LIST = 8,     // LISTBOX, 12 items, 5 rows, scroll bar, browse style
  GAL_COMBO = 9,    // COMBOBOX, 8 items
  GAL_DOUBLE = 10,  // DBUTTON
};

// Opens the gallery (once) with `font` for its controls' texts, its first
// control focused. The window, or null.
winsys::HWND gallery_open(winsys::HFONT font);
void gallery_close();
winsys::HWND gallery_window();
// The gallery as JSON: its controls with their state words, checks,
// selections and texts, the focused control, the browse flag and the
// notifications received (oldest first); null when it is not open.
std::string gallery_json();

// The test socket's word: "gallery open | close | focus ID | clear"
// ("clear" forgets the notifications). The font for "open" is set with
// gallery_set_font.
void gallery_set_font(winsys::HFONT font);
std::string gallery_word(const std::vector<std::string>& args, std::string_view line);

}  // namespace kiv::menu
