// The simulated board: device models behind the device seam, the serial
// ports, board control and the board's power (reboot and power-off end the
// recorder process with distinct exit statuses; the supervisor starts it
// again as the board would after a reset).
#pragma once

#include <functional>
#include <string>

namespace kiv::board {

// Exit statuses of a recorder process that the board ended.
constexpr int kExitReboot = 90;
constexpr int kExitPowerOff = 91;

enum class Power { Reboot, PowerOff };

// A file the board makes in its root at its first power-on (board_start).
constexpr const char* kPoweredOnPath = "/board/powered-on";
// A file the board makes in its root as it resets or powers off, and removes
// as it comes up (board_start): while it is there the board is down, and the
// board's services (the menu launcher) start nothing again.
constexpr const char* kPoweredDownPath = "/board/powered-down";
// Marks the root's board down (kPoweredDownPath), as the power goes.
void board_mark_down();

// Brings the board up inside the root: folders, device models, serial ports,
// the watchdog monitor and the board control socket. 0 or -1.
int board_start();
// Stops the board's threads and forgets its models (tests).
void board_stop();

// Resets or switches off the board: the process ends with kExitReboot or
// kExitPowerOff, unless a test installed its own power handler.
[[noreturn]] void board_power(Power what, const char* why);
void set_power_handler(std::function<void(Power, const char*)> handler);
// Calls the handler (tests) or ends the process; returns only with a handler.
void board_power_event(Power what, const char* why);

// Path of the board control socket on the host.
std::string control_socket_path();

}  // namespace kiv::board
