// Base of the viewer's worker threads (the connection thread and the video
// decoder thread): start, a stop request the body polls, and a wait for the
// end. The body is Run(); with auto-delete set, the thread deletes its
// object after Run returns.
#pragma once

#include <atomic>
#include <mutex>

#include "mobile/sync.h"
#include "mobile/types.h"

namespace kiv::viewer {

using mobile::DWORD;

class ThreadBase {
 public:
  ThreadBase() = default;
  virtual ~ThreadBase();
  ThreadBase(const ThreadBase&) = delete;
  ThreadBase& operator=(const ThreadBase&) = delete;

  // Sets the stop flag that Run polls.
  virtual void RequestStop() { m_bThreadEnd.store(1); }
  // True while the thread runs.
  virtual bool IsRunning();
  // The thread body; the base does nothing.
  virtual DWORD Run() { return 0; }
  // 1 when a new thread was started; 0 when one still runs or none could
  // be made.
  virtual int Start();

  // Waits for the end of the thread (INFINITE: no time-out) and then lets
  // its handle go. A wait that times out keeps the handle.
  void Wait(DWORD timeout_ms);

  void SetAutoDelete(bool on) { auto_delete_.store(on); }
  DWORD ThreadId() const { return thread_id_.load(); }
  // True on the thread that runs this object's body.
  bool OnOwnThread() const;

 protected:
  std::atomic<int> m_bThreadEnd{0};

 private:
  static DWORD ThreadEntry(ThreadBase* self);

  std::mutex handle_lock_;
  mobile::HANDLE handle_ = nullptr;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<bool> auto_delete_{false};
};

}  // namespace kiv::viewer
