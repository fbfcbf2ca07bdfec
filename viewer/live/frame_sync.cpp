/*
 * Gives the decoder a bounded wait on a named event and keeps the last frame's stamp and tick
 * together under one lock.
 */
#include "live/frame_sync.h"

#include <algorithm>

namespace kiv::viewer {

FrameSync& FrameSync::Instance() {
  static FrameSync s;
  return s;
}

// Both events are manual-reset and start unsignalled.
FrameSync::FrameSync()
    : video_sync_(mobile::CreateEvent(mobile::TRUE, mobile::FALSE, u"eventVideoSync")),
      next_frame_(mobile::CreateEvent(mobile::TRUE, mobile::FALSE, u"eventNextFrame")) {}

FrameSync::~FrameSync() {
  mobile::CloseHandle(video_sync_);
  mobile::CloseHandle(next_frame_);
}

void FrameSync::Reset() {
  ScopedLock lk(lock_);
  last_stamp_ = 0;
  last_tick_ = 0;
}

mobile::DWORD FrameSync::WaitVideoSync(mobile::DWORD timeout_ms) {
  if (video_sync_ == nullptr) return mobile::WAIT_TIMEOUT;
  // A manual-reset event stays signalled once set, so without this an earlier signal would end the
  // wait at once.
  mobile::ResetEvent(video_sync_);
  return mobile::WaitForSingleObject(video_sync_, std::min(timeout_ms, kVideoSyncWaitMs));
}

void FrameSync::NoteFrame(uint32_t stamp_ms, uint32_t shown_tick) {
  ScopedLock lk(lock_);
  last_stamp_ = stamp_ms;
  last_tick_ = shown_tick;
}

uint32_t FrameSync::LastStamp() {
  ScopedLock lk(lock_);
  return last_stamp_;
}

}  // namespace kiv::viewer
