#include "board/decoder_chips.h"

#include <cstdlib>
#include <cstring>

namespace kiv::board {

namespace {

// Per-input registers (input i at base + 0x10 * i).
// TW286x: 0x01 brightness (signed), 0x02 contrast, 0x03 sharpness,
// 0x04 / 0x05 colour gain U / V, 0x06 hue (signed).
constexpr int kTwBright = 0x01, kTwContrast = 0x02, kTwSharp = 0x03, kTwSatU = 0x04, kTwSatV = 0x05, kTwHue = 0x06;
// NVP1104: 0x21 brightness (signed), 0x22 contrast (signed, around 128),
// 0x23 hue (signed), 0x24 saturation, 0x25 / 0x26 colour gain U / V
// (signed, around 128).
constexpr int kNvpBright = 0x21, kNvpContrast = 0x22, kNvpHue = 0x23, kNvpSat = 0x24, kNvpSatU = 0x25,
              kNvpSatV = 0x26;

// The register values that leave a picture unchanged: what each kind's
// default colour {brightness 140, contrast 82 (TW2864) or 90, saturation
// 152, hue 128} or, on the NVP1104, {110, 141, 176, 0} writes.
constexpr int kTwNeutralBright = 140 - 128;
constexpr int kTwNeutralSat = 152;
constexpr int kNvpNeutralBright = 110 - 128;
constexpr int kNvpNeutralContrast = 141;
constexpr int kNvpNeutralSat = 176;
constexpr int kNvpNtscSatBoost = 30;

int tw_neutral_contrast(DecoderKind k) { return k == DecoderKind::Tw2864 ? 82 : 90; }

int s8(uint8_t v) { return int(int8_t(v)); }

// Hue registers turn the colour by up to 90 degrees either way.
int hue_degrees(int signed_value) { return signed_value * 90 / 128; }

}  // namespace

DecoderKind decoder_kind(const std::string& name) {
  if (name.find("1104") != std::string::npos || name.find("1114") != std::string::npos) return DecoderKind::Nvp1104;
  if (name.find("2865") != std::string::npos) return DecoderKind::Tw2865;
  if (name.find("2866") != std::string::npos) return DecoderKind::Tw2866;
  if (name.find("2867") != std::string::npos) return DecoderKind::Tw2867;
  return DecoderKind::Tw2864;
}

DecoderKind decoder_kind_from_env() {
  const char* d = std::getenv("KIV_BOARD_DECODER");
  return decoder_kind(d && *d ? d : "tw2864");
}

const char* decoder_kind_name(DecoderKind k) {
  switch (k) {
    case DecoderKind::Nvp1104: return "nvp1104";
    case DecoderKind::Tw2864: return "tw2864";
    case DecoderKind::Tw2865: return "tw2865";
    case DecoderKind::Tw2866: return "tw2866";
    case DecoderKind::Tw2867: return "tw2867";
  }
  return "?";
}

uint8_t decoder_chip_addr(DecoderKind k, int chip) {
  const uint8_t base = k == DecoderKind::Nvp1104 ? 0x70 : 0x50;
  return uint8_t(base + (chip ? 2 : 0));
}

int decoder_chip_of_addr(DecoderKind k, uint8_t addr) {
  addr &= 0xFE;
  if (addr == decoder_chip_addr(k, 0)) return 0;
  if (addr == decoder_chip_addr(k, 1)) return 1;
  return -1;
}

void decoder_power_on(DecoderKind k, int chip, uint8_t regs[256]) {
  (void)chip;
  std::memset(regs, 0, 256);
  for (int i = 0; i < 4; ++i) {
    const int b = 0x10 * i;
    if (k == DecoderKind::Nvp1104) {
      regs[kNvpBright + b] = uint8_t(kNvpNeutralBright);
      regs[kNvpContrast + b] = uint8_t(kNvpNeutralContrast - 128);
      regs[kNvpHue + b] = 0;
      regs[kNvpSat + b] = kNvpNeutralSat;
      regs[kNvpSatU + b] = 0;
      regs[kNvpSatV + b] = 0;
    } else {
      regs[kTwBright + b] = uint8_t(kTwNeutralBright);
      regs[kTwContrast + b] = uint8_t(tw_neutral_contrast(k));
      regs[kTwSharp + b] = 0x11;
      regs[kTwSatU + b] = kTwNeutralSat;
      regs[kTwSatV + b] = kTwNeutralSat;
      regs[kTwHue + b] = 0;
    }
  }
}

int decoder_slot_camera(DecoderKind k, int slot) {
  if (slot < 0 || slot > 7) return slot;
  if (k != DecoderKind::Tw2864) return slot;
  static constexpr int kCrossed[8] = {0, 3, 2, 1, 4, 7, 6, 5};
  return kCrossed[slot];
}

enc::PictureAdjust decoder_picture(DecoderKind k, const uint8_t regs[256], int input, bool camera_ntsc) {
  enc::PictureAdjust a;
  const int b = 0x10 * (input & 3);
  if (k == DecoderKind::Nvp1104) {
    a.brightness = s8(regs[kNvpBright + b]) - kNvpNeutralBright;
    a.contrast = (s8(regs[kNvpContrast + b]) + 128) * 256 / kNvpNeutralContrast;
    a.hue = hue_degrees(s8(regs[kNvpHue + b]));
    const int neutral = kNvpNeutralSat + (camera_ntsc ? kNvpNtscSatBoost : 0);
    const int sat = regs[kNvpSat + b] * 256 / neutral;
    a.sat_u = sat * (s8(regs[kNvpSatU + b]) + 128) / 128;
    a.sat_v = sat * (s8(regs[kNvpSatV + b]) + 128) / 128;
  } else {
    a.brightness = s8(regs[kTwBright + b]) - kTwNeutralBright;
    a.contrast = regs[kTwContrast + b] * 256 / tw_neutral_contrast(k);
    a.hue = hue_degrees(s8(regs[kTwHue + b]));
    a.sat_u = regs[kTwSatU + b] * 256 / kTwNeutralSat;
    a.sat_v = regs[kTwSatV + b] * 256 / kTwNeutralSat;
  }
  return a;
}

}  // namespace kiv::board
