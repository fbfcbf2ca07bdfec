// A listening port that the recorder keeps trying to have. A port it cannot
// get at start (another program holds it, or it is refused to this user) is
// named once on the console with its reason, and tried again every few
// seconds until it is free: one console line for each change (a failure, a
// failure for another reason, the port had at last), never one per try.
// A server never says it listens on a port it does not have.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/unique_fd.h"

namespace kiv::net {

constexpr int64_t kPortRetryMs = 3000;

class PortKeeper {
 public:
  // `open(port)`: a socket ready for the server's loop, or -1 with errno.
  // `fail_line`: the server's own words for a failure ("create mobile
  // server socket fail"); `what`: the port's name ("mobile port").
  using OpenFn = std::function<int(uint16_t port)>;
  PortKeeper(std::string fail_line, std::string what, OpenFn open);

  // The port to keep; a new port closes the socket and starts afresh.
  void set_port(uint16_t port);
  uint16_t port() const { return port_; }
  // Tries to open when there is no socket and a try is due (the first try
  // at once). True when this call got the socket.
  bool keep(int64_t now_ms);
  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Milliseconds until the next try (0: due now), -1 while the socket is held.
  int64_t wait_ms(int64_t now_ms) const;
  // Closes the socket; the next keep() tries at once.
  void close();
  // The reason of the last failure (0: none since the last success).
  int last_error() const { return error_; }

 private:
  std::string fail_line_, what_;
  OpenFn open_;
  uint16_t port_ = 0;
  UniqueFd fd_;
  int error_ = 0;
  bool tried_ = false;
  int64_t next_try_ms_ = 0;
};

// The opening functions of the servers' ports: a TCP socket listening on
// every local address (SO_REUSEADDR) and a UDP socket bound to every local
// address, both non-blocking. A socket, or -1 with errno.
int tcp_listen_nonblock(uint16_t port, int backlog);
int udp_bind_nonblock(uint16_t port);

}  // namespace kiv::net
