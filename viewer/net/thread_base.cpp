/*
 * Runs a virtual body on its own system thread and guards the thread's handle with handle_lock_.
 * The handle stays open after the body ends, until Wait, the next Start or the destructor closes
 * it, so a live thread is told by polling the handle and not by its being non-null.
 */
#include "net/thread_base.h"

#include "util/utilities.h"

namespace kiv::viewer {

ThreadBase::~ThreadBase() {
  std::lock_guard<std::mutex> lk(handle_lock_);
  if (handle_ != nullptr) mobile::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ThreadBase::IsRunning() {
  std::lock_guard<std::mutex> lk(handle_lock_);
  return handle_ != nullptr && mobile::WaitForSingleObject(handle_, 0) == mobile::WAIT_TIMEOUT;
}

bool ThreadBase::OnOwnThread() const {
  DWORD id = thread_id_.load();
  return id != 0 && id == mobile::GetCurrentThreadId();
}

int ThreadBase::Start() {
  if (IsRunning()) {
    DebugTrace("start thread fail, the thread is still live");
    return 0;
  }
  std::lock_guard<std::mutex> lk(handle_lock_);
  if (handle_ != nullptr) mobile::CloseHandle(handle_);  // an ended earlier run
  m_bThreadEnd.store(0);
  DWORD id = 0;
  handle_ = mobile::CreateThread([this] { return ThreadEntry(this); }, &id);
  thread_id_.store(id);
  return handle_ != nullptr ? 1 : 0;
}

DWORD ThreadBase::ThreadEntry(ThreadBase* self) {
  DWORD code = self->Run();
  if (self->auto_delete_.load()) delete self;
  return code;
}

void ThreadBase::Wait(DWORD timeout_ms) {
  mobile::HANDLE h;
  {
    // The lock is held only to copy the handle, so IsRunning can still answer while this call
    // blocks in the wait.
    std::lock_guard<std::mutex> lk(handle_lock_);
    h = handle_;
  }
  if (h == nullptr) return;
  if (mobile::WaitForSingleObject(h, timeout_ms) != mobile::WAIT_OBJECT_0) return;
  std::lock_guard<std::mutex> lk(handle_lock_);
  // Start may have stored another handle while the lock was free; the comparison keeps that one
  // open.
  if (handle_ == h) {
    mobile::CloseHandle(handle_);
    handle_ = nullptr;
  }
}

}  // namespace kiv::viewer
