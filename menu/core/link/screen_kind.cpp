/*
 * Turns the desktop's size into one table row and copies that row into globals. Until
 * screen_kind_set has run, the kind, flag and offsets hold the NTSC values.
 */
#include "menu/core/link/screen_kind.h"

namespace kiv::menu {

namespace {

// screen_kind_of picks rows by index, so their order must stay.
constexpr screen_kind_row_t kRows[] = {
    {ScreenKind::Vga1024, "VGA 1024", 1, 1024 - 864, 96, "logo_vga_1024"},
    {ScreenKind::Vga800, "VGA 800", 1, 800 - 760, 12, "logo_vga_800"},
    {ScreenKind::Pal, "PAL", 1, 0, 0, "logo_split_P"},
    {ScreenKind::Ntsc, "NTSC", 0, 0, 0, "logo_split_N"},
};

}  // namespace

winsys::RECT scr_rect;
ScreenKind scr_kind = ScreenKind::Ntsc;
int pal_vga_flag = 0;
int scr_off_x = 0;
int scr_off_y = 0;
LiveLayout live_layout = ScreenKind::Ntsc;

const screen_kind_row_t& screen_kind_of(int width, int height) {
  // Widths must match exactly: 1280 x 1024 goes on to the height test and becomes PAL.
  if (width == 1024) return kRows[0];
  if (width == 800) return kRows[1];
  if (height > 500) return kRows[2];
  return kRows[3];
}

void screen_kind_set(const winsys::RECT& screen) {
  scr_rect = screen;
  const screen_kind_row_t& row = screen_kind_of(screen.right - screen.left, screen.bottom - screen.top);
  scr_kind = row.kind;
  pal_vga_flag = row.pal_vga_flag;
  scr_off_x = row.off_x;
  scr_off_y = row.off_y;
  live_layout = row.kind;
}

}  // namespace kiv::menu
