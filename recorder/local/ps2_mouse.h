// PS/2 mouse packets as the front panel and the USB mouse deliver them.
// A decoder keeps its state (waiting for the head, dx, dy or the wheel) and
// the last values between calls, so a packet may span two reads or frames:
//   head  must have bit 3 set (other bytes are skipped while waiting);
//         bit 0 left, bit 1 right (these mice have no middle button)
//   dx    signed
//   dy    minus the signed byte (PS/2 counts upwards, the screen downwards)
//   dz    signed, wheel mice only
#pragma once

#include <cstdint>

#include "protocol/panel_ptz.h"

namespace kiv::local {

class Ps2Decoder {
 public:
  // wheel: 4-byte packets (the USB mouse); else 3 (the panel mouse).
  explicit Ps2Decoder(bool wheel) : wheel_(wheel) {}
  // One byte; true when it completed a packet, which event() then holds.
  bool feed(uint8_t b);
  // The last packet: buttons mapped to the event's bits (4 left, 1 right).
  proto::mksvr_mouse_event_t event() const;

 private:
  enum class Want { Head, Dx, Dy, Dz };
  bool wheel_;
  Want want_ = Want::Head;
  uint8_t head_ = 0;
  int dx_ = 0, dy_ = 0, dz_ = 0;
};

}  // namespace kiv::local
