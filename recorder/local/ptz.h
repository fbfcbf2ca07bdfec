// The PTZ module (module 5, PTZ_CONTROL_MODULE): pan-tilt-zoom cameras on
// the one RS-485 line that the eight channels share ("/dev/ttyS" + the
// board's PTZ port). It keeps each channel's line settings and camera
// protocol (cfg_ptz_t), turns control commands into Pelco-D or Pelco-P
// frames (ptz_pelco.h), sets the line up again when the addressed channel
// uses other settings, and repeats the last frame of a running movement
// every ninth idle 200 ms tick until it is stopped.
//
// Commands (channel 0-7, else no answer):
//   0x50002 op 1  answer: the channel's 12-byte cfg_ptz_t
//   0x50002 op 2  body: 12-byte cfg_ptz_t, kept and stored (an index out of
//                 range is answered 0x50003 and not stored)
//   0x50003       body: 4-byte control; answer 0 or an error code
// A body of another size is read away without an answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::local {

// Start-up row: the RS-485 direction pin, the line, module 5. 0 / -1.
int ptz_module_init();
// Ends the module (tests).
void ptz_module_stop();
// Writes a frame on the PTZ line. The count written, or -1.
int ptz_serial_write(const uint8_t* frame, size_t length);

}  // namespace kiv::local
