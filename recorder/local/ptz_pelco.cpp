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

// The special-function table: one row per entry, one column per variant;
// the first column differs between Pelco-D and Pelco-P where it is given
// twice.
struct Special {
  Cmd d[3];
  Cmd p0;  // Pelco-P's first column
};
enum SpecialRow { K5A0, K5A1, K5A2_ON, K5A2_OFF, K14_ON, K14_OFF, K15_ON, K15_OFF };
constexpr Special kSpecial[] = {
    /* kind 5 action 0 */ {{{0x02, 0xFF, 0x1E, 0x01}, {0x00, 0x07, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x82}}, {0x05, 0x7F, 0x1E, 0x01}},
    /* kind 5 action 1 */ {{{0x02, 0xFF, 0x1F, 0x01}, {0x00, 0x07, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x83}}, {0x05, 0x7F, 0x1F, 0x01}},
    /* kind 5 action 2 op 4 */ {{{0x00, 0x07, 0x00, 0x63}, {0x00, 0x07, 0x00, 0x5E}, {0x00, 0x07, 0x00, 0x85}}, {0x00, 0x07, 0x00, 0x63}},
    /* kind 5 action 2 op 8 */ {{{0x00, 0x07, 0x00, 0x60}, {0, 0, 0, 0}, {0x00, 0x07, 0x00, 0x8A}}, {0x00, 0x07, 0x00, 0x60}},
    /* kind 14 op 4 */ {{{0x90, 0, 0, 0}, {0x00, 0x07, 0x00, 0x63}, {0x00, 0x07, 0x00, 0x88}}, {0x20, 0, 0, 0}},
    /* kind 14 op 8 */ {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0x00, 0x07, 0x00, 0x8A}}, {0, 0, 0, 0}},
    /* kind 15 op 4 */ {{{0x00, 0x07, 0x00, 0x40}, {0x00, 0x07, 0x00, 0x5F}, {0x00, 0x07, 0x00, 0x91}}, {0x00, 0x07, 0x00, 0x40}},
    /* kind 15 op 8 */ {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0x00, 0x07, 0x00, 0x92}}, {0, 0, 0, 0}},
};

Cmd special(SpecialRow row, Pelco p, int variant) {
  if (variant == 0 && p == Pelco::P) return kSpecial[row].p0;
  return kSpecial[row].d[variant];
}

// The kind table on the four command bytes.
uint32_t apply(Pelco p, int variant, const ptz_ctrl_t& c, uint16_t op, Cmd& cmd, bool& moving) {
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
      cmd = {0, kPreset[a], 0, v};
      return RET_OK;
    case PTZ_KIND_AUX:
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      cmd = {0, uint8_t(op == OP_START ? 0x09 : 0x0B), 0, v};
      return RET_OK;
    case PTZ_KIND_SPECIAL:
      if (a > 2) return PTZ_ERROR_ACTION;
      if (a < 2) {
        cmd = special(a == 0 ? K5A0 : K5A1, p, variant);
        return RET_OK;
      }
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      cmd = special(op == OP_START ? K5A2_ON : K5A2_OFF, p, variant);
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
        cmd = special(op == OP_START ? K14_ON : K14_OFF, p, variant);
      else
        cmd = special(op == OP_START ? K15_ON : K15_OFF, p, variant);
      return RET_OK;
    default:
      return PTZ_ERROR_KIND;
  }
}

}  // namespace

Pelco pelco_of(uint8_t protocol) {
  if (protocol >= 1 && protocol <= 3) return Pelco::D;
  if (protocol >= 16 && protocol <= 18) return Pelco::P;
  return Pelco::None;
}

int pelco_variant(uint8_t protocol) {
  switch (pelco_of(protocol)) {
    case Pelco::D: return protocol - 1;
    case Pelco::P: return protocol - 16;
    default: return 0;
  }
}

uint32_t pelco_apply(uint8_t protocol, const ptz_ctrl_t& c, uint16_t op, PelcoFrame& f, bool& moving) {
  const Pelco p = pelco_of(protocol);
  if (p == Pelco::None) return PTZ_ERROR_NO_PROTOCOL;
  Cmd cmd = {f.cmd()[0], f.cmd()[1], f.cmd()[2], f.cmd()[3]};
  bool starts = false;
  const uint32_t r = apply(p, pelco_variant(protocol), c, op, cmd, starts);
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
