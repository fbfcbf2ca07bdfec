// The GPIO block behind "/dev/gpio": 32 pins with a direction, an output
// level and an input level each. Requests take the 40-byte record
// {u32 port, u32 pin mask, u32 output value, u32 input value, u32 reserved,
//  u32 direction mask, 16 bytes 0}, little-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "board/devices.h"

namespace kiv::board {

constexpr unsigned long kGpioSetDataOutput = 0xc0286708;
constexpr unsigned long kGpioReadDataInput = 0xc0286709;
constexpr unsigned long kGpioSetDataDirect = 0xc028670a;
constexpr size_t kGpioReqSize = 40;

// Board pins.
constexpr uint32_t kPinAlarmOut0 = 0x2000;
constexpr uint32_t kPinAlarmOut1 = 0x4000;
constexpr uint32_t kPinBuzzer = 0x200000;
constexpr uint32_t kPinRs485Dir = 0x400000;
// Alarm inputs on boards without the shift register: pin of input n is
// kPinAlarmIn0 << n; an open contact reads high.
constexpr uint32_t kPinAlarmIn0 = 0x01000000;
constexpr uint32_t kPinAlarmInMask = 0xFF000000;

struct GpioState {
  uint32_t direction = 0;  // bit set: output
  uint32_t output = 0;
  uint32_t input = 0;
  uint64_t buzzer_beeps = 0;  // times the buzzer pin went high
  // Host milliseconds (steady clock) of the buzzer pin's last rise and
  // fall, and how long it has been high in all.
  int64_t buzzer_on_at_ms = 0, buzzer_off_at_ms = 0, buzzer_on_total_ms = 0;
};

class Gpio : public Device {
 public:
  int open(int flags) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;

  GpioState state();
  // Test face: an input pin changes level.
  void set_input(uint32_t mask, bool high);
  // Called (outside the block's lock) with the input levels after each change.
  void set_input_listener(std::function<void(uint32_t)> f);

 private:
  std::mutex lock_;
  GpioState st_;
  std::function<void(uint32_t)> listener_;
};

}  // namespace kiv::board
