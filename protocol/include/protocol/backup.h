// Backup to USB disks and DVD: the records of the record manager's backup
// commands and the codes a backup job ends with.
//
// backup_dev_t (12 bytes; after a u32 count in the answers of
// REC_CMD_BACKUP_DEV_INFO and REC_CMD_BACKUP_DEV_REMOVE):
//   0 u8 device index   1 u8 kind (0 USB partition, 1 DVD drive behind
//   USB, 2 DVD drive on the board's SATA bus)
//   2 u8 USB disk slot or DVD drive number   3 u8 partition number
//   4 u32 capacity MB   8 u32 free MB
//
// backup_ref_t (20 bytes; the entries of a job):
//   kind 0, one file:    0 u32 0   4 u32 location (low byte)   8 u32 slot id
//   kind 1, a selection: 0 u32 1   4 u32 range start   8 u32 range end (<= 0:
//                        open)   12 u32 channel   16 u32 type filter (low
//                        byte, 255 all)
//
// REC_CMD_BACKUP_START (op 4) body: u16 device index, u16 entry count, the
// entries. REC_CMD_BACKUP_SIZE body (16 bytes): u32 range start, u32 range
// end, u32 channel, u8 record type (255 all), 3 bytes 0 (bytes 4-19 of a
// kind-1 entry); answer {u32 files, u32 KB}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::proto {

constexpr uint32_t REC_CMD_BACKUP_PROGRESS = 0x9002a;  // to module 2, op 4, body u32 percent
constexpr uint32_t PANEL_BACKUP_LED = 0xf0008;         // to the panel, op 4 on / op 8 off

// Codes of the backup commands and of a job's end (cmdReturnCode).
enum BackupError : uint32_t {
  REC_ERROR_BACKUP_DEV_GONE = 0x9000d,    // the USB disk is no longer there
  REC_ERROR_BACKUP_FILE = 0x9000e,        // a source cannot be opened, a read or a write failed
  REC_ERROR_BACKUP_DEV_BUSY = 0x9000f,    // no such device, or it is in use
  REC_ERROR_BACKUP_REFUSED = 0x90010,     // no such device, in use, or a job runs
  REC_ERROR_BACKUP_SOURCE = 0x90012,      // the source disk cannot be made readable
  REC_ERROR_BACKUP_NO_SPACE = 0x90013,    // not enough room, or the file cannot be created
  REC_ERROR_BACKUP_DVD_BURN = 0x90015,    // the burn reported an error
  REC_ERROR_BACKUP_DVD_RECORDING = 0x90016,  // a burn cannot be cancelled
  REC_ERROR_BACKUP_CANCELLED = 0x90040,      // the job's end: stopped by a cancel
  REC_ERROR_BACKUP_EMPTY = 0x90041,          // a job that names no file to copy: refused before it starts
};

// Kinds of backup device (byte 1 of backup_dev_t), as the recorder lists
// them and the menu's backup window names them.
constexpr uint8_t BACKUP_DEV_USB = 0;       // a mounted partition of a USB disk ("USB DISK")
constexpr uint8_t BACKUP_DEV_DVD_USB = 1;   // a DVD drive behind USB ("USB DVDRW")
constexpr uint8_t BACKUP_DEV_DVD_SATA = 2;  // a DVD drive on the board's own SATA bus ("SATA DVDRW")

constexpr size_t kBackupDevSize = 12;
struct backup_dev_t {
  uint8_t index = 0;
  uint8_t kind = 0;
  uint8_t unit = 0;  // USB disk slot or DVD drive number
  uint8_t partition = 0;
  uint32_t capacity_mb = 0;
  uint32_t free_mb = 0;
};

inline void backup_dev_encode(const backup_dev_t& d, uint8_t out[kBackupDevSize]) {
  out[0] = d.index;
  out[1] = d.kind;
  out[2] = d.unit;
  out[3] = d.partition;
  put_le32(out + 4, d.capacity_mb);
  put_le32(out + 8, d.free_mb);
}

inline backup_dev_t backup_dev_decode(const uint8_t in[kBackupDevSize]) {
  backup_dev_t d;
  d.index = in[0];
  d.kind = in[1];
  d.unit = in[2];
  d.partition = in[3];
  d.capacity_mb = get_le32(in + 4);
  d.free_mb = get_le32(in + 8);
  return d;
}

constexpr size_t kBackupRefSize = 20;
constexpr uint32_t BACKUP_REF_FILE = 0;
constexpr uint32_t BACKUP_REF_SELECTION = 1;
struct backup_ref_t {
  uint32_t kind = 0;
  uint32_t w[4] = {};  // the four words after the kind, as the table above
};

inline void backup_ref_encode(const backup_ref_t& r, uint8_t out[kBackupRefSize]) {
  put_le32(out, r.kind);
  for (int i = 0; i < 4; ++i) put_le32(out + 4 + 4 * i, r.w[i]);
}

inline backup_ref_t backup_ref_decode(const uint8_t in[kBackupRefSize]) {
  backup_ref_t r;
  r.kind = get_le32(in);
  for (int i = 0; i < 4; ++i) r.w[i] = get_le32(in + 4 + 4 * i);
  return r;
}

// A selection (the words of a kind-1 entry).
struct backup_selection_t {
  uint32_t start = 0;
  int32_t end = 0;  // 0 or less: no upper bound
  uint32_t channel = 0;
  uint8_t type = 0;  // 255: every type
};

inline backup_selection_t backup_selection_of(const backup_ref_t& r) {
  return {r.w[0], int32_t(r.w[1]), r.w[2], uint8_t(r.w[3] & 0xff)};
}

// The head of a REC_CMD_BACKUP_START body; `count` entries follow.
constexpr size_t kBackupStartHeadSize = 4;
struct backup_start_head_t {
  uint16_t device = 0;
  uint16_t count = 0;
};
inline void backup_start_head_encode(const backup_start_head_t& h, uint8_t out[kBackupStartHeadSize]) {
  put_le16(out, h.device);
  put_le16(out + 2, h.count);
}
inline backup_start_head_t backup_start_head_decode(const uint8_t in[kBackupStartHeadSize]) {
  return {get_le16(in), get_le16(in + 2)};
}

// The body of REC_CMD_BACKUP_SIZE and its answer.
constexpr size_t kBackupRangeInfoSize = 16;
constexpr size_t kBackupRangeAnswerSize = 8;
struct backup_range_info_t {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t channel = 0;
  uint8_t type = 0;  // 255: every type
};
inline void backup_range_info_encode(const backup_range_info_t& r, uint8_t out[kBackupRangeInfoSize]) {
  put_le32(out, r.start);
  put_le32(out + 4, r.end);
  put_le32(out + 8, r.channel);
  out[12] = r.type;
  out[13] = out[14] = out[15] = 0;
}
inline backup_range_info_t backup_range_info_decode(const uint8_t in[kBackupRangeInfoSize]) {
  return {get_le32(in), get_le32(in + 4), get_le32(in + 8), in[12]};
}
struct backup_range_answer_t {
  uint32_t files = 0;
  uint32_t kb = 0;
};
inline backup_range_answer_t backup_range_answer_decode(const uint8_t in[kBackupRangeAnswerSize]) {
  return {get_le32(in), get_le32(in + 4)};
}

// Head of a message from the record manager to the backup thread: {u8 1
// start, 3 zero bytes, u32 length of what follows} or {u8 2 cancel, 7 zeros}.
constexpr size_t kBackupMsgHeadSize = 8;
constexpr uint8_t BACKUP_MSG_START = 1;
constexpr uint8_t BACKUP_MSG_CANCEL = 2;

}  // namespace kiv::proto
