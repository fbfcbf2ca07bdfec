// The records on the decoder channel "/tmp/cap_dec": the playback manager
// serves it, the video playback engine and the audio output thread connect
// to it, register, and from then on only read commands from it.
//
//   dec_cmd_t (8-byte head, little-endian, the body follows):
//     0 u16 command   2 u16 channel (the playback slot)   4 u32 body length
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::media {

constexpr const char* kCapDecPath = "/tmp/cap_dec";
constexpr const char* kAuDecReqPath = "/tmp/au_dec_msg_req";

enum DecCmd : uint16_t {
  DEC_CMD_VIDEO_REG = 1,
  DEC_CMD_AUDIO_REG = 2,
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
  proto::put_le16(out, c.cmd);
  proto::put_le16(out + 2, c.channel);
  proto::put_le32(out + 4, c.length);
}

inline dec_cmd_t dec_cmd_decode(const uint8_t in[dec_cmd_t::kSize]) {
  dec_cmd_t c;
  c.cmd = proto::get_le16(in);
  c.channel = proto::get_le16(in + 2);
  c.length = proto::get_le32(in + 4);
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
  proto::put_le16(out + 2, s.pad);
  proto::put_le32(out + 4, s.slot_id);
  proto::put_le32(out + 8, s.pb_ts_start);
}

inline dec_audio_sync_t dec_audio_sync_decode(const uint8_t in[dec_audio_sync_t::kSize]) {
  dec_audio_sync_t s;
  s.location = in[0];
  s.slot = in[1];
  s.pad = proto::get_le16(in + 2);
  s.slot_id = proto::get_le32(in + 4);
  s.pb_ts_start = proto::get_le32(in + 8);
  return s;
}

}  // namespace kiv::media
