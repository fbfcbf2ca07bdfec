/*
 * Opens non-blocking TCP and UDP sockets on every local address, and holds a port by calling an
 * opener again after each failed try. The caller passes in the time in milliseconds: wait_ms()
 * tells how long it may sleep, keep() makes a try when one is due. error_ carries the last errno
 * from try to try, so the console hears only of changes.
 */
#include "net/net_src/net_listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/console.h"

namespace kiv::net {

namespace {

int bound(int type, uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, backlog) != 0)) {
    // close() may overwrite errno, and the caller needs the reason bind() or listen() gave.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int tcp_listen_nonblock(uint16_t port, int backlog) { return bound(SOCK_STREAM, port, backlog); }
int udp_bind_nonblock(uint16_t port) { return bound(SOCK_DGRAM, port, 0); }

PortKeeper::PortKeeper(std::string fail_line, std::string what, OpenFn open)
    : fail_line_(std::move(fail_line)), what_(std::move(what)), open_(std::move(open)) {}

void PortKeeper::set_port(uint16_t port) {
  if (port == port_) return;
  close();
  port_ = port;
  error_ = 0;
}

void PortKeeper::close() {
  fd_.reset();
  tried_ = false;
  next_try_ms_ = 0;
}

int64_t PortKeeper::wait_ms(int64_t now_ms) const {
  if (fd_.valid()) return -1;
  if (!tried_) return 0;
  return next_try_ms_ > now_ms ? next_try_ms_ - now_ms : 0;
}

bool PortKeeper::keep(int64_t now_ms) {
  if (fd_.valid() || (tried_ && now_ms < next_try_ms_)) return false;
  tried_ = true;
  // Counted from this try: one that fails at 6000 makes the next due at 9000.
  next_try_ms_ = now_ms + kPortRetryMs;
  // Cleared so that an opener failing without an errno is not reported with a stale one; EIO
  // stands in below.
  errno = 0;
  const int fd = open_(port_);
  if (fd >= 0) {
    fd_.reset(fd);
    if (error_ != 0) con_printf("%s %d: free now, listening\n", what_.c_str(), int(port_));
    error_ = 0;
    return true;
  }
  const int e = errno ? errno : EIO;
  if (e != error_) {
    // Ports below 1024 are the system's: an ordinary user does not get them.
    const bool privileged = e == EACCES && port_ < 1024;
    con_printf("%s: %s %d: %s%s; trying again every %d s\n", fail_line_.c_str(), what_.c_str(), int(port_),
               std::strerror(e), privileged ? " (ports below 1024 need root)" : "", int(kPortRetryMs / 1000));
  }
  error_ = e;
  return false;
}

}  // namespace kiv::net
