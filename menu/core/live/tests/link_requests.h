// The recorder's end of the menu link in unit tests: what the menu wrote on
// it, request by request.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "menu/core/link/link.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"

namespace kiv::menu {

struct LinkRequest {
  uint32_t tag, param;
  uint16_t op, channel;
  std::vector<uint8_t> body;
  uint32_t word(int i) const { return proto::get_le32(&body[size_t(4 * i)]); }
};

// Hands the menu's link one end of a fresh socket pair and returns the
// other, the recorder's end, non-blocking; -1 when no pair could be made.
inline int adopt_test_link() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  link_adopt(sv[0]);
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  return sv[1];
}

// Every whole request waiting on `fd` (non-blocking); a request cut short at
// the end is left out.
inline std::vector<LinkRequest> read_link_requests(int fd) {
  std::vector<uint8_t> in;
  uint8_t b[4096];
  ssize_t r;
  while ((r = ::read(fd, b, sizeof b)) > 0) in.insert(in.end(), b, b + r);
  std::vector<LinkRequest> out;
  for (size_t at = 0; at + 20 <= in.size();) {
    const proto::net_cmd_head_t h = proto::net_cmd_head_decode(&in[at]);
    if (h.cbSize > in.size() - at - 20) break;
    const auto body = in.begin() + long(at + 20);
    out.push_back({h.cmdTag, h.param, h.operateType, h.channel, std::vector<uint8_t>(body, body + long(h.cbSize))});
    at += 20 + h.cbSize;
  }
  return out;
}

}  // namespace kiv::menu
