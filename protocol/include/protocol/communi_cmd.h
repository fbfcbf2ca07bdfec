// The communication manager (module 2): its command tags, return codes and
// records, and the data head of data connections. Which commands a client
// may send is in rights.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::proto {

enum CommuniCmd : uint32_t {
  COMMUNI_CMD_USER_MODIFY = 0x20001,
  COMMUNI_CMD_LOGIN = 0x20003,
  COMMUNI_CMD_LOGOUT = 0x20004,
  COMMUNI_CMD_USER_LIST = 0x20006,
  COMMUNI_CMD_CHANGE_PASSWD = 0x20008,
  COMMUNI_CMD_USER_ADD = 0x20009,
  COMMUNI_CMD_USER_DEL = 0x2000a,
  COMMUNI_CMD_ALARM_IN = 0x20010,
  COMMUNI_CMD_ALARM_COVER = 0x20011,
  COMMUNI_CMD_ALARM_VIDEOLOSS = 0x20012,
  COMMUNI_CMD_ALARM_MOTION = 0x20013,
  // COMMUNI_CMD_RECORDING 0x20014 and COMMUNI_CMD_CUR_RECORD 0x20020: rec_cmd.h.
  COMMUNI_CMD_SCREEN_OUTPUT = 0x20015,
  COMMUNI_CMD_USER_RIGHT = 0x20017,
  COMMUNI_CMD_ONLINE_USERS = 0x20018,
  // COMMUNI_CMD_NET_ENABLE 0x2001b: main_cmd.h.
  COMMUNI_CMD_HEARTBEAT = 0x2001c,
  COMMUNI_CMD_RESET_ADMIN = 0x2001d,
  COMMUNI_CMD_PREVIEW_CONN = 0x2001e,
  COMMUNI_CMD_DATA_CONN = 0x2001f,
  REINITIALIZE_OSD = 0x20021,
};

// Pushed to the menu program after a logout of connection 0: the rights of
// "default" (12 bytes). The same tag as the main module's notice.
constexpr uint32_t COMMUNI_PUSH_LOCAL_RIGHTS = 0x10018;
constexpr uint32_t MAIN_NOTIFY_DEFAULT_RIGHTS = COMMUNI_PUSH_LOCAL_RIGHTS;  // the menu program's name
// Pushed to the menu program when its link comes up.
constexpr uint32_t MAIN_NOTIFY_READY = 0x10010;
constexpr uint32_t MAIN_NOTIFY_OSD_MAP = 0x10033;
constexpr uint32_t AVCODEC_NOTIFY_REC_OSD = 0x3000b;
// Data connections handed to the network data module.
constexpr uint32_t AVCODEC_CMD_DATA_CONN = 0x30005;

enum CommuniError : uint32_t {
  COMMUNI_MANAGE_ERROR_ADD_FAIL = 0x20001,
  COMMUNI_MANAGE_ERROR_DEL_FAIL = 0x20002,
  COMMUNI_MANAGE_ERROR_USER_NOT_EXIST = 0x20003,
  COMMUNI_MANAGE_ERROR_USER_FULL = 0x20005,
  COMMUNI_MANAGE_ERROR_CBSIZE = 0x20006,
  COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH = 0x20007,
  COMMUNI_MANAGE_ERROR_TOKEN = 0x20008,
  COMMUNI_MANAGE_ERROR_NO_USER = 0x2000a,
  COMMUNI_MANAGE_ERROR_OPERATE = 0x2000b,
  COMMUNI_MANAGE_ERROR_USER_EXIST = 0x2000c,
  COMMUNI_MANAGE_ERROR_NAME_EMPTY = 0x2000d,
  COMMUNI_MANAGE_ERROR_USER_PROTECTED = 0x2000f,
  COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE = 0x20017,
  COMMUNI_MANAGE_ERROR_ADMIN_MODIFY = 0x20018,
  COMMUNI_MANAGE_ERROR_LOGIN_LOCK = 0x20019,
};

// Sizes on the command link.
constexpr size_t kCmdBodyMax = 3072;     // a command's body on a command connection
constexpr size_t kRoutedBodyMax = 3040;  // what the router carries behind a module header
constexpr size_t kLoginBodySize = 16;    // ACCOUNTLOGINCONTROL: name[8], password[8]
constexpr size_t kAccountNameLen = 8;
constexpr size_t kRightsSize = 12;       // three u32 rights words
constexpr size_t kOnlineUserSize = 12;   // name[8], u32 IPv4 (first octet high)
constexpr size_t kDataConnNoticeSize = 16;
// The kind field (body offset 12) of a stop notice (0x30005, operateType 8)
// that closes only the data connection in its channel field; with 0 every
// data connection of the login it names closes.
constexpr uint32_t kDataConnStopOne = 1;

// The right a login of the menu program is for. The menu's login gate asks
// for a login when its user lacks a right; it puts that right into the param
// of its COMMUNI_CMD_LOGIN: the rights word (1 or 2) in the high half, the
// bits in the low half (0: no right asked). The account must hold one of the
// bits in that word, or the login is refused with
// COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE ("NO PERMISSION!" on the menu): the
// menu's user stays the one logged in before, on both sides.
constexpr uint32_t login_right_param(int word, uint32_t bits) {
  return word < 1 || word > 2 ? 0u : (uint32_t(word) << 16) | (bits & 0xFFFFu);
}
constexpr bool login_right_held(uint32_t param, const uint32_t rights[3]) {
  const uint32_t word = param >> 16, bits = param & 0xFFFFu;
  if (param == 0) return true;
  return word >= 1 && word <= 2 && (rights[word] & bits) != 0;
}

// online_user_t (12 bytes; after a u32 count in the answer of
// COMMUNI_CMD_ONLINE_USERS): char name[8] (not terminated when 8 long),
// u32 IPv4 address with the first octet in the high byte.
struct online_user_t {
  static constexpr size_t kSize = kOnlineUserSize;
  std::array<uint8_t, kAccountNameLen> name{};
  uint32_t addr = 0;
};
inline void online_user_encode(const online_user_t& u, uint8_t out[online_user_t::kSize]) {
  for (size_t i = 0; i < kAccountNameLen; ++i) out[i] = u.name[i];
  put_le32(out + 8, u.addr);
}
inline online_user_t online_user_decode(const uint8_t in[online_user_t::kSize]) {
  online_user_t u;
  for (size_t i = 0; i < kAccountNameLen; ++i) u.name[i] = in[i];
  u.addr = get_le32(in + 8);
  return u;
}

// packet_head_t (16 bytes): the head of every frame to a PC client and the
// whole answer to a data-connection command.
//   0 u32 length  4 u8 audio_flag  5 u8 frame_rate  6 u8 stream  7 u8 0
//   8 u32 timestamp_ms / status  12 u8 channel or slot (bits 0-5), flags
//   13 u8 kind (answer 0x70)  14 u16 sequence / the request's param
struct packet_head_t {
  static constexpr size_t kSize = 16;
  uint32_t length = 0;
  uint8_t audio_flag = 0;
  uint8_t frame_rate = 0;
  uint8_t stream = 0;
  uint8_t reserved = 0;
  uint32_t value = 0;  // timestamp_ms of a frame, status of an answer
  uint8_t channel = 0;
  uint8_t kind = 0;
  uint16_t seq = 0;
};
constexpr uint8_t kPacketKindAnswer = 0x70;
void packet_head_encode(const packet_head_t& h, uint8_t out[packet_head_t::kSize]);
packet_head_t packet_head_decode(const uint8_t in[packet_head_t::kSize]);
// The answer to a data-connection login: status, the slot in the low six
// bits of byte 12, kind 7, the low 16 bits of the request's param.
packet_head_t packet_head_answer(uint32_t status, int slot, uint32_t param);

}  // namespace kiv::proto
