// The records on the decoder channel "/tmp/cap_dec": the playback manager
// serves it, the video playback engine and the audio output thread connect
// to it, register, and from then on only read commands from it. The
// manager and the engine write them; the audio output thread reads them.
//
//   dec_cmd_t (8-byte head, little-endian, the body follows):
//     0 u16 command   2 u16 channel (the playback slot)   4 u32 body length
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::proto {

constexpr const char* kCapDecPath = "/tmp/cap_dec";
constexpr const char* kAuDecReqPath = "/tmp/au_dec_msg_req";

enum DecCmd : uint16_t {
  DEC_CMD_VIDEO_REG = 1,
  DEC_CMD_AUDIO_REG = 2,
  // Read by the video playback engine.
  DEC_VIDEO_PLAY = 1,
  DEC_VIDEO_STOP = 2,
  DEC_VIDEO_PAUSE = 3,
  DEC_VIDEO_4 = 4,
  DEC_VIDEO_5 = 5,
  DEC_VIDEO_SPEED = 6,
  DEC_VIDEO_GOTO = 7,
  DEC_VIDEO_GOTO_END = 8,
  DEC_SYNC_PLAYBACK_SEARCH = 18,
  DEC_VIDEO_SYN_STOP = 19,
  DEC_VIDEO_SYN_PAUSE = 20,
  DEC_VIDEO_SYN_GOTO = 23,
  DEC_VIDEO_SYN_SPEED = 27,
  DEC_VIDEO_SYN_TICK = 28,
  DEC_VIDEO_STEP_FORWARD = 35,
  DEC_VIDEO_STEP_BACK = 36,
  DEC_VIDEO_OUTPUT_RESET = 40,
  DEC_VIDEO_SYN_RESEARCH = 43,
  // Read by the audio output thread (41 and 42 reach it through the engine).
  DEC_AUDIO_PLAY = 10,
  DEC_AUDIO_STOP = 11,
  DEC_AUDIO_PAUSE = 12,
  DEC_AUDIO_SPEED = 13,
  DEC_AUDIO_GOTO_END = 14,
  DEC_AUDIO_VOLUME = 15,
  DEC_AUDIO_MUTE = 16,
  DEC_AUDIO_MUTE_CANCEL = 17,
  DEC_AUDIO_SYN_PLAY = 29,
  DEC_AUDIO_SYN_STOP = 30,
  DEC_AUDIO_SYN_PAUSE = 31,
  DEC_AUDIO_SYN_SPEED = 32,
  DEC_AUDIO_SYN_GOTO = 33,
  DEC_AUDIO_CHANNEL = 34,
  DEC_AUDIO_LV_START = 41,
  DEC_AUDIO_LV_STOP = 42,
};

struct dec_cmd_t {
  static constexpr size_t kSize = 8;
  uint16_t cmd = 0;
  uint16_t channel = 0;
  uint32_t length = 0;
};

inline void dec_cmd_encode(const dec_cmd_t& c, uint8_t out[dec_cmd_t::kSize]) {
  put_le16(out, c.cmd);
  put_le16(out + 2, c.channel);
  put_le32(out + 4, c.length);
}

inline dec_cmd_t dec_cmd_decode(const uint8_t in[dec_cmd_t::kSize]) {
  dec_cmd_t c;
  c.cmd = get_le16(in);
  c.channel = get_le16(in + 2);
  c.length = get_le32(in + 4);
  return c;
}

// One slot of a time-playback start (body of 29; 33 carries a u32 count and
// then one per slot): u8 location, u8 slot, u16 0, u32 rec.log slot id,
// u32 timestamp (ms) where the slot's playback begins.
struct dec_audio_sync_t {
  static constexpr size_t kSize = 12;
  uint8_t location = 0;
  uint8_t slot = 0;
  uint16_t pad = 0;
  uint32_t slot_id = 0;
  uint32_t pb_ts_start = 0;
};

inline void dec_audio_sync_encode(const dec_audio_sync_t& s, uint8_t out[dec_audio_sync_t::kSize]) {
  out[0] = s.location;
  out[1] = s.slot;
  put_le16(out + 2, s.pad);
  put_le32(out + 4, s.slot_id);
  put_le32(out + 8, s.pb_ts_start);
}

inline dec_audio_sync_t dec_audio_sync_decode(const uint8_t in[dec_audio_sync_t::kSize]) {
  dec_audio_sync_t s;
  s.location = in[0];
  s.slot = in[1];
  s.pad = get_le16(in + 2);
  s.slot_id = get_le32(in + 4);
  s.pb_ts_start = get_le32(in + 8);
  return s;
}

}  // namespace kiv::proto
