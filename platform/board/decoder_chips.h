// The board's video decoder chips: two chips of one kind on the I2C bus,
// four camera inputs each (cameras 0-3 on the first chip, 4-7 on the
// second). KIV_BOARD_DECODER names the kind: "nvp1104" (also "nvp1114"),
// "tw2864" (the default), "tw2865", "tw2866" or "tw2867".
//
// What a chip does with its registers, as far as the rest of the board can
// see it:
// - The picture registers of an input (brightness, contrast, hue, colour
//   gains) change the camera's picture on its way to the capture side. The
//   values the kind's default colour writes leave the picture as the camera
//   delivers it; colour gains of 0 take all colour out. Sharpness and the
//   chips' other registers keep what is written and change nothing visible.
// - The audio registers choose what the board's audio output carries
//   (board/audio.h).
// - On TW2864 boards the chip hands inputs 1 and 3 (and 5 and 7) to the
//   capture side crossed over, so capture slot 1 shows camera 3.
#pragma once

#include <cstdint>
#include <string>

#include "board/encoder/scene.h"

namespace kiv::board {

// The number of each kind is the decoder chip type the recorder uses.
enum class DecoderKind : int { Nvp1104 = 0, Tw2864 = 1, Tw2865 = 2, Tw2866 = 3, Tw2867 = 4 };

DecoderKind decoder_kind(const std::string& name);
DecoderKind decoder_kind_from_env();
const char* decoder_kind_name(DecoderKind k);

// I2C write address of chip 0 (cameras 0-3) or chip 1 (cameras 4-7).
uint8_t decoder_chip_addr(DecoderKind k, int chip);
// The chip (0, 1) at an address, or -1.
int decoder_chip_of_addr(DecoderKind k, uint8_t addr);

// A chip's register file as it comes out of reset.
void decoder_power_on(DecoderKind k, int chip, uint8_t regs[256]);

// The camera that capture slot `slot` shows.
int decoder_slot_camera(DecoderKind k, int slot);

// The adjustment a chip applies to the picture of its input `input` (0-3),
// read from its register file. `camera_ntsc`: the camera delivers NTSC
// (the NVP1104 boosts the saturation of NTSC inputs by 30).
enc::PictureAdjust decoder_picture(DecoderKind k, const uint8_t regs[256], int input, bool camera_ntsc);

}  // namespace kiv::board
