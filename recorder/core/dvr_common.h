// "/dev/dvr_common", the apply call shared by the encoder's capture thread
// and the multi-window display module: one descriptor for the program,
// opened by the display module at its start (or on first use) and used under
// one lock.
#pragma once

#include <cstdint>

namespace kiv::core {

// Opens the descriptor unless it is open: "===== dvr_fd = %d =====", or
// "Open [/dev/dvr_common] failed:" with the system's error text and -1.
int disp_common_open();
// DVR_COMMON_APPLY with a 16-byte apply record (opened on first use): the
// driver's result (-1 with errno on failure).
int dvr_common_ioctl_apply(const uint8_t* record);
// Closes the descriptor (tests that restart the board).
void dvr_common_close();

}  // namespace kiv::core
