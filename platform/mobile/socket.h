// TCP sockets for the viewer (IPv4), over POSIX sockets.
//
// One thread owns a socket: it connects, polls, sends, receives and closes
// it. Any other thread may only call Stop(), which wakes the owner out of a
// blocked connect or poll at once (the socket is shut down and a wake-up
// descriptor fires) and makes every later call fail; the owner then closes
// the socket itself. Sends never raise SIGPIPE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/unique_fd.h"

namespace kiv::mobile {

// Looks up an IPv4 address: a dotted address is taken as it is, a name is
// resolved. The address in network order, or false.
bool ResolveIPv4(const std::string& host, uint32_t* addr_be);

class TcpSocket {
 public:
  TcpSocket();
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Makes the socket. 0 or -1 (errno kept for LastError()).
  int Create();
  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Connects to an IPv4 address (network order) and port. timeout_ms < 0
  // waits as long as the system does. 0; -1 on failure, time-out
  // (LastError() ETIMEDOUT) or Stop() (ECANCELED).
  int Connect(uint32_t addr_be, uint16_t port, int timeout_ms = -1);

  // Waits until the socket can be read (or has an error or end), or
  // written when `want_write`. timeout_ms < 0 waits without end. Returns 1
  // with `readable`/`writable` set, 0 on time-out, -1 on error or Stop().
  int Poll(bool want_write, int timeout_ms, bool* readable, bool* writable);

  // One send / one recv. Count, 0 (recv: peer closed), -1 on error.
  long Send(const void* data, size_t n);
  long Recv(void* data, size_t n);

  // Any thread: wakes the owner and makes later calls fail.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // Owner only: closes the socket. A stopped socket stays stopped: a new
  // connection takes a new TcpSocket.
  void Close();

  int LastError() const { return last_error_; }

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that Stop() fires
  std::mutex shut_lock_;
  std::atomic<int> shut_fd_{-1};  // the descriptor Stop() may shut down
  std::atomic<bool> stopped_{false};
  int last_error_ = 0;
};

}  // namespace kiv::mobile
