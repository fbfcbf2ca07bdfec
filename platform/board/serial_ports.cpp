#include "board/serial_ports.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"

namespace kiv::board {

namespace {

int open_pty(UniqueFd& master, UniqueFd& slave, std::string& name) {
  int m = -1, s = -1;
  char buf[128];
  termios raw{};
  cfmakeraw(&raw);
  cfsetispeed(&raw, B9600);
  cfsetospeed(&raw, B9600);
  if (::openpty(&m, &s, buf, &raw, nullptr) != 0) return -1;
  master.reset(m);
  slave.reset(s);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  name = buf;
  return 0;
}

int relink(const std::string& target, const std::string& link_target_path) {
  std::string host = root_path(link_target_path);
  ::unlink(host.c_str());
  return ::symlink(target.c_str(), host.c_str());
}

// Writes what fits; a line nobody reads drops bytes like a UART would.
void put(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

SerialPorts::~SerialPorts() { stop(); }

std::string SerialPorts::recorder_side(int port) { return "/dev/ttyS" + std::to_string(port); }
std::string SerialPorts::far_side(int port) { return "/board/ttyS" + std::to_string(port); }

int SerialPorts::start() {
  if (run_) return 0;
  for (int i = 0; i < kSerialPorts; ++i) {
    Port& p = ports_[i];
    std::string near_name, far_name;
    if (open_pty(p.near_master, p.near_slave, near_name) != 0 ||
        open_pty(p.far_master, p.far_slave, far_name) != 0) {
      con_perror("board: openpty");
      return -1;
    }
    if (relink(near_name, recorder_side(i)) != 0 || relink(far_name, far_side(i)) != 0) {
      con_perror("board: serial link");
      return -1;
    }
  }
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  wake_rd_.reset(pfd[0]);
  wake_wr_.reset(pfd[1]);
  run_ = true;
  thread_ = std::thread([this] {
    set_thread_name("board_serial");
    pump();
  });
  return 0;
}

void SerialPorts::stop() {
  if (!run_.exchange(false)) return;
  char b = 1;
  (void)!::write(wake_wr_.get(), &b, 1);
  if (thread_.joinable()) thread_.join();
  for (int i = 0; i < kSerialPorts; ++i) {
    ::unlink(root_path(recorder_side(i)).c_str());
    ::unlink(root_path(far_side(i)).c_str());
    ports_[i] = Port{};
  }
}

void SerialPorts::set_tap(int port, Tap tap) {
  if (port < 0 || port >= kSerialPorts) return;
  std::lock_guard<std::mutex> lk(lock_);
  ports_[port].tap = std::move(tap);
}

int SerialPorts::inject(int port, const uint8_t* data, size_t n) {
  if (port < 0 || port >= kSerialPorts || !run_) return -1;
  std::lock_guard<std::mutex> lk(lock_);
  put(ports_[port].near_master.get(), data, n);
  return 0;
}

void SerialPorts::pump() {
  std::vector<pollfd> fds;
  uint8_t buf[4096];
  while (run_) {
    fds.clear();
    fds.push_back({wake_rd_.get(), POLLIN, 0});
    for (auto& p : ports_) {
      fds.push_back({p.near_master.get(), POLLIN, 0});
      fds.push_back({p.far_master.get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (int i = 0; i < kSerialPorts; ++i) {
      Port& p = ports_[i];
      if (fds[1 + 2 * i].revents & POLLIN) {
        ssize_t n = ::read(p.near_master.get(), buf, sizeof buf);
        if (n > 0) {
          Tap tap;
          {
            std::lock_guard<std::mutex> lk(lock_);
            tap = p.tap;
          }
          if (tap) tap(buf, size_t(n));
          put(p.far_master.get(), buf, size_t(n));
        }
      }
      if (fds[2 + 2 * i].revents & POLLIN) {
        ssize_t n = ::read(p.far_master.get(), buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> lk(lock_);
          put(p.near_master.get(), buf, size_t(n));
        }
      }
    }
  }
}

}  // namespace kiv::board
