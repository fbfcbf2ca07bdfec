// The multi-window display module (MULTI_WIN_MODULE, id 14): the local
// monitor's picture. In normal mode the cameras' live pictures in a split
// layout, in playback mode the decoder slots' pictures in their own layout.
// Commands (`wm_cmd_t`, protocol/wm_cmd.h) come from the router as the body
// of MULTIWIN_CMD (no answer) and from the video playback engine over a
// private socket pair (one u32 answer each). See docs/display.md.
#pragma once

#include <cstdint>

#include "local/disp_dev.h"
#include "protocol/wm_cmd.h"

namespace kiv::local {

// Windows per page, cells per row and the first window of a page of each
// split type 0-5 (pages of split type 3 start at 0, 7, 15, 23).
int wm_split_windows(int split);
int wm_split_cells(int split);
int wm_split_pages(int split);
int wm_page_first(int split, int page);

// The rectangle of cell `cell` of split type `split` in the screen rectangle.
WinRect win_rect(const WinRect& screen, int split, int cell);

// Creates the module: the socket pair, "/dev/dvr_common", the layout
// (split type 3, page 0) on the LCD, the stored colours on the chips, the
// router link and the thread `multiwin_msg_recv`. 0 or -1.
int multiwin_module_init();
// The part of it before the router link (tests drive the commands without
// the module's thread). 0 or -1.
int multiwin_layout_start();
void multiwin_module_stop();

// Executes one command on the module's thread (the socket pair and the
// router call it; tests call it directly while no thread runs).
int wm_command_proc(const proto::wm_cmd_t& cmd);

// The playback engine's end of the socket pair (-1 before the start).
int multiwin_engine_fd();
// A decoder slot's descriptor and window size, filled by command 20; read
// by the engine only after that command has been answered.
DecSlotDev multiwin_dec_slot(int slot);

// The layout as the module keeps it (tests and diagnostics).
struct WmLayoutView {
  bool mode_normal = true;
  int live_split = -1, live_page = -1;
  int pb_split = -1, pb_page = -1;
  WinRect screen;
  bool vga = true, vga_res = true, pal = true;
  uint8_t live_channel[32] = {};  // 0xFF: none
  bool live_on[32] = {};
  uint32_t live_attr[32] = {};
  bool displayed[8] = {};
  int pb_channel[8] = {};
  bool pb_active[8] = {}, pb_started[8] = {}, pb_blank[8] = {};
  uint32_t pending_apply = 0;
  bool deferred = false;
};
WmLayoutView wm_layout();

}  // namespace kiv::local
