// The menu program's screen devices as models behind the device seam, in
// the menu program's own process (which never starts the board): the
// framebuffer "/dev/fb1" and the eight channel text overlays "/dev/fosd01"
// ... "/dev/fosd71" (requests and records: board/fbdev.h).
//
// The framebuffer is the file "/dev/fb1" under the root in the monitor's
// format (board/screen.h): RGB565 little-endian, no header, rows of the
// screen's width. Its size is the output's, from the recorder's display
// state ("/board/screen/display"); without one, KIV_BOARD_FB_SIZE=WxH (a
// test setting, for a recorder played by a test) gives it, else the open
// fails with ENODEV. An open makes the file exactly width x height x 2 bytes
// (a file of that size is kept as it is) and hands out the file's own
// descriptor, which maps shared. The hardware cursor and the colour key are
// kept in "/board/screen/fb".
//
// An overlay device keeps its glyph table, its colours, its character cells
// and its two windows (0 the title, 1 the time: set up, on/off, position in
// ten-thousandths of the picture, cells) in "/board/screen/fosd<n>",
// rewritten whole (a new file renamed over it) after a request that changed
// something; a request that changes nothing leaves the file alone. A device
// starts from the file it finds (the hardware keeps its state while the
// menu program starts again; the board's power-on removes the files).
//
// Every request's record size is checked against the one its number
// carries; values out of range are refused with EINVAL, unknown requests
// with ENOTTY. Each model keeps the latest requests it took (the test face;
// at most LoggedModel::kKept of them, so that a program that runs for days
// does not grow).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "board/devices.h"
#include "board/screen.h"

namespace kiv::board {

struct DevRequest {
  unsigned long req = 0;
  std::vector<uint8_t> arg;
};

// What both models share: their state under one lock and the latest
// requests they took (the test face).
template <class State>
class LoggedModel : public Device {
 public:
  // Requests kept: the oldest goes when a newer one comes.
  static constexpr size_t kKept = 512;

  void reset() override {
    std::lock_guard<std::mutex> lk(lock_);
    st_ = State{};
    log_.clear();
  }
  State state() {
    std::lock_guard<std::mutex> lk(lock_);
    return st_;
  }
  std::vector<DevRequest> requests() {
    std::lock_guard<std::mutex> lk(lock_);
    return {log_.begin(), log_.end()};
  }
  void clear_log() {
    std::lock_guard<std::mutex> lk(lock_);
    log_.clear();
  }

 protected:
  // Under lock_. `arg` null: the request without its record.
  void log(unsigned long req, const void* arg, size_t size) {
    DevRequest r;
    r.req = req;
    if (arg) r.arg.assign(static_cast<const uint8_t*>(arg), static_cast<const uint8_t*>(arg) + size);
    if (log_.size() == kKept) log_.pop_front();
    log_.push_back(std::move(r));
  }
  std::mutex lock_;
  State st_;
  std::deque<DevRequest> log_;
};

class FbModel : public LoggedModel<screen::FbState> {
 public:
  int open(int flags) override;
  void close(int fd) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void* mmap(int fd, size_t len, int prot, int flags, off_t off) override;

 private:
  struct Open {
    int w = 0, h = 0;
  };
  int cursor(const uint8_t* rec);
  std::map<int, Open> fds_;
};

class FosdModel : public LoggedModel<screen::OverlayState> {
 public:
  explicit FosdModel(int device);
  int open(int flags) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;

 private:
  int take(unsigned long req, const uint8_t* rec);
  const int device_;
};

struct ScreenDevices {
  std::shared_ptr<FbModel> fb;
  std::shared_ptr<FosdModel> osd[8];
};
// Registers "/dev/fb1" and "/dev/fosd%d1" (n 0-7) with the seam.
ScreenDevices screen_devices_add();
void screen_devices_remove();

// The board's power-on for the screen: the framebuffer file, its state and
// the overlays' state go; "/tmp/fb_num" names framebuffer 1.
void screen_power_on();

}  // namespace kiv::board
