// The simulated disks: SATA recording disks and USB disks.
//
// A disk is a folder "/board/disks/<name>" in the root holding
//   state      its description and state (text, see disks.cpp)
//   disk.img   a sparse image of the disk's capacity; its first sector is
//              the real partition table (sfdisk -d reads it)
//   part<N>/   the files of partition N (part0: a file system on the whole
//              disk, as on a USB stick without a partition table)
// Everything lives in files, because two processes use the disks: the
// recorder (the disk devices, statfs) and the tools server (the disk tools).
// Every change is made under one lock file and is followed by a rewrite of
// what the kernel would show: "/proc/partitions", "/sys/block/<name>/...",
// "/proc/ftsata/host<n>/link_state" and "/proc/pci".
//
// Free space is accounted: a partition's capacity comes from its size and
// file-system layout, its use from the files in its folder (times the
// disk's usage scale, so that small tests fill a disk in seconds).
#pragma once

#include <cstdint>
#include <string>
#include <sys/statvfs.h>
#include <vector>

namespace kiv::board {

// A disk to add.
struct DiskSpec {
  std::string kind = "sata";  // "sata" or "usb"
  uint64_t bytes = 500107862016ull;
  // "formatted": SATA: the recorder's 4-partition layout with ext3 file
  // systems; USB: one vfat partition. "blank": no partition table, no file
  // system. "whole": USB only, vfat on the whole disk without a table.
  std::string layout = "formatted";
  std::string vendor, model, serial, firmware;  // defaults by kind
  int heads = -1, sectors_per_track = -1;       // defaults from the size
  double usage_scale = 1.0;
};

// Brings the disks up inside the root (board start): a fresh root gets the
// disks named by KIV_DISKS ("sata:500G", the default; "none"; or a list such
// as "sata:20G:scale=1000,usb:8G"), the disk devices "/dev/sda".."/dev/sdp"
// are added to the device seam, board control gets its disk commands and
// the shell its block-device resolver. 0 or -1.
int disks_start();
void disks_stop();
// The disk devices of a root whose board has made its disks, for a tool that
// only looks: the devices and the block-device resolver; no disk is made,
// nothing in the root is written. 0, or -1 when the root has no disks yet.
int disks_attach();

// Adds a disk; its name ("sda", "sdb", ...) is returned in `name`. 0 or -1.
int disk_add(const DiskSpec& spec, std::string* name = nullptr);
// Unplugs a disk (it disappears from /proc and /sys; its files are kept)
// and plugs it in again.
int disk_unplug(const std::string& name);
int disk_plug(const std::string& name);
// Faults: "readonly", "readwrite", "fail" (the disk stops answering),
// "fs-error <part>" (the file system has errors that e2fsck -y repairs),
// "fs-corrupt <part>" (the superblock is gone), "clear" (all of them). 0 or -1.
int disk_fault(const std::string& name, const std::string& fault, int part = 0);
// Names of the disks known in the root, plugged or not.
std::vector<std::string> disk_names();
// Host path of a disk's image.
std::string disk_image_path(const std::string& name);

// What a block device ("/dev/sda1", "/dev/sdc") holds, for mount.
struct BlockInfo {
  std::string disk;          // "sda"
  int partition = 0;         // 0: the whole disk
  std::string folder;        // host folder of the partition's files
  std::string fs;            // "ext3", "ext2", "vfat", "swap", "" (none)
  bool read_only = false;    // the disk takes no writes
  bool fs_errors = false;
};
// false when the device does not exist or does not answer.
bool disk_block_info(const std::string& device, BlockInfo& out);
// Mount and umount tell the file system: a read-write ext3 mount counts a
// mount and leaves the file system not clean until it is unmounted.
void disk_fs_mounted(const std::string& device, bool read_only);
void disk_fs_unmounted(const std::string& device);
// swapon/swapoff on a partition made with mkswap. 0, or -1 with errno.
int disk_swapon(const std::string& device);
int disk_swapoff(const std::string& device);

// statfs of a target path: on a partition of a simulated disk the answer
// comes from its accounted capacity, elsewhere from the host. 0 or -1.
int dev_statfs(const char* target_path, struct statvfs* out);
// statfs of the file system on a partition's device ("/dev/sda2"), mounted
// or not: what its superblock tells (dumpe2fs -h's block counts), for a
// look that must not mount anything. 0 or -1.
int dev_statfs_device(const char* device, struct statvfs* out);

// The disk tools as shell commands acting on the simulated disks: mke2fs,
// e2fsck, dumpe2fs, tune2fs, hdparm, mkswap and free. Each refuses a device
// that is not one of the simulated disks; nothing reaches the host.
void install_disk_commands();
// The tools server's side of the disks: the disk tools and the block-device
// resolver, without making or plugging any disk (the board does that).
void disks_attach_tools();

// The recorder's standard layout (cylinder numbers from 1, first and last
// of partitions 1-4) for a disk of the given geometry.
struct CylRange {
  uint32_t start = 0, end = 0;
};
std::vector<CylRange> standard_layout(uint64_t sectors, int heads, int spt);

// A partition table entry and the 512-byte sector that holds four of them.
struct MbrEntry {
  uint8_t type = 0;
  uint8_t boot = 0;
  uint32_t first = 0;  // first sector
  uint32_t count = 0;  // sectors
};
std::vector<uint8_t> mbr_encode(const std::vector<MbrEntry>& entries, int heads, int spt);
// false when the sector carries no 0x55 0xAA signature.
bool mbr_decode(const uint8_t* sector, std::vector<MbrEntry>& entries);

}  // namespace kiv::board
