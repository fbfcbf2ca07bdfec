// Command tags served by the main module (module 1), and the tags of other
// modules that the main program sends.
#pragma once

#include <cstdint>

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

// Event codes the main program logs (param of LOG_CMD_EVENT).
constexpr uint32_t MAIN_EVT_RTC_PROBE_FAILED = 0x1001c;

// ---- tags of other modules that the main program sends -----------------------
// (Those whose module has a header of its own are there: avcodec_cmd.h,
// alarm_cmd.h, log_cmd.h, sched_cmd.h, playback_cmd.h.)

// Communication manager (2).
constexpr uint32_t COMMUNI_CMD_NET_ENABLE = 0x2001b;
constexpr uint32_t COMMUNI_CMD_REINIT_OSD = 0x20022;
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
