// The disk layer: the recording disks (SATA) and the USB disks.
//
// hd_init finds the SATA disks in "/proc/partitions", reads each one's
// geometry, identity and power state with the disk tools (run in the tools
// server), and starts a thread that watches every valid disk's power state.
// partition_init checks that a disk carries the recorder's four-partition
// layout, checks its file systems and measures their space. A disk can be
// repartitioned (the table is written straight to the disk device) and
// formatted, sent to standby and woken. A small table of USB disks serves
// backup and firmware update.
//
// Partitions are numbered 0-3 here, as in the record index; the device of
// partition p is the disk's device path followed by p + 1 ("/dev/sda1" for
// partition 0) and its mount directory is "/mnt/sda1".
//
// Results are 0 or the negative codes below; the tools server's own
// failures (-101, -102, -103) are passed on.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::media {

// Result codes.
constexpr int HD_ERR_TOOLS_NOT_RUN = -101;
constexpr int HD_ERR_TOOLS_TIMEOUT = -102;
constexpr int HD_ERR_TOOLS_FAILED = -103;  // also: the background power query failed
constexpr int HD_ERR_GEOMETRY = -104;
constexpr int HD_ERR_POWER_REPORT = -105;
constexpr int HD_ERR_IDENTITY = -106;
constexpr int HD_ERR_NOT_VALID = -107;
constexpr int HD_ERR_NO_DISK = -108;
constexpr int HD_ERR_NO_STANDBY = -109;
constexpr int HD_ERR_TABLE_OPEN = -111;
constexpr int HD_ERR_TABLE_IO = -112;
constexpr int HD_ERR_FLUSH = -113;
constexpr int HD_ERR_REREAD = -114;
constexpr int HD_ERR_PARTITIONS = -115;
constexpr int HD_ERR_TABLE_FULL = -116;
constexpr int HD_ERR_STATFS = -117;
constexpr int HD_ERR_LINK_DOWN = -123;
constexpr int USB_ERR_TABLE_FULL = -102;

constexpr int kHdMaxDisks = 16;
constexpr int kHdPartitions = 4;
constexpr int kHdSataHosts = 2;
// File-system states of a partition.
constexpr uint32_t FS_STATUS_GOOD = 0;
constexpr uint32_t FS_STATUS_ERROR = 0x100;
constexpr uint32_t FS_STATUS_SHOULD_FSCK = 0x200;
// The partition table holds 32-bit sector numbers: larger disks are never
// partitioned or used for recording.
constexpr uint64_t kHdMaxSectors = 0xFFFFFFFFull;

struct hd_partition_t {
  uint32_t used = 0;  // MB
  uint32_t free = 0;  // MB
  char mount_dir[100] = {};
  uint8_t mounted = 0;  // mounted by this layer
  uint32_t fs_state = FS_STATUS_GOOD;
};

struct hd_info_t {
  char dev_path[50] = {};    // "/dev/sda"
  char identity[200] = {};   // "model,serial,firmware"
  // Written by the power-state thread without a lock.
  std::atomic<uint8_t> power_state{0};  // 0 active or idle, else standby
  uint8_t slot = 0;                     // SCSI host, 0 or 1
  std::atomic<uint8_t> valid{0};        // the table is the standard layout (read by the power-state thread)
  uint8_t part_count = kHdPartitions;
  hd_partition_t part[kHdPartitions];
  uint32_t capacity = 0;  // MB
  uint32_t heads = 0;
  uint32_t sectors_per_track = 0;
  uint32_t cylinders = 0;
  uint8_t record_flag = 0;               // the record manager's
  std::atomic<uint8_t> query_failed{0};  // the last background query failed
  uint64_t sectors = 0;                  // the disk's size in 512-byte sectors
  int init_error = 0;                    // the code of the step the disk did not answer at hd_init, or 0
  uint8_t lost = 0;                      // stopped answering while in use (set by the record manager)
};

// One cylinder range of the layout, cylinders numbered from 1.
struct hd_cyl_range_t {
  uint32_t start = 0;
  uint32_t end = 0;
};

// ---- SATA disks -----------------------------------------------------------

// How a program uses the disks: the recorder and the tools that change a
// root set them up (kernel settings, I/O scheduler, the power-state
// thread); a tool looking at a root whose recorder may be running only
// reads what the disks report.
enum class HdAccess { Use, LookOnly };
// Finds the disks and, for use, sets them up and starts the power-state
// thread. 0 or a code. A disk that does not answer (failed or pulled) is
// passed over: it keeps its place, with the code of the step that failed
// in `init_error`, no capacity and no geometry, and is never valid; the
// disks that answer are used (for a look, looked at) as if it were not
// there. partition_init of such a disk returns its `init_error`.
int hd_init(HdAccess access = HdAccess::Use);
// Stops the power-state thread and forgets the disks (program end, tests).
void hd_shutdown();
int hd_count();
// The disk's record (it stays where it is while the program runs).
int hd_info_get(hd_info_t** out, int disk);

// Checks the layout, checks (and repairs) the file systems and measures
// their space; mounts and unmounts as it goes.
int partition_init(int disk);
// The same look without touching anything: the layout, each file system's
// state as its superblock tells it (neither checked nor repaired; one in
// use counts as good unless it has errors), and its space; `mounted` tells
// whether the partition is mounted in the root, by anyone. Nothing is
// mounted, unmounted or tuned. 0 or a code (a disk that did not answer
// its look: its `init_error`).
int partition_inspect(int disk);
int hd_partition_mount(int disk, int partition, int mount, int read_only);
int hd_space_refresh(int disk, int partition);
int hd_mount_part(hd_info_t* hd, int partition, const char* type, int read_only);
int hd_umount_part(hd_info_t* hd, int partition);
int hd_power_state(hd_info_t* hd, int query);
int get_dev_power_state(hd_info_t* hd);
int hd_wake(int disk);
int hd_sleep(int disk);
int hd_repartition(int disk);
// `progress` (may be null) is called with a percentage and `user`.
using hd_progress_fn = void (*)(int percent, void* user);
int hd_format(hd_progress_fn progress, void* user, int disk, int use_swap);
// Makes one partition's file system again (as hd_format makes each); the
// partition must not be mounted. 0 or a code.
int hd_make_fs(int disk, int partition);
int scan_fs(hd_info_t* hd, int partition);
int hd_check_fs_status(hd_info_t* hd, int partition);

int partition_layout_calc(const hd_info_t* hd, hd_cyl_range_t layout[kHdPartitions]);
int partition_read(const hd_info_t* hd, hd_cyl_range_t layout[kHdPartitions]);
int partition_check(const hd_info_t* hd);
int partition_rdwr(hd_info_t* hd);

// ---- USB disks -------------------------------------------------------------

constexpr int kUsbMaxDisks = 3;
constexpr int kUsbMaxPartitions = 9;
constexpr uint32_t USB_STATE_FOUND = 0;
constexpr uint32_t USB_STATE_READY = 2;

struct usb_part_t {
  char name[16] = {};  // "sdc1"
  uint32_t used = 0;   // MB
  uint32_t free = 0;   // MB
  char mount_dir[100] = {};
  uint8_t mounted = 0;
};

struct usb_hd_info_t {
  char dev_path[50] = {};  // "" = free entry
  char vendor[50] = {};
  char model[50] = {};
  uint8_t part_count = 0;
  uint32_t host = 0;
  uint32_t state = USB_STATE_FOUND;
  usb_part_t part[kUsbMaxPartitions];
  uint32_t total = 0;  // MB
};

int usb_hd_init();
int usb_hd_scan(int* mask);
int usb_hd_present(int slot);
int usb_hd_info_get(int slot, usb_hd_info_t* out);
int usb_hd_umount(int slot);
// Mounts a USB partition: 2 vfat, 1 msdos, 4 ext3, 0 none would mount.
int usb_part_mount(const char* device, const char* dir);

}  // namespace kiv::media
