#include "local/ptz_pelco.h"

#include "protocol/module_msg.h"
#include "protocol/return_codes.h"

namespace kiv::local {

using namespace kiv::proto;

namespace {

using Cmd = std::array<uint8_t, 4>;  // cmd 1, cmd 2, data 1, data 2

// Pan/tilt directions: up, down, left, right, up-left, up-right,
// down-left, down-right.
constexpr uint8_t kDirection[8] = {0x08, 0x10, 0x04, 0x02, 0x0C, 0x0A, 0x14, 0x12};
// Lens: iris close, iris open, focus near (cmd 1), focus far, zoom wide,
// zoom tele (cmd 2) for Pelco-D; Pelco-P has focus far on cmd 1.
constexpr uint8_t kLensD[6] = {0x04, 0x02, 0x01, 0x80, 0x40, 0x20};
constexpr int kLensDCmd1 = 3;  // actions below this set cmd 1
constexpr uint8_t kLensP[6] = {0x08, 0x04, 0x02, 0x01, 0x40, 0x20};
constexpr int kLensPCmd1 = 4;
// Preset: set, clear, go to.
constexpr uint8_t kPreset[3] = {0x03, 0x05, 0x07};

// The kind table on the four command bytes.
uint32_t apply(uint8_t protocol, const ptz_ctrl_t& c, uint16_t op, Cmd& cmd, bool& moving) {
  const Pelco p = pelco_of(protocol);
  const uint8_t a = c.action;
  const uint8_t v = c.value;
  switch (c.kind) {
    case PTZ_KIND_PAN_TILT:
      if (op == OP_STOP) {
        cmd = {0, 0, 0, 0};
        return RET_OK;
      }
      if (op != OP_START) return PTZ_ERROR_OP;
      if (a > 7) return PTZ_ERROR_DIRECTION;
      cmd[1] = kDirection[a];
      if (a <= 1) {
        cmd[2] = 0;
        cmd[3] = v;
      } else if (a <= 3) {
        cmd[2] = v;
        cmd[3] = 0;
      } else {
        cmd[2] = v;
        cmd[3] = v;
      }
      moving = true;
      return RET_OK;
    case PTZ_KIND_LENS: {
      if (op == OP_STOP) {
        cmd[0] = 0;
        cmd[1] = 0;
        return RET_OK;
      }
      if (op != OP_START) return PTZ_ERROR_OP;
      if (a > 5) return PTZ_ERROR_LENS;
      const uint8_t* bits = p == Pelco::D ? kLensD : kLensP;
      const int cmd1_below = p == Pelco::D ? kLensDCmd1 : kLensPCmd1;
      cmd[a < cmd1_below ? 0 : 1] = bits[a];
      moving = true;
      return RET_OK;
    }
    case PTZ_KIND_PRESET:
      if (a > 2) return PTZ_ERROR_OP;
      cmd = a == PTZ_PRESET_GO_TO ? ptz_go_to_cmd(v) : Cmd{0, kPreset[a], 0, v};
      return RET_OK;
    case PTZ_KIND_AUX:
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      cmd = {0, uint8_t(op == OP_START ? 0x09 : 0x0B), 0, v};
      return RET_OK;
    case PTZ_KIND_SPECIAL:
      if (a > 2) return PTZ_ERROR_ACTION;
      if (a < 2) {
        cmd = ptz_special_cmd(a == 0 ? PTZ_SPECIAL_5_ACTION_0 : PTZ_SPECIAL_5_ACTION_1, protocol);
        return RET_OK;
      }
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      cmd = ptz_special_cmd(op == OP_START ? PTZ_SPECIAL_5_ACTION_2_ON : PTZ_SPECIAL_5_ACTION_2_OFF, protocol);
      return RET_OK;
    case PTZ_KIND_PATTERN:
      if (a > 1) return PTZ_ERROR_ACTION;
      if (op == OP_START) {
        cmd = {0, uint8_t(a == 0 ? 0x1F : 0x23), 0, 0};
        return RET_OK;
      }
      if (op == OP_STOP) {
        cmd[1] = a == 0 ? 0x21 : 0x00;
        return RET_OK;
      }
      return PTZ_ERROR_OP;
    case PTZ_KIND_SCAN:
    case PTZ_KIND_SPECIAL2:
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      if (c.kind == PTZ_KIND_SCAN)
        cmd = ptz_special_cmd(op == OP_START ? PTZ_SPECIAL_SCAN_ON : PTZ_SPECIAL_SCAN_OFF, protocol);
      else
        cmd = ptz_special_cmd(op == OP_START ? PTZ_SPECIAL_15_ON : PTZ_SPECIAL_15_OFF, protocol);
      return RET_OK;
    default:
      return PTZ_ERROR_KIND;
  }
}

}  // namespace

uint32_t pelco_apply(uint8_t protocol, const ptz_ctrl_t& c, uint16_t op, PelcoFrame& f, bool& moving) {
  const Pelco p = pelco_of(protocol);
  if (p == Pelco::None) return PTZ_ERROR_NO_PROTOCOL;
  Cmd cmd = {f.cmd()[0], f.cmd()[1], f.cmd()[2], f.cmd()[3]};
  bool starts = false;
  const uint32_t r = apply(protocol, c, op, cmd, starts);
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
