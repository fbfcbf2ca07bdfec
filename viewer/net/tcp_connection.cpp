/*
 * Runs one conversation on its own thread: Run takes a socket from the pool, connects, stays in
 * DataProcess until an error or a stop, then closes the pool. Send only queues, so its caller does
 * not wait for the network. SetProtocolPool has to come before Connect, since Run without a pool
 * makes no socket and reports a failed connect.
 */
#include "net/tcp_connection.h"

#include <string>

#include "net/cellular_connection.h"
#include "net/tcp_protocol_pool.h"
#include "util/logger.h"

namespace kiv::viewer {

TcpConnection::TcpConnection(TcpConnectionListener* listener, int use_cellular, int destination_kind)
    : listener_(listener), destination_kind_(destination_kind), use_cellular_(use_cellular) {}

TcpConnection::~TcpConnection() { Stop(); }

void TcpConnection::Report(int code) {
  if (listener_ != nullptr) listener_->OnStatus(code);
}

int TcpConnection::ConnectCellular() {
  Report(kStatusCellularStarted);
  // The link sends no notices to a window here, so none is named.
  if (CellularConnection::Instance().ConnectAsync(destination_kind_, nullptr) != 0) {
    Report(kStatusCellularUp);
    return 1;
  }
  Report(kStatusCellularFailed);
  return 0;
}

int TcpConnection::Connect(int may_start) {
  if (use_cellular_ && ConnectCellular() == 0) return 0;
  if (IsRunning()) return 1;
  if (!may_start) return 0;
  return Start();
}

int TcpConnection::Send(const ByteBuffer& message) { return pool_ != nullptr ? pool_->PushSendData(message) : -1; }

// Run tests the stop flag under the same lock before it makes a socket: either it sees the flag
// and makes none, or Stop finds the socket and shuts it down. The lock is let go before Wait,
// because Run needs it to delete the socket.
void TcpConnection::Stop() {
  {
    std::lock_guard<std::mutex> lk(socket_lock_);
    RequestStop();
    if (socket_ != nullptr) socket_->Stop();
  }
  if (OnOwnThread()) return;  // the loop sees the flag at its next pass
  Wait(mobile::INFINITE);
}

DWORD TcpConnection::Run() {
  CTCPSocket* socket = nullptr;
  {
    std::lock_guard<std::mutex> lk(socket_lock_);
    if (pool_ != nullptr && m_bThreadEnd.load() == 0) socket_ = socket = pool_->CreateSocket();
  }
  bool connected = false;
  if (socket != nullptr) {
    Report(kStatusTcpConnecting);
    connected = socket->Connect() != 0;
    if (connected) {
      Report(kStatusConnected);
      DataProcess(socket);
    }
    socket->Close();  // the thread closes its own socket
  }
  {
    std::lock_guard<std::mutex> lk(socket_lock_);
    delete socket_;
    socket_ = nullptr;
  }
  // Whatever was queued for this conversation must not go out on another.
  if (pool_ != nullptr) pool_->Close();
  Report(connected ? kStatusConnectionEnded : kStatusConnectFailed);
  Logger::Instance().Log(0, (" TcpConnection Network Thread Exit ! m_bThreadEnd:" + std::to_string(m_bThreadEnd.load())).c_str());
  return 0;
}

void TcpConnection::DataProcess(CTCPSocket* socket) {
  while (m_bThreadEnd.load() == 0) {
    // Writability is asked for only with data pending; an idle socket is nearly always writable,
    // and Select would return at once on each pass.
    bool want_write = pool_->HasDataToSend();
    int r = socket->Select(want_write, 1, pool_->WakeFd());
    if (r == 0) continue;
    if (r < 0) {
      Logger::Instance().Log(1, "TcpConnection::DataProcess InspectSocket Error ");
      return;
    }
    // OnSendData returns 0 when nothing is queued, which counts as an error here, so the queue is
    // checked again first.
    if (socket->IsWritable() && pool_->HasDataToSend() && pool_->OnSendData(socket) < 1) {
      Logger::Instance().Log(1, "TcpConnection::DataProcess Send Data Error ");
      return;
    }
    if (socket->IsReadable()) {
      int complete = 0;
      if (pool_->OnRecvData(socket, &complete) < 1) {
        Logger::Instance().Log(1, " TcpConnection Network Thread RecvData Error ! ");
        return;
      }
      if (complete) {
        ByteBuffer message;
        pool_->CopyRecvData(message);
        // The listener must take what it needs during the call, as the message is released right
        // after.
        if (listener_ != nullptr) listener_->OnRecv(message);
        message.Release();
      }
    }
  }
}

}  // namespace kiv::viewer
