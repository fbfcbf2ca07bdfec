// The recording scheduler (module 8): its command tags and return codes,
// and the command tags of the missions it sends to the modules that act on
// a schedule. Schedule entries travel as cfg_schedule_t (36 bytes, see
// config_records.h): a get answers and a set carries the 7 weekday entries
// of one channel (252 bytes); the automatic maintenance travels as
// cfg_auto_maintain_t (8 bytes).
#pragma once

#include <cstdint>

#include "protocol/alarm_cmd.h"
#include "protocol/rec_cmd.h"

namespace kiv::proto {

enum SchedCmd : uint32_t {
  // Get (operateType 1) / set (2) the 7 entries of a channel.
  SCHED_CMD_COVER_SCHEDULE = 0x80001,
  SCHED_CMD_VIDEOLOSS_SCHEDULE = 0x80002,
  SCHED_CMD_MOTION_SCHEDULE = 0x80003,
  SCHED_CMD_ALARMIN_SCHEDULE = 0x80004,
  SCHED_CMD_RECORD_SCHEDULE = 0x80006,
  // The menu program's names of the same.
  SCHED_CMD_VIDEOLOSS = SCHED_CMD_VIDEOLOSS_SCHEDULE,
  SCHED_CMD_MOTION = SCHED_CMD_MOTION_SCHEDULE,
  SCHED_CMD_ALARMIN = SCHED_CMD_ALARMIN_SCHEDULE,
  SCHED_CMD_RECORD = SCHED_CMD_RECORD_SCHEDULE,
  // Switch a kind on (operateType 4) or off (8) for a channel; no answer.
  SCHED_CMD_COVER_SWITCH = 0x80007,
  SCHED_CMD_VIDEOLOSS_SWITCH = 0x80008,
  SCHED_CMD_MOTION_SWITCH = 0x80009,
  SCHED_CMD_ALARMIN_SWITCH = 0x8000a,
  SCHED_CMD_RECORD_SWITCH = 0x8000c,
  // Plan the current hour anew (the on-the-hour timer, a time change).
  SCHED_CMD_ON_THE_HOUR = 0x8000e,
  // Get / set the automatic maintenance.
  SCHED_CMD_AUTO_MAINTAIN = 0x80010,
  // Suspend (operateType 4) / resume (8); while suspended all else is dropped.
  SCHED_CMD_SUSPEND = 0x80011,
  // Compare the clock chip with the system time.
  SCHED_CMD_CLOCK_CHECK = 0x80012,
};

// Return codes.
enum SchedError : uint32_t {
  SCHED_ERROR_CHANNEL = 0x80001,   // channel above 7
  SCHED_ERROR_SCHEDULE = 0x80003,  // a range out of order or out of range; a schedule not stored
};

// Mission command tags: what a schedule starts (operateType 4, param = the
// kind flags) and ends (operateType 8) in the receiving module.
constexpr uint32_t SCHED_MISSION_ALARMIN = ALARM_CMD_ALARMIN_SCHEDULE;
constexpr uint32_t SCHED_MISSION_COVER = ALARM_CMD_COVER_SCHEDULE;
constexpr uint32_t SCHED_MISSION_VIDEOLOSS = ALARM_CMD_VIDEOLOSS_SCHEDULE;
constexpr uint32_t SCHED_MISSION_MOTION = ALARM_CMD_MOTION_SCHEDULE;
constexpr uint32_t SCHED_MISSION_RECORD = REC_CMD_AUTO_RECORD;
// The sequence value of every mission message.
constexpr uint32_t kSchedMissionSeq = 0xFFFFFF;

}  // namespace kiv::proto
