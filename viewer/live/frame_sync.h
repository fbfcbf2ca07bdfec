// The decoder's optional pacing: a stream whose format record asks for it
// (byte 2) makes the decoder wait on the named event "eventVideoSync" before
// each frame. Nothing in this system sets that event, so the wait is bounded
// (kVideoSyncWaitMs) and the picture never stops on it. "eventNextFrame" is
// made beside it and not used further.
#pragma once

#include <cstdint>

#include "mobile/sync.h"
#include "util/critical_section.h"

namespace kiv::viewer {

constexpr mobile::DWORD kVideoSyncWaitMs = 100;

class FrameSync {
 public:
  static FrameSync& Instance();

  // Clears the frame-timing fields.
  void Reset();
  // Resets "eventVideoSync", then waits for it at most `timeout_ms`
  // (capped at kVideoSyncWaitMs). WAIT_OBJECT_0 or WAIT_TIMEOUT.
  mobile::DWORD WaitVideoSync(mobile::DWORD timeout_ms = kVideoSyncWaitMs);

  // Frame timing: the time stamp of the last frame and when it was shown.
  void NoteFrame(uint32_t stamp_ms, uint32_t shown_tick);
  uint32_t LastStamp();

  FrameSync(const FrameSync&) = delete;
  FrameSync& operator=(const FrameSync&) = delete;

 private:
  FrameSync();
  ~FrameSync();

  mobile::HANDLE video_sync_ = nullptr;
  mobile::HANDLE next_frame_ = nullptr;
  CriticalSection lock_;
  uint32_t last_stamp_ = 0;
  uint32_t last_tick_ = 0;
};

}  // namespace kiv::viewer
