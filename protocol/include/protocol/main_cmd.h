// Command tags served by the main module (module 1), and the tags of other
// modules that the main program sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::proto {

enum MainCmd : uint32_t {
  MAIN_CMD_SYS_INFO = 0x10001,
  MAIN_CMD_NET_PARAM = 0x10003,
  MAIN_CMD_REBOOT = 0x10004,
  MAIN_CMD_SYS_UPDATE = 0x10005,
  MAIN_CMD_REGISTER = 0x10006,
  MAIN_CMD_SYS_PARAM = 0x10007,
  MAIN_CMD_LOCAL_DISPLAY = 0x10008,
  HD_SYSTEM_POWEROFF_ACK = 0x1000a,
  MAIN_CMD_SHUTDOWN = 0x1000b,
  MAIN_CMD_LOG_POWEROFF_ACK = 0x1000c,
  MAIN_CMD_SYS_TIME = 0x10011,
  MAIN_CMD_OUTPUT = 0x10013,
  MAIN_CMD_RESTORE_DEFAULT = 0x10014,
  MAIN_CMD_OUTPUT_ADJUST = 0x10015,
  MAIN_CMD_USB_UPDATE = 0x10016,
  MAIN_NOTIFY_TIME = 0x10017,
  MAIN_NOTIFY_SYS_PARAM = 0x10019,
  MAIN_NOTIFY_LOCAL_DISPLAY = 0x1001a,
  MAIN_CMD_CHN_NAME_ALL = 0x1001b,
  MAIN_NOTIFY_CHN_NAMES = 0x1001c,
  MAIN_CMD_SLAVE_DOWNLOAD_OK = 0x1001d,
  MAIN_CMD_SLAVE_DOWNLOAD_FAIL = 0x1001e,
  MAIN_CMD_SLAVE_UPDATE_OK = 0x1001f,
  MAIN_CMD_SLAVE_UPDATE_FAIL = 0x10020,
  MAIN_CMD_GET_UPDATE_STATUS = 0x10021,
  MAIN_CMD_UPDATE_PROGRESS = 0x10023,
  MAIN_CMD_PPPOE = 0x10024,
  MAIN_CMD_CHN_NAME = 0x10025,
  MAIN_EVT_POWER_ON = 0x10026,
  MAIN_EVT_ABNORMAL_SHUTDOWN = 0x10027,
  MAIN_CMD_SLAVE0_TIMER_UPDATE_SUCC = 0x10029,
  MAIN_CMD_SLAVE0_TIMER_UPDATE_FAIL = 0x10030,
  MAIN_CMD_MAIL = 0x10031,
  MAIN_CMD_DDNS_REFRESH = 0x10032,
  MAIN_CMD_SWITCH_INFO = 0x10034,
  MAIN_CMD_MOSK_DDNS_REG = 0x10035,
  MAIN_CMD_MOSK_DDNS2_REG = 0x10036,
  MAIN_CMD_MARLINDDNS_REG = 0x10037,
  MAIN_CMD_DUNLIN_REG = 0x10038,
  // The main module's own: its acknowledgement guard timer tells the
  // receive thread that the wait is over. Taken only from module 1.
  MAIN_CMD_ACK_GUARD = 0x1003f,
};

// The menu program's names of the main module's notices.
constexpr uint32_t MAIN_NOTIFY_TIME_CHANGED = MAIN_NOTIFY_TIME;

// switch_info_t (24 bytes, the body of MAIN_CMD_SWITCH_INFO): what the menu
// program keeps in the main program across its own restarts. The main
// program stores it as it came.
//   0 char[8] user name ("default" when nobody is logged in; not terminated
//     when 8 long)   8 char[8] that user's password (zeros after a log-out)
//   16 u8 kind (0 nothing to restore, 1 the view, 2 the view and a pending
//     VGA resolution change)   17 u8 split type   18 u8 page
//   19 u8 pending output change (0 none, 1 display device, 2 VGA resolution)
//   20 u8 the new VGA resolution   21 u8 the display device before the change
//   22 u16 live audio channel mask (1 << channel, 0 none)
struct switch_info_t {
  static constexpr size_t kSize = 24;
  std::array<uint8_t, 8> user{};
  std::array<uint8_t, 8> password{};
  uint8_t kind = 0;
  uint8_t split = 0;
  uint8_t page = 0;
  uint8_t pending = 0;
  uint8_t new_resolution = 0;
  uint8_t old_device = 0;
  uint16_t audio_mask = 0;
};
inline void switch_info_encode(const switch_info_t& s, uint8_t out[switch_info_t::kSize]) {
  for (size_t i = 0; i < 8; ++i) out[i] = s.user[i];
  for (size_t i = 0; i < 8; ++i) out[8 + i] = s.password[i];
  out[16] = s.kind;
  out[17] = s.split;
  out[18] = s.page;
  out[19] = s.pending;
  out[20] = s.new_resolution;
  out[21] = s.old_device;
  put_le16(out + 22, s.audio_mask);
}
inline switch_info_t switch_info_decode(const uint8_t in[switch_info_t::kSize]) {
  switch_info_t s;
  for (size_t i = 0; i < 8; ++i) s.user[i] = in[i];
  for (size_t i = 0; i < 8; ++i) s.password[i] = in[8 + i];
  s.kind = in[16];
  s.split = in[17];
  s.page = in[18];
  s.pending = in[19];
  s.new_resolution = in[20];
  s.old_device = in[21];
  s.audio_mask = get_le16(in + 22);
  return s;
}

// Event codes the main program logs (param of LOG_CMD_EVENT).
constexpr uint32_t MAIN_EVT_RTC_PROBE_FAILED = 0x1001c;
// A setting whose store did not reach the flash (the configuration file
// could not be written or synced): logged as an exception, as a disk error
// is.
constexpr uint32_t MAIN_EVT_CONFIG_STORE_FAILED = 0x10028;

// ---- tags of other modules that the main program sends -----------------------
// (Those whose module has a header of its own are there: avcodec_cmd.h,
// alarm_cmd.h, log_cmd.h, sched_cmd.h, playback_cmd.h.)

// Communication manager (2).
constexpr uint32_t COMMUNI_CMD_NET_ENABLE = 0x2001b;
constexpr uint32_t COMMUNI_CMD_REINIT_OSD = 0x20022;
constexpr uint32_t COMMUNI_NOTIFY_REINIT_OSD = COMMUNI_CMD_REINIT_OSD;  // the menu program's name
// Network data module (3).
constexpr uint32_t AVCODEC_CMD_UPDATE_RESPOND = 0x30019;
// Alarm module (4).
constexpr uint32_t ALARM_CMD_ALARMIN_SET = 0x40006;
constexpr uint32_t ALARM_CMD_COVER_SET = 0x40007;
constexpr uint32_t ALARM_CMD_VIDEOLOSS_SET = 0x40008;
constexpr uint32_t ALARM_CMD_MOTION_SET = 0x40009;
constexpr uint32_t ALARM_CMD_MOTION_AREA = 0x4000a;
constexpr uint32_t ALARM_CMD_OUTPUT_CTRL = 0x40016;
constexpr uint32_t ALARM_CMD_POWER_OFF = 0x4001e;
// PTZ module (5).
constexpr uint32_t PTZ_CMD_PARAM = 0x50002;
// Record manager (9).
constexpr uint32_t REC_CMD_RECORD_MODE = 0x9000b;
constexpr uint32_t REC_CMD_GLOBAL_PARAM = 0x9000c;
constexpr uint32_t REC_CMD_CHN_PARAM = 0x9000d;
constexpr uint32_t HD_SYSTEM_POWEROFF = 0x90012;
constexpr uint32_t REC_HD_ALARM_DISK_FULL = 0x90018;
constexpr uint32_t REC_CMD_REMOVE_TEST_FILES = 0x90030;
// Front panel (15).
constexpr uint32_t PANEL_ALL_LED_OFF = 0xf0005;
constexpr uint32_t PANEL_POWER_OFF = 0xf0006;
constexpr uint32_t PANEL_REMOTE_ID = 0xf0007;
constexpr uint32_t PANEL_SYSTEM_READY = 0xf0009;
// Slave board (16).
constexpr uint32_t SLAVE_CMD_UPDATE = 0x100002;

}  // namespace kiv::proto
