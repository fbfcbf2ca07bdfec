#include "board/gpio.h"

#include <cerrno>

#include "protocol/bytes.h"

namespace kiv::board {

using proto::get_le32;
using proto::put_le32;

int Gpio::open(int) { return make_event_fd(); }

int Gpio::ioctl(int, unsigned long req, void* arg, size_t size) {
  if (req != kGpioSetDataOutput && req != kGpioReadDataInput && req != kGpioSetDataDirect) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr || size != kGpioReqSize) {
    errno = EINVAL;
    return -1;
  }
  auto* r = static_cast<uint8_t*>(arg);
  uint32_t mask = get_le32(r + 4);
  std::lock_guard<std::mutex> lk(lock_);
  switch (req) {
    case kGpioSetDataDirect: {
      uint32_t dir = get_le32(r + 20);
      st_.direction = (st_.direction & ~mask) | (dir & mask);
      return 0;
    }
    case kGpioSetDataOutput: {
      if ((st_.direction & mask) != mask) {
        errno = EINVAL;  // driving pins that are not outputs
        return -1;
      }
      uint32_t value = get_le32(r + 8);
      uint32_t before = st_.output;
      st_.output = (st_.output & ~mask) | (value & mask);
      if (!(before & kPinBuzzer) && (st_.output & kPinBuzzer)) ++st_.buzzer_beeps;
      return 0;
    }
    default:
      put_le32(r + 12, st_.input & mask);
      return 0;
  }
}

void Gpio::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  st_ = GpioState{};
}

GpioState Gpio::state() {
  std::lock_guard<std::mutex> lk(lock_);
  return st_;
}

void Gpio::set_input(uint32_t mask, bool high) {
  std::lock_guard<std::mutex> lk(lock_);
  st_.input = high ? (st_.input | mask) : (st_.input & ~mask);
}

}  // namespace kiv::board
