// The firmware update image ("mbootpImage"): sub-images back to back and,
// in the last 124 bytes of the file, the trailer (little-endian):
//
//   0   char[9]  magic: "MirkMirk" for versions up to 316, "mirkmirk" for
//                later ones, then a zero byte
//   9   23 bytes not read
//   32  u32      number of sub-images (at most 5)
//   36  u32      model code (this recorder: 0x1E010005)
//   40  u8       version, high byte     41 u8 0
//   42  u8       version, low byte      43 u8 0
//   44  u32      quick check sum
//   48  5 x {u32 type, u32 offset in the file, u32 length}
//   108 u32      full-check selector (2 or more: the full sum is checked)
//   112 u32      full check sum
//   116 8 bytes  not read
//
// Sub-image types: 1 goes to "/dev/mtdblock0", 2 to "/dev/mtdblock2" (and
// carries the new flash data block at 0xFFB80), 4 is not written, 256 is
// left out of the full sum and not written. An image is shorter than
// 0x1E00000 bytes.
//
// The two sums are XORs of little-endian u32 words: the quick one of the
// words at 0, 0x1E000, 2 x 0x1E000, ... (k x 0x1E000 for k < (size - 124) /
// 0x1E000), the full one of every whole word of every sub-image but type 256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::proto {

constexpr size_t kImgTrailerSize = 124;
constexpr uint64_t kImgSizeLimit = 0x1E00000;  // an image is shorter than this
constexpr uint32_t kImgQuickStride = 0x1E000;
constexpr uint32_t kImgModel = 0x1E010005;
constexpr size_t kImgMaxSubImages = 5;
constexpr size_t kImgMagicLen = 9;  // the 8 characters and their zero byte
constexpr uint16_t kImgOldMagicUpTo = 316;
constexpr uint32_t kImgPieceSize = 0x100000;  // 1 MB pieces of a sub-image
constexpr size_t kImgMaxPieces = 30;

enum ImgType : uint32_t {
  IMG_TYPE_MTD0 = 1,
  IMG_TYPE_MTD2 = 2,
  IMG_TYPE_SKIP = 4,
  IMG_TYPE_UNCHECKED = 256,
};
// Every sub-image's type has at least one of these bits.
constexpr uint32_t kImgTypeBits = 0x107;

namespace img_off {
constexpr size_t magic = 0;
constexpr size_t count = 32;
constexpr size_t model = 36;
constexpr size_t version_high = 40;
constexpr size_t version_low = 42;
constexpr size_t quick_sum = 44;
constexpr size_t subs = 48;
constexpr size_t sub_size = 12;
constexpr size_t selector = 108;
constexpr size_t full_sum = 112;
constexpr size_t unread116 = 116;
}  // namespace img_off
static_assert(img_off::subs + kImgMaxSubImages * img_off::sub_size == img_off::selector);
static_assert(img_off::unread116 + 8 == kImgTrailerSize);

struct img_sub_t {
  uint32_t type = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

struct img_trailer_t {
  std::array<uint8_t, kImgMagicLen> magic{};
  std::array<uint8_t, 23> unread9{};
  uint32_t count = 0;
  uint32_t model = 0;
  uint8_t versionHigh = 0;
  uint8_t pad41 = 0;
  uint16_t versionLowWord = 0;  // u16 at 42: the low byte, and byte 43 (0)
  uint32_t quickSum = 0;
  std::array<img_sub_t, kImgMaxSubImages> subs{};
  uint32_t selector = 0;
  uint32_t fullSum = 0;
  std::array<uint8_t, 8> unread116{};

  // The version as the checks read it: the u16 at 42 with byte 40 ORed
  // into its high byte.
  uint16_t version() const { return uint16_t(versionLowWord | (uint16_t(versionHigh) << 8)); }
  void set_version(uint16_t v) {
    versionHigh = uint8_t(v >> 8);
    pad41 = 0;
    versionLowWord = uint8_t(v);
  }
};

// The magic that an image of this version carries ("mirkmirk" or "MirkMirk").
std::string_view img_magic_for(uint16_t version);
void img_set_magic(img_trailer_t& t, std::string_view eight_chars);

void img_trailer_encode(const img_trailer_t& t, std::span<uint8_t, kImgTrailerSize> out);
img_trailer_t img_trailer_decode(std::span<const uint8_t, kImgTrailerSize> in);

// XOR of the sampled words of a whole image file (trailer included in the
// size). 0 for a file too short to have one sample.
uint32_t img_quick_sum(std::span<const uint8_t> file);
// XOR of every whole u32 word of `data`.
uint32_t img_xor_words(std::span<const uint8_t> data, uint32_t seed = 0);

}  // namespace kiv::proto
