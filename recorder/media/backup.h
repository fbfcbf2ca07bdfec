// Backup of recordings to USB disks and DVD.
//
// The record manager answers the backup commands (device list, device
// removal, selection size, start and cancel) on its own thread; a job runs
// in the backup thread rec_backup_thr_proc, which the manager drives over
// its local socket "/tmp/rec_svr" (protocol/backup.h). A copy job copies
// the files one 30,720-byte block per 30 ms round at lowered I/O priority
// to the USB partition, naming each file after its channel + 1 and its time
// and putting "01_", "02_", ... in front while the name is taken; a DVD job
// writes a file list and burns it through the board's tools (media/dvd.h).
// Progress (0x9002a) and the job's end (0x90022, the result code in
// cmdReturnCode) go to the communication module.
//
// A copy is made under the recording's name followed by kBackupPartSuffix
// and renamed once it is whole and synced, so that a name on the stick
// always means a whole recording; a job that fails or is cancelled takes its
// partial copy away, and one cut short by a power loss is removed by the
// next job on that stick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/module.h"
#include "protocol/backup.h"

namespace kiv::media {

constexpr int kBackupBlockBytes = 30720;
constexpr int kBackupRoundMs = 30;
constexpr int kBackupIdleMs = 1000;
constexpr int kBackupMaxFiles = 11520;
// Finished recordings smaller than this are left out of selections.
constexpr uint32_t kBackupMinFileBytes = 1000;
constexpr const char* kBackupClientPath = "/tmp/rec_backup_msg_req";
// What follows the name of a copy until it is whole.
constexpr const char* kBackupPartSuffix = ".part";

// A file of a job: where its recording lies.
struct backup_file_t {
  uint8_t location = 0;
  uint32_t slot_id = 0;
};

// Starts the backup thread (record manager initialisation). 0 / -1.
int rec_backup_init();
// Ends the backup thread (tests).
void rec_backup_shutdown();

// The files of a selection, newest first, from every indexed disk. `count`
// and `size_kb` are added to (sizes rounded up to whole KB); with `out` the
// files are appended as well, at most kBackupMaxFiles in all. `mode` and
// `list` are handed to backup_file_entry for every file appended (DVD
// modes write the list).
int backup_select(int mode, std::FILE* list, const proto::backup_selection_t& sel, uint32_t* count,
                  std::vector<backup_file_t>* out, uint64_t* size_kb);
// The size of a recording (its slot's); DVD modes (2, 3) also write the
// line " <size> <mount dir>/<name>" into the list, make the partition
// readable and count a user of the disk. 0, or -1 for an unknown file.
int backup_file_entry(const backup_file_t& ref, int mode, std::FILE* list, uint32_t* size_out);
// Whether a file name is one of a copy being made (or left behind by a
// power loss): "[NN_]<channel + 1><time>.kif" followed by kBackupPartSuffix.
bool backup_partial_name(const std::string& name);
// The destination name for a recording of `channel` named after
// `name_time`: "<channel + 1><time>.kif", with "NN_" in front while a file of
// that name is in `dir` (a target path).
std::string backup_dst_name(const std::string& dir, int channel, uint32_t name_time);

namespace rec {
// The record manager's handlers.
void rec_backup_dev_info_proc(const core::ModuleMsg& m);
void rec_backup_dev_remove_proc(const core::ModuleMsg& m);
void rec_backup_size_proc(const core::ModuleMsg& m);
void rec_backup_start_proc(const core::ModuleMsg& m);
}  // namespace rec

}  // namespace kiv::media
