// The router, thread PrimaryModule: every module connects to "/tmp/server",
// registers its id, and the router writes each message to the first
// connection that registered the destination id. A message nobody can take
// goes back to its sender with return code 0x10001.
//
// The router never waits for a module: each connection has a bounded output
// queue, written whenever its socket can take more. A message that finds
// the queue full is undeliverable (it goes back to its sender), and the
// console says so once each time the queue fills. A slow module keeps its
// slot however long it takes: only a module that closes its connection
// loses it, and everything still queued for it goes back to its senders as
// undeliverable. (What network clients may have on their way to modules is
// bounded by the network server, so they cannot fill a queue.)
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::core {

constexpr int kRouterSlots = 30;
constexpr size_t kRouterBuffer = 3072;  // header and body together
constexpr size_t kRouterQueueBytes = 64 * 1024;  // waiting for one connection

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
    // Messages waiting to be written, whole; the first may be partly out.
    std::deque<std::vector<uint8_t>> out;
    size_t out_bytes = 0;
    size_t out_off = 0;
    bool full = false;  // a message found the queue full and nothing has gone out since
  };
  void run();
  void accept_one();
  void read_slot(int i);
  // One complete message in slot i's buffer.
  void dispatch(int i, uint8_t* msg, size_t len);
  void do_register(int i, uint8_t* msg, size_t len);
  bool forward(uint16_t id, const uint8_t* msg, size_t len);
  // Writes what slot i's socket takes of its queue. false on a write error.
  bool flush(int i);
  // Closes slot i; what was queued for it goes back to its senders.
  void drop_slot(int i);
  // Sends a message that could not be delivered back to its sender.
  void return_to_sender(uint8_t* msg, size_t len);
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
