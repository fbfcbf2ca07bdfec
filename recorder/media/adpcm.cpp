/*
 * Codes 8-bit sound into IMA ADPCM blocks and decodes them to 16-bit samples. Both directions move
 * their predictor and step index through expand(), which keeps the coder's prediction equal to
 * what the decoder will compute. A block carries its own first sample and index, so it can be
 * decoded without the blocks before it.
 */
#include "media/adpcm.h"

#include <algorithm>
#include <iterator>

#include "protocol/bytes.h"

namespace kiv::media {

namespace {

constexpr int16_t kStep[kAdpcmMaxIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Looked up by the low three bits, without the sign: small differences (codes 0-3) move one step
// down, larger ones 2 to 8 steps up.
constexpr int8_t kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int clamp_index(int i) { return std::clamp(i, 0, kAdpcmMaxIndex); }

// The difference one code stands for at a step.
int code_diff(int step, int code) {
  // The step/8 term is there even for code 0. Step 7 with code 7 gives 0 + 7 + 3 + 1 = 11.
  int d = step >> 3;
  if (code & 4) d += step;
  if (code & 2) d += step >> 1;
  if (code & 1) d += step >> 2;
  return d;
}

// One decoded sample: the predictor and the index move on.
int expand(int& value, int& index, int code) {
  const int d = code_diff(kStep[index], code);
  value = std::clamp((code & 8) ? value - d : value + d, -32768, 32767);
  index = clamp_index(index + kIndexAdjust[code & 7]);
  return value;
}

}  // namespace

// The first sample travels in the header and takes no code: 505 samples give 504 codes in 252
// bytes, plus 4. Only the index is carried between blocks; the predictor starts anew from in[0].
int adpcm_encode(adpcm_state_t* state, int first, const uint8_t* in, uint8_t* out, int count, int stride) {
  if (count < 1 || !state || !in || !out) return 0;
  int index = first ? 0 : clamp_index(state->index);
  int value = int(int8_t(in[0])) * 256;
  proto::put_le16(out, uint16_t(int16_t(value)));
  out[2] = uint8_t(index);
  out[3] = 0;
  uint8_t* codes = out + kAdpcmHeaderBytes;
  for (int n = 1; n < count; ++n) {
    const int sample = int(int8_t(in[n * stride])) * 256;
    const int step = kStep[index];
    int diff = sample - value;
    int code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    // Bits from the top down, each against the step shifted on its own, so
    // that the coder predicts exactly what the decoder will compute.
    if (diff >= step) {
      code |= 4;
      diff -= step;
    }
    if (diff >= (step >> 1)) {
      code |= 2;
      diff -= step >> 1;
    }
    if (diff >= (step >> 2)) code |= 1;
    // The predictor follows the coded difference, not the true sample, so rounding errors do not
    // pile up. From value 0 and index 0, a sample of 256 gives code 7, value 11 and index 8.
    expand(value, index, code);
    const int k = n - 1;
    // The even code comes first and writes the whole byte, clearing what the buffer held; the odd
    // code is then added above it. Swapping the two would lose a code.
    if (k & 1) codes[k >> 1] = uint8_t(codes[k >> 1] | (code << 4));
    else codes[k >> 1] = uint8_t(code);
  }
  state->index = index;
  return count / 2 + kAdpcmHeaderBytes;
}

void adpcm_decode_samples(const uint8_t* block, int16_t* out, int count) {
  if (count < 1) return;
  int value = int16_t(proto::get_le16(block));
  // An index past the table (a damaged block) is taken as the last entry.
  int index = clamp_index(block[2]);
  out[0] = int16_t(value);
  const uint8_t* codes = block + kAdpcmHeaderBytes;
  for (int n = 1; n < count; ++n) {
    const int k = n - 1;
    const int code = (k & 1) ? codes[k >> 1] >> 4 : codes[k >> 1] & 0x0F;
    out[n] = int16_t(expand(value, index, code));
  }
}

int adpcm_decode(const uint8_t* block, uint8_t* out, int count, int stride) {
  // Room for two blocks' worth of samples, which sets the upper limit of 1010 for count.
  int16_t samples[kAdpcmSamplesPerBlock * 2];
  if (count < 1 || count > int(std::size(samples)) || stride < 1 || !block || !out) return 0;
  adpcm_decode_samples(block, samples, count);
  for (int n = 0; n < count; ++n) {
    uint8_t* f = out + size_t(n) * size_t(stride) * 2;
    proto::put_le16(f, uint16_t(samples[n]));
    proto::put_le16(f + 2, uint16_t(samples[n]));
  }
  return count * stride * 2;
}

}  // namespace kiv::media
