// The menu program's screen driver (docs/menu_screen.md): the screen-device
// table `scrdev` the engine opens, the framebuffer record `fb_psd` with its
// 16-bit subdriver, the palette (given in YCbCr, index 8 the colour key),
// the hardware cursor, and the eight channel text overlays "/dev/fosd%d1"
// with their two windows each (0 the title as glyph cells, 1 the time as
// text).
//
// Everything runs on the menu program's one thread; nothing is locked.
#pragma once

#include <cstdint>

#include "protocol/config_records.h"
#include "winsys/device.h"

namespace kiv::menu {

using winsys::PSD;

// The screen device the engine opens (MwDrivers::screen).
extern winsys::ScreenDevice scrdev;
// The framebuffer as the subdriver draws it, made from scrdev at open.
extern winsys::ScreenDevice fb_psd;

// The palette in RGB, filled by osdfb_setpalette; zero at start.
struct osd_rgb_t {
  uint8_t r = 0, g = 0, b = 0, zero = 0;
};
extern osd_rgb_t osd_rgb_table[256];
// The system palette GdOpenScreen loads (Y, Cb, Cr).
extern const winsys::GdPalEntry osd_system_palette[12];

// ---- The overlays -----------------------------------------------------------------

constexpr int kOsdWindows = 8;
// The longest text a window takes (its 128-byte field ends with a 0), and
// so the most title cells (their codes 'a' + k stay clear of the clock
// characters).
constexpr int kOsdMaxChars = 127;
extern int osd_fd[kOsdWindows];         // device n, -1 when not set up
extern int osd_win_dev[kOsdWindows];    // the device of overlay window i (i at open)
extern int osd_win_shown[kOsdWindows];  // 1 once window i's time was placed
extern int osd_win_cells[kOsdWindows];  // window i's title cells
// The video's lines (560 or 460 by the video standard; 0 until known, then
// taken as 480).
extern int osd_video_lines;
// The eight per-channel overlay records that place the texts; the caller
// keeps them. None: all positions 0.
void osdfb_set_overlay_records(const proto::cfg_osd_overlay_t* records);
const proto::cfg_osd_overlay_t* osdfb_overlay_records();

// ---- The slots ----------------------------------------------------------------------

PSD osdfb_open(PSD psd);
void osdfb_close(PSD psd);
void osdfb_getscreeninfo(PSD psd, winsys::GdScreenInfo* info);
void osdfb_setpalette(PSD psd, int first, int count, const winsys::GdPalEntry* pal);
void osdfb_drawpixel(PSD psd, int x, int y, winsys::GdPixel c);
winsys::GdPixel osdfb_readpixel(PSD psd, int x, int y);
void osdfb_drawhorzline(PSD psd, int x1, int x2, int y, winsys::GdPixel c);
void osdfb_drawvertline(PSD psd, int x, int y1, int y2, winsys::GdPixel c);
void osdfb_fillrect(PSD psd, int x1, int y1, int x2, int y2, winsys::GdPixel c);
void osdfb_drawarea(PSD psd, const winsys::GdDrawArea* area);
void osdfb_hidecursor(PSD psd);
void osdfb_movecursor(int x, int y);
// The cursor as the driver last told the framebuffer (tests).
bool osdfb_cursor_hidden();

int osdfb_osdtext(const winsys::osd_text_req_t* req);
int osdfb_osdclear(PSD psd, int window);
int osdfb_osdsetwin(int window, int x, int y, int cells, const uint8_t* glyphs);

// Where a text of `w` pixels at (x, y) of a channel's overlay record goes on
// a picture of size code `code`, in ten-thousandths of the picture.
struct OsdPlace {
  int x = 0, y = 0;
};
OsdPlace osd_place(int x, int y, int code, int video_lines, int w);
// The width and height of such a text (`w` pixels, one glyph row high) on
// that picture, in ten-thousandths of the picture.
OsdPlace osd_extent(int code, int video_lines, int w);

// The engine's screen open on this board (MwBoardHooks::open_screen): Open,
// GetScreenInfo, and on a palette screen the system palette.
PSD GdOpenScreen(PSD psd);

}  // namespace kiv::menu
