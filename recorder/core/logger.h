// LOG_MANAGE_MODULE (module 7): the event log.
//
// "/mnt/mtd/log.txt" holds a 64-byte header block, a ring of 1023 slots of
// 64 bytes (the first 52 bytes of a slot are a log_entry_t, the rest zero)
// and one trailing zero byte: 65,537 bytes. The file is mirrored in memory;
// every change is written to the file at once.
//
// Header (offset 0): char[6] "mirkmi", u8 overwrite switch, u8 0,
// u32 wrapped flag, u32 next slot.
//
// Every module reports an event with the log-event message (0x70007, param
// = event code); the logger turns known codes into records. Clients search
// page by page, download, protect, unprotect, delete and clear. At start
// the logger logs a power-on and, when "/mnt/mtd/sys.txt" shows that the
// previous run did not end in order, an abnormal shutdown.
//
// All work on the log runs on the module's receive thread (log_msg_recv);
// a lock still guards the memory copy so that the accessors below may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/log_cmd.h"

namespace kiv::core {

constexpr int kLogSlots = 1023;
constexpr size_t kLogFileSize = 65537;
constexpr size_t kLogSlotSize = 64;
constexpr size_t kLogHeaderSize = 16;
// The largest body the logger takes.
constexpr size_t kLogRecvArea = 1428;
// Network users a sequence value can name (userNo 0-9).
constexpr int kLogUsers = 10;

struct log_header_t {
  uint8_t overwrite = 1;
  uint32_t wrapped = 0;
  uint32_t next = 0;
};

// Loads or creates the file, connects to the router, starts log_msg_recv,
// logs the power-on and, after a run that did not end in order, the
// abnormal shutdown. 0; 1 when the file can neither be read nor created;
// -1 when called twice ("Logger module has already been initialized!"), when
// the register message cannot be sent or the thread cannot start.
int log_module_init();
// Tests: stop the thread and forget the log.
void log_module_shutdown();

// Copies a slot out of the memory copy. 0; -1 for a slot of 1023 or more
// ("Invalid position id %d!\n") or no destination ("Invalid log ptr!").
int log_entry_get(int slot, proto::log_entry_t* dst);
// Copies a record into the memory copy and writes it at the slot's offset.
// 0; 1 when the file could not be written (the memory copy is changed
// anyway); -1 as log_entry_get.
int log_entry_set(int slot, const proto::log_entry_t* src);
// log_entry_set with an all-zero record.
int log_entry_clear(int slot);
// The header in memory and in the file. 0, 1 when the file could not be
// written, -1 without a header ("Invalid header ptr!").
int log_header_write(const log_header_t* src);
log_header_t log_header_get();
// The common write: memory copy, then the same bytes at `offset` of the
// file. 0, or 1 when the file cannot be opened or written ("Cannot open
// output log file.").
int log_file_write(size_t offset, const void* src, size_t len);

// Builds the record of an event: slot, time and flags are left to the
// caller. False for an event code that makes no record.
bool log_make_record(uint32_t code, uint16_t operateType, uint16_t channel, uint32_t seq,
                     proto::log_entry_t* out);

// The name of a logged-in user (userNo 0-9), as the network server's user
// table holds it (at most 8 characters). The network server installs it;
// without it, and for a number outside 0-9, a record names no user.
using LogUserNameFn = std::function<std::string(int userNo)>;
void log_set_user_name_source(LogUserNameFn fn);

}  // namespace kiv::core
