// The keyboard/mouse server "/tmp/mksvr" (thread mou_kbd_svr). The menu
// program connects a mouse client and a keyboard client, the panel's
// command handler a panel-command client; each writes its u32 id first (0
// mouse, answered with the u32 available-buttons value 3; 1 keyboard; 2
// panel commands). A new client of a kind replaces the one before.
//
// The panel reader and the USB mouse hand their events to send_*(), from
// their own threads. An event goes out in one write that never waits: a
// client whose socket is full loses the event, so a stalled menu program
// never holds up the panel line or the mouse. A client that went away is
// forgotten; one that sends half an id and goes quiet is closed after
// kIdWait_ms, and nobody else waits on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/panel_ptz.h"

namespace kiv::local {

class MouKbdServer {
 public:
  static constexpr int kIdWait_ms = 2000;
  static constexpr size_t kMaxPending = 16;

  ~MouKbdServer();
  // Listens on "/tmp/mksvr" and starts the thread. 0; -1 prints
  // "server listen fail".
  int start();
  void stop();

  // True when the event went out whole to a client of its kind.
  bool send_mouse(const proto::mksvr_mouse_event_t& e);
  bool send_key(const proto::mksvr_key_event_t& e);
  bool send_panel_cmd(uint8_t b0, uint8_t b1);

 private:
  enum Kind { kMouse = 0, kKeyboard = 1, kPanelCmd = 2, kKinds = 3 };
  struct Pending {
    UniqueFd fd;
    uint8_t id[4] = {};
    size_t got = 0;
    int64_t deadline_ms = 0;
  };
  void run();
  void accept_client();
  // A pending client sent bytes of its id: true while it stays pending.
  bool read_id(Pending& p);
  void take_client(UniqueFd fd, uint32_t id);
  void client_readable(int kind);
  bool send_to(int kind, const uint8_t* data, size_t n, const char* error);

  UniqueFd listen_;
  UniqueFd wake_;
  std::mutex lock_;           // the clients' descriptors, against the senders
  UniqueFd clients_[kKinds];  // changed by the server thread only
  std::vector<Pending> pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kiv::local
