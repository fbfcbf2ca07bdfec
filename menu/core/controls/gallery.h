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
  GAL_SLIDER = 11,  // SLIDER 0-100, SLN and hover notifications; the tip shows over its thumb
  GAL_BUDDY = 12,   // STATIC, the slider's buddy
  GAL_KEY = 13,     // PRESSKEY "A"
  GAL_SPACE = 14,   // PRESSKEY " " (the space image)
  GAL_BACK = 15,    // PRESSKEY, the backspace image
  GAL_IP = 16,      // IPADDRESS 192.168.1.10
  GAL_DATE = 17,    // DATECTRL 2012-02-28, style 0x11 (date_format_code(0, 0))
  GAL_TIME = 18,    // TIMECTRL 13:05:09, style 1 (time_format_code(1): 12-hour)
  GAL_PLAN = 19,    // PLANCTRL 23:30
  GAL_TIP = 20,     // TOOLTIP
  GAL_MENU = 21,    // POPMENU (a popup owned by the gallery), opened by a right click on the gallery
  GAL_SUBMENU = 22, // POPMENU, the submenu of GAL_MENU's row 3
};
// The popup menu's command ids (GAL_MENU: 101, 102 grayed, the submenu row
// 103, 104; GAL_SUBMENU: 201, 202).
constexpr int GAL_MENU_FIRST = 101, GAL_SUBMENU_FIRST = 201;

// Opens the gallery (once) with `font` for its controls' texts, its first
// control focused. The window, or null.
winsys::HWND gallery_open(winsys::HFONT font);
void gallery_close();
winsys::HWND gallery_window();
// The gallery as JSON: its controls with their state words, checks,
// selections and texts, the focused control, the browse flag and the
// notifications received (oldest first); null when it is not open.
std::string gallery_json();

// The test socket's word: "gallery open | close | focus ID | clear |
// popup X Y" ("clear" forgets the notifications; "popup" opens the popup
// menu at a screen point as a right click does). The font for "open" is set with
// gallery_set_font.
void gallery_set_font(winsys::HFONT font);
std::string gallery_word(const std::vector<std::string>& args, std::string_view line);

}  // namespace kiv::menu
