// IMA ADPCM (the IMA/DVI algorithm with its 89-entry step table), in the
// block layout of the recordings' audio: s16 first sample (little-endian),
// u8 step index, u8 0, then the 4-bit codes of the following samples, the
// earlier sample of each pair in the low nibble. 505 samples make a block of
// 256 bytes.
//
// The decoder is the standard one bit for bit: the difference is
// step/8 + (code & 4 ? step) + (code & 2 ? step/2) + (code & 1 ? step/4),
// each term shifted from the step on its own, the sign in bit 3, the value
// clamped to 16 bits and the index to 0-88 after each sample.
#pragma once

#include <cstdint>

namespace kiv::media {

constexpr int kAdpcmSamplesPerBlock = 505;
constexpr int kAdpcmBlockBytes = 256;
constexpr int kAdpcmHeaderBytes = 4;
constexpr int kAdpcmMaxIndex = 88;

// A channel's coder state: the step index carried from one block to the
// next.
struct adpcm_state_t {
  int index = 0;
};

// Codes `count` input samples (signed 8-bit, taken `stride` bytes apart,
// each scaled by 256 to 16 bits) into one block at `out`. With `first` set
// the step index starts at 0, else at the state's index; the state keeps
// the index the block ends with. Returns the block's length, count / 2 + 4
// (256 for 505); 0 for a count below 1.
int adpcm_encode(adpcm_state_t* state, int first, const uint8_t* in, uint8_t* out, int count, int stride);

// Decodes `count` samples of the block at `block`; each sample is written
// twice (left and right) as s16 little-endian, frames `stride` x 2 bytes
// apart (stride 2: 4 bytes a frame, 2020 bytes for 505 samples). Returns the
// bytes the frames span (count x stride x 2); 0 for a count below 1 or
// above 1010.
int adpcm_decode(const uint8_t* block, uint8_t* out, int count, int stride);

// The samples alone (s16, one per sample), for tools and tests.
void adpcm_decode_samples(const uint8_t* block, int16_t* out, int count);

}  // namespace kiv::media
