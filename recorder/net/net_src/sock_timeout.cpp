#include "net/net_src/sock_timeout.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

namespace kiv::net {

int connect_timeout(int fd, const struct sockaddr* addr, socklen_t len, int limit_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int result = 0;
  if (::connect(fd, addr, len) != 0) {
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
  const int saved = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return result;
}

ssize_t recv_timeout(int fd, void* buf, size_t size) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, kRecvTimeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  const ssize_t n = ::recv(fd, buf, size, 0);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n;
}

}  // namespace kiv::net
