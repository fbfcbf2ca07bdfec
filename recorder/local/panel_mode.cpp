/*
 * Opens the front panel's UART as a raw line and decides at start-up between test and normal mode
 * from the bytes that arrive on it. get_run_mode() passes the descriptor from panel_init()
 * straight to recv_mode_info(), which waits once, acknowledges what it got and looks for the
 * marker run. The descriptor stays open after the probe and is shared through g_panel_fd, which
 * holds -1 until an open succeeds.
 */
#include "local/panel_mode.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "base/console.h"
#include "board/serial_ports.h"
#include "core/serial.h"
#include "core/sysvars.h"
#include "shell/interp.h"

namespace kiv::local {

namespace {
std::atomic<int> g_panel_fd{-1};
}

int panel_fd() { return g_panel_fd; }

int panel_serial_open(int n, int flags, int vmin) {
  char path[32];
  std::snprintf(path, sizeof path, "%s%d", "/dev/ttyS", n);
  con_printf("entering open %s\n", path);
  int fd = core::serial_open(path, flags);
  if (fd < 0) return -1;
  con_printf("enter set parity\n");
  // SetupSerial reports failure with 0, unlike the calls around it, which use negative values.
  if (core::SetupSerial(fd, 8, 1, 'N', 0, vmin) == 0) {
    con_printf("Set Parity Error\n");
    ::close(fd);
    return -1;
  }
  termios t;
  if (board::line_tcgetattr(fd, &t) == 0) {
    // The line carries binary data: ISTRIP would turn 0xA5 into 0x25 and hide the marker, ICRNL
    // would turn 0x0D into 0x0A, and IXON would swallow 0x11 and 0x13.
    t.c_iflag &= tcflag_t(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
    t.c_iflag |= IGNPAR;
    t.c_oflag &= tcflag_t(~OPOST);
    t.c_lflag &= tcflag_t(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
    board::line_tcsetattr(fd, TCSANOW, &t);
  }
  con_printf("enter set speed\n");
  core::serial_set_speed(fd, 57600);
  serial_struct ss{};
  if (board::line_get_serial(fd, &ss) < 0) {
    con_perror("TIOCGSERIAL");
  } else {
    // Low latency is optional; if either ioctl fails, the message is printed and the port is still
    // used.
    ss.flags |= ASYNC_LOW_LATENCY;
    if (board::line_set_serial(fd, &ss) < 0) con_perror("TIOCSSERIAL");
  }
  ::tcflush(fd, TCIOFLUSH);
  if (n == 1) shell::sh_system("devmem 0x98400008 32 0xd7");
  if (n == 3) shell::sh_system("devmem 0x98800008 32 0xd7");
  return fd;
}

int panel_init() {
  int fd = panel_serial_open(core::hw_panel_uart(), O_RDWR | O_NOCTTY, 7);
  if (fd < 0) {
    con_printf("%s error dev\n", "panel_init");
    return -1;
  }
  con_printf("open panel com successful\n");
  g_panel_fd = fd;
  return fd;
}

int recv_mode_info(int fd) {
  // A failed panel_init() arrives here as -1 and so ends as normal mode.
  if (fd < 0) return 0;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  timeval tv{0, 200 * 1000};
  int r = ::select(fd + 1, &rd, nullptr, nullptr, &tv);
  // Silence for 200 ms (0) and a select error (-1) both count as normal mode.
  if (r <= 0) {
    con_printf("%s select fail, ret = %d\n", "recv_mode_info", r);
    return 0;
  }
  uint8_t buf[256];
  ssize_t ret = ::read(fd, buf, sizeof buf);
  size_t len = ret > 0 ? size_t(ret) : 0;
  if (len > 0 && len < sizeof buf) {
    ret = ::read(fd, buf + len, sizeof buf - len);
    if (ret > 0) len += size_t(ret);
  }
  con_printf("recv ret = %d, len = %d\n", int(ret), int(len));
  if (len > 0) {
    // Any received bytes are acknowledged, before the marker is looked for.
    uint8_t ack[80];
    std::fill(std::begin(ack), std::end(ack), 0xA5);
    if (::write(fd, ack, sizeof ack) != ssize_t(sizeof ack)) con_printf("%s send ack fail\n", "recv_mode_info");
    ::tcdrain(fd);
  }
  int run = 0;
  for (size_t i = 0; i < len; ++i) {
    con_printf("0x%x ", buf[i]);
    // Only an unbroken run counts: seven 0xA5, one 0x00 and eight more 0xA5 return 1 at index 15,
    // not at index 8.
    run = buf[i] == 0xA5 ? run + 1 : 0;
    if (run == 8) {
      con_printf("\n");
      return 1;
    }
  }
  con_printf("\n");
  return 0;
}

int get_run_mode() {
  int fd = panel_init();
  int mode = recv_mode_info(fd);
  con_printf("run mode: %s\n", mode ? "test" : "normal");
  return mode;
}

}  // namespace kiv::local
