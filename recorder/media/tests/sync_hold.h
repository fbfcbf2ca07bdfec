// A disk whose sync of one file hangs, for tests: the hook on the sync seam
// holds every sync of that file (a host path) until released, at most
// `bound`, so that a thread that waited for it fails its test rather than
// hanging it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/fs_sync.h"

namespace kiv::media::testing {

class SyncHold {
 public:
  explicit SyncHold(const std::string& host, std::chrono::seconds bound = std::chrono::seconds(10))
      : file_(std::filesystem::canonical(host).string()), bound_(bound) {
    fs_sync_set_hook([this](int fd) {
      char link[512] = {};
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string(link, size_t(n)) != file_) return;
      std::unique_lock<std::mutex> lk(lock_);
      held_ = true;
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lk, bound_, [&] { return released_; });
      --waiting_;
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
    std::unique_lock<std::mutex> lk(lock_);
    return cv_.wait_for(lk, wait, [&] { return held_; });
  }
  // Whether a sync of the file is being held now (not let go, nor timed out).
  bool holding() {
    std::lock_guard<std::mutex> lk(lock_);
    return waiting_ > 0;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string file_;
  std::chrono::seconds bound_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  int waiting_ = 0;
};

}  // namespace kiv::media::testing
