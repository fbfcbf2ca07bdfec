// A loopback TCP peer for the viewer's network tests, on plain sockets:
// listens, accepts one connection at a time, reads and writes exact counts,
// with waits bounded by generous time-outs (never fixed sleeps).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::viewer::test {

constexpr int kWaitMs = 30000;

class Peer {
 public:
  explicit Peer(int backlog = 4, int rcvbuf = 0) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf > 0) setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, backlog);
  }
  ~Peer() {
    CloseClient();
    if (lfd_ >= 0) ::close(lfd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  int listen_fd() const { return lfd_; }

  bool Accept(int timeout_ms = kWaitMs) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    CloseClient();
    cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return cfd_ >= 0;
  }
  void CloseClient() {
    if (cfd_ >= 0) ::close(cfd_);
    cfd_ = -1;
  }

  // Exactly n bytes, or fewer when the connection ended or time ran out.
  std::vector<uint8_t> Read(size_t n, int timeout_ms = kWaitMs) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{cfd_, POLLIN, 0};
      if (::poll(&p, 1, left) != 1) break;
      uint8_t buf[65536];
      ssize_t r = ::recv(cfd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when the client closed (end of stream) within the time.
  bool SeesEnd(int timeout_ms = kWaitMs) {
    pollfd p{cfd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    uint8_t b;
    return ::recv(cfd_, &b, 1, 0) <= 0;
  }
  bool Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t r = ::send(cfd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return false;
      done += size_t(r);
    }
    return true;
  }

 private:
  int lfd_ = -1;
  int cfd_ = -1;
  int port_ = 0;
};

// A framed message: big-endian length field (not counting itself), then
// the bytes.
inline std::vector<uint8_t> Framed(const std::vector<uint8_t>& body) {
  uint32_t n = uint32_t(body.size());
  std::vector<uint8_t> out(4 + body.size());
  out[0] = uint8_t(n >> 24);
  out[1] = uint8_t(n >> 16);
  out[2] = uint8_t(n >> 8);
  out[3] = uint8_t(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Statuses and messages a connection reported, with waits for them.
class Recorder {
 public:
  void AddStatus(int code) {
    std::lock_guard<std::mutex> lk(m_);
    statuses_.push_back(code);
    if (on_status_) on_status_(code);
    cv_.notify_all();
  }
  void AddMessage(std::vector<uint8_t> m) {
    std::lock_guard<std::mutex> lk(m_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  bool WaitStatus(int code, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
      for (int s : statuses_)
        if (s == code) return true;
      return false;
    });
  }
  bool WaitMessages(size_t n, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return messages_.size() >= n; });
  }
  std::vector<int> statuses() {
    std::lock_guard<std::mutex> lk(m_);
    return statuses_;
  }
  std::vector<std::vector<uint8_t>> messages() {
    std::lock_guard<std::mutex> lk(m_);
    return messages_;
  }
  int Count(int code) {
    std::lock_guard<std::mutex> lk(m_);
    int n = 0;
    for (int s : statuses_) n += s == code;
    return n;
  }
  // Called (under the recorder's lock) on the reporting thread.
  std::function<void(int)> on_status_;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
  std::vector<std::vector<uint8_t>> messages_;
};

}  // namespace kiv::viewer::test
