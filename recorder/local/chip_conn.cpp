/*
 * Buffers bytes both ways for non-blocking client sockets, and holds newly accepted clients until
 * their first record comes or their time runs out. Incoming bytes enter through fill() and leave
 * as whole records through take(); outgoing ones wait in out_ until flush() sends them. Each poll
 * round needs watch() before the poll and serve() after it, since serve() finds the clients'
 * entries by the positions watch() noted.
 */
#include "local/chip_conn.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "net/net_src/net_tcp.h"

namespace kiv::local {

ChipConn::ChipConn(int fd) : fd_(fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ChipConn::close() {
  fd_.reset();
  in_.clear();
  out_.clear();
  deadline_ms = 0;
}

bool ChipConn::fill(size_t max_pending) {
  // A full buffer must stop here: with no room left, recv() would be asked for 0 bytes and its 0
  // would look like a closed peer.
  if (!fd_ || in_.size() >= max_pending) return false;
  char buf[512];
  const size_t room = std::min(sizeof buf, max_pending - in_.size());
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, room, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, size_t(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool ChipConn::take(void* rec, size_t n) {
  if (in_.size() < n) return false;
  in_.copy(static_cast<char*>(rec), n);
  in_.erase(0, n);
  return true;
}

bool ChipConn::queue(const void* data, size_t n, size_t max_queued) {
  if (!fd_ || out_.size() + n > max_queued) return false;
  out_.append(static_cast<const char*>(data), n);
  return flush();
}

bool ChipConn::flush() {
  while (!out_.empty()) {
    const ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

bool ChipPending::accept(int listen_fd) {
  const int fd = chip_accept(listen_fd);
  if (fd < 0) return false;
  ChipConn c(fd);
  c.deadline_ms = clk::monotonic_ms() + timeout_ms_;
  conns_.push_back(std::move(c));
  return true;
}

int ChipPending::watch(std::vector<pollfd>& fds) {
  first_ = fds.size();
  watched_ = conns_.size();
  const int64_t now = clk::monotonic_ms();
  int timeout_ms = -1;
  for (const ChipConn& c : conns_) {
    fds.push_back({c.fd(), POLLIN, 0});
    // The division rounds down, so 1 ms is added; otherwise the poll could wake just before the
    // limit and spin.
    const int left = int(clk::host_span_us(std::max<int64_t>(0, c.deadline_ms - now) * 1000) / 1000) + 1;
    timeout_ms = timeout_ms < 0 ? left : std::min(timeout_ms, left);
  }
  return timeout_ms;
}

void ChipPending::serve(const std::vector<pollfd>& fds, const std::function<void(ChipConn&)>& registration,
                        const char* overdue) {
  const int64_t now = clk::monotonic_ms();
  // Clients accepted since watch() sit at the end of conns_ without a poll entry and wait for the
  // next round: 3 watched of 5 gives n = 3.
  const size_t n = std::min(watched_, fds.size() > first_ ? fds.size() - first_ : 0);
  for (size_t i = 0; i < n; ++i) {
    ChipConn& c = conns_[i];
    if (fds[first_ + i].revents) {
      registration(c);
    } else if (now >= c.deadline_ms) {
      con_printf("%s\n", overdue);
      c.close();
    }
  }
  // Erased only after the loop, because removing one earlier would shift the rest away from their
  // poll entries.
  std::erase_if(conns_, [](const ChipConn& c) { return !c; });
}

int chip_accept(int listen_fd) {
  const int fd = net::serv_accept(listen_fd, nullptr);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace kiv::local
