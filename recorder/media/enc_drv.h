// Calls on the encoder driver shared by the capture thread and the frame
// store.
#pragma once

#include <cstdint>

namespace kiv::media {

// Returns a bitstream buffer to the driver: `drv_buf` is the u32 descriptor
// of the channel's encoder device followed by the driver's 56-byte bitstream
// record, as the get call filled it. 0 or -1.
int enc_bs_release(const uint8_t* drv_buf);

}  // namespace kiv::media
