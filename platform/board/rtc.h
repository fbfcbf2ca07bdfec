// The board's real-time clock: a ds1307 chip on the I2C bus (address 0xD0)
// and its driver's device "/dev/rtc", which appears once the driver module
// "ds1307" is loaded and the chip answered.
//
// The chip keeps running while the board is off: its time is kept as an
// offset from the host's clock in "/board/rtc.offset" (seconds), so it
// survives recorder restarts. On the very first power-on it starts at the
// system time. KIV_BOARD_RTC=absent builds a board without the chip.
//
// The driver's requests take the record of nine little-endian s32 {seconds,
// minutes, hours, day of month, month, year, weekday, day of year, daylight}.
// This driver counts years from 2000 in both directions and reports months
// 1-12 but takes them 0-11 when the time is set.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include "board/devices.h"

namespace kiv::board {

constexpr unsigned long kRtcRdTime = 0x80247009;
constexpr unsigned long kRtcSetTime = 0x4024700A;
constexpr size_t kRtcRecordSize = 36;
constexpr uint8_t kDs1307Addr = 0xD0;

// The chip's time keeping, shared by "/dev/rtc" and the chip's I2C registers.
class RtcChip {
 public:
  explicit RtcChip(bool present);
  bool present() const { return present_; }
  // Chip time, seconds since the epoch (UTC).
  time_t now();
  void set(time_t t);

  // The chip's registers 0-7 in BCD and its 56 bytes of RAM.
  uint8_t reg(uint8_t r);
  void set_reg(uint8_t r, uint8_t v);

 private:
  int64_t load_offset();
  std::mutex lock_;
  bool present_;
  uint8_t control_ = 0;
  uint8_t ram_[56] = {};
};

class Rtc : public Device {
 public:
  explicit Rtc(std::shared_ptr<RtcChip> chip) : chip_(std::move(chip)) {}
  int open(int flags) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;

 private:
  std::shared_ptr<RtcChip> chip_;
};

// True when "/proc/modules" lists the module.
bool module_loaded(const char* name);

}  // namespace kiv::board
