// What the RTSP tests read back from the wire: interleaved frames, RTP and
// RTCP packets, parsed here without the project's own code.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtsptest {

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Frame {
  uint8_t channel = 0;
  std::vector<uint8_t> data;
};

struct Rtp {
  bool marker = false;
  uint8_t pt = 0;
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  std::vector<uint8_t> payload;
};

inline bool parse_rtp(const std::vector<uint8_t>& d, Rtp* r) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return false;
  r->marker = (d[1] & 0x80) != 0;
  r->pt = d[1] & 0x7f;
  r->seq = be16(&d[2]);
  r->ts = be32(&d[4]);
  r->ssrc = be32(&d[8]);
  const size_t off = 12 + 4 * size_t(d[0] & 15);
  r->payload.assign(d.begin() + long(off), d.end());
  return true;
}

// One RTCP packet of a compound.
struct Rtcp {
  uint8_t type = 0, count = 0;
  std::vector<uint8_t> body;  // after the 4-byte head
};
inline std::vector<Rtcp> parse_rtcp(const std::vector<uint8_t>& d) {
  std::vector<Rtcp> out;
  size_t off = 0;
  while (off + 4 <= d.size()) {
    const size_t len = (size_t(be16(&d[off + 2])) + 1) * 4;
    if (off + len > d.size()) break;
    Rtcp r;
    r.type = d[off + 1];
    r.count = d[off] & 0x1f;
    r.body.assign(d.begin() + long(off + 4), d.begin() + long(off + len));
    out.push_back(r);
    off += len;
  }
  return out;
}

// SDES items of the first chunk: (type, text).
inline std::vector<std::pair<int, std::string>> sdes_items(const Rtcp& r) {
  std::vector<std::pair<int, std::string>> items;
  size_t off = 4;
  while (off + 2 <= r.body.size() && r.body[off] != 0) {
    const size_t len = r.body[off + 1];
    if (off + 2 + len > r.body.size()) break;
    items.emplace_back(r.body[off], std::string(r.body.begin() + long(off + 2), r.body.begin() + long(off + 2 + len)));
    off += 2 + len;
  }
  return items;
}

// A connected TCP pair on loopback: fds[0] the server's end, fds[1] the client's.
inline bool tcp_pair(int fds[2]) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return false;
  }
  fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(l);
    return false;
  }
  fds[0] = ::accept(l, nullptr, nullptr);
  ::close(l);
  return fds[0] >= 0;
}

// A UDP socket bound to a loopback port, or -1 when the port is taken.
inline int udp_bound(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Small kernel buffers on both ends, so that a client that does not read is
// felt at once.
inline void small_buffers(int fds[2]) {
  int n = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
}

// Reads a connection's interleaved stream: RTSP text outside frames is kept
// apart, in order.
class Reader {
 public:
  // Reads the descriptor `fd` holds when pump() runs.
  explicit Reader(const int& fd) : fd_(fd) {}
  // Reads what is there (waiting up to wait_ms for the first byte).
  size_t pump(int wait_ms = 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return 0;
    size_t total = 0;
    for (;;) {
      uint8_t b[65536];
      const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      buf_.insert(buf_.end(), b, b + n);
      total += size_t(n);
    }
    parse();
    return total;
  }
  std::vector<Frame> frames;
  std::string text;

 private:
  void parse() {
    size_t off = 0;
    while (off < buf_.size()) {
      if (buf_[off] == '$') {
        if (buf_.size() - off < 4) break;
        const size_t len = be16(&buf_[off + 2]);
        if (buf_.size() - off < 4 + len) break;
        Frame f;
        f.channel = buf_[off + 1];
        f.data.assign(buf_.begin() + long(off + 4), buf_.begin() + long(off + 4 + len));
        frames.push_back(std::move(f));
        off += 4 + len;
      } else {
        // An answer runs to its blank line (and its Content-Length body).
        const std::string rest(buf_.begin() + long(off), buf_.end());
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t total = end + 4;
        const size_t cl = rest.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) total += size_t(std::stoul(rest.substr(cl + 16)));
        if (rest.size() < total) break;
        text += rest.substr(0, total);
        off += total;
      }
    }
    buf_.erase(buf_.begin(), buf_.begin() + long(off));
  }
  const int& fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace rtsptest
