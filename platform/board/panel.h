// The front-panel controller at the far end of the panel's serial line. It
// reads the recorder's 4-byte frames {0x66, action, item, check}: LEDs on and
// off, the remote-control id, a controller reset, and power-off, which cuts
// the board's power.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::board {

class PanelController {
 public:
  // Bytes the recorder wrote on the panel line.
  void feed(const uint8_t* data, size_t n);
  std::string led_report();
  int remote_id();
  int resets();
  void reset();

  // Builds a controller frame {0x88, type, d0..d3, xor} for the recorder.
  static std::vector<uint8_t> frame(uint8_t type, uint8_t d0, uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0);

 private:
  void handle(uint8_t action, uint8_t item);
  std::mutex lock_;
  std::vector<uint8_t> pending_;
  std::map<int, bool> leds_;
  int remote_id_ = 0;
  int resets_ = 0;
};

}  // namespace kiv::board
