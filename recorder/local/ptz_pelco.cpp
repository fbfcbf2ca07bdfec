/*
 * Builds Pelco frames in two steps: pelco_apply() changes the command bytes, then pelco_finish()
 * adds the framing and must run after each change so that the check byte matches.
 */
#include "local/ptz_pelco.h"

#include "protocol/return_codes.h"

namespace kiv::local {

using namespace kiv::proto;

uint32_t pelco_apply(uint8_t protocol, const ptz_ctrl_t& c, uint16_t op, PelcoFrame& f, bool& moving) {
  // Working on a copy leaves f and moving untouched when the command is refused.
  ptz_cmd_bytes_t cmd = {f.cmd()[0], f.cmd()[1], f.cmd()[2], f.cmd()[3]};
  bool starts = false;
  const uint32_t r = ptz_cmd_apply(protocol, c, op, cmd, starts);
  if (r != RET_OK) return r;
  for (size_t i = 0; i < cmd.size(); ++i) f.cmd()[i] = cmd[i];
  moving = starts;
  return RET_OK;
}

size_t pelco_length(Pelco p) { return p == Pelco::D ? 7 : p == Pelco::P ? 8 : 0; }

size_t pelco_finish(Pelco p, uint8_t address, PelcoFrame& f) {
  auto& b = f.b;
  if (p == Pelco::D) {
    b[0] = 0xFF;
    b[1] = address;
    // The cast keeps the low byte: 0x01 + 0x00 + 0x08 + 0x00 + 0xFF is 0x108, stored as 0x08.
    b[6] = uint8_t(b[1] + b[2] + b[3] + b[4] + b[5]);
  } else if (p == Pelco::P) {
    b[0] = 0xA0;
    b[1] = address;
    b[6] = 0xAF;
    b[7] = uint8_t(b[0] ^ b[1] ^ b[2] ^ b[3] ^ b[4] ^ b[5] ^ b[6]);
  }
  return pelco_length(p);
}

}  // namespace kiv::local
