// Framing and send queue of one connection to the recorder.
//
// Messages on the wire start with a 4-byte length field that does not count
// itself (a message is the field's value + 4 bytes), big-endian for the
// recorder's mobile port. A message occupies at most 102402 bytes; a larger
// length field ends the connection. Every complete message, its length field
// included, is handed on whole and in order.
//
// Sending: senders on any thread append copies of their messages to a
// locked queue; the connection thread sends them one after another, each
// completely (across as many sends as it takes) before the next.
//
// The pool has three states. Fresh, it queues messages for the first
// connection. Open() starts a new conversation (a login): queue, a partly
// sent message and the framing start empty. When the connection ends the
// thread calls Close(): what was queued or half sent is dropped, and later
// messages are refused until the next Open(), so that nothing queued for an
// ended conversation goes out on another connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/unique_fd.h"
#include "net/byte_buffer.h"
#include "net/ptr_list.h"

namespace kiv::viewer {

class CTCPSocket;

class TCPProtocolPool {
 public:
  static constexpr int kBufferSize = 102402;
  static constexpr int kLengthFieldSize = 4;
  // The largest length field accepted: the message then fills the buffer.
  static constexpr uint32_t kMaxLengthField = kBufferSize - kLengthFieldSize;  // 102398

  enum class State { kFresh, kOpen, kClosed };

  // little_endian 0: length fields big-endian (the recorder's mobile port).
  explicit TCPProtocolPool(int little_endian);
  virtual ~TCPProtocolPool();
  TCPProtocolPool(const TCPProtocolPool&) = delete;
  TCPProtocolPool& operator=(const TCPProtocolPool&) = delete;

  void SetServer(const char* name, int port);
  const char* ServerName() const;
  int ServerPort() const { return port_; }

  // A socket for the stored server; the caller owns it.
  virtual CTCPSocket* CreateSocket();

  // Queues a copy of `message`: 0, or -1 when the pool is closed or the
  // message is larger than 102402 bytes.
  virtual int PushSendData(const ByteBuffer& message);
  virtual bool IsSendQueueEmpty();
  // True when a message waits in the queue or is partly sent.
  bool HasDataToSend();

  // One receive step: >0 progress (complete set when a message is whole),
  // <=0 error or peer close, or a length field too big (-1).
  virtual int OnRecvData(CTCPSocket* socket, int* complete);
  // One send step: >0 progress; <1 error (also when nothing was to send).
  virtual int OnSendData(CTCPSocket* socket);
  // The receive buffer and the length of the last complete message.
  virtual void GetRecvData(const uint8_t** buffer, int* length) const;
  // A copy of the last complete message (read position 0, no error).
  virtual void CopyRecvData(ByteBuffer& out) const;

  // New conversation: empty queue, nothing half sent, framing at the start.
  void Open();
  // The conversation ended: drops the queue and a half-sent message, resets
  // the framing, refuses messages until the next Open().
  void Close();
  State GetState();

  // An eventfd that fires when a message is queued, so that a waiting
  // connection thread sends it at once.
  int WakeFd() const { return wake_.get(); }

 private:
  struct SendItem {
    int size;
    std::unique_ptr<uint8_t[]> data;
  };

  bool TakeNextMessage();
  void ResetLocked();

  std::mutex lock_;
  PtrList<SendItem> queue_;
  State state_ = State::kFresh;
  std::unique_ptr<uint8_t[]> send_buf_;
  int send_length_ = 0;
  int sent_ = 0;
  std::unique_ptr<uint8_t[]> recv_buf_;
  int expected_ = kLengthFieldSize;
  int received_ = 0;
  int body_phase_ = 0;
  int complete_length_ = 0;
  const int add4_ = 1;
  const int little_endian_;
  ByteBuffer server_name_;
  int port_ = 0;
  UniqueFd wake_;
};

}  // namespace kiv::viewer
