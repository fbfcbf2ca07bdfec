/*
 * Carries video frames from the thread that receives them to the one that decodes them, and holds
 * the stream format and frame times beside them. A pushed frame is copied out of the message,
 * stamped with the last stored frame time, checked against the byte limit and queued, and then
 * waiting consumers are woken. The queue with its byte count, the arrival count and the stream
 * records each have their own lock.
 */
#include "client/stream_manager.h"

#include <cstring>

namespace kiv::viewer {

StreamManager& StreamManager::Instance() {
  static StreamManager instance;
  return instance;
}

int StreamManager::PushFrame(int length, ByteBuffer& message, bool key_frame) {
  if (length < 1) return -1;
  if (message.Remaining() < length) return message.Read(nullptr, length);  // sets the error flag
  Frame f{std::make_unique<uint8_t[]>(size_t(length)), length, 0};
  message.Read(f.data.get(), length);
  {
    std::lock_guard<std::mutex> lk(info_lock_);
    f.timestamp = frame_info_[2];
  }
  ScopedLock hold(queue_lock_);
  // With a limit of 131072 and 130000 bytes queued, a frame of 2000 empties the queue. A key frame
  // is then queued alone and returns 0, any other returns 1.
  if (queued_bytes_ + size_t(length) > limit_bytes_.load()) {
    // The decoder fell behind: what is queued is dropped (its pictures
    // would come late anyway) and the picture starts again at a key frame.
    queue_.clear();
    queued_bytes_ = 0;
    waiting_for_key_ = true;
    overflows_.fetch_add(1);
  }
  if (waiting_for_key_) {
    // A key frame larger than the whole limit is refused too, and the wait for a key frame goes
    // on.
    if (!key_frame || size_t(length) > limit_bytes_.load()) return 1;
    waiting_for_key_ = false;
  }
  queued_bytes_ += size_t(length);
  if (queued_bytes_ > peak_bytes_.load()) peak_bytes_.store(queued_bytes_);
  queue_.push_back(std::move(f));
  pushed_.fetch_add(1);
  // Takes arrival_lock_ while queue_lock_ is held, so code holding arrival_lock_ must not take
  // queue_lock_.
  Wake();
  return 0;
}

uint64_t StreamManager::Arrivals() {
  std::lock_guard<std::mutex> lk(arrival_lock_);
  return arrivals_;
}

void StreamManager::WaitForArrival(uint64_t seen, int timeout_ms) {
  std::unique_lock<std::mutex> lk(arrival_lock_);
  // Comparing counts catches a frame queued before the wait began: with 7 seen and 8 now counted,
  // this returns at once.
  arrival_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return arrivals_ != seen; });
}

void StreamManager::Wake() {
  {
    std::lock_guard<std::mutex> lk(arrival_lock_);
    ++arrivals_;
  }
  arrival_cv_.notify_all();
}

size_t StreamManager::QueuedBytes() {
  ScopedLock hold(queue_lock_);
  return queued_bytes_;
}

int StreamManager::PopFrame(uint8_t* dst, int capacity, int* size, uint32_t* timestamp) {
  ScopedLock hold(queue_lock_);
  while (!queue_.empty()) {
    Frame f = std::move(queue_.front());
    queue_.pop_front();
    // Counted off before the capacity check, so that a frame dropped as too large leaves the byte
    // count right.
    queued_bytes_ -= size_t(f.size);
    if (f.size > capacity) continue;
    std::memcpy(dst, f.data.get(), size_t(f.size));
    if (size != nullptr) *size = f.size;
    if (timestamp != nullptr) *timestamp = f.timestamp;
    return 0;
  }
  return -1;
}

void StreamManager::SetStreamFormat(const uint8_t record[kStreamFormatSize]) {
  std::lock_guard<std::mutex> lk(info_lock_);
  // Width at bytes 12-13, height at 14-15. The first record after a reset
  // is a change whatever its size (one of 0 x 0 would else never open a
  // decoder).
  if (!format_valid_.load() || std::memcmp(format_ + 12, record + 12, 4) != 0) format_changed_.store(true);
  // Must follow the comparison, which needs the old size bytes.
  std::memcpy(format_, record, kStreamFormatSize);
  format_valid_.store(true);
}

bool StreamManager::GetStreamFormat(uint8_t out[kStreamFormatSize]) const {
  std::lock_guard<std::mutex> lk(info_lock_);
  if (!format_valid_.load()) return false;
  std::memcpy(out, format_, kStreamFormatSize);
  return true;
}

namespace {

// n little-endian words of message into `out`, all or nothing.
int ReadWords(ByteBuffer& message, uint32_t* out, int n) {
  // Room for three words, so n may be at most 3.
  uint8_t raw[12];
  if (message.Read(raw, 4 * n) != 0) return ByteBuffer::kShortRead;
  for (int i = 0; i < n; ++i)
    out[i] = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 | uint32_t(raw[4 * i + 2]) << 16 |
             uint32_t(raw[4 * i + 3]) << 24;
  return 0;
}

}  // namespace

int StreamManager::SetFrameInfo(int length, ByteBuffer& message) {
  (void)length;
  uint32_t words[3];
  if (ReadWords(message, words, 3) != 0) return ByteBuffer::kShortRead;
  std::lock_guard<std::mutex> lk(info_lock_);
  std::memcpy(frame_info_, words, sizeof words);
  return 0;
}

int StreamManager::SetAuxInfo(int length, ByteBuffer& message) {
  (void)length;
  uint32_t words[2];
  if (ReadWords(message, words, 2) != 0) return ByteBuffer::kShortRead;
  std::lock_guard<std::mutex> lk(info_lock_);
  std::memcpy(aux_info_, words, sizeof words);
  return 0;
}

void StreamManager::GetFrameInfo(uint32_t out[3]) const {
  std::lock_guard<std::mutex> lk(info_lock_);
  std::memcpy(out, frame_info_, sizeof frame_info_);
}

void StreamManager::GetAuxInfo(uint32_t out[2]) const {
  std::lock_guard<std::mutex> lk(info_lock_);
  std::memcpy(out, aux_info_, sizeof aux_info_);
}

// The frame and auxiliary info stay, so a frame pushed before the next frame info carries the old
// stamp.
void StreamManager::Reset() {
  {
    std::lock_guard<std::mutex> lk(info_lock_);
    format_changed_.store(false);
    format_valid_.store(false);
    std::memset(format_, 0, sizeof format_);
  }
  DropFrames();
}

void StreamManager::DropFrames() {
  ScopedLock hold(queue_lock_);
  queue_.clear();
  queued_bytes_ = 0;
  // The next frame is accepted even if it is no key frame; a caller that needs one first must hold
  // the others back itself.
  waiting_for_key_ = false;
}

int StreamManager::QueuedFrames() {
  ScopedLock hold(queue_lock_);
  return int(queue_.size());
}

}  // namespace kiv::viewer
