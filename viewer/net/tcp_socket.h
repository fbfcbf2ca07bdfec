// The socket classes of the network library: `CSocketBase` holds the host,
// port, kind and descriptor; `CTCPSocket` connects (with a time-out that a
// stop from another thread cuts short), waits for readiness with poll and
// sends and receives without blocking.
//
// One thread owns a socket: the connection thread creates, uses and closes
// it. Any other thread may only call Stop(), which shuts the socket down so
// that a connect or a wait on it returns at once.
#pragma once

#include <cstdint>

#include "mobile/socket.h"

namespace kiv::viewer {

class CSocketBase {
 public:
  static constexpr int kHostFieldSize = 40;  // at most 39 characters and the NUL
  static constexpr int kTypeStream = 1;

  // A host longer than 39 characters is not cut: the socket remembers that
  // it cannot be used and its connect fails.
  CSocketBase(const char* host, int port, int type);
  virtual ~CSocketBase();
  CSocketBase(const CSocketBase&) = delete;
  CSocketBase& operator=(const CSocketBase&) = delete;

  // Makes the descriptor: 1, or 0 on failure.
  virtual int Create();

  const char* Host() const { return host_; }
  bool HostFits() const { return host_fits_; }
  int Port() const { return port_; }
  bool IsConnected() const { return connected_; }
  // The last system error of a failed call.
  int LastError() const { return socket_.LastError(); }

  // Any thread: wakes a blocked connect or wait and fails later calls.
  void Stop() { socket_.Stop(); }
  // Owner: closes the descriptor.
  void Close();

 protected:
  mobile::TcpSocket socket_;
  char host_[kHostFieldSize] = {};
  bool host_fits_ = true;
  int port_ = 0;
  int type_ = kTypeStream;
  bool connected_ = false;
};

class CTCPSocket : public CSocketBase {
 public:
  // System time a connect may take before it fails.
  static constexpr int kConnectTimeoutMs = 10000;
  // RecvData / SendData when nothing could move without blocking.
  static constexpr long kWouldBlock = -2;

  CTCPSocket(const char* host, int port, int type = kTypeStream);

  // Connects: 1, or 0 when the host is too long, a dotted address is bad,
  // the port is outside 1-65535, a name is not found, the connect fails,
  // times out (timeout_ms, system time) or a stop cut it short. A host
  // whose first character is a digit is a dotted address and never looked
  // up. After the connect the socket does not block.
  int Connect(int timeout_ms = kConnectTimeoutMs);

  // Waits up to `seconds` (0: without end) until the socket is readable,
  // or writable when `want_write`, or `wake_fd` (an eventfd, -1 none) has
  // fired (it is then drained). >0 ready, 0 time-out or wake-up, <0 error
  // or stop.
  int Select(bool want_write, int seconds, int wake_fd = -1);
  bool IsReadable() const { return readable_; }
  bool IsWritable() const { return writable_; }

  // One recv / one send: the count; 0 when the peer closed (recv) or
  // nothing went out (send); -1 on error; kWouldBlock when the call would
  // have blocked. A send error or a peer close seen by a send goes to the
  // log file.
  long RecvData(void* buffer, int size);
  long SendData(const void* buffer, int size);

 private:
  bool readable_ = false;
  bool writable_ = false;
};

}  // namespace kiv::viewer
