#include "protocol/panel_ptz.h"

#include "protocol/module_msg.h"
#include "protocol/return_codes.h"

namespace kiv::proto {

namespace {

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
constexpr uint8_t kGoTo = kPreset[PTZ_PRESET_GO_TO];

// One row of the special-function table: a column per protocol variant;
// the first column differs between Pelco-D and Pelco-P where it is given
// twice.
struct Special {
  ptz_cmd_bytes_t d[3];
  ptz_cmd_bytes_t p0;  // Pelco-P's first column
};
constexpr Special kSpecial[PTZ_SPECIAL_ROWS] = {
    /* kind 5 action 0 */ {{{0x02, 0xFF, 0x1E, 0x01}, {0x00, 0x07, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x82}}, {0x05, 0x7F, 0x1E, 0x01}},
    /* kind 5 action 1 */ {{{0x02, 0xFF, 0x1F, 0x01}, {0x00, 0x07, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x83}}, {0x05, 0x7F, 0x1F, 0x01}},
    /* kind 5 action 2 op 4 */ {{{0x00, 0x07, 0x00, 0x63}, {0x00, 0x07, 0x00, 0x5E}, {0x00, 0x07, 0x00, 0x85}}, {0x00, 0x07, 0x00, 0x63}},
    /* kind 5 action 2 op 8 */ {{{0x00, 0x07, 0x00, 0x60}, {0, 0, 0, 0}, {0x00, 0x07, 0x00, 0x8A}}, {0x00, 0x07, 0x00, 0x60}},
    /* kind 14 op 4 */ {{{0x90, 0, 0, 0}, {0x00, 0x07, 0x00, 0x63}, {0x00, 0x07, 0x00, 0x88}}, {0x20, 0, 0, 0}},
    /* kind 14 op 8 */ {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0x00, 0x07, 0x00, 0x8A}}, {0, 0, 0, 0}},
    /* kind 15 op 4 */ {{{0x00, 0x07, 0x00, 0x40}, {0x00, 0x07, 0x00, 0x5F}, {0x00, 0x07, 0x00, 0x91}}, {0x00, 0x07, 0x00, 0x40}},
    /* kind 15 op 8 */ {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0x00, 0x07, 0x00, 0x92}}, {0, 0, 0, 0}},
};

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

ptz_cmd_bytes_t ptz_special_cmd(PtzSpecialRow row, uint8_t protocol) {
  const Pelco p = pelco_of(protocol);
  if (p == Pelco::None || row >= PTZ_SPECIAL_ROWS) return {0, 0, 0, 0};
  const int variant = pelco_variant(protocol);
  if (variant == 0 && p == Pelco::P) return kSpecial[row].p0;
  return kSpecial[row].d[variant];
}

namespace {

// Whether the command bytes are those of one of the protocol's special
// functions, but for the rows that are a stop.
bool special_function_cmd(uint8_t protocol, const ptz_cmd_bytes_t& cmd) {
  if (pelco_of(protocol) == Pelco::None || (cmd[0] == 0 && cmd[1] == 0)) return false;
  for (int row = 0; row < PTZ_SPECIAL_ROWS; ++row)
    if (ptz_special_cmd(PtzSpecialRow(row), protocol) == cmd) return true;
  return false;
}

}  // namespace

bool ptz_preset_reserved(uint8_t protocol, uint8_t preset) {
  return special_function_cmd(protocol, ptz_go_to_cmd(preset));
}

bool ptz_cmd_lasting(uint8_t protocol, const ptz_cmd_bytes_t& cmd) {
  if ((cmd[1] & 1) != 0 && cmd[1] != kGoTo) return true;
  return special_function_cmd(protocol, cmd);
}

uint32_t ptz_cmd_apply(uint8_t protocol, const ptz_ctrl_t& c, uint16_t op, ptz_cmd_bytes_t& out, bool& moving) {
  const Pelco p = pelco_of(protocol);
  if (p == Pelco::None) return PTZ_ERROR_NO_PROTOCOL;
  const uint8_t a = c.action;
  const uint8_t v = c.value;
  ptz_cmd_bytes_t cmd = out;
  bool starts = false;
  switch (c.kind) {
    case PTZ_KIND_PAN_TILT:
      if (op == OP_STOP) {
        cmd = {0, 0, 0, 0};
        break;
      }
      if (op != OP_START) return PTZ_ERROR_OP;
      if (a > 7) return PTZ_ERROR_DIRECTION;
      // cmd 1 cleared: nothing another command left goes with the movement.
      if (a <= 1)
        cmd = {0, kDirection[a], 0, v};
      else if (a <= 3)
        cmd = {0, kDirection[a], v, 0};
      else
        cmd = {0, kDirection[a], v, v};
      starts = true;
      break;
    case PTZ_KIND_LENS: {
      if (op == OP_STOP) {
        cmd[0] = 0;
        cmd[1] = 0;
        break;
      }
      if (op != OP_START) return PTZ_ERROR_OP;
      if (a > 5) return PTZ_ERROR_LENS;
      const uint8_t* bits = p == Pelco::D ? kLensD : kLensP;
      const int cmd1_below = p == Pelco::D ? kLensDCmd1 : kLensPCmd1;
      // One bit on a plain frame.
      cmd = {0, 0, 0, 0};
      cmd[a < cmd1_below ? 0 : 1] = bits[a];
      starts = true;
      break;
    }
    case PTZ_KIND_PRESET:
      if (a > 2) return PTZ_ERROR_OP;
      cmd = a == PTZ_PRESET_GO_TO ? ptz_go_to_cmd(v) : ptz_cmd_bytes_t{0, kPreset[a], 0, v};
      break;
    case PTZ_KIND_AUX:
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      cmd = {0, uint8_t(op == OP_START ? 0x09 : 0x0B), 0, v};
      break;
    case PTZ_KIND_SPECIAL:
      if (a > 2) return PTZ_ERROR_ACTION;
      if (a < 2) {
        cmd = ptz_special_cmd(a == 0 ? PTZ_SPECIAL_5_ACTION_0 : PTZ_SPECIAL_5_ACTION_1, protocol);
        break;
      }
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      cmd = ptz_special_cmd(op == OP_START ? PTZ_SPECIAL_5_ACTION_2_ON : PTZ_SPECIAL_5_ACTION_2_OFF, protocol);
      break;
    case PTZ_KIND_PATTERN:
      if (a > 1) return PTZ_ERROR_ACTION;
      if (op == OP_START) {
        cmd = {0, uint8_t(a == 0 ? 0x1F : 0x23), 0, 0};
        break;
      }
      if (op == OP_STOP) {
        cmd[1] = a == 0 ? 0x21 : 0x00;
        break;
      }
      return PTZ_ERROR_OP;
    case PTZ_KIND_SCAN:
    case PTZ_KIND_SPECIAL2:
      if (op != OP_START && op != OP_STOP) return PTZ_ERROR_OP;
      if (c.kind == PTZ_KIND_SCAN)
        cmd = ptz_special_cmd(op == OP_START ? PTZ_SPECIAL_SCAN_ON : PTZ_SPECIAL_SCAN_OFF, protocol);
      else
        cmd = ptz_special_cmd(op == OP_START ? PTZ_SPECIAL_15_ON : PTZ_SPECIAL_15_OFF, protocol);
      break;
    default:
      return PTZ_ERROR_KIND;
  }
  out = cmd;
  moving = starts;
  return RET_OK;
}

}  // namespace kiv::proto
