// The board's display: the drivers behind "/dev/dvr_disp" and "/dev/dvr_dec"
// and the display's apply on "/dev/dvr_common" (requests and records in
// board/dvr_disp.h), and the monitor they drive.
//
// The LCD controller keeps its parameters as the set calls leave them and
// takes them on the commit selector; the output size follows from the
// committed output kind and resolution. Camera pictures of live windows and
// the displays of decoder slots are staged by their calls and reach the
// screen on an apply (kind 5: everything in the masks, kind 4: the decoder
// slots in the mask).
//
// The monitor: a painter thread keeps the video plane (board/screen.h) up to
// date a few times a second: each shown live window gets its channel's
// camera picture (the camera's scene after the decoder chip's colours, drawn
// at the source size of the window's capture row and scaled into the
// window) with the windows of the overlay device wired to the channel in it
// (board/encoder/overlay.h), a cut camera the chip's blue no-video screen;
// started decoder windows show their slots' pictures, the rest of the
// screen is black.
//
// The LCD panel's mode scripts ("/tarnwell2/scripts/sharp_0.sh" playback,
// "sharp_1.sh" normal) are board commands that record the panel's mode in
// "/board/lcd_panel".
//
// KIV_BOARD_MONITOR=off leaves the monitor unplugged: nothing is painted
// (the benchmark of the recorder's CPU without painting).
//
// Board control: "display" prints what the drivers were given; "screen-sync"
// paints the video plane now and answers once it is painted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board/devices.h"

namespace kiv::board {

class EncoderModel;

struct DispWindow {
  bool shown = false;
  int x = 0, y = 0, w = 0, h = 0;
  int src_w = 0, src_h = 0;
  bool scaler = false;
  bool pal = true;
  bool one = false;  // the only window on the screen
  uint32_t plane = 0;
};

struct DecSlotDisplay {
  bool setup = false;    // SET_CHANNEL_PARAM done on an open descriptor
  bool started = false;
  bool visible = false;
  int x = 0, y = 0, w = 0, h = 0;
  int src_w = 0, src_h = 0, fps = 0;
};

struct DisplayState {
  bool lcd_committed = false;
  uint32_t output = 0;        // 2 VGA, 1 PAL composite, 0 NTSC composite
  uint32_t rate = 0;
  uint32_t in_res = 0, out_res = 0;
  uint32_t planes[3] = {};   // ids handed out, 0 = not asked yet
  uint32_t plane_selectors = 0;  // bit n: selector n set on the display plane
  int width = 0, height = 0;  // the output's size; 0 before a commit
  DispWindow live[8];         // applied, by capture channel
  DecSlotDisplay dec[8];      // applied, by decoder slot
  bool live_pending[8] = {};
  bool dec_pending[8] = {};
  uint64_t applies = 0;
  uint64_t lcd_commits = 0;
};

class DisplayModel;

// Adds "/dev/dvr_disp" and "/dev/dvr_dec", starts the painter and registers
// the control commands. The model also takes the display's apply records of
// "/dev/dvr_common" (display_apply).
std::shared_ptr<DisplayModel> display_start(std::shared_ptr<EncoderModel> enc);
void display_stop();
std::shared_ptr<DisplayModel> display();

// An apply record of the display (kinds 4 and 5). 0, or -1 with errno.
int display_apply(const uint8_t* record);
bool display_apply_kind(uint32_t kind);

DisplayState display_state();
// What "display" prints.
std::string display_report();
// Paints the video plane now; false when no picture was painted within the
// time-out (no output set up yet paints nothing and is not an error).
bool display_sync(int timeout_ms = 5000);

// The panel mode scripts as board commands (the tools server runs them).
void install_display_commands();

}  // namespace kiv::board
