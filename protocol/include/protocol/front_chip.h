// The records of the front-chip server "/tmp/front_chip", between the video
// decoder chips' thread, the encoder thread's motion detector and the alarm
// module.
//
//   front_chip_msg_t (76 bytes), client to server:
//     0 u32 kind   4 u32 second word   8 u32 value   12 64-byte area
//   kind 0 registers the client: second word 0 motion detector, 1 alarm
//   client. Kinds 1 (motion sensitivity), 2 (motion area) and 3 (cover
//   detection): second word the channel, value the sensitivity, area the
//   channel's motion area.
//
//   front_chip_alarm_t (8 bytes), server to the alarm client:
//     0 u32 kind (0 video-loss bitmask, 1 motion bitmask)
//     4 u32 channel bitmask (bit n = channel n)
//
// The motion detector writes bare u32 motion bitmasks to the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/bytes.h"

namespace kiv::proto {

enum FrontChipKind : uint32_t {
  FCHIP_REGISTER = 0,
  FCHIP_MOTION_SENSITIVITY = 1,
  FCHIP_MOTION_AREA = 2,
  FCHIP_COVER = 3,
};
// Client types of a registration.
constexpr uint32_t kFrontChipMotionClient = 0;
constexpr uint32_t kFrontChipAlarmClient = 1;

struct front_chip_msg_t {
  static constexpr size_t kSize = 76;
  uint32_t kind = 0;
  uint32_t word = 0;  // channel; in a registration the client type
  uint32_t value = 0;
  std::array<uint8_t, 64> area{};
};

inline void front_chip_msg_encode(const front_chip_msg_t& m, uint8_t out[front_chip_msg_t::kSize]) {
  put_le32(out + 0, m.kind);
  put_le32(out + 4, m.word);
  put_le32(out + 8, m.value);
  std::memcpy(out + 12, m.area.data(), m.area.size());
}

inline front_chip_msg_t front_chip_msg_decode(const uint8_t in[front_chip_msg_t::kSize]) {
  front_chip_msg_t m;
  m.kind = get_le32(in + 0);
  m.word = get_le32(in + 4);
  m.value = get_le32(in + 8);
  std::memcpy(m.area.data(), in + 12, m.area.size());
  return m;
}

enum FrontChipAlarmKind : uint32_t { FCHIP_ALARM_VIDEO_LOSS = 0, FCHIP_ALARM_MOTION = 1 };

struct front_chip_alarm_t {
  static constexpr size_t kSize = 8;
  uint32_t kind = 0;
  uint32_t mask = 0;
};

inline void front_chip_alarm_encode(const front_chip_alarm_t& a, uint8_t out[front_chip_alarm_t::kSize]) {
  put_le32(out + 0, a.kind);
  put_le32(out + 4, a.mask);
}

inline front_chip_alarm_t front_chip_alarm_decode(const uint8_t in[front_chip_alarm_t::kSize]) {
  return {get_le32(in + 0), get_le32(in + 4)};
}

}  // namespace kiv::proto
