// Command tags of the alarm module (module 4) and the tags it sends, the
// mail thread's request on "/tmp/alarm_svr" and the alarm kinds.
//
//   alarm_smtp_req (12 bytes): 0 u16 kind  2 u16 channel  4 8 bytes zero
//   kind 1 registers the mail thread, 2 alarm-input mail, 3 test mail,
//   4 motion mail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/avcodec_cmd.h"  // AVCODEC_CMD_30022
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"  // COMMUNI_CMD_ALARM_IN ... COMMUNI_CMD_SCREEN_OUTPUT
#include "protocol/main_cmd.h"
#include "protocol/panel_ptz.h"    // PANEL_ALARM_LED
#include "protocol/rec_cmd.h"

namespace kiv::proto {

// Served by the alarm module (the settings' tags are in main_cmd.h, video
// loss and exceptions in rec_cmd.h).
constexpr uint32_t ALARM_CMD_ALARMIN = 0x40001;
constexpr uint32_t ALARM_CMD_ALARMOUT = 0x40002;
constexpr uint32_t ALARM_CMD_COVER = 0x40003;
constexpr uint32_t ALARM_CMD_MOTION = 0x40005;
constexpr uint32_t ALARM_CMD_ALARMIN_SCHEDULE = 0x40011;
constexpr uint32_t ALARM_CMD_COVER_SCHEDULE = 0x40013;
constexpr uint32_t ALARM_CMD_VIDEOLOSS_SCHEDULE = 0x40014;
constexpr uint32_t ALARM_CMD_MOTION_SCHEDULE = 0x40015;
constexpr uint32_t ALARM_CMD_BUZZER = 0x40017;
constexpr uint32_t ALARMOUT_MANUAL_CONTROL = 0x40018;
constexpr uint32_t ALARM_CMD_STATE = 0x40019;  // to module 2: alarm sequence display
constexpr uint32_t ALARM_CMD_EXCEPTION_SET = 0x4001a;
constexpr uint32_t ALARM_CMD_SMTP_TEST = 0x4001d;
// The module's own: a hold timer ran out (param the alarm kind). Taken from
// the module itself only.
constexpr uint32_t ALARM_CMD_HOLD_EXPIRED = 0x4001f;

// Return code of a failed test mail, and of a refused request.
constexpr uint32_t ALARM_ERROR_SMTP_TEST = 0x1001a;

// The body of a failed test mail's answer: u32, the step that failed (an
// asker that reads no body sees the return code alone).
enum SmtpFailure : uint32_t {
  SMTP_FAIL_OTHER = 0,    // anything else (no mail client, out of memory)
  SMTP_FAIL_EMPTY = 1,    // no server or no receiver set
  SMTP_FAIL_ILLEGAL = 2,  // a line break in a setting
  SMTP_FAIL_CONNECT = 3,  // the server's name, connection or TLS
  SMTP_FAIL_SERVER = 4,   // the greeting, EHLO/HELO or STARTTLS refused or unanswered
  SMTP_FAIL_LOGIN = 5,    // AUTH LOGIN: the user name or password refused
  SMTP_FAIL_ADDRESS = 6,  // MAIL FROM or RCPT TO refused
  SMTP_FAIL_MESSAGE = 7,  // DATA or the message refused
};

// Alarm kinds (ALARM_CMD_ALARMOUT's param; index of the output counters).
enum AlarmKind : uint32_t {
  ALARM_TYPE_IN = 0,
  ALARM_TYPE_COVER = 1,
  ALARM_TYPE_VIDEOLOSS = 2,
  ALARM_TYPE_MOVEDETECT = 3,
  ALARM_TYPE_MANUAL = 7,
};
constexpr int kAlarmKindSlots = 7;  // counters of kinds 0-6
constexpr int kAlarmOutputs = 2;
constexpr uint32_t kMaxExceptionKind = 6;

// Exception kinds.
enum ExceptionKind : uint32_t {
  EXCEPTION_NO_DISK = 1,
  EXCEPTION_NET_DOWN = 2,
  EXCEPTION_VIDEOLOSS = 3,
  EXCEPTION_COVER = 4,
  EXCEPTION_MOTION = 5,
  EXCEPTION_ALARM_IN = 6,
};

// Protection-period flags (param of 0x40011-0x40015).
constexpr uint32_t ALARM_PERIOD_OUTPUT_BIT = 1;
constexpr uint32_t SCREEN_EN_BIT = 2;

enum AlarmSmtpKind : uint16_t {
  SMTP_REQ_REGISTER = 1,
  SMTP_REQ_ALARM_IN = 2,
  SMTP_REQ_TEST = 3,
  SMTP_REQ_MOTION = 4,
};

struct alarm_smtp_req {
  static constexpr size_t kSize = 12;
  uint16_t kind = 0;
  uint16_t channel = 0;
};

inline void alarm_smtp_req_encode(const alarm_smtp_req& r, uint8_t out[alarm_smtp_req::kSize]) {
  std::memset(out, 0, alarm_smtp_req::kSize);
  put_le16(out, r.kind);
  put_le16(out + 2, r.channel);
}

inline alarm_smtp_req alarm_smtp_req_decode(const uint8_t in[alarm_smtp_req::kSize]) {
  return {get_le16(in), get_le16(in + 2)};
}

}  // namespace kiv::proto
