// Pelco-D and Pelco-P frames of the PTZ module.
//   Pelco-D (7 bytes): 0xFF, address, cmd 1, cmd 2, data 1, data 2,
//                      sum of bytes 1-5 modulo 256
//   Pelco-P (8 bytes): 0xA0, address, cmd 1, cmd 2, data 1, data 2, 0xAF,
//                      XOR of bytes 0-6
// A channel keeps its last frame between commands: a command rewrites the
// frame bytes it names and leaves the others as they were, but for a
// pan/tilt or lens start, which builds on a plain frame (the kind table,
// proto::ptz_cmd_apply, shared with the network server's judgement of an
// unproven UDP command). The camera protocol setting picks the frame (1-3
// Pelco-D, 16-18 Pelco-P) and the variant of the special-function table
// (first, second, third value; proto::ptz_special_cmd).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/panel_ptz.h"

namespace kiv::local {

// The protocol of a channel and its column of the special-function table
// (protocol/panel_ptz.h keeps them, with the table, for the network server
// too).
using proto::Pelco;
using proto::pelco_of;
using proto::pelco_variant;

// A channel's last frame.
struct PelcoFrame {
  std::array<uint8_t, 8> b{};
  // Command bytes: cmd 1, cmd 2, data 1, data 2.
  uint8_t* cmd() { return b.data() + 2; }
};

// Applies a control command (op 4 start, 8 stop) to the frame's command
// bytes (proto::ptz_cmd_apply). 0 or the answer's error code (the frame is
// then untouched).
// `moving` is set when the command starts a movement that is repeated
// until stopped (pan/tilt and lens).
uint32_t pelco_apply(uint8_t protocol, const proto::ptz_ctrl_t& c, uint16_t op, PelcoFrame& f, bool& moving);
// Puts the head, the address and the check bytes around the command
// bytes. The frame's length (7 or 8; 0 for no protocol).
size_t pelco_finish(Pelco p, uint8_t address, PelcoFrame& f);
// The frame's length for the protocol (7, 8, or 0).
size_t pelco_length(Pelco p);

}  // namespace kiv::local
