/*
 * Models the watchdog as a device with a monitor thread behind it. Opening the device arms it, and
 * opens, non-empty writes and accepted keep-alive requests feed it. The thread compares the time
 * since the last feed with the time-out and raises a reboot event once it is exceeded. The armed
 * state, time-out and feed time are shared under one lock, while a marker file shows the armed
 * state outside the process.
 */
#include "board/watchdog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "board/board.h"

namespace kiv::board {

namespace {
// The watchdog is hardware: it counts host time, whatever the system clock says.
int64_t host_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

Watchdog::Watchdog() = default;
// The thread works on this object, so it has to be joined before the members go.
Watchdog::~Watchdog() { stop_monitor(); }

int Watchdog::open(int) {
  int fd = make_event_fd();
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lk(lock_);
  // Opening an armed watchdog again only feeds it and keeps the time-out in force.
  if (!armed_) {
    armed_ = true;
    set_armed_marker(true, timeout_s_);
  }
  feed_locked();
  return fd;
}

ssize_t Watchdog::read(int, void*, size_t) {
  errno = EINVAL;
  return -1;
}

ssize_t Watchdog::write(int, const void*, size_t n) {
  std::lock_guard<std::mutex> lk(lock_);
  // The bytes are ignored; a write of length 0 succeeds without feeding.
  if (n > 0) feed_locked();
  return ssize_t(n);
}

int Watchdog::ioctl(int, unsigned long req, void* arg, size_t size) {
  if (req != kWdtKeepAlive) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr || size != sizeof(int)) {
    errno = EINVAL;
    return -1;
  }
  int t;
  std::memcpy(&t, arg, sizeof t);
  // Zero or less asks for a reset at once. The event is raised before the lock is taken, so its
  // handler may use this device.
  if (t <= 0) {
    board_power_event(Power::Reboot, "watchdog reset requested");
    return 0;
  }
  std::lock_guard<std::mutex> lk(lock_);
  timeout_s_ = t;
  armed_ = true;
  set_armed_marker(true, t);
  feed_locked();
  return 0;
}

void Watchdog::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  armed_ = false;
  timeout_s_ = kWdtDefaultTimeoutS;
  feeds_ = 0;
  last_feed_ms_ = host_ms();
  set_armed_marker(false, 0);
}

WdtState Watchdog::state() {
  std::lock_guard<std::mutex> lk(lock_);
  // The time since the last feed reads 0 while disarmed.
  return {armed_, timeout_s_, feeds_, armed_ ? host_ms() - last_feed_ms_ : 0};
}

void Watchdog::feed_locked() {
  ++feeds_;
  last_feed_ms_ = host_ms();
}

// The supervisor reads this marker: a recorder that dies while the dog is
// armed is reset by it after the time-out, as on the board.
void Watchdog::set_armed_marker(bool armed, int timeout_s) {
  std::string path = root_path("/board/wdt.armed");
  if (!armed) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string t = std::to_string(timeout_s) + "\n";
  (void)!::write(fd, t.data(), t.size());
  ::close(fd);
}

void Watchdog::start_monitor() {
  // The exchange lets one caller through, so a second start can't replace a running thread.
  if (run_.exchange(true)) return;
  thread_ = std::thread([this] {
    set_thread_name("board_watchdog");
    monitor();
  });
}

void Watchdog::stop_monitor() {
  if (!run_.exchange(false)) return;
  // May wait for the monitor's current 100 ms sleep to end.
  if (thread_.joinable()) thread_.join();
}

void Watchdog::monitor() {
  while (run_) {
    ::usleep(100 * 1000);
    bool expired = false;
    int timeout = 0;
    {
      std::lock_guard<std::mutex> lk(lock_);
      // Strictly longer: with a time-out of 10 s, 10000 ms still passes and 10001 ms expires. The
      // 64-bit product can't overflow for a large time-out.
      if (armed_ && host_ms() - last_feed_ms_ > int64_t(timeout_s_) * 1000) {
        expired = true;
        timeout = timeout_s_;
        // Disarming makes one lapse raise one event, not one on every pass.
        armed_ = false;
      }
    }
    // Reported after the lock is released, so the power handler can call back into the watchdog.
    if (expired) {
      con_printf("board: watchdog not fed for %d s\n", timeout);
      board_power_event(Power::Reboot, "watchdog time-out");
    }
  }
}

}  // namespace kiv::board
