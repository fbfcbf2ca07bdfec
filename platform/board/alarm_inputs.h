// The alarm inputs of the board: eight contacts read through a shift
// register ("/dev/hc165") on most boards, or through GPIO pins with an
// interrupt device ("/dev/fgpio_int") on the others.
//
// A contact that is open reads 1 (pulled up), a closed one 0; the board
// starts with every contact open. Board control closes and opens them
// (`kiv_board alarm-in N close|open`), on both paths at once.
//
// "/dev/hc165": ioctl 0xc004681e reads the u32 input word (bit n = input n)
// and notes it as read by that descriptor; ioctl 0xc004681f with u32 10
// starts the driver's polling; then each 4-byte read returns the word once
// it differs from the one that descriptor last read (it blocks until then;
// EAGAIN with O_NONBLOCK).
//
// "/dev/fgpio_int": ioctl 0xc00c671e with {u32 pin mask, u32 0, u32 1}
// enables the interrupt of those pins; each 4-byte read returns the bits of
// the enabled pins whose level changed since that descriptor last read.
#pragma once

#include <cstdint>
#include <memory>

#include "board/change_device.h"
#include "board/gpio.h"

namespace kiv::board {

constexpr unsigned long kHc165GetValue = 0xc004681e;
constexpr unsigned long kHc165StartPolling = 0xc004681f;
constexpr unsigned long kFgpioIntEnable = 0xc00c671e;
constexpr size_t kFgpioIntReqSize = 12;
constexpr int kAlarmInputs = 8;

struct Hc165Seen {
  bool polling = false;
  uint32_t last = 0;
};

class Hc165Model : public ChangeDevice<Hc165Seen> {
 public:
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;
  // Board face: contact n closes (reads 0) or opens (reads 1).
  void set_contact(int n, bool closed);
  uint32_t word();

 protected:
  void opened_locked(Hc165Seen& s) override { s.last = word_; }
  bool pending_locked(const Hc165Seen& s) const override { return s.polling && s.last != word_; }
  size_t take_locked(Hc165Seen& s, uint8_t* buf, size_t n) override;

 private:
  uint32_t word_ = 0xFF;
};

struct FgpioSeen {
  uint32_t mask = 0;
  uint32_t last = 0;
};

class FgpioIntModel : public ChangeDevice<FgpioSeen> {
 public:
  explicit FgpioIntModel(std::shared_ptr<Gpio> gpio) : gpio_(std::move(gpio)) {}
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  // The GPIO block's input levels changed.
  void inputs_changed(uint32_t level);

 protected:
  void opened_locked(FgpioSeen& s) override { s.last = level_; }
  bool pending_locked(const FgpioSeen& s) const override { return ((s.last ^ level_) & s.mask) != 0; }
  size_t take_locked(FgpioSeen& s, uint8_t* buf, size_t n) override;

 private:
  std::shared_ptr<Gpio> gpio_;
  uint32_t level_ = 0;
};

// Adds both devices over the board's GPIO block and the control command.
void alarm_inputs_add_devices(const std::shared_ptr<Gpio>& gpio);
std::shared_ptr<Hc165Model> hc165();

}  // namespace kiv::board
