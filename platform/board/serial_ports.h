// Serial ports of the board. Each port is two pseudo-terminals joined by the
// board: the recorder opens the sandbox "/dev/ttyS<n>"; whoever plays the
// device on the other end of the line (a test, socat, the panel model)
// opens "/board/ttyS<n>". Bytes written on one side are read on the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::board {

constexpr int kSerialPorts = 4;

class SerialPorts {
 public:
  using Tap = std::function<void(const uint8_t* data, size_t n)>;

  ~SerialPorts();
  // Creates the ports and their links and starts the thread that joins them.
  int start();
  void stop();
  // Sees every byte the recorder writes on port n (the panel controller's model).
  void set_tap(int port, Tap tap);
  // Sends bytes to the recorder as if the far end had written them.
  int inject(int port, const uint8_t* data, size_t n);

  static std::string recorder_side(int port);  // target path "/dev/ttyS<n>"
  static std::string far_side(int port);       // target path "/board/ttyS<n>"

 private:
  struct Port {
    UniqueFd near_master, near_slave;  // recorder side
    UniqueFd far_master, far_slave;    // the other end of the line
    Tap tap;
  };
  void pump();

  Port ports_[kSerialPorts];
  std::mutex lock_;
  std::atomic<bool> run_{false};
  UniqueFd wake_rd_, wake_wr_;
  std::thread thread_;
};

}  // namespace kiv::board
