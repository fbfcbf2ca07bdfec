/*
 * Builds each serial port from two pseudo-terminal pairs and links their slave names below the
 * root, so that a program opening either link talks to a master end held here. One thread polls
 * the masters and copies what arrives on one side to the other; the recorder's bytes pass the
 * port's tap on the way. The line_* functions find the port from a descriptor's device number and
 * read or update the settings stored for it under lock_, and use the plain system calls where no
 * port matches. port_of() and inject() give -1 until start() has succeeded.
 */
#include "board/serial_ports.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "board/control.h"
#include "board/models.h"

namespace kiv::board {

namespace {

// The slave stays open here beside the master: on Linux a master whose last slave descriptor
// closes reports a hang-up, which would happen whenever the recorder closed its port. Raw mode
// keeps the terminal layer from echoing or translating binary bytes.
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

// symlink() fails on an existing name, so a link left by an earlier run is removed first.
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
    // The masters are non-blocking, so a full buffer ends the loop with EAGAIN and the rest is
    // dropped; a blocking write would stall the thread that serves all ports.
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

struct SpeedCode {
  speed_t code;
  int baud;
};
constexpr SpeedCode kSpeedCodes[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
};

// A speed outside the table reads as 0 baud.
int baud_of(speed_t code) {
  for (const SpeedCode& s : kSpeedCodes)
    if (s.code == code) return s.baud;
  return 0;
}

// B0 doubles as "no such speed"; line_tcgetattr() then leaves the pseudo-terminal's own speed in
// place.
speed_t code_of(int baud) {
  for (const SpeedCode& s : kSpeedCodes)
    if (s.baud == baud) return s.code;
  return B0;
}

LineSettings settings_of(const termios& t) {
  LineSettings l;
  l.baud = baud_of(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: l.data_bits = 5; break;
    case CS6: l.data_bits = 6; break;
    case CS7: l.data_bits = 7; break;
    default: l.data_bits = 8; break;
  }
  l.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
  // PARODD counts only together with PARENB: CS7 | PARENB | CSTOPB gives 7 bits, 2 stop bits and
  // 'E', while PARODD alone still gives 'N'.
  l.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
  return l;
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
    struct stat st {};
    // The device number identifies the port whatever path it was opened by; 0 marks one that is
    // not known, which port_of() skips.
    if (::fstat(p.near_slave.get(), &st) == 0) p.near_rdev = st.st_rdev;
    termios t{};
    if (::tcgetattr(p.near_slave.get(), &t) == 0) p.line = settings_of(t);
  }
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  wake_rd_.reset(pfd[0]);
  wake_wr_.reset(pfd[1]);
  // Set before the thread starts, because pump() leaves its loop as soon as it sees run_ false.
  run_ = true;
  thread_ = std::thread([this] {
    set_thread_name("board_serial");
    pump();
  });
  return 0;
}

void SerialPorts::stop() {
  // The exchange lets one caller through, so the destructor may follow an explicit stop().
  if (!run_.exchange(false)) return;
  char b = 1;
  (void)!::write(wake_wr_.get(), &b, 1);
  // pump() uses the masters without holding lock_, so it must have ended before they are closed
  // below.
  if (thread_.joinable()) thread_.join();
  for (int i = 0; i < kSerialPorts; ++i) {
    ::unlink(root_path(recorder_side(i)).c_str());
    ::unlink(root_path(far_side(i)).c_str());
    // Closes the four descriptors and also drops the tap, the settings and the counts, so a later
    // start() begins afresh.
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
  // Writing to the near master makes the bytes readable on the recorder's side. The lock keeps
  // them from landing inside a chunk that pump() is forwarding; the result is 0 even if some bytes
  // did not fit.
  put(ports_[port].near_master.get(), data, n);
  return 0;
}

int SerialPorts::port_of(int fd) {
  struct stat st {};
  if (!run_ || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  for (int i = 0; i < kSerialPorts; ++i)
    if (ports_[i].near_rdev != 0 && ports_[i].near_rdev == st.st_rdev) return i;
  return -1;
}

LineSettings SerialPorts::line(int port) {
  if (port < 0 || port >= kSerialPorts) return {};
  std::lock_guard<std::mutex> lk(lock_);
  return ports_[port].line;
}

void SerialPorts::line_set(int port, const termios& t) {
  if (port < 0 || port >= kSerialPorts) return;
  LineSettings n = settings_of(t);
  std::lock_guard<std::mutex> lk(lock_);
  LineSettings& l = ports_[port].line;
  // Compared before the old values are overwritten. Setting the same new line twice gives sets=2
  // and changes=1.
  if (n.baud != l.baud || n.data_bits != l.data_bits || n.stop_bits != l.stop_bits || n.parity != l.parity)
    ++l.changes;
  ++l.sets;
  l.baud = n.baud;
  l.data_bits = n.data_bits;
  l.stop_bits = n.stop_bits;
  l.parity = n.parity;
}

void SerialPorts::driver_flags_set(int port, int flags) {
  if (port < 0 || port >= kSerialPorts) return;
  std::lock_guard<std::mutex> lk(lock_);
  ports_[port].line.driver_flags = flags;
}

int line_get_serial(int fd, serial_struct* s) {
  SerialPorts* sp = serial_ports();
  const int port = sp ? sp->port_of(fd) : -1;
  if (port < 0) return ::ioctl(fd, TIOCGSERIAL, s);
  *s = serial_struct{};
  s->type = PORT_16550A;
  s->line = port;
  s->irq = 9 + port;
  s->xmit_fifo_size = 16;
  s->baud_base = 115200;
  s->flags = sp->line(port).driver_flags;
  return 0;
}

// Only the flags are kept; the other fields of the record are ignored and line_get_serial() goes
// on giving its own.
int line_set_serial(int fd, const serial_struct* s) {
  SerialPorts* sp = serial_ports();
  const int port = sp ? sp->port_of(fd) : -1;
  if (port < 0) return ::ioctl(fd, TIOCSSERIAL, s);
  sp->driver_flags_set(port, s->flags);
  return 0;
}

int line_tcgetattr(int fd, termios* t) {
  if (::tcgetattr(fd, t) != 0) return -1;
  SerialPorts* sp = serial_ports();
  const int port = sp ? sp->port_of(fd) : -1;
  if (port < 0) return 0;
  // The pseudo-terminal's answer stays the base for modes the port does not store; size, parity,
  // stop bits and speed are replaced. CSIZE is a field of several bits, so it is cleared before
  // the new size is put in.
  const LineSettings l = sp->line(port);
  t->c_cflag &= tcflag_t(~(CSIZE | PARENB | PARODD | CSTOPB));
  t->c_cflag |= l.data_bits == 5 ? CS5 : l.data_bits == 6 ? CS6 : l.data_bits == 7 ? CS7 : CS8;
  if (l.parity != 'N') t->c_cflag |= PARENB;
  if (l.parity == 'O') t->c_cflag |= PARODD;
  if (l.stop_bits == 2) t->c_cflag |= CSTOPB;
  const speed_t code = code_of(l.baud);
  if (code != B0) {
    cfsetispeed(t, code);
    cfsetospeed(t, code);
  }
  return 0;
}

int line_tcsetattr(int fd, int actions, const termios* t) {
  SerialPorts* sp = serial_ports();
  const int port = sp ? sp->port_of(fd) : -1;
  if (port < 0) return ::tcsetattr(fd, actions, t);
  // The pseudo-terminal keeps no character size or parity of its own (the
  // kernel forces 8 bits without parity): it is asked for just that, and the
  // port keeps what was asked.
  termios pty = *t;
  pty.c_cflag = (pty.c_cflag & tcflag_t(~(CSIZE | PARENB))) | CS8;
  if (::tcsetattr(fd, actions, &pty) != 0) return -1;
  // Takes the caller's settings, not the altered copy, and only after the kernel accepted the
  // call, so a failed set-up is not counted.
  sp->line_set(port, *t);
  return 0;
}

void serial_register_control() {
  ctl_register("serial", "<N> - a serial port's line settings and how often they changed", [](const CtlArgs& a) {
    long port = -1;
    if (a.size() != 2 || !ctl_number(a[1], 0, kSerialPorts - 1, port))
      return ctl_error("usage: serial N (0-" + std::to_string(kSerialPorts - 1) + ")");
    SerialPorts* sp = serial_ports();
    if (!sp) return ctl_error("no serial ports");
    const LineSettings l = sp->line(int(port));
    char text[160];
    std::snprintf(text, sizeof text, "port=%ld baud=%d data=%d stop=%d parity=%c sets=%llu changes=%llu low_latency=%d",
                  port, l.baud, l.data_bits, l.stop_bits, l.parity, (unsigned long long)l.sets,
                  (unsigned long long)l.changes, (l.driver_flags & ASYNC_LOW_LATENCY) ? 1 : 0);
    return ctl_ok(text);
  });
}

void SerialPorts::pump() {
  std::vector<pollfd> fds;
  uint8_t buf[4096];
  while (run_) {
    fds.clear();
    // Slot 0 is the wake pipe; port i has its near master at 1 + 2i and its far master at 2 + 2i,
    // so port 3 sits at 7 and 8. The order of the pushes must match the lookups below.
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
          // The tap is copied under the lock and called without it, since a tap that calls
          // inject() or line() takes the same lock. It runs on this thread, so a slow one delays
          // all ports.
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
          // Shares the near master with inject(), hence the lock; the far master is written by
          // this thread alone and needs none.
          std::lock_guard<std::mutex> lk(lock_);
          put(p.near_master.get(), buf, size_t(n));
        }
      }
    }
  }
}

}  // namespace kiv::board
