// The interface of the board's display drivers, as the multi-window display
// module speaks it: "/dev/dvr_disp" (LCD controller, display planes and the
// camera pictures on the screen), "/dev/dvr_dec" (one descriptor per decoder
// slot: the slot's set-up and the display of its decoded pictures) and the
// display's apply call on "/dev/dvr_common". Every record is a run of
// little-endian 32-bit words at the byte offsets named here; the size of a
// record is part of its request number and a driver refuses another size.
//
// Display changes (a camera picture shown, moved or taken off, a decoder
// slot's display started, moved or stopped) are staged by their calls and
// take effect on the screen only with an apply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::board::disp {

// ---- "/dev/dvr_disp" ----
constexpr unsigned long DISP_INIT = 0x4901;             // no argument
constexpr unsigned long DISP_GET_LCD = 0xc0c84904;      // LCD parameters, in: word 0 the LCD index
constexpr unsigned long DISP_SET_LCD = 0xc0c84906;      // LCD index, selector, values
constexpr unsigned long DISP_GET_PLANE = 0xc0344907;    // {LCD index, plane index} -> plane id at 8
constexpr unsigned long DISP_SET_PLANE = 0xc0584909;    // {plane id, selector, ...}
constexpr unsigned long DISP_LIVE_SET = 0x8218490a;     // camera picture of a live window
constexpr size_t kLcdRecordSize = 200;
constexpr size_t kPlaneRecordSize = 52;
constexpr size_t kPlaneSetRecordSize = 88;
constexpr size_t kLiveRecordSize = 536;

// LCD parameter record (DISP_GET_LCD / DISP_SET_LCD).
enum LcdWord : size_t {
  LCD_INDEX = 0x00,
  LCD_SELECTOR = 0x04,  // in a set call; the driver reports its target here
  LCD_PLANE_COMB = 0x08,
  LCD_ENABLE = 0x0c,    // selector 1
  LCD_OUTPUT = 0x10,    // selector 3: 2 VGA, 1 PAL composite, 0 NTSC composite
  LCD_RATE = 0x18,      // selector 3: frames per second
  LCD_WIDTH = 0x90,     // the driver's: the output's size
  LCD_HEIGHT = 0x94,
  LCD_IN_RES = 0x98,    // selector 6: 0 composite, 1 800 x 600, 2 1024 x 768
  LCD_OUT_RES = 0x9c,
};
enum LcdSelector : uint32_t {
  LCD_SEL_ENABLE = 1,
  LCD_SEL_OUTPUT = 3,
  LCD_SEL_RESOLUTION = 6,
  LCD_SEL_COMMIT = 7,
};
constexpr uint32_t kOutputNtsc = 0, kOutputPal = 1, kOutputVga = 2;
constexpr int kPlanes = 3;
constexpr size_t kPlaneIdWord = 0x08;  // in the DISP_GET_PLANE record
constexpr size_t kPlaneSetZeroWord = 0x28;

// Live window record (DISP_LIVE_SET).
enum LiveWord : size_t {
  LV_ZERO = 0x00,
  LV_CHANNEL = 0x04,
  LV_MODE = 0x08,  // 0 show, 1 take off
  LV_W1 = 0x30,
  LV_W2 = 0x34,
  LV_38 = 0x38,
  LV_3C = 0x3c,
  LV_PAL = 0x40,
  LV_RATE = 0x44,
  LV_48 = 0x48,
  LV_SCALER = 0x4c,  // capture row word w0
  LV_SRC_WIDTH = 0x50,
  LV_SRC_HEIGHT = 0x54,
  LV_W5 = 0x68,
  LV_W6 = 0x6c,
  LV_W7 = 0x70,
  LV_7C = 0x7c,  // 0x7c-0x94: 5, 5, 0, 0, 0, 1, 0 with the scaler on
  LV_KIND = 0xa0,  // kLiveOne for one window on the screen, else kLiveSplit
  LV_X = 0x150,
  LV_Y = 0x154,
  LV_WIDTH = 0x158,
  LV_HEIGHT = 0x15c,
  LV_PLANE = 0x160,
};
constexpr uint32_t kLiveShow = 0, kLiveOff = 1;
constexpr uint32_t kLiveOne = 0x1688000b, kLiveSplit = 0x1688000c;

// ---- "/dev/dvr_dec", one descriptor per decoder slot ----
constexpr unsigned long DEC_SET_CHANNEL_PARAM = 0xc0644802;
constexpr unsigned long DEC_QUERY_OUTPUT_BUFFER_SIZE = 0xc0044808;  // u32 out
constexpr unsigned long DEC_DISP_CONTROL = 0x404c4807;
constexpr unsigned long DEC_PICTURE_RECT = 0x401c4812;
// Input buffers in the slot's bitstream window: a free one is handed out
// (none free: EAGAIN), filled with one sample and handed back to be decoded.
constexpr unsigned long DEC_GET_INPUT_BUFFER = 0xc0344805;
constexpr unsigned long DEC_PUT_INPUT_BUFFER = 0xc0344806;
constexpr size_t kInputBufferRecordSize = 52;
enum InputBufferWord : size_t {
  IB_SLOT = 0x00,
  IB_INDEX = 0x04,
  IB_OFFSET = 0x08,    // the buffer's place in the window (the driver's)
  IB_LENGTH = 0x0c,    // the bytes placed there (the caller's)
  IB_CAPACITY = 0x10,  // the buffer's size (the driver's)
  IB_GENERATION = 0x14,
};
constexpr size_t kDecParamSize = 100;
constexpr size_t kDispControlSize = 76;
constexpr size_t kPictureRectSize = 28;
constexpr size_t kDecSlots = 8;
constexpr uint32_t kDecWindowBytes = 1u << 20;  // a slot's bitstream window

enum DecParamWord : size_t {
  DP_SLOT = 0x08,
  DP_10 = 0x10,  // 1
  DP_14 = 0x14,  // 5
  DP_34 = 0x34,  // 1
};
enum DispControlWord : size_t {
  DC_COMMAND = 0x00,  // 0 start, 1 stop, 2 move
  DC_SRC_WIDTH = 0x04,
  DC_SRC_HEIGHT = 0x08,
  DC_SRC_WIDTH2 = 0x14,
  DC_SRC_HEIGHT2 = 0x18,
  DC_FPS = 0x1c,
  DC_PLANE = 0x28,
  DC_X = 0x2c,
  DC_Y = 0x30,
  DC_WIDTH = 0x34,
  DC_HEIGHT = 0x38,
  DC_VISIBLE = 0x3c,
  DC_RATE = 0x40,
};
constexpr uint32_t kDispStart = 0, kDispStop = 1, kDispMove = 2;
enum PictureRectWord : size_t {
  PR_X = 0x00,
  PR_Y = 0x04,
  PR_WIDTH = 0x08,
  PR_HEIGHT = 0x0c,
  PR_TAG = 0x10,  // kPictureRectTag
};
constexpr uint32_t kPictureRectTag = 0x257025e2;

// ---- the display's apply on "/dev/dvr_common" (DVR_COMMON_APPLY) ----
// u32 kind, u32 capture-channel mask, u32 0, u32 decoder-slot mask.
enum DisplayApplyWord : size_t {
  DA_KIND = 0x00,
  DA_CAPTURE_MASK = 0x04,
  DA_DECODER_MASK = 0x0c,
};
constexpr uint32_t kApplyOneSlot = 4, kApplyAll = 5;

// The largest screen any output has.
constexpr int kMaxScreenWidth = 1024, kMaxScreenHeight = 768;

}  // namespace kiv::board::disp
