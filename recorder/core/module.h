// The module base. Every module of the recorder connects to the router once,
// registers its id and then runs one receive thread that reads whole
// messages and dispatches them on their command tag. A module is its state
// plus a table from command tag to handler (on()); descriptors of its own
// (a listening socket, its clients) are served by the same thread (watch()),
// and a hook runs after every router message (after_message()). Rules that
// hold for many tags ("only requests", "not before start", "not after
// power-off") are wrappers around a handler; see docs/foundation.md.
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
  using FdHandler = std::function<void(int fd)>;

  explicit Module(const ModuleConfig& cfg);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  void on(uint32_t cmdTag, Handler h);
  // Handler for tags that have none (default: ignored without a reply).
  void on_other(Handler h);
  // A descriptor of the module's own that the receive thread waits on beside
  // the router link: the handler runs on that thread when the descriptor is
  // readable, hung up or in error. Called before start() or from the
  // receive thread (a handler may watch a client it accepted, or unwatch
  // one it closes). The module does not own the descriptor.
  void watch(int fd, FdHandler h);
  void unwatch(int fd);
  // While set, the receive thread also waits for a watched descriptor to
  // become writable and then runs `h` (a module that queued output for a
  // slow client flushes it there instead of waiting for room); a null `h`
  // clears it. Safe from any thread; a descriptor that is no longer
  // watched is left alone.
  void on_writable(int fd, FdHandler h);
  // Runs on the receive thread after every message from the router, handled
  // or dropped (a module that batches its writes flushes them here).
  void after_message(std::function<void()> hook);
  // Runs on the receive thread whenever wait_ms passes with nothing to
  // read (a module's tick: it comes only while the module is idle).
  void on_idle(std::function<void()> hook);

  // Connects to the router (retried every 1 ms until it succeeds or stop()
  // is called) and writes the register message. 0; -1 prints
  // "Failed to send message to register!".
  int connect();
  // Starts the receive thread. 0 / -1. A module whose initialisation goes
  // on beside the thread starts it held: until release() the thread serves
  // the watched descriptors only and router messages wait in the link, so
  // that no handler sees the state half made.
  int start(bool held = false);
  void release();
  // Ends the receive thread and closes the router socket.
  void stop();
  // Runs the receive loop on the calling thread until stop(), or until the
  // router link ends while no descriptor of the module's own is watched
  // (watched ones are still served after the link ended).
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
  // The router's answer to the register message came back on the link.
  bool registered() const { return registered_; }

 protected:
  // One message from the router: 1 dispatched or dropped, 0 link ended.
  int receive_one();

 private:
  struct Watch {
    int fd;
    uint64_t serial;  // tells a re-used descriptor number from the one polled
    FdHandler handler;
    FdHandler writable;  // set while output waits for room
  };
  void dispatch(const ModuleMsg& m);
  void wake();

  ModuleConfig cfg_;
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd: stop() ends a wait on watched descriptors alone
  std::mutex send_lock_;
  std::map<uint32_t, Handler> handlers_;
  Handler other_;
  std::function<void()> after_;
  std::function<void()> idle_;
  std::mutex watch_lock_;
  std::vector<Watch> watches_;
  uint64_t watch_serial_ = 0;
  std::vector<uint8_t> buf_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> linked_{false};
  std::atomic<bool> registered_{false};
  std::thread thread_;
};

// ---- handler wrappers --------------------------------------------------------
// Compose them around a handler in on(): the outermost rule is checked first.

// Drops answers that come back with the reply flag: an answer the router
// could not deliver is never taken for a new request (that would answer it
// again, for ever).
Module::Handler requests_only(Module::Handler h);
// Drops every message while the flag is set ("after power-off", "while
// suspended"). The flag must outlive the module.
Module::Handler ignored_while(const std::atomic<bool>& flag, Module::Handler h);
// Until the flag is set ("not started yet") a request is answered with the
// code and no body instead of being handled; a message the module sent
// itself is dropped. The flag and the module must outlive the handler.
Module::Handler refused_until(const std::atomic<bool>& started, Module& mod, uint32_t code, Module::Handler h);

}  // namespace kiv::core
