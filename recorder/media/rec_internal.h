// What the record manager's units (rec_manage.cpp, rec_handlers.cpp,
// rec_tick.cpp) and the record writer (rec_writer.cpp) share. Everything here
// but the atomics belongs to the manager's receive thread rec_msg_recv.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/module.h"
#include "core/systimer.h"
#include "media/hd.h"
#include "media/rec_index.h"
#include "media/rec_manage.h"
#include "media/rec_writer.h"
#include "protocol/rec_cmd.h"

namespace kiv::media::rec {

constexpr int kChannels = kRecChannels;
constexpr size_t kMsgBuffer = 1460;  // header and body of one router message
constexpr int kSearchUsers = 16;     // result lists kept, one per requester
constexpr int kBackupDevices = 8;

struct Channel {
  RecMode mode = RecMode::Off;  // the mode in force now
  bool video_loss = false;
  bool perm_normal = false;  // the schedule's permissions
  bool perm_event = false;
  bool perm_alarm = false;
  time_t file_start = 0;
  uint32_t last_name_time = 0;  // name time of the channel's newest file
  int file_timer_type = 0;
};

// A channel's timer ids (-1: none); the callbacks mark them gone from the
// timer thread.
struct ChannelTimers {
  std::atomic<int> file{-1};
  std::atomic<int> alarm{-1};
};

struct SearchList {
  uint32_t requester = 0;
  uint64_t used = 0;  // for choosing the list that gives way
  int first = -1;     // first and last positions of the previous page
  int last = -1;
  uint32_t cursor = 0;
  std::vector<rec_index_t> entries;  // newest first, at most 10,000
};

// The manager's own state, one value: made fresh by the initialisation and
// dropped at shutdown, so that nothing of one start reaches the next.
struct ManagerState {
  bool initialised = false;
  Channel ch[kChannels];
  int file_minutes = 60;
  int disk_full_policy = 0;
  int hd_err_cnt[kRecMaxDisks] = {};
  int tick_timer = -1;
  int tick_count = 0;
  int check_interval = 3;
  bool flags_dirty = false;  // open-file flags changed since disk.log was written
  uint64_t search_clock = 0;
  std::list<SearchList> searches;
  UniqueFd listen_fd;
  UniqueFd clients[2];
  int client_type[2] = {0, 0};
};

// The state above, and apart from it what timer callbacks, the writer, the
// backup thread and the start-up read (kept for the program's life).
struct Manager : ManagerState {
  std::atomic<bool> started{false};
  std::atomic<bool> powered_off{false};
  ChannelTimers timers[kChannels];
  std::atomic<int> standby_timer[kRecMaxDisks];
  std::atomic<int> backup_users[kBackupDevices];
  std::unique_ptr<core::Module> mod;
  std::atomic<int> writer_fd{-1};  // the writer's connection (a client slot's descriptor)
  std::atomic<int> backup_fd{-1};
  std::mutex writer_lock;  // one command at a time on the writer's connection
  // Commands written whole on the writer's present connection (under
  // writer_lock); the writer counts those it has taken (rec_writer.h). The
  // connection's number on the writer's side (rec_writer_connection()),
  // taken with its registration.
  std::atomic<uint64_t> writer_sent{0};
  std::atomic<uint64_t> writer_conn{0};
  // Where new files go, published for the writer: disk << 4 | partition.
  std::atomic<int> location{1};
  // The index's notices while the recorder starts (see notify()): those to
  // module 2 wait for the start's result report.
  std::mutex notice_lock;
  bool start_reported = false;
  std::vector<std::pair<uint32_t, uint16_t>> held_notices;  // tag, op
  // When the disks' links were last looked at for a disk error of the
  // index (monotonic ms, -1 never): at most once a second.
  std::atomic<int64_t> fault_looked_ms{-1};

  Manager() {
    for (auto& t : standby_timer) t = -1;
    for (auto& b : backup_users) b = 0;
  }
};

Manager& M();

// ---- any thread --------------------------------------------------------------
// A module message from module 9. 0 / -1.
int send(uint16_t dst, uint32_t tag, uint32_t param, uint16_t op, uint16_t channel, const void* body = nullptr,
         uint32_t len = 0);
// A notice of the record index (disk scan, index update) to a module.
// Modules that start after the record manager have not registered while it
// loads its disks: a notice to the communication manager (module 2) waits
// for the start's result report, one to the playback manager (13) is not
// sent, as nothing plays yet.
void notify(uint16_t module, uint32_t tag, uint16_t op);
// After the start: the notices that waited go out, in order, and later
// ones at once.
void notify_start_done();
// A disk that did not keep what the index gave it (rec_disk_fault): a disk
// error as a recording that could not be synced is, logged as
// REC_HD_ALARM_DISK_ERROR for the disk, and the manager looks at the
// disks' links at once. A disk already lost is not told again.
void disk_fault(int disk);
// The writer registered on connection `fd`: commands go there from now on,
// counted afresh.
void writer_registered(int fd);
// One command to the writer. 0 / -1 (no writer connected).
int writer_send(const rec_proc_cmd_t& cmd);
// Waits until the writer has taken every command sent to it (a file it
// was told to close is closed and its slot written), at most
// kWriterCatchUpMs. A writer that connected anew since has nothing more to
// take: the commands of its old connection went with it. False, with a
// console line, when it did not catch up.
bool writer_catch_up();
// The channel's current record type (-1: none).
int cur_type(int channel);

// ---- the manager's thread ---------------------------------------------------------
inline rec_state_t& S() { return rec_state(); }
inline disk_log_t& DL() { return rec_state().disk_log[rec_state().curr_hd]; }
void publish_location();
// The current disk's disk.log image names it as the disk receiving
// recordings, with its partition and mount directory.
void mark_current_disk();
// A disk other than the current one says in its disk.log that it receives
// no recordings (byte 0 = 1, the current disk and partition, no file open:
// the files it held are finished, and one the power cut short is repaired
// by the next start's check of the slots), written at once.
void mark_not_current(int disk);
// The channel's resolution index (main stream) for a slot's type byte.
int resolution_of(int channel);
// A disk's record (nullptr: no such disk).
hd_info_t* disk_rec(int disk);
// A log-event message to the logger.
void log_event(uint32_t code, uint16_t op, uint16_t channel = 0);
// A message of the manager to itself (handled in turn on its thread).
void send_self(uint32_t tag, uint32_t param, uint16_t op, int channel);
// Tells the communication manager that the channel records nothing now.
void recording_off(int channel);
// Mounts a partition of the disk (every partition) that is not mounted.
void mount_if_needed(int disk, int p);
void mount_all(int disk);
// Arms a one-shot timer, or reloads it when it is still running. The id.
int arm_once(std::atomic<int>& id, core::SysTimerFn fn, intptr_t arg, int ms);

// Open-file flags of the current disk's disk.log: changed under the record
// mutex; disk.log is written at the end of every command that changed one.
void flag_set(int channel, int type, bool on);
bool flag(int channel, int type);
void flags_clear_0_3(int channel);
void flush_flags();

// Recording control (rec_manage.cpp).
int rec_file_start(int channel, int type, std::string* path_out);
int rec_file_finish(int channel, int type);
void stop_current(int channel, int type, bool restart);  // stopCurrentRecType / rec_stop_for_restart
void rec_prerec_start(int channel);
void rec_prerec_stop(int channel);
void stop_channel(int channel, const char* tag);  // prerecord off, flags 0-3, stop, 0x20014 op 8
void start_like_init();                           // the started state as after the initialisation
// A move to the next partition or disk: every recording goes on in a new
// file, switched to as at any file change (the first new file makes the
// move).
void rec_restart_all();
// The disk receiving recordings was lost: the next disk with room (not
// `lost`) becomes the current one, its partitions mounted. False when there
// is none.
bool rec_take_next_disk(int lost);
// The disks that did not answer at the start, named (console,
// communication manager, with `log` the event log): recording goes on on
// another disk, or none records. True when there was one.
bool report_no_answer(bool log);
// The damaged partitions of the disks that record on their others, told
// after the start's result (console, communication manager, log); the
// exception once for them and (`any`) the disks that did not answer.
void report_damaged_partitions(bool any);
// A slot was freed with its file: lowers the counts of its disk and partition.
void file_dropped(int disk, int partition);
// Allocates a free slot id on the current disk (deleting the oldest when
// needed). The id, or -1 after "No more space available! can not del record"
// (a new recording's failure then also stops the channel's record mode).
int slot_alloc(int channel, bool stop_on_failure);

// The status tick (rec_tick.cpp): its timer, its period, the standby timer
// of a disk, and the tick itself (REC_CMD_STATUS_TICK; with the parameter
// kRecTickDisksNow, sent by the writer after a failed write, only the look
// at the disks' links).
constexpr uint32_t kRecTickDisksNow = 1;
void tick_start();
void tick_period(int ms);
void arm_standby(int disk, int ms);
void on_status_tick(const core::ModuleMsg& m);

// Handlers (rec_handlers.cpp).
void rec_global_param_proc(const core::ModuleMsg& m);
void rec_chn_param_proc(const core::ModuleMsg& m);
void rec_hd_info_proc(const core::ModuleMsg& m);
void rec_hd_damage_proc(const core::ModuleMsg& m);
void rec_hd_format_proc(const core::ModuleMsg& m);
void rec_hd_init_proc(const core::ModuleMsg& m);
void rec_hd_writable_proc(const core::ModuleMsg& m);
void rec_hd_readonly_proc(const core::ModuleMsg& m);
void rec_hd_standby(int disk);
void rec_search(const core::ModuleMsg& m, int mode);
void rec_open_file_note_proc(const core::ModuleMsg& m);
void rec_open_file_clear_proc(const core::ModuleMsg& m);
void remove_test_record_file(const core::ModuleMsg& m);

}  // namespace kiv::media::rec
