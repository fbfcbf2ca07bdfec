// The menu language: its font, its text descriptor, the two menu palettes,
// and the date and time format words of the date and time controls.
#pragma once

#include "menu/core/lang/lang_desc.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "winsys/device.h"
#include "winsys/types.h"

namespace kiv::menu {

using winsys::HDC;
using winsys::HFONT;

// The menu's font (`menu_font`), the language code its start chose and its
// callers store (`menu_lang`) and the screen's standard (`pal_vga_flag`: 1
// PAL or VGA, 0 NTSC) are the start's (menu/core/link).

// The main window's drawing context, through which titles and the time go
// into the channels' overlay windows; null until the recorder reports ready.
extern HDC osd_dc;
// The current text descriptor.
extern const lang_desc_t* cur_lang_desc;

// For a code 0-20: creates the language's font (height 16, the language's
// face) and, once it exists, makes it `menu_font`, selects it into osd_dc,
// gives it to every window that held the old one and deletes the old one;
// makes the language's descriptor current (PAL/VGA or NTSC by
// pal_vga_flag). A font that cannot be created leaves font and descriptor as
// they are and prints why. Any other code changes nothing. 0 or -1.
int select_language(int code);

// What a language change does beyond select_language; installed by the
// main window and the command dispatch (null: nothing).
struct lang_hooks_t {
  void (*redraw_overlays)() = nullptr;   // every channel whose overlay record is known
  void (*forget_clock_day)() = nullptr;  // so that the next second redraws overlays and clock
  void (*clear_clock_text)() = nullptr;  // the clock STATIC's text to ""
};
void lang_set_hooks(const lang_hooks_t& hooks);

// Installs what the language part gives the menu program's start: the font
// classes, WinMain's step 6 (select_language) and the main window's caption
// (captions[3]), the test socket's words `text X Y HEX` (a text at a point
// of the screen in the menu's font), `text osd CH HEX` (into channel CH's
// overlay as a title), `lang N` (apply_language), `desc KIND ID` and `msg N
// NUMBER` (menu/core/lang/texts.h), and the dump's "lang_desc" (the current
// descriptor's language, standard, the screen's offsets, window rectangles
// and places, and popup and week-day texts).
void lang_install();

// select_language, then the overlays redrawn with the new font, the last day
// of month forgotten and the clock's text cleared. 0 or -1 (the code or its
// font refused: nothing else is done).
int apply_language(int code);

// Loads menu palette 1 (n 1) or 0 (any other n), 244 entries at index 12,
// into the screen of osd_dc; nothing without osd_dc.
constexpr int MENU_PALETTE_FIRST = 12, MENU_PALETTE_SIZE = 244;
void set_menu_palette(int n);
// The palettes as {Y, Cb, Cr, 0} entries.
const winsys::GdPalEntry* menu_palette(int n);

// The date-control style word from the positions of the date order and
// separator lists of the system setup window (an order bit 1, 2 or 4 or-ed
// with a separator bit 0x10, 0x20 or 0x40; a position outside the lists
// counts as the first); the time-control style from the time format
// position: 2 (24 hours) for 0, else 1 (12 hours).
int date_format_code(int order, int separator);
int time_format_code(int index);

}  // namespace kiv::menu
