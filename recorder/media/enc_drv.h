// Calls on the encoder driver shared by the capture thread and the frame
// store.
#pragma once

#include <cstdint>

namespace kiv::media {

// Returns a bitstream buffer to the driver: `drv_buf` is the u32 descriptor
// of the channel's encoder device followed by the driver's 56-byte bitstream
// record, as the get call filled it. 0 or -1.
int enc_bs_release(const uint8_t* drv_buf);

// DVR_COMMON_APPLY with a 16-byte apply record on "/dev/dvr_common" (the
// program's one descriptor, core/dvr_common.h). 0, or -1 after "Error to use
// DVR_COMMON_APPLY" through perror.
int dvr_common_apply(const uint8_t* record);
// Closes the descriptor (tests that restart the board).
void dvr_common_close();

}  // namespace kiv::media
