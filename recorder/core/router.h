// The router, thread PrimaryModule: every module connects to "/tmp/server",
// registers its id, and the router writes each message to the first
// connection that registered the destination id. A message nobody can take
// goes back to its sender with return code 0x10001.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::core {

constexpr int kRouterSlots = 30;
constexpr size_t kRouterBuffer = 3072;  // header and body together

class Router {
 public:
  Router();
  ~Router();
  // Listens on "/tmp/server" and starts the thread. 0; -1 after
  // "serv_listen error" or "create thread pthrPrimaryListen error!".
  int start();
  void stop();

 private:
  struct Slot {
    UniqueFd fd;
    uint16_t id = 0;
    // Message being received: bytes held, and bytes of a refused body still to skip.
    std::vector<uint8_t> buf;
    size_t have = 0;
    uint32_t skip = 0;
  };
  void run();
  void accept_one();
  void read_slot(int i);
  // One complete message in slot i's buffer.
  void dispatch(int i, uint8_t* msg, size_t len);
  void do_register(int i, uint8_t* msg, size_t len);
  bool forward(uint16_t id, const uint8_t* msg, size_t len);
  void free_slot(int i);

  Slot slots_[kRouterSlots];
  UniqueFd listen_fd_;
  UniqueFd wake_rd_, wake_wr_;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

// Start-up's entry: resets the table and starts the router. 0 / -1.
int primary_module_create();

}  // namespace kiv::core
