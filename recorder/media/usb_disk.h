// The disk layer's table of USB disks: up to three disks, found in
// "/proc/partitions" (a disk behind a SCSI host of 2 or more is a USB disk),
// their partitions mounted on "/mnt/<partition>" through the tools server,
// their space measured with statfs. Backup and firmware update read it.
#pragma once

#include <array>
#include <cstdint>

namespace kiv::media {

constexpr int kUsbDiskSlots = 3;
constexpr int kUsbMaxParts = 9;

struct usb_part_t {
  char name[16] = {};       // as "/proc/partitions" names it ("sdb1")
  uint32_t used_mb = 0;
  uint32_t free_mb = 0;
  char mount_dir[100] = {};  // "/mnt/<name>", empty when not mounted
  uint8_t mounted = 0;
};

struct usb_hd_info_t {
  char dev_path[50] = {};  // "/dev/sdb"; empty = free entry
  char vendor[50] = {};
  char model[50] = {};
  uint8_t part_count = 0;
  uint32_t scsi_host = 0;
  uint32_t state = 0;  // 0 found, 2 mounted with its space known
  std::array<usb_part_t, kUsbMaxParts> parts{};
  uint32_t total_mb = 0;
};

// Initialises the lock and clears the table. 0.
int usb_hd_init();
// Finds new USB disks and mounts their partitions; `mask` gets bit n for
// every present entry n. 0; -1 "/proc/partitions" unreadable; -102 a new
// disk found no free entry ("usb hd record full!").
int usb_hd_scan(uint32_t* mask);
// 1 while the entry's disk still answers with its SCSI host; otherwise the
// entry is freed and 0 is returned.
int usb_hd_present(int slot);
// A copy of the entry with each mounted partition's space refreshed. 0, or
// -1 when the slot holds no disk.
int usb_hd_info_get(int slot, usb_hd_info_t* out);
// Unmounts the entry's partitions; when all went, the entry is freed.
// 0, or the first failure.
int usb_hd_umount(int slot);

}  // namespace kiv::media
