// The front panel's serial line at start-up: opening it and probing for the
// factory test jig (run mode).
#pragma once

namespace kiv::local {

// panel_init() and recv_mode_info(); prints "run mode: test|normal". 1 in
// test mode, else 0.
int get_run_mode();
// Opens the panel's line; keeps the descriptor for the program. fd or -1.
int panel_init();
int panel_fd();
// Opens "/dev/ttyS<n>" for a 57600 8N1 raw line with VMIN vmin. fd or -1.
int panel_serial_open(int n, int flags, int vmin);
// The test jig answers with bytes; eight consecutive 0xA5 select test mode.
int recv_mode_info(int fd);

}  // namespace kiv::local
