/*
 * Turns a byte stream into mouse events with a small state machine: want_ says which field the
 * next byte fills. Read event() as soon as feed() returns true, because later bytes overwrite the
 * same fields.
 */
#include "local/ps2_mouse.h"

namespace kiv::local {

namespace {
constexpr uint8_t kHeadMark = 0x08;
constexpr uint8_t kHeadLeft = 0x01;
constexpr uint8_t kHeadRight = 0x02;
}  // namespace

bool Ps2Decoder::feed(uint8_t b) {
  switch (want_) {
    case Want::Head:
      if (!(b & kHeadMark)) return false;
      head_ = b;
      want_ = Want::Dx;
      return false;
    case Want::Dx:
      dx_ = int8_t(b);
      want_ = Want::Dy;
      return false;
    case Want::Dy:
      // Widening before the negation keeps the extreme value: 0x80 is -128 and becomes 128.
      dy_ = -int(int8_t(b));
      if (wheel_) {
        want_ = Want::Dz;
        return false;
      }
      dz_ = 0;
      want_ = Want::Head;
      return true;
    case Want::Dz:
      dz_ = int8_t(b);
      want_ = Want::Head;
      return true;
  }
  return false;
}

proto::mksvr_mouse_event_t Ps2Decoder::event() const {
  proto::mksvr_mouse_event_t e;
  e.dx = dx_;
  e.dy = dy_;
  e.dz = dz_;
  e.buttons = ((head_ & kHeadLeft) ? proto::MOUSE_BUTTON_LEFT : 0) | ((head_ & kHeadRight) ? proto::MOUSE_BUTTON_RIGHT : 0);
  return e;
}

}  // namespace kiv::local
