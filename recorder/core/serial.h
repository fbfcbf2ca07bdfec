// Serial-port set-up for the panel and PTZ lines.
#pragma once

#include <termios.h>

namespace kiv::core {

// Opens the port (target path) and makes the line raw. descriptor or -1
// ("Can't Open Serial Port").
int serial_open(const char* path, int flags);
// A rate of the speed table becomes the input and output speed; any other
// rate changes nothing. Both queues are flushed either way.
void serial_set_speed(int fd, int baud);
// Data bits 5-8, stop bits 1-2, parity N/O/E/S, flow flag, VMIN. 1, or 0
// after a message on the error stream.
int SetupSerial(int fd, int databits, int stopbits, int parity, int flow, int vmin);
// The settings SetupSerial applies, made in a termios record. 1, or 0.
int serial_setup_termios(termios* t, int databits, int stopbits, int parity, int flow, int vmin);

}  // namespace kiv::core
