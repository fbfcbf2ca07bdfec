// The front-chip server "/tmp/front_chip" (thread `fchip_proc`, no module
// id): it relays motion settings from the alarm module to the encoder
// thread's motion detector, the detector's motion bitmasks to the alarm
// module, and the video-loss and TV-system words of "/dev/novid" (the
// records are in protocol/front_chip.h).
//
// Clients register with one 76-byte record whose second word is 0 (the
// motion detector) or 1 (the alarm client); a new client of a type replaces
// the one before. A client that does not register within
// kFchipRegisterTimeoutMs, registers as anything else, closes, or stops
// reading while its queue fills is closed and forgotten.
//
// A TV-system report that a channel receives the other TV system than the
// recorder is set to takes that channel's colour out (saturation 0, the
// user's value kept); the matching system puts the user's value back.
#pragma once

#include <cstdint>

namespace kiv::local {

constexpr int kFchipRegisterTimeoutMs = 2000;

// Opens the capture input, sets the chip type's capture window offsets and
// starts `fchip_proc`. 0, or -1 when the thread cannot start.
int fchip_proc_start();
// Ends the thread and closes its sockets (tests).
void fchip_proc_stop();

}  // namespace kiv::local
