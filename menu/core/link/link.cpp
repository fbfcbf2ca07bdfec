#include "menu/core/link/link.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::menu {

using proto::net_cmd_head_t;

proto::net_cmd_head_t req_head;

namespace {

UniqueFd& L() {
  static UniqueFd fd;
  return fd;
}

// Writes the pieces whole, one gather write after the other: a short write
// goes on where it stopped, an interrupted one prints "sendn resend" and is
// retried; any other failure, and a write of 0, prints "sendn error". The
// total, or -1.
ssize_t send_iov(int fd, iovec* iov, int count, size_t total) {
  int first = 0;
  size_t left = total;
  while (left > 0) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = size_t(count - first);
    const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) {
      con_printf("sendn resend\n");
      continue;
    }
    if (w <= 0) {
      con_printf("sendn error\n");
      return -1;
    }
    left -= size_t(w);
    size_t done = size_t(w);
    while (first < count && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return ssize_t(total);
}

}  // namespace

int link_fd() { return L().get(); }

int MwUserInit() {
  // The recorder has the menu program started before it listens; waiting
  // is the normal case and says nothing.
  for (;;) {
    const int fd = net::cli_conn(kLinkServerPath, kLinkClientPrefix);
    if (fd >= 0) {
      L().reset(fd);
      return 0;
    }
    clk::sleep_ms(kLinkRetryMs);
  }
}

void link_close() { L().reset(); }

void link_adopt(int fd) { L().reset(fd); }

ssize_t sendn(int fd, const void* data, size_t n) {
  iovec iov{const_cast<void*>(data), n};
  return send_iov(fd, &iov, 1, n);
}

net_cmd_head_t req_make(uint32_t cmdTag, uint16_t op, uint16_t channel, uint32_t cbSize, uint32_t param) {
  net_cmd_head_t h;
  h.cmdTag = cmdTag;
  h.param = param;
  h.operateType = uint16_t(op & 0xFF);
  h.channel = channel;
  h.cmdReturnCode = 0;
  h.cbSize = cbSize;
  return h;
}

void req_encode(const net_cmd_head_t& h, uint8_t out[proto::kNetCmdHeadSize]) {
  proto::put_le32(out + 0, h.cmdTag);
  proto::put_le32(out + 4, h.param);
  out[8] = uint8_t(h.operateType & 0xFF);
  out[9] = 0;
  out[10] = uint8_t(h.channel & 0xFF);
  out[11] = uint8_t(h.channel >> 8);
  proto::put_le32(out + 12, h.cmdReturnCode);
  proto::put_le32(out + 16, h.cbSize);
}

ssize_t req_writev(int fd, const net_cmd_head_t& h, const void* body, size_t n) {
  uint8_t head[proto::kNetCmdHeadSize];
  req_encode(h, head);
  iovec iov[2] = {{head, sizeof head}, {const_cast<void*>(body), n}};
  return send_iov(fd, iov, n > 0 ? 2 : 1, sizeof head + n);
}

int req_send(uint32_t cmdTag, uint16_t op, uint16_t channel, const void* body, size_t n, uint32_t param) {
  req_head = req_make(cmdTag, op, channel, uint32_t(n), param);
  if (n == 0) {
    uint8_t head[proto::kNetCmdHeadSize];
    req_encode(req_head, head);
    return sendn(link_fd(), head, sizeof head) == ssize_t(sizeof head) ? 0 : -1;
  }
  return req_writev(link_fd(), req_head, body, n) < 0 ? -1 : 0;
}

}  // namespace kiv::menu
