// The records of the encoder command broker "/tmp/cap_enc" and of the
// encoder thread's other links, with their explicit codecs.
//
//   enc_cmd_t (8 bytes), every record on a "/tmp/cap_enc" connection:
//     0 u16 command (in a client's first record: its type)
//     2 u16 channel and stream: bits 0-13 channel, bits 14-15 stream
//           (in a registration: the group of an encoder or audio client)
//     4 u32 argument (0)
//   enc_param_msg_t (20 bytes), after ENC_CMD_START, _PARAM and _PARAM_ALL
//     on the way to the encoder thread:
//     0-7 cfg_enc_param_t   8 u32 video system (0 PAL, 1 NTSC)
//     12 u32 1              16 u32 reference count of new frames (3)
//   frame_stat_t (12 bytes): u32 channel, u32 stream, u32 frames per second.
//   front_chip_msg_t (76 bytes), client to "/tmp/front_chip": see
//     protocol/front_chip.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/channels.h"
#include "protocol/front_chip.h"

namespace kiv::media {

// Commands and client types on "/tmp/cap_enc".
enum EncCmd : uint16_t {
  ENC_CMD_START = 0,
  ENC_CMD_STOP = 1,
  ENC_CMD_REC_REG = 3,  // record writer
  ENC_CMD_NET_REG = 4,  // live data distribution
  ENC_CMD_CAP_REG = 5,  // encoder thread of a group
  ENC_CMD_CAP_ERROR = 6,
  ENC_CMD_ENC_ERROR = 7,
  ENC_CMD_PARAM = 11,
  ENC_CMD_RESTART = 12,
  ENC_CMD_RTSP_REG = 13,  // RTSP server
  ENC_CMD_PARAM_ALL = 14,
  ENC_CMD_SLAVE_START_FAIL = 15,
  ENC_CMD_SLAVE_START_SUCCESS = 16,
  ENC_CMD_SLAVE_HALT = 17,
  ENC_CMD_AUDIO_REG = 20,  // audio capture thread of a group
  ENC_CMD_AUDIO_START = 21,
  ENC_CMD_AUDIO_STOP = 22,
  ENC_CMD_AUDIO_STATE = 23,
  ENC_CMD_AUDIO_ON = 24,
  ENC_CMD_AUDIO_OFF = 25,
  ENC_CMD_REC_OSD = 26,
  ENC_CMD_REC_OSD_OFF = 27,
  ENC_CMD_SNAPSHOT = 28,
  ENC_CMD_DEV_START = 29,  // resume
  ENC_CMD_DEV_STOP = 30,   // pause
};

constexpr const char* kCapEncPath = "/tmp/cap_enc";
// Client paths (each binds "<path><pid %05d>").
constexpr const char* kRecReqPath = "/tmp/rec_req";
constexpr const char* kNetReqPath = "/tmp/enc_req";
constexpr const char* kRtspReqPath = "/tmp/rtsp_req";
constexpr const char* kEncCap0ReqPath = "/tmp/enc_cap0_req";
constexpr const char* kAudioEncReqPath = "/tmp/audio_enc_req";
constexpr const char* kFrontChipPath = "/tmp/front_chip";
constexpr const char* kMotionClientPath = "/tmp/motion";

constexpr int kEncChannels = proto::kChannelCount;
constexpr int kEncStreams = 2;
constexpr int kEncGroups = 4;
// Head and bitmap of a record overlay together.
constexpr size_t kRecOsdMax = 3072;
constexpr size_t kRecOsdHeadSize = 16;

struct enc_cmd_t {
  static constexpr size_t kSize = 8;
  uint16_t cmd = 0;
  uint16_t chn = 0;  // channel | stream << 14
  uint32_t arg = 0;
};

constexpr uint16_t enc_chn_stream(int channel, int stream) {
  return uint16_t((uint32_t(channel) & 0x3FFF) | (uint32_t(stream & 3) << 14));
}
constexpr int enc_cmd_channel(uint16_t chn) { return chn & 0x3FFF; }
constexpr int enc_cmd_stream(uint16_t chn) { return chn >> 14; }

void enc_cmd_encode(const enc_cmd_t& c, uint8_t out[enc_cmd_t::kSize]);
enc_cmd_t enc_cmd_decode(const uint8_t in[enc_cmd_t::kSize]);

struct enc_param_msg_t {
  static constexpr size_t kSize = 20;
  std::array<uint8_t, 8> param{};  // cfg_enc_param_t as stored
  uint32_t video_system = 0;       // 0 PAL, 1 NTSC
  uint32_t one = 1;
  uint32_t ref_count = 3;
};
// Bytes of the cfg_enc_param_t inside enc_param_msg_t.param.
enum EncParamByte : int {
  EP_AUDIO = 0,
  EP_RESOLUTION = 1,
  EP_FRAME_RATE = 2,
  EP_QUALITY = 3,
  EP_KEY_INTERVAL = 4,
  EP_RATE_MODE = 5,  // 1 variable bit rate
  EP_BIT_RATE = 6,
};

void enc_param_msg_encode(const enc_param_msg_t& m, uint8_t out[enc_param_msg_t::kSize]);
enc_param_msg_t enc_param_msg_decode(const uint8_t in[enc_param_msg_t::kSize]);

// The start record handed to the encoder thread.
struct enc_start_t {
  uint32_t group = 0;
  uint32_t pal = 1;            // 1 when the video system is PAL
  uint32_t encode_format = 1;  // resolution index of channel 0's main stream at start
  uint32_t one = 1;
  std::array<std::array<uint8_t, 8>, kEncChannels> main{};  // main-stream cfg_enc_param_t of channels 0-7
};

struct frame_stat_t {
  static constexpr size_t kSize = 12;
  uint32_t channel = 0;
  uint32_t stream = 0;
  uint32_t fps = 0;
};
void frame_stat_encode(const frame_stat_t& s, uint8_t out[frame_stat_t::kSize]);
frame_stat_t frame_stat_decode(const uint8_t in[frame_stat_t::kSize]);

// Motion settings from the front-chip server, and the registration to it
// (protocol/front_chip.h).
using proto::FCHIP_COVER;
using proto::FCHIP_MOTION_AREA;
using proto::FCHIP_MOTION_SENSITIVITY;
using proto::FCHIP_REGISTER;
using proto::front_chip_msg_decode;
using proto::front_chip_msg_encode;
using proto::front_chip_msg_t;
using proto::kFrontChipMotionClient;

// ---- the consumers' and producers' side of "/tmp/cap_enc" ----
// Connects as "<client_path><pid>" and writes the registration {type,
// group}. The connection, or -1.
int cap_enc_connect(const char* client_path, uint16_t type, uint16_t group = 0);
// Writes one enc_cmd_t. 0 / -1.
int enc_cmd_send(int fd, uint16_t cmd, uint16_t chn, uint32_t arg = 0);

}  // namespace kiv::media
