// The video decoder chips' audio path: which sound the board's audio output
// carries (a camera input for live listening, the playback input, nothing)
// and its gain. Each chip type has its four driver functions: input
// select, output gain, output on/off and playback input on/off.
//
// Audio input numbers: 0-15 camera inputs, 16 the playback input; the mute
// input of the chip type selects nothing (18 on TW2864, 25 on TW2865-67).
#pragma once

#include <cstdint>

namespace kiv::local {

constexpr int kAudioInputPlayback = 16;

// Live sound of channel c: selected input c, output enabled.
void fchip_audio_live_select(int c);
// v = 0 switches the output off; v > 0 after a kept volume of 0 switches an
// enabled output on again; an enabled output takes gain v. The volume is kept.
void fchip_audio_volume_set(int v);
// Output on (f = 1) or off (f = 0).
void fchip_audio_output_enable(int f);
// The playback input on or off (with a kept volume above 0).
void fchip_audio_playback_enable(int f);

struct fchip_audio_state_t {
  uint32_t volume = 0;
  uint32_t enabled = 1;
  uint32_t input = 255;
};
fchip_audio_state_t fchip_audio_state();
// Back to the state after power-on (tests).
void fchip_audio_reset();

}  // namespace kiv::local
