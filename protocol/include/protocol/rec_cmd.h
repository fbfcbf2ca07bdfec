// The record manager (module 9): its command tags, its return codes, the
// tags of other modules it sends, and the records its commands carry to the
// menu program, network clients and the playback module.
//
// rec_hd_status_t (12 bytes, one per disk in disk information and format
// answers):
//   0 u8 read-only   1 u8 valid   2 u8 power state   3 u8 the disk's position
//   4 u32 capacity MB   8 u32 free MB (sum over its partitions)
// The valid byte is 1 for a disk that can record (the recorder's
// partitions, its index partition and a recording partition sound), else
// 0; nothing else. A disk that does not answer is 0 and reports no
// capacity and no free space. Which partitions are damaged is told by
// REC_CMD_HD_DAMAGE (rec_hd_damage_t), which the menu program asks beside
// the disk information.
//
// rec_hd_damage_t (4 bytes, one per disk in a REC_CMD_HD_DAMAGE reply
// after a u32 count, in the order of the disk information):
//   0 u8 the disk's position   1 u8 damaged partitions (bit p: partition
//   p + 1, as its device numbers it)   2 u8 1 when the disk answers, 0
//   when it failed or was pulled   3 u8 0
//
// rec_search_req_t (44 bytes, the body of a search and the head of its
// answer; records of 24 bytes follow in the answer):
//   0 u32 first returned position   4 u32 last returned position
//   8 u32 range start   12 u32 range end   16 i32 page request / records
//   20 u8 record size (24)   21 u8 0   22 u8 type filter (255: types 0-2)
//   23 u8   24 u32 channel mask   28 u32 entries in the result list
//   32 u32 search position   36 u32 0   40 u8 1 = new search   41 3 bytes
//
// rec_search_row_t (24 bytes, one recording in a search answer):
//   0 u32 slot id   4 u32 file size in bytes   8 u32 start time
//   12 u32 end time   16 u8 channel   17 u8 record type (low four bits)
//   18 u8 flags (bit 0 valid, bit 3 protected, bit 4 finished)
//   19 u8 location (disk << 4 | partition)   20 u32 name time
//
// Tags the record manager shares with other modules (REC_CMD_RECORD_MODE,
// REC_CMD_GLOBAL_PARAM, REC_CMD_CHN_PARAM, HD_SYSTEM_POWEROFF,
// REC_HD_ALARM_DISK_FULL, REC_CMD_REMOVE_TEST_FILES) are in main_cmd.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/main_cmd.h"

namespace kiv::proto {

enum RecCmd : uint32_t {
  REC_CMD_SEARCH = 0x90002,
  REC_CMD_ALARM_RECORD = 0x9000a,  // op 4 start / op 8 stop the record type in param
  REC_CMD_AUTO_RECORD = 0x9000e,   // the scheduler's record mission (param = kind flags)
  REC_CMD_STATUS_TICK = 0x90010,
  REC_CMD_HD_STANDBY = 0x90011,
  REC_CMD_HD_USER_INC = 0x90013,
  REC_CMD_HD_USER_DEC = 0x90014,
  REC_CMD_IGNORED = 0x90015,
  REC_CMD_HD_INFO = 0x90016,
  REC_HD_ALARM_NO_DISK = 0x90017,
  // param 0: a disk cannot be used (formatting or initialising it is the
  // way on); else see rec_damage_param and rec_no_answer_param.
  REC_HD_ALARM_DISK_ERROR = 0x90019,
  REC_CMD_HD_FORMAT = 0x9001a,
  REC_CMD_HD_WRITABLE = 0x9001c,
  REC_CMD_HD_READONLY = 0x9001d,
  REC_CMD_FILE_RESTART = 0x9001f,
  REC_CMD_CHN_STOP = 0x90020,
  REC_CMD_BACKUP_DEV_INFO = 0x90021,
  REC_CMD_BACKUP_START = 0x90022,
  REC_CMD_BACKUP_DEV_REMOVE = 0x90023,
  REC_CMD_BACKUP_USER_INC = 0x90024,
  REC_CMD_BACKUP_USER_DEC = 0x90025,
  REC_CMD_BACKUP_SEARCH = 0x90029,
  REC_CMD_HD_FORMAT_PROGRESS = 0x9002b,
  REC_CMD_HD_INIT = 0x9002c,
  REC_PREREC_FILE_ADD = 0x9002d,
  REC_CMD_OPEN_FILE_NOTE = 0x9002e,
  REC_CMD_OPEN_FILE_CLEAR = 0x9002f,
  REC_CMD_BACKUP_SIZE = 0x90032,
  // The damaged partitions of every disk and whether it answers
  // (rec_hd_damage_t); any operateType, no body.
  REC_CMD_HD_DAMAGE = 0x90033,
  // The menu program's names of two of them.
  REC_CMD_BACKUP_EJECT = REC_CMD_BACKUP_DEV_REMOVE,
  REC_CMD_BACKUP_RANGE_INFO = REC_CMD_BACKUP_SIZE,
  // The record manager's own: the writer dropped a file too small to keep
  // (body: u32 location, u32 slot id); the manager lowers its counts.
  // Taken only from module 9.
  REC_CMD_FILE_DROPPED = 0x9003f,
};

enum RecError : uint32_t {
  REC_ERROR_SEARCH_EMPTY = 0x90002,  // a search with nothing to return
  REC_ERROR_NOT_READY = 0x90009,     // the module is not started (no usable disk)
  REC_ERROR_FORMAT = 0x9000a,        // format or initialisation failed
  REC_ERROR_HD_NUMBER = 0x9000b,     // disk number out of range
  REC_ERROR_HD_IN_USE = 0x9000c,     // recording switched on, or the disk has users
  REC_ERROR_HD_FULL = 0x90011,       // no room after a format or initialisation
  REC_ERROR_FAILED = 0xFFFFFFFFu,    // search before the index is ready; a malformed request; a setting not stored
};

// The disk commands that pass the network server before the record
// manager has started (no usable disk yet): disk information, format,
// initialisation and the read-only state, which the record manager serves
// before its start, so that a blank or foreign disk can be formatted from
// the menu. Every other command of module 9 is answered REC_ERROR_NOT_READY
// by the network server until the start.
constexpr bool rec_cmd_before_start(uint32_t tag) {
  switch (tag) {
    case REC_CMD_HD_INFO:
    case REC_CMD_HD_DAMAGE:
    case REC_CMD_HD_FORMAT:
    case REC_CMD_HD_INIT:
    case REC_CMD_HD_WRITABLE:
    case REC_CMD_HD_READONLY:
      return true;
    default:
      return false;
  }
}

// Tags of other modules the record manager sends.
constexpr uint32_t COMMUNI_CMD_RECORDING = 0x20014;    // op 4 first recording of a channel, op 8 its end
constexpr uint32_t COMMUNI_CMD_CUR_RECORD = 0x20020;   // body u32 record type
constexpr uint32_t ALARM_CMD_VIDEOLOSS = 0x40004;      // from the alarm module: op 4 start, op 8 end
constexpr uint32_t ALARM_CMD_EXCEPTION = 0x4001b;      // body u32 kind (1: a disk was lost)
constexpr uint32_t PANEL_REC_LED = 0xf0002;
constexpr uint32_t PANEL_HDD_LED = 0xf0004;

// Record types.
constexpr int REC_TYPE_NORMAL = 0;
constexpr int REC_TYPE_EVENT = 1;
constexpr int REC_TYPE_ALARM = 2;
constexpr int REC_TYPE_OTHER = 3;
constexpr int REC_TYPE_PREREC = 4;
constexpr int kRecTypeCount = 5;

// The scheduler's kind flags of a record mission.
constexpr uint32_t REC_SCHED_NORMAL = 1;  // bit 0: normal recording
constexpr uint32_t REC_SCHED_ALARM = 2;   // bit 1: alarm recording allowed
constexpr uint32_t REC_SCHED_EVENT = 4;   // bit 2: event recording allowed

// REC_HD_ALARM_DISK_ERROR's params beside 0 (a disk cannot be used):
// bits 16-23 the kind, bits 8-15 the disk (0-based), bits 0-7 a partition
// as its device numbers it (1-4).
//   kind 0, partition 2-4: a damaged recording partition of a disk that
//     goes on recording on its others (told, nothing to answer);
//   kind 0, partition 1: the disk's index partition is damaged; the disk
//     records again once initialised, which makes the index partition
//     again from the recordings and keeps them (asked, as param 0 is);
//   kind 1, partition 0: the disk does not answer (failed or pulled) and
//     is left out; recording goes on on another disk (told);
//   kind 2, partition 0: the disk does not answer and is left out, and no
//     other disk records either (told; a question about the others may
//     follow, and once one records again kind 1 is told).
constexpr uint32_t REC_DISK_ERROR_DAMAGE = 0;
constexpr uint32_t REC_DISK_ERROR_NO_ANSWER = 1;
constexpr uint32_t REC_DISK_ERROR_NO_ANSWER_IDLE = 2;
constexpr uint32_t rec_damage_param(int disk, int partition) {
  return uint32_t(disk & 0xff) << 8 | uint32_t(partition & 0xff);
}
constexpr uint32_t rec_no_answer_param(int disk, bool recording_goes_on = true) {
  return (recording_goes_on ? REC_DISK_ERROR_NO_ANSWER : REC_DISK_ERROR_NO_ANSWER_IDLE) << 16 |
         uint32_t(disk & 0xff) << 8;
}
constexpr uint32_t rec_damage_kind(uint32_t param) { return param >> 16 & 0xff; }
constexpr int rec_damage_disk(uint32_t param) { return int(param >> 8 & 0xff); }
constexpr int rec_damage_partition(uint32_t param) { return int(param & 0xff); }
static_assert(rec_damage_param(0, 4) == 4 && rec_no_answer_param(0) != 0);

// The valid byte of rec_hd_status_t: 0 or 1.
constexpr uint8_t rec_hd_valid_byte(bool records) { return records ? 1 : 0; }

constexpr size_t kRecHdDamageSize = 4;
struct rec_hd_damage_t {
  uint8_t position = 0;
  uint8_t damaged = 0;  // bit p: partition p + 1
  uint8_t answers = 0;
};

inline void rec_hd_damage_encode(const rec_hd_damage_t& d, uint8_t out[kRecHdDamageSize]) {
  out[0] = d.position;
  out[1] = d.damaged;
  out[2] = d.answers;
  out[3] = 0;
}

inline rec_hd_damage_t rec_hd_damage_decode(const uint8_t in[kRecHdDamageSize]) {
  rec_hd_damage_t d;
  d.position = in[0];
  d.damaged = in[1];
  d.answers = in[2];
  return d;
}

constexpr size_t kRecHdStatusSize = 12;
struct rec_hd_status_t {
  uint8_t read_only = 0;
  uint8_t valid = 0;
  uint8_t power_state = 0;
  uint8_t position = 0;
  uint32_t capacity_mb = 0;
  uint32_t free_mb = 0;
};

inline void rec_hd_status_encode(const rec_hd_status_t& s, uint8_t out[kRecHdStatusSize]) {
  out[0] = s.read_only;
  out[1] = s.valid;
  out[2] = s.power_state;
  out[3] = s.position;
  put_le32(out + 4, s.capacity_mb);
  put_le32(out + 8, s.free_mb);
}

inline rec_hd_status_t rec_hd_status_decode(const uint8_t in[kRecHdStatusSize]) {
  rec_hd_status_t s;
  s.read_only = in[0];
  s.valid = in[1];
  s.power_state = in[2];
  s.position = in[3];
  s.capacity_mb = get_le32(in + 4);
  s.free_mb = get_le32(in + 8);
  return s;
}

constexpr size_t kRecSearchHeadSize = 44;
constexpr size_t kRecSearchRecordSize = 24;
// The 1460-byte message buffer holds the 32-byte header, the head and 57 records.
constexpr int kRecSearchPageMax = 57;
constexpr int kRecSearchListMax = 10000;
constexpr uint8_t kRecSearchTypeAny = 255;
static_assert(32 + kRecSearchHeadSize + kRecSearchPageMax * kRecSearchRecordSize <= 1460);

struct rec_search_req_t {
  uint32_t first_pos = 0;
  uint32_t last_pos = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  int32_t page = 0;  // request: > 0 next n, < 0 previous n; answer: records that follow
  uint8_t record_size = 0;
  uint8_t zero = 0;
  uint8_t type = 0;
  uint8_t byte23 = 0;
  uint32_t channel_mask = 0;
  uint32_t total = 0;
  uint32_t position = 0;
  uint32_t word36 = 0;
  uint8_t new_search = 0;
  std::array<uint8_t, 3> tail{};
};

inline void rec_search_req_encode(const rec_search_req_t& r, uint8_t out[kRecSearchHeadSize]) {
  put_le32(out + 0, r.first_pos);
  put_le32(out + 4, r.last_pos);
  put_le32(out + 8, r.start);
  put_le32(out + 12, r.end);
  put_le32(out + 16, uint32_t(r.page));
  out[20] = r.record_size;
  out[21] = r.zero;
  out[22] = r.type;
  out[23] = r.byte23;
  put_le32(out + 24, r.channel_mask);
  put_le32(out + 28, r.total);
  put_le32(out + 32, r.position);
  put_le32(out + 36, r.word36);
  out[40] = r.new_search;
  out[41] = r.tail[0];
  out[42] = r.tail[1];
  out[43] = r.tail[2];
}

inline rec_search_req_t rec_search_req_decode(const uint8_t in[kRecSearchHeadSize]) {
  rec_search_req_t r;
  r.first_pos = get_le32(in + 0);
  r.last_pos = get_le32(in + 4);
  r.start = get_le32(in + 8);
  r.end = get_le32(in + 12);
  r.page = int32_t(get_le32(in + 16));
  r.record_size = in[20];
  r.zero = in[21];
  r.type = in[22];
  r.byte23 = in[23];
  r.channel_mask = get_le32(in + 24);
  r.total = get_le32(in + 28);
  r.position = get_le32(in + 32);
  r.word36 = get_le32(in + 36);
  r.new_search = in[40];
  r.tail = {in[41], in[42], in[43]};
  return r;
}

struct rec_search_row_t {
  uint32_t id = 0;
  uint32_t size = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t channel = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint8_t location = 0;
  uint32_t name_time = 0;
};
static_assert(kRecSearchRecordSize == 24);
inline void rec_search_row_encode(const rec_search_row_t& r, uint8_t out[kRecSearchRecordSize]) {
  put_le32(out + 0, r.id);
  put_le32(out + 4, r.size);
  put_le32(out + 8, r.start);
  put_le32(out + 12, r.end);
  out[16] = r.channel;
  out[17] = r.type;
  out[18] = r.flags;
  out[19] = r.location;
  put_le32(out + 20, r.name_time);
}
inline rec_search_row_t rec_search_row_decode(const uint8_t in[kRecSearchRecordSize]) {
  rec_search_row_t r;
  r.id = get_le32(in + 0);
  r.size = get_le32(in + 4);
  r.start = get_le32(in + 8);
  r.end = get_le32(in + 12);
  r.channel = in[16];
  r.type = in[17];
  r.flags = in[18];
  r.location = in[19];
  r.name_time = get_le32(in + 20);
  return r;
}

// The menu program's names of the records above.
using hd_summary_t = rec_hd_status_t;
using rec_search_head_t = rec_search_req_t;

}  // namespace kiv::proto
