// The module base. Every module of the recorder connects to the router once,
// registers its id and then runs one receive thread that reads whole
// messages and dispatches them on their command tag. A module is its state
// plus a table from command tag to handler.
//
// Framing rules kept here for every module: the 32-byte header is read
// whole; a command tag below 0x10000 or a body larger than the module's
// buffer is logged, its body read and thrown away, so the stream keeps step;
// the body is read whole before a handler sees it and is followed by a zero
// byte. Messages go out whole, one at a time per socket (send lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/module_msg.h"

namespace kiv::core {

struct ModuleMsg {
  proto::module_msg_head_t head;
  const uint8_t* body = nullptr;  // cbSize bytes, then a zero byte
  uint32_t size = 0;
};

struct ModuleConfig {
  uint16_t id = 0;
  const char* client_prefix = nullptr;  // "/tmp/cli_main"
  size_t buffer_size = 1024;            // header + body + the zero byte
  int wait_ms = 1000;                   // receive loop's select time-out
  const char* thread_name = nullptr;    // printed as "kiv-pid : <name>=<pid>"
  // Console texts of the module (printf formats; may be null).
  const char* register_ack = nullptr;   // no arguments
  const char* invalid_tag = nullptr;    // one %d: the sender's module id
  const char* bad_body = nullptr;       // %d bytes, %d cbSize
  const char* link_closed = nullptr;    // the router connection ended (no arguments)
  // When not 0, a request whose body is too large for the buffer is answered
  // with this return code (no body) once the body has been drained.
  uint32_t oversize_code = 0;
};

class Module {
 public:
  using Handler = std::function<void(const ModuleMsg&)>;

  explicit Module(const ModuleConfig& cfg);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  void on(uint32_t cmdTag, Handler h);
  // Handler for tags that have none (default: ignored without a reply).
  void on_other(Handler h);

  // Connects to the router (retried every 1 ms until it succeeds or stop()
  // is called) and writes the register message. 0; -1 prints
  // "Failed to send message to register!".
  int connect();
  // Starts the receive thread. 0 / -1.
  int start();
  // Ends the receive thread and closes the router socket.
  void stop();
  // Runs the receive loop on the calling thread until the link ends.
  void run();

  // Writes one whole message. 0 / -1.
  int send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType, uint16_t channel,
           uint32_t cmdReturnCode, const void* body = nullptr, uint32_t len = 0);
  int send_msg(const proto::module_msg_head_t& h, const void* body);
  // Replies to a request with the reply flag and the given code and body.
  int reply(const ModuleMsg& req, uint32_t cmdReturnCode, const void* body = nullptr, uint32_t len = 0);

  uint16_t id() const { return cfg_.id; }
  int fd() const { return fd_.get(); }
  bool linked() const { return linked_; }

 protected:
  // One message from the router: 1 dispatched or dropped, 0 link ended.
  int receive_one();

 private:
  void dispatch(const ModuleMsg& m);

  ModuleConfig cfg_;
  UniqueFd fd_;
  std::mutex send_lock_;
  std::map<uint32_t, Handler> handlers_;
  Handler other_;
  std::vector<uint8_t> buf_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> linked_{false};
  std::thread thread_;
};

}  // namespace kiv::core
