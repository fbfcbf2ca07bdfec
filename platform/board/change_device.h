// A device whose reads wait for a change of its state (the video-loss
// detector, the output detector): each open descriptor keeps what it last
// read, is readable exactly while something new is there for it, and a
// read blocks until then (EAGAIN with O_NONBLOCK, or once the board stops).
#pragma once

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>

#include "board/devices.h"

namespace kiv::board {

template <class Seen>
class ChangeDevice : public Device {
 public:
  int open(int flags) override {
    const int fd = make_event_fd();
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lk(lock_);
    Open& o = opens_[fd];
    o.nonblock = (flags & O_NONBLOCK) != 0;
    opened_locked(o.seen);
    o.ready.update(fd, pending_locked(o.seen));
    return fd;
  }

  void close(int fd) override {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = opens_.find(fd);
    if (it == opens_.end()) return;
    closed_locked(it->second.seen);
    opens_.erase(it);
    changed_.notify_all();
  }

  ssize_t read(int fd, void* buf, size_t n) override {
    if (buf == nullptr || n < 4) {
      errno = EINVAL;
      return -1;
    }
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
      auto it = opens_.find(fd);
      if (it == opens_.end()) {
        errno = EBADF;
        return -1;
      }
      Open& o = it->second;
      if (pending_locked(o.seen)) {
        const size_t got = take_locked(o.seen, static_cast<uint8_t*>(buf), n);
        o.ready.update(fd, pending_locked(o.seen));
        return ssize_t(got);
      }
      if (o.nonblock || stopping_) {
        errno = EAGAIN;
        return -1;
      }
      changed_.wait(lk);
    }
  }

  // Wakes every blocked reader for good (the board stops).
  void stop() {
    std::lock_guard<std::mutex> lk(lock_);
    stopping_ = true;
    changed_.notify_all();
  }

 protected:
  // Under lock_: a new descriptor's state; one going away.
  virtual void opened_locked(Seen& s) { (void)s; }
  virtual void closed_locked(Seen& s) { (void)s; }
  // Under lock_: something new is there for a descriptor.
  virtual bool pending_locked(const Seen& s) const = 0;
  // Under lock_: puts what is new into buf (n >= 4 bytes), notes it as
  // read and returns the bytes put.
  virtual size_t take_locked(Seen& s, uint8_t* buf, size_t n) = 0;

  // After the state changed (lock_ held): readiness and waiting readers.
  void changed_locked() {
    for (auto& [fd, o] : opens_) o.ready.update(fd, pending_locked(o.seen));
    changed_.notify_all();
  }
  // The state of one open descriptor (lock_ held); null when not open.
  Seen* seen_locked(int fd) {
    auto it = opens_.find(fd);
    return it == opens_.end() ? nullptr : &it->second.seen;
  }

  std::mutex lock_;

 private:
  struct Open {
    bool nonblock = false;
    ReadyFlag ready;
    Seen seen;
  };
  std::condition_variable changed_;
  std::map<int, Open> opens_;
  bool stopping_ = false;
};

}  // namespace kiv::board
