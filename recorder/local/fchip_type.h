// The board's video decoder chip type.
#pragma once

#include <cstdint>

namespace kiv::local {

// Type from a text naming the chip: "2865" 2, "2864" 1, "1104" 0, "1114" 0,
// "2866" 3, "2867" 4, else -1; the result is kept. Without a text: the kept
// type, or while it is unknown the I2C bus is probed (an NVP1104 answering
// at 0x70 gives 0, else 1) and that is kept.
int sys_decoder_type(const char* text);

// The kept chip type's default picture colour {brightness, contrast,
// saturation, hue}; null while the type is unknown.
const uint8_t* fchip_default_color_get();

// Physical video input of logical channel c (0 for c outside 0-7): the
// identity, except on TW2864 boards, whose inputs 1 and 3, 5 and 7 are
// swapped.
int fchip_channel_map(int c);
// Copies the kept chip type's 16 entries.
void fchip_channel_map_get(uint32_t dst[16]);

}  // namespace kiv::local
