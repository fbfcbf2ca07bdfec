/*
 * Turns queued messages into socket writes and the received byte stream back into whole messages.
 * PushSendData queues a copy and wakes the connection thread, whose OnSendData moves one message
 * at a time into send_buf_ and sends it in as many parts as the socket takes. OnRecvData collects
 * the length field, then the rest. lock_ guards the queue, the send counters and the state;
 * OnRecvData takes no lock, so Open and Close must not run beside it.
 */
#include "net/tcp_protocol_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/tcp_socket.h"
#include "util/logger.h"

namespace kiv::viewer {

TCPProtocolPool::TCPProtocolPool(int little_endian)
    : send_buf_(std::make_unique<uint8_t[]>(kBufferSize)),
      recv_buf_(std::make_unique<uint8_t[]>(kBufferSize)),
      little_endian_(little_endian),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  queue_.Init(true, nullptr);
}

TCPProtocolPool::~TCPProtocolPool() = default;

void TCPProtocolPool::SetServer(const char* name, int port) {
  server_name_.FromBytes(name != nullptr ? name : "", -1);
  port_ = port;
}

const char* TCPProtocolPool::ServerName() const {
  const uint8_t* p = server_name_.GetData();
  return p != nullptr ? reinterpret_cast<const char*>(p) : "";
}

CTCPSocket* TCPProtocolPool::CreateSocket() { return new CTCPSocket(ServerName(), port_, CSocketBase::kTypeStream); }

int TCPProtocolPool::PushSendData(const ByteBuffer& message) {
  int n = message.Length();
  if (n <= 0) return 0;
  if (n > kBufferSize) return -1;  // larger than any message on the wire
  auto item = new SendItem{n, std::make_unique<uint8_t[]>(size_t(n))};
  std::memcpy(item->data.get(), message.GetData(), size_t(n));
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (state_ == State::kClosed) {
      delete item;
      return -1;
    }
    queue_.Append(item);
  }
  // Written after the item is queued, so that the woken thread finds it. The event adds up its
  // writes, so several pushes may give a single wake.
  uint64_t one = 1;
  ssize_t w = ::write(wake_.get(), &one, sizeof one);
  (void)w;
  return 0;
}

bool TCPProtocolPool::IsSendQueueEmpty() {
  std::lock_guard<std::mutex> lk(lock_);
  return queue_.Count() <= 0;
}

bool TCPProtocolPool::HasDataToSend() {
  std::lock_guard<std::mutex> lk(lock_);
  return sent_ < send_length_ || queue_.Count() > 0;
}

bool TCPProtocolPool::TakeNextMessage() {
  std::lock_guard<std::mutex> lk(lock_);
  SendItem* item = queue_.GetAt(0);
  if (item == nullptr) return false;
  // The copy must come before RemoveAt, which deletes the item because the list owns it.
  std::memcpy(send_buf_.get(), item->data.get(), size_t(item->size));
  send_length_ = item->size;
  sent_ = 0;
  queue_.RemoveAt(0);
  return true;
}

int TCPProtocolPool::OnSendData(CTCPSocket* socket) {
  bool have;
  {
    std::lock_guard<std::mutex> lk(lock_);
    have = sent_ < send_length_;
  }
  if (!have) have = TakeNextMessage();
  if (!have) {
    Logger::Instance().Log(1, " TCPProtocolPool Have No Data To Send ");
    return 0;
  }
  // Sent outside the lock, so PushSendData does not wait for the network. If 600 of 1000 bytes go
  // out, sent_ becomes 600 and the next call sends from there, before another message is taken.
  long r = socket->SendData(send_buf_.get() + sent_, send_length_ - sent_);
  if (r == CTCPSocket::kWouldBlock) return 1;  // nothing moved; try again
  if (r > 0) {
    std::lock_guard<std::mutex> lk(lock_);
    sent_ += int(r);
  }
  return int(r);
}

int TCPProtocolPool::OnRecvData(CTCPSocket* socket, int* complete) {
  *complete = 0;
  long r = socket->RecvData(recv_buf_.get() + received_, expected_ - received_);
  if (r == CTCPSocket::kWouldBlock) return 1;
  if (r <= 0) {
    Logger::Instance().Log(1, ("TCPProtocolPool::OnRecvData Revc Data Error , RetVal = " + std::to_string(r)).c_str());
    return int(r);
  }
  received_ += int(r);
  if (received_ < expected_) return int(r);
  if (body_phase_ == 0) {
    const uint8_t* p = recv_buf_.get();
    // The bytes 0, 0, 1, 2 give 258 with the high byte first and 33619968 with the low byte first.
    uint32_t field = little_endian_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                                    : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    if (field > kMaxLengthField) {
      Logger::Instance().Log(1, (" TCPProtocolPool Data Packet Too big " + std::to_string(field)).c_str());
      return -1;
    }
    // With add4_ set the field counts only the bytes behind it, so its own size is added;
    // otherwise the field already includes itself.
    expected_ = int(field) + (add4_ ? kLengthFieldSize : 0);
    if (expected_ > received_) {
      body_phase_ = 1;  // the length field stays at the start of the message
      return int(r);
    }
    // A length field of 0: the message is the field alone and already whole.
  }
  complete_length_ = expected_;
  expected_ = kLengthFieldSize;
  received_ = 0;
  body_phase_ = 0;
  *complete = 1;
  return int(r);
}

void TCPProtocolPool::GetRecvData(const uint8_t** buffer, int* length) const {
  *buffer = recv_buf_.get();
  *length = complete_length_;
}

void TCPProtocolPool::CopyRecvData(ByteBuffer& out) const { out.FromBytes(recv_buf_.get(), complete_length_); }

// The caller holds lock_. A half-sent or half-received message is dropped too, so the next
// conversation starts at a length field.
void TCPProtocolPool::ResetLocked() {
  queue_.RemoveAll();
  send_length_ = 0;
  sent_ = 0;
  expected_ = kLengthFieldSize;
  received_ = 0;
  body_phase_ = 0;
  complete_length_ = 0;
}

void TCPProtocolPool::Open() {
  std::lock_guard<std::mutex> lk(lock_);
  ResetLocked();
  state_ = State::kOpen;
}

// From here on PushSendData refuses messages with content until Open is called.
void TCPProtocolPool::Close() {
  std::lock_guard<std::mutex> lk(lock_);
  ResetLocked();
  state_ = State::kClosed;
}

TCPProtocolPool::State TCPProtocolPool::GetState() {
  std::lock_guard<std::mutex> lk(lock_);
  return state_;
}

}  // namespace kiv::viewer
