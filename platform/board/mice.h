// "/dev/mice": the board's USB mouse as the kernel's mouse multiplexer
// shows it, a PS/2 wheel mouse. Each open is a client of its own. Bytes
// written are PS/2 commands; the answer to a write is the answer to its last
// byte (0xFA, and for "get id" 0xFA and the id). The sample-rate sequence
// 200, 100, 80 switches the client to wheel packets (4 bytes, id 3);
// before it packets are 3 bytes. Moves come from board control
// ("kiv_board mouse DX DY [DZ] [left|right|none]").
//
// PS/2 packet: head = 0x08 | left (bit 0) | right (bit 1) | x sign (bit 4)
// | y sign (bit 5); dx; dy (positive up); in wheel mode dz (-8..7).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"
#include "board/devices.h"

namespace kiv::board {

constexpr uint8_t kPs2ButtonLeft = 0x01;
constexpr uint8_t kPs2ButtonRight = 0x02;

// A move as PS/2 packets (dy positive down, as on the screen). A move
// larger than one packet holds is split into several; the wheel goes with
// the first. `wheel`: 4-byte packets.
std::vector<uint8_t> ps2_packets(int dx, int dy, int dz, uint8_t buttons, bool wheel);

class Mice : public Device {
 public:
  int open(int flags) override;
  void close(int fd) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  void reset() override;

  // Test face: the mouse moves (buttons: kPs2Button* bits). Returns the
  // number of clients that got the packets.
  int move(int dx, int dy, int dz, uint8_t buttons);
  int clients();

 private:
  struct Client {
    UniqueFd peer;                // the model's end of the client's socket pair
    std::vector<uint8_t> rates;   // the last sample rates set
    bool expect_rate = false;     // the previous byte was "set sample rate"
    bool wheel = false;
  };
  std::mutex lock_;
  std::map<int, Client> clients_;
};

std::shared_ptr<Mice> mice_add_device();

}  // namespace kiv::board
