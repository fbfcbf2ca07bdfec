// The video decoder chips: their set-up at start (TV system, register
// images, audio tables, each chip type's patches), the picture of each
// channel (brightness, contrast, hue, saturation, sharpness) and the capture
// window offsets on "/dev/fcap_input".
//
// Channel c sits on the first chip for c = 0-3 and on the second for 4-7,
// as input c & 3 of that chip. With the chip type unknown, or a channel
// outside 0-7, the setters, offsets and audio calls print a line and do
// nothing.
#pragma once

#include <cstdint>

#include "protocol/channels.h"

namespace kiv::local {

// Picture adjustment parameter types of the chips' adjust functions.
enum FchipAdj : int {
  FCHIP_ADJ_BRIGHTNESS = 0,
  FCHIP_ADJ_CONTRAST = 1,
  FCHIP_ADJ_SHARPNESS = 2,
  FCHIP_ADJ_SAT_U = 3,
  FCHIP_ADJ_SAT_V = 4,
  FCHIP_ADJ_HUE = 5,
  FCHIP_ADJ_SATURATION = 6,  // NVP1104 only
};

// Chip set-up at start, after the configuration is loaded: video system 0
// PAL or 1 NTSC, the hardware batch, vga != 0 for VGA output.
void fchip_decoder_config(int video_system, int batch, int vga);

// One adjust function per chip family, called as (type, channel, value)
// on the chip of the channel; the caller holds that chip's lock.
void nvp1104_video_para_adj(int type, int c, int value);
void tw2864_video_para_adj(int type, int c, int value);
void tw2865_video_para_adj(int type, int c, int value);  // also TW2866, TW2867

// Picture setters through the current chip type's adjust function.
void fchip_brightness_set(int c, int v);
void fchip_contrast_set(int c, int v);
void fchip_hue_set(int c, int v);
// Both colour gains (TW286x) or the saturation (NVP1104); the value is
// kept as the channel's saturation.
void fchip_saturation_set(int c, int v);
// c = -1 adjusts every channel.
void fchip_sharpness_adj(int c, int v);

// Capture input "/dev/fcap_input".
void fchip_input_open();
// The chip type's window offsets for the TV system, on channel c or, with
// c = -1, on channels 0-7 (NVP1104: none).
void fchip_position_default(int type, int video_system, int c);
void fchip_position_adjdefault(int c, int x, int y);

// The chip state as the setters keep it.
struct fchip_state_t {
  uint32_t video_system = 0;  // 0 PAL, 1 NTSC
  uint32_t saturation[proto::kChannelCount] = {};  // last value set per channel
  uint32_t saved_saturation[proto::kChannelCount] = {};  // kept while a channel's input has the wrong TV system
};
fchip_state_t fchip_state();
// Keeps the saturation value of a channel (the front-chip server puts the
// user's value back this way) without touching the chip.
void fchip_saturation_keep(int c, uint32_t v);
void fchip_saturation_save(int c);
uint32_t fchip_saved_saturation(int c);
// Back to the state after power-on (tests).
void fchip_reset();

}  // namespace kiv::local
