// One TCP connection to the recorder on its own thread: bring up the data
// link, connect, then a poll loop that sends the pool's queued messages and
// hands every complete received message to the listener. The states reach
// the listener as `ConnectionStatus` codes.
#pragma once

#include <atomic>
#include <mutex>

#include "net/byte_buffer.h"
#include "net/tcp_socket.h"
#include "net/thread_base.h"

namespace kiv::viewer {

class TCPProtocolPool;

// Codes given to TcpConnectionListener::OnStatus.
enum ConnectionStatus : int {
  kStatusCellularStarted = 0,  // start of every Connect (data link requested)
  kStatusCellularUp = 1,       // the data link is up
  kStatusCellularFailed = 2,   // the data link did not come up
  kStatusTcpConnecting = 3,    // the thread has its socket and connects
  kStatusConnected = 4,        // connected; the loop runs
  kStatusConnectFailed = 5,    // the connect failed; the thread ends
  kStatusConnectionEnded = 6,  // the loop ended (error, peer close or stop)
};

// What a connection reports to. OnRecv and the statuses 3-6 come on the
// connection thread; statuses 0-2 on the thread that called Connect. A
// listener never calls Stop from these calls.
class TcpConnectionListener {
 public:
  virtual ~TcpConnectionListener() = default;
  // Nobody calls it.
  virtual int OnUnused() { return 0; }
  // A complete message, its length field included.
  virtual int OnRecv(ByteBuffer& message) = 0;
  virtual void OnStatus(int code) = 0;
};

class TcpConnection : public ThreadBase {
 public:
  // use_cellular: bring the data link up before each use; destination_kind:
  // the link's destination (1 the Internet).
  TcpConnection(TcpConnectionListener* listener, int use_cellular, int destination_kind);
  ~TcpConnection() override;

  void SetProtocolPool(TCPProtocolPool* pool) { pool_ = pool; }

  // Makes sure the connection runs: the data link first (when used; 0 when
  // it did not come up), then 1 when the thread runs. Otherwise a new thread
  // is started (its result) when `may_start` is 1; with 0 the call returns
  // 0, so that a request never opens a connection on its own.
  int Connect(int may_start = 1);
  // Status 0, then brings the link up: status 1 and 1, or status 2 and 0.
  int ConnectCellular();
  // Queues a copy of the message: 0, or -1 when the pool refused it.
  int Send(const ByteBuffer& message);
  // Wakes the thread (its socket is shut down, not closed) and waits for
  // its end. On the connection thread itself it only asks it to stop.
  void Stop();

  DWORD Run() override;

 private:
  void DataProcess(CTCPSocket* socket);
  void Report(int code);

  TcpConnectionListener* listener_;
  const int destination_kind_;
  const int use_cellular_;
  TCPProtocolPool* pool_ = nullptr;
  // Guards socket_ between the thread (which makes and deletes it) and Stop.
  std::mutex socket_lock_;
  CTCPSocket* socket_ = nullptr;
};

}  // namespace kiv::viewer
