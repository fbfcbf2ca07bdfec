// REC_MANAGE_MODULE (module 9), the record manager: it decides for every
// channel which recording runs (record types 0 normal, 1 event, 2 alarm,
// 3 carried only, 4 prerecord), allocates each recording's rec.log slot and
// file name, drives the record writer (rec_writer.h) over "/tmp/rec_svr",
// watches the disks with a status tick (links, standby, over-long files,
// roll-over to the next partition or disk, the disk-full policy) and serves
// the record settings, the disk commands and the record search.
//
// Its receive thread rec_msg_recv owns the module's state and the record
// index's (rec_index.h); timer callbacks only send it messages. See
// docs/record_manager.md.
#pragma once

#include <cstdint>

namespace kiv::media {

// Results of the initialisation.
constexpr int REC_INIT_OK = 0;
constexpr int REC_INIT_FAIL = -1;          // the module could not start
constexpr int REC_INIT_NO_DISK = -2;       // the disk layer found no disk
constexpr int REC_INIT_NO_VALID_DISK = -3;
constexpr int REC_INIT_DISK_FULL = -4;
constexpr int REC_INIT_SOME_INVALID = -5;

// The file duration bounds (minutes).
constexpr int kRecFileMinutesMin = 1;
constexpr int kRecFileMinutesMax = 120;
// How long the alarm recording runs on after its last start.
constexpr int kRecAlarmHoldMs = 20000;
constexpr int kRecStandbyMs = 180000;
constexpr int kRecTickMs = 2000;
// A type-1 or type-2 start within this many seconds of a normal file's
// start changes the file's type instead of opening a new file.
constexpr int kRecTypeChangeWindowS = 10;

// Start-up step: connects and registers module 9, starts rec_msg_recv and
// the record writer, finds and loads the disks, chooses where to record and
// starts the status tick. One of the REC_INIT_* results; from -2 on the
// module runs but refuses what needs disks until a disk becomes usable.
int rec_module_init();
// After start: prints the result and raises the disk notice it calls for
// (0x90017 no disk, 0x90018 full, 0x90019 disk error) to module 2 and the log.
void rec_init_result_report(int result);
// After start: every channel in manual mode starts its normal recording.
void rec_open_check();

// Tests: ends the threads, frees the timers and forgets the state.
void rec_module_shutdown();

}  // namespace kiv::media
