/*
 * Puts time limits on connecting, waiting and receiving by means of poll() on non-blocking
 * sockets. connect_timeout() takes a span, while wait_ready() and recv_timeout() take an absolute
 * deadline. One deadline from deadline_after() can thus be shared by many small receives without
 * growing.
 */
#include "net/net_src/sock_timeout.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>

#include "base/clock.h"

namespace kiv::net {

int connect_timeout(int fd, const struct sockaddr* addr, socklen_t len, int limit_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int result = 0;
  if (::connect(fd, addr, len) != 0) {
    // An interrupted connect() goes on in the background, so EINTR is waited out just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      result = -1;
    } else {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, limit_ms);
      } while (r < 0 && errno == EINTR);
      int err = 0;
      socklen_t elen = sizeof err;
      if (r == 0) {
        err = ETIMEDOUT;
      } else if (r < 0) {
        err = errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
        err = errno;
      }
      if (err != 0) {
        result = -1;
        errno = err;
      }
    }
  }
  // Restoring the flags may change errno, which must still tell why the connect failed.
  const int saved = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return result;
}

int64_t deadline_after(int limit_ms) { return clk::monotonic_ms() + limit_ms; }

int wait_ready(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - clk::monotonic_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    pollfd p{fd, events, 0};
    // A remainder under one millisecond would be cut to 0 and make the loop spin, so at least 1 is
    // waited.
    const int64_t host_ms = std::max<int64_t>(1, clk::host_span_us(left * 1000) / 1000);
    const int r = ::poll(&p, 1, int(std::min<int64_t>(host_ms, INT32_MAX)));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

ssize_t recv_timeout(int fd, void* buf, size_t size, int64_t deadline_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  for (;;) {
    if (wait_ready(fd, POLLIN, deadline_ms) <= 0) return -1;
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return n;
    // Readiness may be gone by the time recv() runs; the wait then starts again under the same
    // deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

}  // namespace kiv::net
