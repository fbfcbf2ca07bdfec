// Video output detection and switching: the output detector
// "/dev/vtd_gpio", the thread `bchip_detect` with its small server
// "/tmp/output_detect", and the client side that the network server and
// the end of a switch use.
//
// The output type is the program-wide flag `sys_out_vga` (1 VGA, 0 CVBS).
// A switch runs: a detected change (boot script on "auto") or a user's
// request sets a switching flag; the menu program and the display are
// rebuilt; the menu program reconnects, the network server re-applies the
// output adjustments and calls bchip_switch_done, which clears the flags
// and, when the menu program had been asked to rebuild (switch pending),
// sends message id 2 so that the detector gets its completion request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kiv::local {

// output_detect_msg (12 bytes, little-endian): i32 value, u32 message id,
// u32 user. The first message of a connection registers it: its message
// id is the connection's slot (0-2).
struct output_detect_msg {
  static constexpr size_t kSize = 12;
  int32_t value = 0;
  uint32_t id = 0;
  uint32_t user = 0;
};
void output_detect_msg_encode(const output_detect_msg& m, uint8_t out[output_detect_msg::kSize]);
output_detect_msg output_detect_msg_decode(const uint8_t in[output_detect_msg::kSize]);

enum BchipMsgId : uint32_t {
  BCHIP_OSD_MSG_ID = 0,   // switch request; value -1 toggles VGA / CVBS
  BCHIP_DONE_MSG_ID = 2,  // switch completed: the detector's completion request
};
constexpr int kBchipUserSlots = 3;
constexpr int kBchipRegisterTimeoutMs = 2000;

// What the output detection asks of the main module (installed at start):
// DEC_PLAYBACK_OUTPUT_RESET to the playback module for the output (1 VGA,
// 0 CVBS) and the VGA resolution flag, and 0x20022 to the communication
// manager (the menu program rebuilds its display).
struct bchip_hooks_t {
  std::function<void(uint32_t output, uint32_t resolution)> reinit_osd_dec;
  std::function<void()> reinit_osd_menu;
};
void bchip_set_hooks(bchip_hooks_t hooks);

// The detected output: 0 CVBS, 1 VGA; -1 when the detector is not open or
// does not answer.
int bchip_get_output_type();
// Opens the detector; the output in use: 1 for the script's "vga", 0 for
// "cv", the detected one for "auto" (1 when detection fails).
int bchip_output_open();
// bchip_output_open, then the thread `bchip_detect`. 0, or -1.
int bchip_detect_run();
// Ends the thread and closes the detector (tests).
void bchip_detect_stop();

// Sends {value, id, 3} to "/tmp/output_detect", connecting as
// "/tmp/osd_switch" on first use (registration {0, id, 3}). 1, or -1 when
// the server cannot be reached.
int bchip_send_msg_to(uint32_t id, int32_t value);
// Clears switching[index] (both for -1); a pending switch is then completed
// with message id 2.
void bchip_switch_done(int index);

struct bchip_switch_state_t {
  bool switching_detected = false;  // switching[0]
  bool switching_requested = false; // switching[1]
  bool pending = false;
};
bchip_switch_state_t bchip_switch_state();

}  // namespace kiv::local
