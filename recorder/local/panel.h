// The front panel (module 15, PANEL_MODULE) and the keyboard/mouse server.
// Threads, all on the panel's serial line that the run-mode probe opened
// (panel_mode.h; the line is opened once for the whole program):
//   panel_read_thr       reads the controller's 7-byte frames; keys, panel
//                        commands and panel mouse packets go to "/tmp/mksvr"
//   mou_kbd_svr          the server "/tmp/mksvr" (mksvr.h)
//   panel_msg_recv       module 15: LED, power-off, remote-id and reset
//                        commands become 4-byte frames on the line
//   panel_proc_msg_recv  the server's panel-command client: 0x88 0x88
//                        asks the communication manager to reset the
//                        administrator
//   usb_mouse_proc       the USB mouse on "/dev/mice"
// docs/panel_ptz.md describes the frames and the events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/panel_ptz.h"

namespace kiv::local {

// Start-up (in this order, results unchecked). The serial descriptor, or
// -1 when a thread cannot be made.
int panel_module_init();
int usb_mouse_start();
// The server's socket of the panel-command client, or -1.
int panel_proc_init();
// Ends the panel's threads and module (tests).
void panel_shutdown();

// ---- pieces of the threads, apart for their tests ----------------------------

// Takes whole frames from the front of buf: a byte that is not a frame head
// is dropped; a frame whose check byte is wrong is dropped whole (7 bytes);
// a good frame goes to on_frame and is dropped. Returns the bytes taken
// (fewer than 7 remain).
size_t panel_frames_take(const uint8_t* buf, size_t n, const std::function<void(const uint8_t* frame)>& on_frame);

// What a router command makes the module write on the line.
struct PanelLedPlan {
  std::vector<std::array<uint8_t, proto::kPanelLedFrameSize>> frames;
  // Each frame written once with a 1 ms pause (the all-off sequence), else
  // twice with a 2 ms pause after each.
  bool once_each = false;
};
PanelLedPlan panel_led_plan(uint32_t cmdTag, uint16_t op, uint16_t channel, uint32_t param);

}  // namespace kiv::local
