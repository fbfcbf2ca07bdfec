// The queue of received video frames between the connection thread, which
// pushes each frame item with the stream format and frame times, and the
// video decoder thread, which pops them in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "net/byte_buffer.h"
#include "util/critical_section.h"

namespace kiv::viewer {

class StreamManager {
 public:
  static constexpr int kStreamFormatSize = 40;

  // The process's single manager, made on first use.
  static StreamManager& Instance();

  StreamManager() = default;
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Reads `length` bytes of `message` (at its read position) as one frame,
  // stamped with the time of the last frame info, and queues it. 0; 99 when
  // the message holds fewer bytes (nothing queued); -1 for a length below 1.
  // A frame that would take the queue past its byte limit drops every
  // queued frame; queuing then starts again at a key frame (1 is returned
  // for a frame not queued for that).
  int PushFrame(int length, ByteBuffer& message, bool key_frame = true);

  // The most bytes of frames the queue holds (a decoder that falls behind
  // loses frames, the phone never runs out of memory).
  static constexpr size_t kDefaultQueueLimitBytes = 1 << 20;
  // At least two of the largest frames fit.
  static constexpr size_t kMinQueueLimitBytes = 2 * 65536;
  void SetQueueLimitBytes(size_t bytes) { limit_bytes_.store(bytes < kMinQueueLimitBytes ? kMinQueueLimitBytes : bytes); }
  size_t QueueLimitBytes() const { return limit_bytes_.load(); }
  size_t QueuedBytes();
  // Times the queue was dropped for its limit, and the most bytes it ever
  // held (neither is cleared by Reset).
  uint64_t Overflows() const { return overflows_.load(); }
  size_t PeakQueuedBytes() const { return peak_bytes_.load(); }
  // The oldest frame into `dst`: 0 with its size and time stamp, -1 when
  // the queue is empty. A frame larger than `capacity` is dropped and the
  // next one taken.
  int PopFrame(uint8_t* dst, int capacity, int* size, uint32_t* timestamp);
  // A count that grows with every frame queued (and every Wake): a
  // consumer reads it before it finds the queue empty, then waits until it
  // differs or `timeout_ms` (host time) has passed.
  uint64_t Arrivals();
  void WaitForArrival(uint64_t seen, int timeout_ms);
  // Wakes every consumer waiting for a frame (one asked to stop).
  void Wake();

  // Stores the 40-byte format record; the first record after a reset, or a
  // width or height other than the stored one, sets the changed flag; the
  // valid flag is set.
  void SetStreamFormat(const uint8_t record[kStreamFormatSize]);
  // Copies the stored record when one is valid.
  bool GetStreamFormat(uint8_t out[kStreamFormatSize]) const;
  bool IsFormatChanged() const { return format_changed_.load(); }
  // The decoder opened a decoder for the new format.
  void ClearFormatChanged() { format_changed_.store(false); }
  bool IsFormatValid() const { return format_valid_.load(); }

  // 12 bytes: u32 0, u32 frame counter, u32 time stamp (the stamp of the
  // frames queued after it). 0, or 99 when short (nothing changes).
  int SetFrameInfo(int length, ByteBuffer& message);
  // 8 bytes kept as two words. 0 or 99.
  int SetAuxInfo(int length, ByteBuffer& message);
  void GetFrameInfo(uint32_t out[3]) const;
  void GetAuxInfo(uint32_t out[2]) const;

  // Clears both flags and the stored format, and frees every queued frame.
  void Reset();
  // Frees every queued frame and keeps the stream format: the recorder sends
  // none after a channel switch, and a decoder not opened yet needs it.
  void DropFrames();

  int QueuedFrames();
  // Frames queued since the process started (not cleared by Reset): lets a
  // consumer tell which frames came after a given moment.
  uint64_t PushedFrames() const { return pushed_.load(); }

 private:
  struct Frame {
    std::unique_ptr<uint8_t[]> data;
    int size;
    uint32_t timestamp;
  };

  CriticalSection queue_lock_;
  std::mutex arrival_lock_;
  std::condition_variable arrival_cv_;
  uint64_t arrivals_ = 0;  // under arrival_lock_
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;      // under queue_lock_
  bool waiting_for_key_ = false;  // under queue_lock_: dropped for the limit
  std::atomic<size_t> limit_bytes_{kDefaultQueueLimitBytes};
  std::atomic<uint64_t> overflows_{0};
  std::atomic<size_t> peak_bytes_{0};
  std::atomic<bool> format_changed_{false};
  std::atomic<bool> format_valid_{false};
  mutable std::mutex info_lock_;  // format, frame and auxiliary info
  uint8_t format_[kStreamFormatSize] = {};
  uint32_t frame_info_[3] = {};
  uint32_t aux_info_[2] = {};
  std::atomic<uint64_t> pushed_{0};
};

}  // namespace kiv::viewer
