#include "protocol/panel_ptz.h"

namespace kiv::proto {

namespace {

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

bool ptz_preset_reserved(uint8_t protocol, uint8_t preset) {
  for (int row = 0; row < PTZ_SPECIAL_ROWS; ++row)
    if (pelco_of(protocol) != Pelco::None && ptz_special_cmd(PtzSpecialRow(row), protocol) == ptz_go_to_cmd(preset))
      return true;
  return false;
}

}  // namespace kiv::proto
