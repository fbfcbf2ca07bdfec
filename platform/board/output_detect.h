// The output detector behind "/dev/vtd_gpio": which monitor is plugged in,
// a VGA monitor or a composite (CVBS) television.
//
// Opened read-write. ioctl 0x80046d1e fills a u32 with the detected output
// (0 CVBS, 1 VGA); ioctl 0x80046d1f (no argument) tells the detector that a
// switch of the output has been completed (counted). A read of 4 bytes
// returns the detected output once it differs from what that descriptor last
// saw (from its open on); it blocks until then (EAGAIN with O_NONBLOCK), and
// the descriptor is readable exactly while it differs.
//
// Board control: "output vga|cvbs" plugs the other monitor; "output" shows
// the detected output and the completions counted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "board/change_device.h"

namespace kiv::board {

constexpr unsigned long kVtdGetOutput = 0x80046d1e;
constexpr unsigned long kVtdSwitchDone = 0x80046d1f;
constexpr uint32_t kOutputCvbs = 0;
constexpr uint32_t kOutputVga = 1;

struct OutputDetectState {
  uint32_t output = kOutputVga;
  uint64_t completions = 0;
  uint64_t changes = 0;
  int opens = 0;
};

// What one descriptor of "/dev/vtd_gpio" has read.
struct OutputSeen {
  uint32_t output = 0;
};

class OutputDetector : public ChangeDevice<OutputSeen> {
 public:
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;

  // The board's face: the monitor plugged in now.
  void set_output(uint32_t output);
  OutputDetectState state();

 protected:
  void opened_locked(OutputSeen& s) override;
  void closed_locked(OutputSeen& s) override;
  bool pending_locked(const OutputSeen& s) const override { return s.output != st_.output; }
  size_t take_locked(OutputSeen& s, uint8_t* buf, size_t n) override;

 private:
  OutputDetectState st_;
};

// Adds "/dev/vtd_gpio" and the board control command "output".
std::shared_ptr<OutputDetector> output_detect_add_device();

}  // namespace kiv::board
