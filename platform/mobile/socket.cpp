/*
 * Gives one owner thread a TCP connection whose blocking waits another thread can end. Connect and
 * Poll sleep in poll() on two descriptors, the socket and an eventfd, so a Stop() from elsewhere
 * ends the wait at once. Stop() leaves a flag that is checked around those waits and shuts down
 * the descriptor published in shut_fd_, which the owner changes only under shut_lock_. Failures
 * return -1 and leave the errno value in last_error_.
 */
#include "mobile/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"

namespace kiv::mobile {

bool ResolveIPv4(const std::string& host, uint32_t* addr_be) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    *addr_be = a.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The AF_INET hint limits the results to IPv4, which the cast to sockaddr_in below relies on.
  // Only the first result is used, and on failure *addr_be keeps its old value.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr_be = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

TcpSocket::TcpSocket() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpSocket::~TcpSocket() { Close(); }

int TcpSocket::Create() {
  if (stopped_.load()) {
    last_error_ = ECANCELED;
    return -1;
  }
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    last_error_ = errno;
    return -1;
  }
  {
    // fd_ and shut_fd_ change together under the lock, so Stop() sees either no descriptor or one
    // that is still open.
    std::lock_guard<std::mutex> lk(shut_lock_);
    fd_.reset(fd);
    shut_fd_.store(fd);
  }
  // A stop that came between the check above and here still reaches us.
  if (stopped_.load()) ::shutdown(fd, SHUT_RDWR);
  return 0;
}

int TcpSocket::Connect(uint32_t addr_be, uint16_t port, int timeout_ms) {
  if (!fd_.valid() && Create() != 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr_be;
  int fd = fd_.get();
  int flags = fcntl(fd, F_GETFL);
  // A blocking connect could not be woken through wake_. In non-blocking mode it returns
  // EINPROGRESS and the waiting is done in poll() below.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno != EINPROGRESS) {
    last_error_ = errno;
    fcntl(fd, F_SETFL, flags);
    return -1;
  }
  if (r != 0) {
    int64_t deadline = timeout_ms < 0 ? -1 : clk::monotonic_ms() + timeout_ms;
    while (true) {
      if (stopped_.load()) {
        last_error_ = ECANCELED;
        return -1;
      }
      int wait = -1;
      if (deadline >= 0) {
        int64_t left = deadline - clk::monotonic_ms();
        if (left <= 0) {
          last_error_ = ETIMEDOUT;
          return -1;
        }
        // The division rounds down, so one is added. With time running at 100 times, 50 ms left
        // are 500 us of the host, which would give 0 and make the loop spin; it waits 1 ms
        // instead.
        wait = int(clk::host_span_us(left * 1000) / 1000) + 1;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        last_error_ = errno;
        return -1;
      }
      // This comes before the socket's own result, because the shutdown in Stop() can make the
      // socket ready too, and the caller must then see ECANCELED.
      if (p[1].revents != 0 || stopped_.load()) {
        last_error_ = ECANCELED;
        return -1;
      }
      if (p[0].revents != 0) break;
    }
    // Readiness only says that the connect has finished. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last_error_ = err;
      return -1;
    }
  }
  fcntl(fd, F_SETFL, flags);
  return 0;
}

int TcpSocket::Poll(bool want_write, int timeout_ms, bool* readable, bool* writable) {
  if (readable) *readable = false;
  if (writable) *writable = false;
  if (!fd_.valid() || stopped_.load()) {
    last_error_ = stopped_.load() ? ECANCELED : EBADF;
    return -1;
  }
  int wait = timeout_ms < 0 ? -1 : int(clk::host_span_us(int64_t(timeout_ms) * 1000) / 1000);
  pollfd p[2] = {{fd_.get(), short(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_.get(), POLLIN, 0}};
  int n;
  do {
    n = ::poll(p, 2, wait);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    last_error_ = errno;
    return -1;
  }
  if (p[1].revents != 0 || stopped_.load()) {
    last_error_ = ECANCELED;
    return -1;
  }
  if (n == 0) return 0;
  // A hang-up counts as readable so that Recv() can report the end, and an error sets both results
  // so that whichever call follows picks it up.
  if (readable) *readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  if (writable) *writable = (p[0].revents & (POLLOUT | POLLERR)) != 0;
  return 1;
}

long TcpSocket::Send(const void* data, size_t n) {
  if (!fd_.valid()) {
    last_error_ = EBADF;
    return -1;
  }
  ssize_t r;
  do {
    r = ::send(fd_.get(), data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) last_error_ = errno;
  return long(r);
}

long TcpSocket::Recv(void* data, size_t n) {
  if (!fd_.valid()) {
    last_error_ = EBADF;
    return -1;
  }
  ssize_t r;
  do {
    r = ::recv(fd_.get(), data, n, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) last_error_ = errno;
  return long(r);
}

void TcpSocket::Stop() {
  // The flag is set before shut_fd_ is read. If Create() publishes its descriptor after that read,
  // its second check finds the flag and does the shutdown itself.
  stopped_.store(true);
  {
    // Under the lock, so that the owner cannot close the descriptor (and
    // the number be used again) between the read and the shutdown.
    std::lock_guard<std::mutex> lk(shut_lock_);
    int fd = shut_fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Nothing here reads the eventfd back, so it stays readable and later polls return at once as
  // well.
  uint64_t one = 1;
  if (wake_.valid()) {
    ssize_t w = ::write(wake_.get(), &one, sizeof one);
    (void)w;
  }
}

void TcpSocket::Close() {
  std::lock_guard<std::mutex> lk(shut_lock_);
  shut_fd_.store(-1);
  fd_.reset();
}

}  // namespace kiv::mobile
