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
// How long a disk format or initialisation waits for the writer to finish
// the closes it was sent before it touches the disks.
constexpr int kWriterCatchUpMs = 20000;
// A type-1 or type-2 start within this many seconds of a normal file's
// start changes the file's type instead of opening a new file.
constexpr int kRecTypeChangeWindowS = 10;

// A channel's record mode, as the configuration keeps it (one byte per
// channel).
enum class RecMode : uint8_t { Off = 0, Schedule = 1, Manual = 2 };
// The mode a stored byte stands for; a byte above 2 reads as Off.
RecMode rec_mode_of(uint8_t stored);

// What a start of a record type on a channel does, decided from the
// channel's state alone (REC_CMD_ALARM_RECORD op 4).
enum class RecStep {
  Ignore,          // not for this mode or these rights, or already running
  RearmAlarmHold,  // the alarm recording runs: it runs on for the hold time
  ChangeType,      // a young normal file becomes the event or alarm file
  ReplaceCurrent,  // the running recording closes, the new type opens a file
  StartNew,        // nothing stands in the way: a new file
  OpenPrerecord,   // the writer keeps the prerecord (no file yet)
  Refuse,          // the running recording has the say (-1)
};
struct RecWish {
  RecMode mode = RecMode::Off;
  int current = -1;        // the type recording now (-1: none)
  int wanted = 0;          // the type asked for
  int64_t file_age_s = 0;  // how long the current file has been open
  bool may_event = false;  // the schedule's rights
  bool may_alarm = false;
};
RecStep rec_type_decide(const RecWish& w);

// Start-up row "record manager": connects and registers module 9, starts rec_msg_recv and
// the record writer, finds and loads the disks, chooses where to record and
// starts the status tick. One of the REC_INIT_* results; from -2 on the
// module runs but refuses what needs disks until a disk becomes usable.
int rec_module_init();
// After start: prints the result and raises the disk notice it calls for
// (0x90017 no disk, 0x90018 full, 0x90019 disk error) to module 2 and the log.
void rec_init_result_report(int result);
// After start: every channel in manual mode starts its normal recording.
void rec_open_check();
// The module has started (disks found and loaded): the network server
// passes commands of module 9 only then. Any thread.
bool rec_module_started();

// The alarm module's alarm_rec_restart(channel, op): called when the
// schedule lets a channel's event recording run again, so that active alarm
// inputs start their recording anew.
void rec_set_alarm_restart(void (*fn)(int channel, int op));

// Tests: ends the threads, frees the timers and forgets the state.
void rec_module_shutdown();

}  // namespace kiv::media
