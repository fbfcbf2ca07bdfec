// The display device calls of the multi-window display module: the LCD
// controller and the camera pictures on "/dev/dvr_disp", one descriptor of
// "/dev/dvr_dec" per decoder slot, and the apply on "/dev/dvr_common"
// (records in board/dvr_disp.h). Called from the module's thread only.
#pragma once

#include <cstdint>

namespace kiv::local {

struct WinRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// One capture row: w0 scaler on, w1, w2, w3 source width, w4 source
// height, w5, w6, w7.
struct CaptureRow {
  uint32_t w[8];
};
// The row of a split type 0-5 for the output and video standard.
const CaptureRow& disp_capture_row(bool vga, bool pal, int split);

// Applies every pending display change (kind 5, all masks): 0, or -1 (a
// result below -1 is given as -1).
int disp_apply_all();
// Applies the changes of one decoder slot (kind 4).
int disp_apply_slot(int slot);

// Opens "/dev/dvr_disp" and sets up the LCD, its three planes and the
// display plane's selectors. 0 or -1.
int disp_lcd_setup(bool vga, bool pal);
// The id the driver gave plane 0 at set-up (0 before).
uint32_t disp_plane_id();
// Output resolution: code 0 composite, 1 VGA 800 x 600, 2 VGA 1024 x 768.
int disp_resolution_set(bool vga, bool pal, bool vga_res);
// Shows the camera picture of capture channel `ch` in `r` with the row's
// capture parameters (`one_window`: split type 0), or takes it off. 0 or -1.
int disp_live_set(int ch, bool show, const CaptureRow& row, bool one_window, const WinRect& r, bool pal);

// A decoder slot's descriptor and bitstream window, read by the playback
// engine once the set-up command has been answered.
struct DecSlotDev {
  int fd = -1;
  uint32_t window_bytes = 0;
};
// Opens "/dev/dvr_dec" for the slot and sets its decoder channel up; the
// negative result on failure (the descriptor is closed).
int disp_dec_channel_setup(int slot, DecSlotDev& out);
// DVR_DISP_CONTROL: start (0), stop (1) or move (2) the slot's display.
int disp_dec_control(int fd, uint32_t command, int src_w, int src_h, int fps, const WinRect& r, bool visible, bool pal);
// The slot's picture rectangle.
int disp_dec_rect(int fd, const WinRect& r);
// Closes "/dev/dvr_disp" (module stop, tests).
void disp_close();

}  // namespace kiv::local
