// The watchdog behind "/dev/wdt". Opening arms it; each byte written feeds
// it; the keep-alive request 0x80045705 takes its int as the time-out in
// seconds (0 resets the board at once). Unfed for longer than the time-out,
// it resets the board.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "board/devices.h"

namespace kiv::board {

constexpr unsigned long kWdtKeepAlive = 0x80045705;
constexpr int kWdtDefaultTimeoutS = 10;

struct WdtState {
  bool armed = false;
  int timeout_s = 0;
  uint64_t feeds = 0;
  int64_t since_feed_ms = 0;
};

class Watchdog : public Device {
 public:
  Watchdog();
  ~Watchdog() override;
  int open(int flags) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;

  WdtState state();
  // The monitor thread that resets the board when the dog is not fed.
  void start_monitor();
  void stop_monitor();

 private:
  void feed_locked();
  void monitor();
  void set_armed_marker(bool armed, int timeout_s);

  std::mutex lock_;
  bool armed_ = false;
  int timeout_s_ = kWdtDefaultTimeoutS;
  uint64_t feeds_ = 0;
  int64_t last_feed_ms_ = 0;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

}  // namespace kiv::board
