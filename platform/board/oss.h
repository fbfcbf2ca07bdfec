// The board's OSS sound driver as the programs call it: request numbers and
// the one sample format it speaks. Each request takes an int.
#pragma once

namespace kiv::board {

constexpr unsigned long SNDCTL_DSP_RESET = 0x5000;
constexpr unsigned long SNDCTL_DSP_SPEED = 0xC0045002;
constexpr unsigned long SNDCTL_DSP_STEREO = 0xC0045003;
constexpr unsigned long SNDCTL_DSP_GETBLKSIZE = 0xC0045004;
constexpr unsigned long SNDCTL_DSP_SAMPLESIZE = 0xC0045005;  // also known as SETFMT
constexpr unsigned long SNDCTL_DSP_CHANNELS = 0xC0045006;
constexpr unsigned long SNDCTL_DSP_SETFRAGMENT = 0xC004500A;
constexpr unsigned long SNDCTL_DSP_GETODELAY = 0x80045017;
// Output trigger: without PCM_ENABLE_OUTPUT the output stops where it is
// (what is queued stays queued); with it the output goes on.
constexpr unsigned long SNDCTL_DSP_SETTRIGGER = 0x40045010;
constexpr int PCM_ENABLE_OUTPUT = 0x00000002;

// Sample formats: signed 16-bit little-endian is the only one the board's
// codec takes (8-bit unsigned is listed for the format query).
constexpr int AFMT_QUERY = 0;
constexpr int AFMT_U8 = 0x08;
constexpr int AFMT_S16_LE = 0x10;

}  // namespace kiv::board
