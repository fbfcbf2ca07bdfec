// The event logger (module 7): its command tags, the event codes it names,
// the 52-byte log record and the 32-byte search record. Records travel to
// the menu program and PC clients as they are kept in "/mnt/mtd/log.txt".
//
// log_entry_t (52 bytes, little-endian):
//   0 u32 slot number   4 u32 flags (bit 0 valid, bit 1 protected)
//   8 u8 record type    9 u8 0   10 u16 operateType of the event
//   12 u32 event code   16 u32 time (seconds since 1970)
//   20 char[32] text, NUL padded
//
// log_search_t (32 bytes, the body of a search and the head of its answer):
//   0 u32 list index of the last record read   4 u32 total - 1 (forward) or 0
//   8 u32 start time   12 u32 end time   16 i32 page size / records returned
//   20 u32 total matching   24 u32 running position
//   28 u32 filter: low 16 bits record type (255 any), high 16 bits new search
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/main_cmd.h"  // MAIN_EVT_POWER_ON, MAIN_EVT_ABNORMAL_SHUTDOWN

namespace kiv::proto {

enum LogCmd : uint32_t {
  LOG_CMD_SEARCH = 0x70002,
  LOG_CMD_PROTECT = 0x70003,
  LOG_CMD_UNPROTECT = 0x70004,
  LOG_CMD_CLEAR = 0x70005,
  LOG_CMD_DELETE = 0x70006,
  LOG_CMD_ADD = 0x70007,  // the log-event message: param = event code, no body, no answer
  LOG_CMD_IGNORED = 0x70008,
  LOG_CMD_DOWNLOAD = 0x70009,
};

// Record types.
enum LogType : uint8_t {
  LOG_TYPE_SYSTEM = 1,    // power, reboot, shutdown, update
  LOG_TYPE_SETTING = 2,   // a setting changed
  LOG_TYPE_DISK = 4,
  LOG_TYPE_ALARM = 8,     // alarms and exceptions
  LOG_TYPE_RECORD = 16,   // record control
  LOG_TYPE_ACCOUNT = 32,
  LOG_TYPE_LOG = 64,      // log maintenance
};
constexpr uint16_t kLogTypeAny = 255;

constexpr uint32_t LOG_FLAG_VALID = 1;
constexpr uint32_t LOG_FLAG_PROTECTED = 2;

// Most records a search page returns; most records in a download packet.
constexpr int kLogPageMax = 26;
constexpr int kLogDownloadPacket = 27;

constexpr size_t kLogEntrySize = 52;
constexpr size_t kLogTextSize = 32;
constexpr size_t kLogSearchSize = 32;

struct log_entry_t {
  uint32_t slot = 0;
  uint32_t flags = 0;
  uint8_t type = 0;
  uint16_t operateType = 0;
  uint32_t code = 0;
  uint32_t time = 0;
  std::array<char, kLogTextSize> text{};

  bool valid() const { return (flags & LOG_FLAG_VALID) != 0; }
  bool is_protected() const { return (flags & LOG_FLAG_PROTECTED) != 0; }
  std::string_view text_view() const { return fixed_text(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
};

inline void log_entry_encode(const log_entry_t& e, uint8_t out[kLogEntrySize]) {
  put_le32(out + 0, e.slot);
  put_le32(out + 4, e.flags);
  out[8] = e.type;
  out[9] = 0;
  put_le16(out + 10, e.operateType);
  put_le32(out + 12, e.code);
  put_le32(out + 16, e.time);
  for (size_t i = 0; i < kLogTextSize; ++i) out[20 + i] = uint8_t(e.text[i]);
}

inline log_entry_t log_entry_decode(const uint8_t in[kLogEntrySize]) {
  log_entry_t e;
  e.slot = get_le32(in + 0);
  e.flags = get_le32(in + 4);
  e.type = in[8];
  e.operateType = get_le16(in + 10);
  e.code = get_le32(in + 12);
  e.time = get_le32(in + 16);
  for (size_t i = 0; i < kLogTextSize; ++i) e.text[i] = char(in[20 + i]);
  return e;
}

struct log_search_t {
  uint32_t lastIndex = 0;
  uint32_t endMark = 0;
  uint32_t startTime = 0;
  uint32_t endTime = 0;
  int32_t pageSize = 0;
  uint32_t total = 0;
  uint32_t position = 0;
  uint32_t filter = 0;

  uint16_t type() const { return uint16_t(filter & 0xFFFF); }
  uint16_t new_search() const { return uint16_t(filter >> 16); }
};

inline void log_search_encode(const log_search_t& s, uint8_t out[kLogSearchSize]) {
  put_le32(out + 0, s.lastIndex);
  put_le32(out + 4, s.endMark);
  put_le32(out + 8, s.startTime);
  put_le32(out + 12, s.endTime);
  put_le32(out + 16, uint32_t(s.pageSize));
  put_le32(out + 20, s.total);
  put_le32(out + 24, s.position);
  put_le32(out + 28, s.filter);
}

inline log_search_t log_search_decode(const uint8_t in[kLogSearchSize]) {
  log_search_t s;
  s.lastIndex = get_le32(in + 0);
  s.endMark = get_le32(in + 4);
  s.startTime = get_le32(in + 8);
  s.endTime = get_le32(in + 12);
  s.pageSize = int32_t(get_le32(in + 16));
  s.total = get_le32(in + 20);
  s.position = get_le32(in + 24);
  s.filter = get_le32(in + 28);
  return s;
}

// The menu program's name of the search record.
using log_search_head_t = log_search_t;

}  // namespace kiv::proto
