// Serial ports of the board. Each port is two pseudo-terminals joined by the
// board: the recorder opens the sandbox "/dev/ttyS<n>"; whoever plays the
// device on the other end of the line (a test, socat, the panel model)
// opens "/board/ttyS<n>". Bytes written on one side are read on the other.
//
// The line settings (speed, character size, stop bits, parity) are what the
// recorder last set on its side through line_tcsetattr(); the board counts
// how often they changed ("kiv_board serial N").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <linux/serial.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::board {

constexpr int kSerialPorts = 4;

// A UART's settings as the recorder's side last set them.
struct LineSettings {
  int baud = 9600;
  int data_bits = 8;
  int stop_bits = 1;
  char parity = 'N';     // N, O or E
  uint64_t sets = 0;     // set-ups made on the line
  uint64_t changes = 0;  // set-ups that changed one of the four settings
  int driver_flags = 0;  // the UART driver's flags (ASYNC_*), as last set
};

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

  // The port whose recorder side `fd` is open on, or -1.
  int port_of(int fd);
  LineSettings line(int port);
  // A set-up of the recorder's side: the settings `t` asks for.
  void line_set(int port, const termios& t);
  void driver_flags_set(int port, int flags);

 private:
  struct Port {
    UniqueFd near_master, near_slave;  // recorder side
    UniqueFd far_master, far_slave;    // the other end of the line
    Tap tap;
    dev_t near_rdev = 0;
    LineSettings line;
  };
  void pump();

  Port ports_[kSerialPorts];
  std::mutex lock_;
  std::atomic<bool> run_{false};
  UniqueFd wake_rd_, wake_wr_;
  std::thread thread_;
};

// tcgetattr()/tcsetattr() for the recorder's serial lines. On a port of the
// board they keep what a UART keeps: the pseudo-terminal under the line
// forgets the character size and the parity, so tcgetattr() gives them back
// as last set, and tcsetattr() notes the new settings for the port. On any
// other descriptor they are the plain calls.
int line_tcgetattr(int fd, termios* t);
int line_tcsetattr(int fd, int actions, const termios* t);
// TIOCGSERIAL and TIOCSSERIAL for the recorder's serial lines: a port of the
// board answers as its 16550A UART does (its line, type, clock and the driver
// flags last set, such as the low-latency flag); a pseudo-terminal alone has
// no such record. On any other descriptor they are the plain ioctls.
int line_get_serial(int fd, serial_struct* s);
int line_set_serial(int fd, const serial_struct* s);

// "kiv_board serial N".
void serial_register_control();

}  // namespace kiv::board
