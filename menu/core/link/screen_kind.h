// The screen kind, fixed at start from the desktop's size, and what goes
// with it: `pal_vga_flag`, the offsets `scr_off_x`, `scr_off_y` added to
// every window rectangle of the menu layout tables, the live layout table
// and the name of the split logo.
//
// | kind     | test, in this order | pal_vga_flag | offsets   | split logo      |
// | VGA 1024 | width = 1024        | 1            | (160, 96) | "logo_vga_1024" |
// | VGA 800  | width = 800         | 1            | (40, 12)  | "logo_vga_800"  |
// | PAL      | height > 500        | 1            | (0, 0)    | "logo_split_P"  |
// | NTSC     | otherwise           | 0            | (0, 0)    | "logo_split_N"  |
#pragma once

#include "winsys/types.h"

namespace kiv::menu {

enum class ScreenKind { Vga1024, Vga800, Pal, Ntsc };

struct screen_kind_row_t {
  ScreenKind kind;
  const char* name;  // "VGA 1024", "VGA 800", "PAL", "NTSC"
  int pal_vga_flag;
  int off_x;
  int off_y;
  const char* split_logo;
};

// The row for a screen of this size.
const screen_kind_row_t& screen_kind_of(int width, int height);

// Set once at start (WinMain step 2).
extern winsys::RECT scr_rect;
extern ScreenKind scr_kind;
extern int pal_vga_flag;
extern int scr_off_x;
extern int scr_off_y;
// The live view's layout table follows the screen kind.
using LiveLayout = ScreenKind;
extern LiveLayout live_layout;

// Takes the screen rectangle and sets the kind, flag, offsets and layout.
void screen_kind_set(const winsys::RECT& screen);

}  // namespace kiv::menu
