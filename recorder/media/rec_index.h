// The record index: which recordings exist on the recording disks (at most
// four are indexed), where each lies, when it starts and ends, and which one
// each channel is writing.
//
// Per disk, on its first partition (partition 0):
//   "rec.log"   a 40-byte header, 24 zero bytes, then one 64-byte slot per
//               recording id (0 .. 0xfffe; the first 24 bytes are used)
//   "disk.log"  1360 bytes: where recordings go, the disk's identity, and
//               the files open for writing (flag and slot copy per channel
//               and record type), and the disk's read-only flag
// In memory: the image of every disk's rec.log (4 MB each) with a working
// copy of each header, every disk's disk.log, and one index of all
// recordings of all disks sorted by start time.
//
// Partitions are numbered 0-3 as in the disk layer (media/hd.h); recordings
// lie in the root of partitions 1-3, named by info2name. The location byte
// of a recording is disk << 4 | partition.
//
// Locking: the record mutex (rec_mutex) guards the rec.log images and
// headers and the disk.log images, and is held only while memory changes:
// never across a read, a write or a sync of a disk, nor a mount. The index
// files are written, and read at the start, under a lock of their own per
// disk, which keeps the writes in order (each takes the image as it is when
// it is written) and is never held across a sync; playback's marks are
// written without waiting for it. rec_index_get, rec_index_set,
// rec_index_change and the header writes take what they need themselves. A
// slot that threads share is changed with rec_index_change (read and
// changed under the mutex in one step), never read and written back with
// get and set. The sorted index,
// the counters and the current disk belong to the record manager's thread
// and the functions it calls; that thread changes the sorted index only
// under the record mutex, so other threads read it through
// rec_index_snapshot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/hd.h"
#include "protocol/channels.h"
#include "protocol/rec_cmd.h"

namespace kiv::media {

constexpr uint32_t MAX_REC_MSG_NUM = 0xffff;  // slot ids 0 .. 0xfffe
constexpr int kRecMaxDisks = 4;
constexpr int kRecChannels = proto::kChannelCount;
constexpr int kRecTypes = 5;
constexpr int kRecPartitions = 4;
constexpr int kRecTypePrerecord = 4;

constexpr size_t kRecHeadSize = 40;
constexpr size_t kRecSlotSize = 64;
constexpr size_t kRecSlotUsed = 24;
constexpr size_t kRecFirstSlot = 64;
constexpr size_t kRecLogSize = kRecFirstSlot + size_t(MAX_REC_MSG_NUM) * kRecSlotSize;  // 4,194,304
constexpr size_t kDiskLogSize = 1360;
static_assert(kRecLogSize == 4u * 1024 * 1024);

constexpr char kRecLogMagic[6] = {'m', 'i', 'r', 'k', 'm', 'i'};
constexpr int kRecNameSize = 32;  // info2name's buffer

// Slot flags (byte 18).
constexpr uint8_t REC_FLAG_VALID = 0x01;
constexpr uint8_t REC_FLAG_KEEP = 0x02;      // never deleted while set (file being written)
constexpr uint8_t REC_FLAG_PLAYING = 0x08;   // open in playback; never deleted while set
constexpr uint8_t REC_FLAG_FINISHED = 0x10;  // closed or repaired
constexpr uint8_t REC_FLAG_HIDDEN = 0x40;    // left out of searches and backups

// Messages the index sends (to the communication manager and to playback).
constexpr uint32_t REC_HD_ALARM_DISK_SCAN = 0x9001e;

// Free space (MB) a partition keeps to receive recordings: 5000 MB, or a
// tenth of a smaller partition's capacity (rec_partition_room_mb), so that
// a small disk records and overwrites its oldest files too.
constexpr uint32_t kRecPartitionRoomMb = 5000;
constexpr uint32_t kRecPartitionRoomShare = 10;
// A deletion run stops after this many bytes once the system is running.
constexpr uint64_t kRecDeleteBatchBytes = 0x1f400000;

inline int rec_loc_disk(uint8_t location) { return location >> 4; }
inline int rec_loc_partition(uint8_t location) { return location & 0x0f; }
inline uint8_t rec_loc_make(int disk, int partition) { return uint8_t((disk << 4) | (partition & 0x0f)); }

// A slot of rec.log (24 bytes used): the row a search returns. Its size is
// filled when the file is finished; times are seconds since 1970; the type's
// low nibble is the record type 0-4, the high nibble the resolution index;
// name_time is the time info2name turns into the file name.
using rec_slot_t = proto::rec_search_row_t;
void rec_slot_encode(const rec_slot_t& in, uint8_t* out /* 24 bytes */);
void rec_slot_decode(const uint8_t* in /* 24 bytes */, rec_slot_t& out);

// The header of rec.log (40 bytes).
struct rec_log_head_t {
  char magic[6] = {};
  uint16_t version = 0;
  uint32_t wrapped = 0;
  uint32_t next_id = 0;
  uint32_t first_start = 0;
  uint32_t newest_start = 0;
  uint32_t first_set = 0;
  uint32_t file_cnt = 0;  // REC_FILECNT
  uint32_t first_id = 0;
  uint32_t newest_id = 0;
};
void rec_log_head_encode(const rec_log_head_t& in, uint8_t* out /* 40 bytes */);
void rec_log_head_decode(const uint8_t* in /* 40 bytes */, rec_log_head_t& out);
rec_log_head_t rec_log_head_fresh();

// disk.log (1360 bytes).
struct disk_log_t {
  uint8_t not_current = 1;  // 0 on the disk that receives recordings
  uint8_t reserved = 0;
  uint8_t disk = 0;       // where recordings go
  uint8_t partition = 0;
  char mount_dir[32] = {};
  char identity[200] = {};
  uint32_t open[kRecChannels][kRecTypes] = {};  // 1 while that file is written
  rec_slot_t slot[kRecChannels][kRecTypes] = {};
  uint32_t read_only = 0;
};
void disk_log_encode(const disk_log_t& in, uint8_t* out /* 1360 bytes */);
void disk_log_decode(const uint8_t* in /* 1360 bytes */, disk_log_t& out);

// An entry of the sorted index.
struct rec_index_t {
  uint32_t id = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t location = 0;
};
bool rec_index_cmp_start(const rec_index_t& a, const rec_index_t& b);
bool rec_index_cmp_start_desc(const rec_index_t& a, const rec_index_t& b);

// The index's state. The images and headers are guarded by rec_mutex();
// everything else belongs to the record manager's thread, but for the user
// counts and the flags read by other threads, which are atomic.
struct rec_state_t {
  std::vector<uint8_t> image;           // kRecMaxDisks x kRecLogSize
  rec_log_head_t head[kRecMaxDisks];    // working copies of the headers
  disk_log_t disk_log[kRecMaxDisks];
  std::vector<rec_index_t> index;       // sorted by start time
  std::atomic<bool> index_ready{false};
  int part_cnt[kRecMaxDisks][kRecPartitions] = {};
  int curr_hd = 0;
  int curr_partition = 1;
  int next_hd = -1;
  int next_partition = -1;
  bool change_pending = false;
  std::atomic<bool> deleting{false};
  std::atomic<int> hd_users[kRecMaxDisks] = {};
  int ch_entry[kRecChannels] = {};  // index position of the channel's open file, -1 none
  int ch_type[kRecChannels] = {};   // current record type, -1 none
};

rec_state_t& rec_state();
std::mutex& rec_mutex();
// Allocates the images and the index and resets the state (record manager
// start; tests).
void rec_index_init();
// Disks the index looks at: the disk layer's, at most kRecMaxDisks.
int rec_disk_count();

// Where the index's messages go: (destination module, command tag,
// operateType). Without a sender they are dropped.
using rec_notify_fn = std::function<void(uint16_t module, uint32_t cmd_tag, uint16_t op)>;
void rec_index_set_notify(rec_notify_fn fn);
// Where the index reports events for the event log (an event code and the
// disk concerned). Without a reporter they are printed only.
using rec_event_fn = std::function<void(uint32_t code, uint16_t disk)>;
void rec_index_set_event(rec_event_fn fn);
// Where the index reports a disk that did not keep what it was given (a
// write or sync of its rec.log or disk.log that failed, a folder whose
// change could not be synced): the disk concerned, after the console line.
// Without a reporter the line is all.
using rec_fault_fn = std::function<void(int disk)>;
void rec_index_set_fault(rec_fault_fn fn);
// Tells such a disk error: "hd[N]: <what>: disk error" on the console, then
// the reporter. Under the console's limit each disk and kind of error (the
// words of `what` but its paths and its reason in brackets) prints from a
// place of its own.
void rec_disk_fault(int disk, const std::string& what);

// "%02d%04d%02d%02d%02d%02d%02d.kif": channel, local date and time (20
// characters; `name` holds kRecNameSize bytes). -1 for a channel outside 0-7.
int info2name(int channel, const time_t* t, char* name);
// The target path of a recording on a disk's partition; "" when the disk,
// the partition (1-3) or the channel is out of range.
std::string rec_file_path(int disk, int partition, int channel, uint32_t name_time);

// Removes a recording (a target path) with its companion index files. 0,
// or -1 with errno set when the recording itself was not removed: ENOENT
// when it was not there (its companion files are removed all the same),
// any other error when the disk kept it (its companion files stay).
int rec_remove_recording(const std::string& target);

// Closes on their way: a recording that the manager has ended and handed
// to the writer (a close or a switch), whose file the writer's finisher has
// not finished yet (the command may not even have been read). Until then
// its file is the finisher's: neither a search nor a rebuild of the index
// looks into it, nor takes its slot's size (which the finisher enters) for
// what the file holds. Counted per disk and slot id; any thread.
void rec_close_sent(int disk, uint32_t id);
void rec_close_done(int disk, uint32_t id);
bool rec_close_pending(int disk, uint32_t id);

// The file of a finished slot whose size is 0, asked what it holds: a
// close that failed, or a size that could not be read, leaves such a slot
// as well as an empty file does. Its partition is made readable first. The
// file is checked as at the start (kif_file_scan: one left open is
// completed): 1 with its size in `size` when it holds a picture; -1 when it
// holds none, or is no recording, and was removed (its slot is the
// caller's to free); 0 when it could not be read, or its partition not
// mounted (nothing is changed).
int rec_file_measure(int disk, const rec_slot_t& slot, uint32_t* size);

int rec_index_get(int disk, unsigned id, rec_slot_t* out);
// A free slot of the disk's rec.log, searched from the header's next id on
// (under the record mutex); -1 when every slot is taken.
int rec_index_free_slot(int disk);
// A copy of the sorted index, taken under the record mutex (for readers on
// other threads).
std::vector<rec_index_t> rec_index_snapshot();
// Whether slot `id` of a disk is a file that disk.log lists as being
// written for its channel (read under the record mutex).
bool rec_index_is_open_file(int disk, unsigned id, int channel);
// 0, or -1 for a bad argument or when rec.log could not be written (the
// image keeps the new slot).
int rec_index_set(int disk, unsigned id, const rec_slot_t* slot);
// Changes slot `id` of a disk in one step under the record mutex, so that
// threads that each own some of a slot's fields (the finisher its size,
// playback its in-playback flag, the manager its times, type and flags)
// never write back a copy that another changed meanwhile. `change` gets the
// slot as it is now, changes only what its caller owns and returns false
// to leave the slot alone; it runs under the mutex (no I/O, no other index
// call). The change is written through to rec.log (once the mutex is let
// go, under the disk's file lock), or with `write_through`
// false only made in the image (a later write of the slot takes it to the
// disk). 0 changed, 1 left alone, -1 for a bad argument or when rec.log
// could not be written (the image keeps the change).
int rec_index_change(int disk, unsigned id, const std::function<bool(rec_slot_t&)>& change,
                     bool write_through = true);
// Writes slot `id` of a disk through to rec.log as the image holds it (a
// change made in the image only). 0 / -1.
int rec_index_write(int disk, unsigned id);
// Playback's mark (REC_FLAG_PLAYING) on a valid slot, set or cleared in
// one step in the image, and written to rec.log without waiting for another
// thread's write of the disk's index files (that thread then writes it).
// Several may hold one recording at once (the local playback, a network
// playback, a download): each `true` is given back by one `false`, and the
// flag stays until the last holder lets go. 0, or -1 when the slot is not
// valid (a bad argument too); a rec.log that cannot be written keeps the
// mark in the image, which the deletion run reads.
int rec_index_mark_playing(int disk, unsigned id, bool playing);
int rec_log_head_write(int disk, const rec_log_head_t* head);
// Writes the disk's working header through. 0 / -1; a write that fails is
// a disk error (rec_disk_fault).
int rec_log_head_sync(int disk);
// Has what was written to the disk's rec.log reach the disk (after a file
// is finished or changed, never per frame). 0 / -1; a sync that fails is a
// disk error (rec_disk_fault).
int rec_log_sync(int disk);

// Creates a disk's rec.log and disk.log afresh, both synced. 0 / -1.
int rec_log_create(int disk);
// Loads a disk's rec.log and disk.log at start and reconciles them with
// the recordings on the disk. -1 for a disk the index cannot take
// (rec_disk_usable).
// - The files disk.log lists as open are completed.
// - A rec.log that fails its checks (too short, not "mirkmi" version 1), or
//   one that is missing while recordings lie on the disk, is rebuilt from
//   the recordings found on partitions 1-3: their names give channel and
//   start, each file's own index or scan its end; record types are not
//   known and read as normal (0) but for the files disk.log still lists as
//   open. A disk.log that fails its checks is made afresh from the disk's
//   state (no file open, not read-only). Each rebuild prints a console line
//   and reports REC_HD_ALARM_DISK_ERROR for the disk to the event log.
// - Otherwise every finished slot is held to its file: one whose file is
//   gone is dropped from the index, one whose file was never closed
//   (companion files beside it, or a size that is not the slot's) is
//   repaired as an open file is; and a recording file that no slot names is
//   taken back into a free slot when it is whole, else removed.
int rec_log_load_and_reconcile(int disk);
int disk_log_load(int disk);
// Whether 1360 bytes read from disk.log are a record this program wrote:
// every flag 0 or 1, the disk and partition in range, the texts ended and
// printable.
bool disk_log_sound(const uint8_t* bytes, size_t len);
// Writes the disk's disk.log image through and syncs it. 0 or -1 (a write
// or sync that fails is a disk error, rec_disk_fault).
int disk_log_write(int disk);

int rec_file_rebuild(rec_slot_t* slot, int disk, int partition);
// A recording partition whose file system was made again holds nothing:
// every slot of it is freed in rec.log (as a deletion frees one, rec.log
// synced) and its entries leave the sorted index and the counts at once.
// The number of slots freed.
int rec_partition_forget(int disk, int partition);
int rec_index_rebuild();
int rec_choose_disk();
int rec_next_partition(int disk, int partition);
int rec_next_disk(int disk);
int rec_del();

int rec_hd_partition_prepare(int disk, int partition);
int rec_hd_awake_count();
int rec_hd_standby_idle(int disk);

// A partition's file limit: capacity / 6 - 10 (capacity = used + free MB).
int64_t rec_partition_file_limit(int disk, int partition);
// The free space (MB) a partition keeps: the smaller of kRecPartitionRoomMb
// and its capacity / kRecPartitionRoomShare (at least 1 MB; the full figure
// for a partition never measured). A partition takes recordings while it
// has more free than this; a deletion run ends once it has as much.
uint32_t rec_partition_room_mb(int disk, int partition);
// A partition's free MB as last measured (0 for no such partition).
uint32_t rec_partition_free_mb(int disk, int partition);

// A partition whose file system is damaged (FS_STATUS_ERROR) costs only
// itself: it is neither mounted, read nor chosen to record, and its
// recordings stay in rec.log, out of the index, until it is sound again.
bool rec_partition_damaged(const hd_info_t* hd, int partition);
// The damaged partitions of a disk: bit p for partition p (0-3).
uint8_t rec_damaged_partitions(const hd_info_t* hd);
// Whether the index takes a disk: the recorder's partition table, its
// index partition (0) sound and at least one recording partition sound.
bool rec_disk_usable(const hd_info_t* hd);
// The first sound recording partition of a disk (1-3), or -1.
int rec_first_sound_partition(const hd_info_t* hd);

}  // namespace kiv::media
