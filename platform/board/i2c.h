// The I2C bus behind "/dev/i2c-0". Each chip is a register file at its
// 8-bit address (the write address; a read uses address + 1): a write
// message sets the register pointer with its first byte and writes the
// following bytes to consecutive registers; a read message reads from the
// register pointer on. A message to an address where no chip answers fails
// with EREMOTEIO.
//
// The bus driver's combined request 0x707 takes one message record of 24
// bytes, little-endian: 0 u8 address, 1 u8 direction (0 write, 1 read),
// 2 u16 length, 4 u32 0, 8 u64 the caller's data buffer, 16 u32 time-out
// (80), 20 u32 retries (1 for a read).
//
// Chips on this board: the ds1307 clock at 0xD0, and two video decoder chips
// chosen by KIV_BOARD_DECODER: "nvp1104" at 0x70 and 0x72, or a TW286x
// ("tw2864", the default, "tw2865", "tw2866", "tw2867") at 0x50 and 0x52,
// with their power-on register values (board/decoder_chips.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "board/devices.h"
#include "board/rtc.h"

namespace kiv::board {

constexpr unsigned long kI2cRdwr = 0x707;
constexpr size_t kI2cReqSize = 24;

class I2cBus : public Device {
 public:
  explicit I2cBus(std::shared_ptr<RtcChip> rtc);
  int open(int flags) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;

  // Test face.
  void add_chip(uint8_t addr);
  void remove_chip(uint8_t addr);
  bool has_chip(uint8_t addr);
  // -1 when no chip answers at the address.
  int reg(uint8_t addr, uint8_t r);
  bool set_reg(uint8_t addr, uint8_t r, uint8_t v);
  // Decoder chips fitted: "nvp1104" or a TW286x name.
  static std::string decoder_from_env();
  // Called before each write message to a chip other than the clock (the
  // sound model renders what played under the old audio route).
  void set_write_hook(std::function<void()> hook);
  // Called after registers of a chip other than the clock were written
  // (the decoder chips' picture follows its registers).
  void set_change_hook(std::function<void(uint8_t addr)> hook);
  // A copy of a chip's 256 registers; false when no chip answers there.
  bool regs(uint8_t addr, uint8_t out[256]);

 private:
  struct Chip {
    uint8_t regs[256] = {};
    uint8_t ptr = 0;
  };
  bool write_msg(uint8_t addr, const uint8_t* data, size_t n);
  bool read_msg(uint8_t addr, uint8_t* data, size_t n);
  void changed(uint8_t addr);

  std::mutex lock_;
  std::shared_ptr<RtcChip> rtc_;
  uint8_t rtc_ptr_ = 0;
  std::map<uint8_t, Chip> chips_;
  std::function<void()> write_hook_;
  std::function<void(uint8_t)> change_hook_;
};

}  // namespace kiv::board
