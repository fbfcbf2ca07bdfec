/*
 * Converts an update image's trailer between struct and bytes, and computes the two XOR sums over
 * image data. The quick sum samples one word per stride ahead of the trailer, while the
 * full-coverage sum takes every whole word and can be continued from an earlier result.
 */
#include "protocol/fw_image.h"

#include <cstring>

#include "protocol/bytes.h"

namespace kiv::proto {

// The limit version itself still gets the mixed-case magic; the lower-case one starts with the
// version after it.
std::string_view img_magic_for(uint16_t version) { return version > kImgOldMagicUpTo ? "mirkmirk" : "MirkMirk"; }

// Copying stops one byte before the end of the field, so the magic stays NUL-terminated whatever
// length is passed.
void img_set_magic(img_trailer_t& t, std::string_view eight_chars) {
  t.magic.fill(0);
  for (size_t i = 0; i < eight_chars.size() && i + 1 < t.magic.size(); ++i) t.magic[i] = uint8_t(eight_chars[i]);
}

void img_trailer_encode(const img_trailer_t& t, std::span<uint8_t, kImgTrailerSize> out) {
  uint8_t* p = out.data();
  std::memcpy(p + img_off::magic, t.magic.data(), t.magic.size());
  // Carried through unchanged, like pad41 and unread116, so that a decoded trailer encodes back to
  // the same bytes.
  std::memcpy(p + kImgMagicLen, t.unread9.data(), t.unread9.size());
  put_le32(p + img_off::count, t.count);
  put_le32(p + img_off::model, t.model);
  p[img_off::version_high] = t.versionHigh;
  p[img_off::version_high + 1] = t.pad41;
  put_le16(p + img_off::version_low, t.versionLowWord);
  put_le32(p + img_off::quick_sum, t.quickSum);
  for (size_t i = 0; i < kImgMaxSubImages; ++i) {
    uint8_t* s = p + img_off::subs + i * img_off::sub_size;
    put_le32(s, t.subs[i].type);
    put_le32(s + 4, t.subs[i].offset);
    put_le32(s + 8, t.subs[i].length);
  }
  put_le32(p + img_off::selector, t.selector);
  put_le32(p + img_off::full_sum, t.fullSum);
  std::memcpy(p + img_off::unread116, t.unread116.data(), t.unread116.size());
}

img_trailer_t img_trailer_decode(std::span<const uint8_t, kImgTrailerSize> in) {
  const uint8_t* p = in.data();
  img_trailer_t t;
  std::memcpy(t.magic.data(), p + img_off::magic, t.magic.size());
  std::memcpy(t.unread9.data(), p + kImgMagicLen, t.unread9.size());
  t.count = get_le32(p + img_off::count);
  t.model = get_le32(p + img_off::model);
  t.versionHigh = p[img_off::version_high];
  t.pad41 = p[img_off::version_high + 1];
  t.versionLowWord = get_le16(p + img_off::version_low);
  t.quickSum = get_le32(p + img_off::quick_sum);
  for (size_t i = 0; i < kImgMaxSubImages; ++i) {
    const uint8_t* s = p + img_off::subs + i * img_off::sub_size;
    t.subs[i] = {get_le32(s), get_le32(s + 4), get_le32(s + 8)};
  }
  t.selector = get_le32(p + img_off::selector);
  t.fullSum = get_le32(p + img_off::full_sum);
  std::memcpy(t.unread116.data(), p + img_off::unread116, t.unread116.size());
  return t;
}

uint32_t img_quick_sum(std::span<const uint8_t> file) {
  // Keeps the unsigned subtraction below from wrapping. A 0 can also be a genuine sum, so it does
  // not by itself tell a short file.
  if (file.size() < kImgTrailerSize) return 0;
  // Division rounds down, so a last partial stride is not sampled and the trailer, which holds the
  // sum itself, stays out of it.
  const uint64_t samples = (file.size() - kImgTrailerSize) / kImgQuickStride;
  uint32_t sum = 0;
  for (uint64_t k = 0; k < samples; ++k) sum ^= get_le32(file.data() + k * kImgQuickStride);
  return sum;
}

// A tail of 1 to 3 bytes is ignored: 10 bytes give 2 words. To sum data in pieces, pass the last
// result as seed and make each piece but the final one a multiple of 4 long.
uint32_t img_xor_words(std::span<const uint8_t> data, uint32_t seed) {
  uint32_t sum = seed;
  const size_t words = data.size() / 4;
  for (size_t i = 0; i < words; ++i) sum ^= get_le32(data.data() + 4 * i);
  return sum;
}

}  // namespace kiv::proto
