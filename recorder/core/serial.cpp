/*
 * Opens a serial line in raw mode and sets its rate and frame format through termios. Each setter
 * reads the line's current settings, changes its own bits and writes the record back, so the calls
 * build on one another: serial_open first, then speed and format on its descriptor. SetupSerial
 * leaves the bit work to serial_setup_termios, which touches no device.
 */
#include "core/serial.h"

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "board/serial_ports.h"

namespace kiv::core {

namespace {

// The termios constants are not promised to equal the plain rate, so a caller's number has to be
// looked up here.
struct Speed {
  speed_t code;
  int baud;
};

// 20 entries; the last eight repeat 57600 down to 300.
const Speed kSpeeds[20] = {
    {B500000, 500000}, {B460800, 460800}, {B230400, 230400}, {B115200, 115200}, {B57600, 57600},
    {B38400, 38400},   {B19200, 19200},   {B9600, 9600},     {B4800, 4800},     {B2400, 2400},
    {B1200, 1200},     {B300, 300},       {B57600, 57600},   {B38400, 38400},   {B19200, 19200},
    {B9600, 9600},     {B4800, 4800},     {B2400, 2400},     {B1200, 1200},     {B300, 300},
};

}  // namespace

int serial_open(const char* path, int flags) {
  int fd = ::open(root_path(path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    con_perror("Can't Open Serial Port");
    return -1;
  }
  con_printf("open successful\n");
  termios t;
  if (board::line_tcgetattr(fd, &t) == 0) {
    // Binary data has to pass unchanged: ICRNL would turn a received 0x0D into 0x0A, and ISIG
    // would turn a control byte such as 0x03 into a signal.
    t.c_iflag &= tcflag_t(~(BRKINT | ICRNL));
    t.c_oflag &= tcflag_t(~OPOST);
    t.c_lflag &= tcflag_t(~(ISIG | ICANON | ECHO | IEXTEN));
    board::line_tcsetattr(fd, TCSANOW, &t);
  }
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

void serial_set_speed(int fd, int baud) {
  termios t;
  board::line_tcgetattr(fd, &t);
  // The first match ends the search, so the repeated rows at the end of the table are not reached.
  for (const Speed& s : kSpeeds) {
    if (s.baud != baud) continue;
    ::tcflush(fd, TCIOFLUSH);
    ::cfsetispeed(&t, s.code);
    ::cfsetospeed(&t, s.code);
    if (board::line_tcsetattr(fd, TCSANOW, &t) != 0) con_perror("tcsetattr fd1");
    ::tcflush(fd, TCIOFLUSH);
    return;
  }
  ::tcflush(fd, TCIOFLUSH);
}

int serial_setup_termios(termios* tp, int databits, int stopbits, int parity, int flow, int vmin) {
  termios& t = *tp;
  // CSIZE is a field of several bits; without clearing it, the OR below would mix the old size
  // with the new one.
  t.c_cflag &= tcflag_t(~CSIZE);
  switch (databits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default:
      std::fprintf(stderr, "Unsupported data size\n");
      return 0;
  }
  switch (parity) {
    case 'n':
    case 'N':
      t.c_cflag &= tcflag_t(~PARENB);
      t.c_iflag &= tcflag_t(~INPCK);
      break;
    case 'o':
    case 'O':
      t.c_cflag |= (PARODD | PARENB);
      t.c_iflag |= INPCK;
      break;
    case 'e':
    case 'E':
      t.c_cflag |= PARENB;
      t.c_cflag &= tcflag_t(~PARODD);
      t.c_iflag |= INPCK;
      break;
    case 's':
    case 'S':
      t.c_cflag &= tcflag_t(~PARENB);
      t.c_cflag &= tcflag_t(~CSTOPB);
      t.c_iflag |= INPCK;
      break;
    default:
      std::fprintf(stderr, "Unsupported parity\n");
      return 0;
  }
  switch (stopbits) {
    case 1: t.c_cflag &= tcflag_t(~CSTOPB); break;
    case 2: t.c_cflag |= CSTOPB; break;
    default:
      std::fprintf(stderr, "Unsupported stop bits\n");
      return 0;
  }
  // A nonzero flow does not switch XON/XOFF on; it leaves both bits as they were.
  if (flow == 0) t.c_iflag &= tcflag_t(~(IXON | IXOFF));
  // With VTIME 0 a blocking read waits for vmin bytes without a time limit; vmin 0 makes it return
  // at once.
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = cc_t(vmin);
  return 1;
}

int SetupSerial(int fd, int databits, int stopbits, int parity, int flow, int vmin) {
  termios t;
  if (board::line_tcgetattr(fd, &t) != 0) {
    con_perror("SetupSerial 1");
    return 0;
  }
  // The changes are made in a local copy, so a refused parameter leaves the line as it was.
  if (serial_setup_termios(&t, databits, stopbits, parity, flow, vmin) != 1) return 0;
  ::tcflush(fd, TCIOFLUSH);
  if (board::line_tcsetattr(fd, TCSANOW, &t) != 0) {
    con_perror("SetupSerial 3");
    return 0;
  }
  return 1;
}

}  // namespace kiv::core
