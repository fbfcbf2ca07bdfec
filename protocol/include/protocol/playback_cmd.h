// The decode and playback module (module 13): its command tags, its return
// codes and the bodies that travel with its commands. The menu program,
// the network server, the main module, the record manager and the
// playback module itself all take them from here.
//
//   DEC_PLAYBACK_PLAY request (at least 9 bytes):
//     0 u8 location (disk id high nibble, partition low)  1 u8 channel
//     2 u16 0  4 u32 rec.log slot id  8 u8 passed on to the engine
//   timepb_req_t (16 bytes, DEC_TIME_PLAYBACK_PLAY / _GOTO and the answer
//   of an accepted time playback):
//     0 u32 start time  4 u32 end time (seconds since 1970)
//     8 u32 channel mask  12 u8 record type filter (0xff every type)
//     13 u8 0  14 u16 0
//   dec_output_reset_t (8 bytes, DEC_PLAYBACK_OUTPUT_RESET, passed on to
//   the engine and the multi-window module unchanged):
//     0 u32 VGA resolution flag (1 = 1024 x 768, 0 = 800 x 600)
//     4 u32 VGA flag (1 VGA, 0 composite)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/bytes.h"

namespace kiv::proto {

enum DecPlaybackCmd : uint32_t {
  DEC_PLAYBACK_PLAY = 0xd0001,
  DEC_PLAYBACK_STOP = 0xd0002,
  DEC_PLAYBACK_PAUSE = 0xd0003,
  DEC_PLAYBACK_4 = 0xd0004,
  DEC_PLAYBACK_5 = 0xd0005,
  DEC_PLAYBACK_SPEED = 0xd0006,
  DEC_PLAYBACK_GOTO = 0xd0007,
  DEC_TIME_PLAYBACK_PLAY = 0xd0009,
  DEC_TIME_PLAYBACK_STOP = 0xd000a,
  DEC_TIME_PLAYBACK_PAUSE = 0xd000b,
  DEC_TIME_PLAYBACK_SPEED = 0xd000e,
  DEC_TIME_PLAYBACK_GOTO = 0xd000f,
  DEC_PLAYBACK_END = 0xd0010,
  DEC_PLAYBACK_PROGRESS = 0xd0011,
  DEC_PLAYBACK_VOLUME = 0xd0012,
  DEC_PLAYBACK_MUTE = 0xd0013,
  DEC_PLAYBACK_AUDIO_CHANNEL = 0xd0015,
  DEC_TIME_PLAYBACK_END = 0xd0019,
  DEC_TIME_PLAYBACK_TICK = 0xd001a,
  DEC_PLAYBACK_STEP_FORWARD = 0xd001b,
  DEC_PLAYBACK_STEP_BACK = 0xd001c,
  DEC_PLAYBACK_STEP_NEXT = DEC_PLAYBACK_STEP_FORWARD,  // the menu program's names
  DEC_PLAYBACK_STEP_PREV = DEC_PLAYBACK_STEP_BACK,
  DEC_PLAYBACK_CHANNEL_STATE = 0xd001f,
  AUDIO_PREVIEW_CONTRL = 0xd0020,  // live listening: op 4 on, any other op off
  DEC_PLAYBACK_OUTPUT_RESET = 0xd0021,
  DEC_PLAYBACK_INDEX_UPDATE = 0xd0022,
  DEC_PLAYBACK_STOP_ALL = 0xd0023,
};

// Return codes of the playback module's answers.
enum DecPlaybackError : uint32_t {
  DEC_ERROR_REFUSED = 0xd0001,   // not accepted in this state
  DEC_ERROR_TOO_MANY = 0xd0002,  // a ninth channel
};

constexpr size_t kDecPlayReqMin = 9;

struct timepb_req_t {
  static constexpr size_t kSize = 16;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t mask = 0;
  uint8_t type = 0xff;
};

inline void timepb_req_encode(const timepb_req_t& r, uint8_t out[timepb_req_t::kSize]) {
  std::memset(out, 0, timepb_req_t::kSize);
  put_le32(out, r.start);
  put_le32(out + 4, r.end);
  put_le32(out + 8, r.mask);
  out[12] = r.type;
}

inline timepb_req_t timepb_req_decode(const uint8_t in[timepb_req_t::kSize]) {
  timepb_req_t r;
  r.start = get_le32(in);
  r.end = get_le32(in + 4);
  r.mask = get_le32(in + 8);
  r.type = in[12];
  return r;
}

// What the monitor is to become: every sender (the main module, the output
// detection) and every reader (the playback manager, the engine) goes
// through these two.
struct dec_output_reset_t {
  static constexpr size_t kSize = 8;
  uint32_t resolution = 0;  // VGA resolution flag
  uint32_t vga = 0;         // 1 VGA, 0 composite
};

inline void dec_output_reset_encode(const dec_output_reset_t& r, uint8_t out[dec_output_reset_t::kSize]) {
  put_le32(out, r.resolution);
  put_le32(out + 4, r.vga);
}

inline dec_output_reset_t dec_output_reset_decode(const uint8_t in[dec_output_reset_t::kSize]) {
  return {get_le32(in), get_le32(in + 4)};
}

}  // namespace kiv::proto
