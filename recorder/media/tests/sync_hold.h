// A disk whose sync of one file hangs, for tests: the hook on the sync seam
// holds every sync of that file (a host path) until released, at most
// `bound`, so that a thread that waited for it fails its test rather than
// hanging it. The hook's state outlives the hold as long as a sync that
// went through the hook needs it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/fs_sync.h"

namespace kiv::media::testing {

class SyncHold {
 public:
  explicit SyncHold(const std::string& host, std::chrono::seconds bound = std::chrono::seconds(10))
      : s_(std::make_shared<State>()) {
    s_->file = std::filesystem::canonical(host).string();
    s_->bound = bound;
    fs_sync_set_hook([s = s_](int fd) {
      char link[512] = {};
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string(link, size_t(n)) != s->file) return;
      std::unique_lock<std::mutex> lk(s->lock);
      s->held = true;
      ++s->waiting;
      s->cv.notify_all();
      s->cv.wait_for(lk, s->bound, [&] { return s->released; });
      --s->waiting;
    });
  }
  ~SyncHold() {
    release();
    fs_sync_set_hook(nullptr);
  }
  SyncHold(const SyncHold&) = delete;
  SyncHold& operator=(const SyncHold&) = delete;

  // Whether a sync of the file was held (waited for at most `wait`).
  bool held(std::chrono::seconds wait = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(s_->lock);
    return s_->cv.wait_for(lk, wait, [&] { return s_->held; });
  }
  // Whether a sync of the file is being held now (not let go, nor timed out).
  bool holding() {
    std::lock_guard<std::mutex> lk(s_->lock);
    return s_->waiting > 0;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(s_->lock);
      s_->released = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::string file;
    std::chrono::seconds bound{10};
    std::mutex lock;
    std::condition_variable cv;
    bool held = false, released = false;
    int waiting = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace kiv::media::testing
