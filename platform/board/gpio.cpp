/*
 * Models the GPIO block as one state record behind one lock, shared by the device requests and the
 * test calls. Pins must be made outputs before a request can drive them. Input levels change only
 * through set_input and reset; a read request just reports them.
 */
#include "board/gpio.h"

#include <cerrno>
#include <chrono>

#include "protocol/bytes.h"

namespace kiv::board {

using proto::get_le32;
using proto::put_le32;

namespace {
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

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
      // Only the masked pins change: direction 0x2000 with mask and value 0x4000 becomes 0x6000.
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
      // Only edges count, so writing 1 to a pin already high adds no beep. The total grows at the
      // fall, so a sound still running is not in it yet.
      if (!(before & kPinBuzzer) && (st_.output & kPinBuzzer)) {
        ++st_.buzzer_beeps;
        st_.buzzer_on_at_ms = now_ms();
      } else if ((before & kPinBuzzer) && !(st_.output & kPinBuzzer)) {
        st_.buzzer_off_at_ms = now_ms();
        st_.buzzer_on_total_ms += st_.buzzer_off_at_ms - st_.buzzer_on_at_ms;
      }
      return 0;
    }
    default:
      // The answer goes into the caller's own record, with pins outside the mask as 0.
      put_le32(r + 12, st_.input & mask);
      return 0;
  }
}

void Gpio::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  st_ = GpioState{};
  st_.input = kPinAlarmInMask;
}

GpioState Gpio::state() {
  std::lock_guard<std::mutex> lk(lock_);
  return st_;
}

void Gpio::set_input(uint32_t mask, bool high) {
  std::function<void(uint32_t)> f;
  uint32_t level;
  {
    std::lock_guard<std::mutex> lk(lock_);
    st_.input = high ? (st_.input | mask) : (st_.input & ~mask);
    level = st_.input;
    f = listener_;
  }
  // Called on a copy after the lock is released, so the listener can call state() without
  // deadlock.
  if (f) f(level);
}

void Gpio::set_input_listener(std::function<void(uint32_t)> f) {
  std::lock_guard<std::mutex> lk(lock_);
  listener_ = std::move(f);
}

}  // namespace kiv::board
