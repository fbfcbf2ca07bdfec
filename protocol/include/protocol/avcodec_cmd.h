// The network data module (module 3): its command tags and return codes,
// and the heads of what it writes on data connections.
//
//   packet_head_t (communi_cmd.h): byte 12 bits 0-5 channel (or slot), bit 6
//     NTSC, bit 7 last piece; byte 13 bits 0-3 encode format, bits 4-7 kind
//     (1 key, 2 other video, 4 audio, 6 download, 7 answer; playback
//     1/0xd/0xe)
//   mobile_frame_head_t (28 bytes), before a frame to a mobile client:
//     0 u32 BE length (frame size + 24)   4 u32 packet_seq
//     8 u16 99, u16 12    12 u32 0    16 u32 frame counter    20 u32 time
//     24 u16 100 key / 102 other          26 u16 frame size
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"

namespace kiv::proto {

enum AvcodecCmd : uint32_t {
  AVCODEC_CMD_COLOR = 0x30001,
  AVCODEC_CMD_ENCODE_PARAM = 0x30002,
  AVCODEC_CMD_30003 = 0x30003,
  AVCODEC_CMD_PREVIEW = 0x30006,
  AVCODEC_CMD_30008 = 0x30008,
  AVCODEC_CMD_3000A = 0x3000a,
  AVCODEC_CMD_REC_OSD = 0x3000c,
  AVCODEC_CMD_DOWNLOAD = 0x3000e,
  AVCODEC_CMD_PB_PLAY = 0x30010,
  AVCODEC_CMD_PB_STEP = 0x30011,
  AVCODEC_CMD_UPDATE_HEADER = 0x30015,
  AVCODEC_CMD_UPDATE_FILE_INFO = 0x30016,
  AVCODEC_CMD_UPDATE_FILE_DATA = 0x30017,
  AVCODEC_CMD_AUDIO_PREVIEW = 0x30018,
  AVCODEC_CMD_SUB_ENCODE_PARAM = 0x3001c,
  AVCODEC_CMD_SUB_PREVIEW = 0x3001d,
  AVCODEC_CMD_3001E = 0x3001e,
  AVCODEC_CMD_DIALOG = 0x30020,
  AVCODEC_CMD_DIALOG_DATA = 0x30021,
  AVCODEC_CMD_30022 = 0x30022,  // snapshot of the channel for the alarm mail
  AVCODEC_CMD_MOBILE_PROFILE_PREVIEW = 0x30023,
  AVCODEC_CMD_30024 = 0x30024,
  AVCODEC_CMD_MOBILE_PREVIEW = 0x30025,
};

enum AvcodecError : uint32_t {
  AVCODEC_ERROR_PREVIEW = 0x3000f,
  AVCODEC_ERROR_PARAM = 0x30011,
  AVCODEC_ERROR_FILE = 0x30017,
  AVCODEC_ERROR_DISK = 0x30019,
  AVCODEC_ERROR_REFUSED = 0x3001a,
  AVCODEC_ERROR_SIZE = 0x3001b,
  AVCODEC_ERROR_PROTOCOL = 0x3001c,
};

// The largest body of a command on a data connection.
constexpr uint32_t DATA_CONN_CBSIZE = 10240;

constexpr size_t kPacketHeadSize = packet_head_t::kSize;
constexpr size_t kMobileFrameHeadSize = 28;

// Kinds in the high nibble of byte 13.
enum PacketKind : uint8_t {
  PACKET_KIND_KEY = 1,
  PACKET_KIND_OTHER = 2,
  PACKET_KIND_AUDIO = 4,
  PACKET_KIND_DOWNLOAD = 6,
  PACKET_KIND_ANSWER = 7,
  PACKET_KIND_PB_LAST_VIDEO = 0xd,
  PACKET_KIND_PB_LAST_AUDIO = 0xe,
};

// An answer with a payload: packet_head_answer (communi_cmd.h) with the
// payload's length.
inline packet_head_t packet_answer(uint32_t status, uint32_t param, uint32_t length = 0, int slot = 0) {
  packet_head_t h = packet_head_answer(status, slot, param);
  h.length = length;
  return h;
}

struct mobile_frame_head_t {
  uint32_t packet_seq = 0;
  uint32_t frame_counter = 0;
  uint32_t timestamp = 0;
  bool key = false;
  uint16_t size = 0;
};

inline void mobile_frame_head_encode(const mobile_frame_head_t& h, uint8_t out[kMobileFrameHeadSize]) {
  put_be32(out + 0, uint32_t(h.size) + 24);
  put_le32(out + 4, h.packet_seq);
  put_le16(out + 8, 99);
  put_le16(out + 10, 12);
  put_le32(out + 12, 0);
  put_le32(out + 16, h.frame_counter);
  put_le32(out + 20, h.timestamp);
  put_le16(out + 24, h.key ? 100 : 102);
  put_le16(out + 26, h.size);
}

}  // namespace kiv::proto
