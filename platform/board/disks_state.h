// The stored state of the simulated disks, shared by the disk devices and
// board control (disks.cpp) and the disk tools (disk_commands.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::board::disks {

// A file system as its superblock describes it.
struct Fs {
  std::string type;  // "ext3", "ext2", "vfat", "swap"; "" none
  uint32_t block_size = 4096;
  uint32_t inode_ratio = 1000000;  // bytes per inode
  int reserved_pct = 0;
  std::string uuid;
  std::string label;
  int mount_count = 0;
  int max_mount_count = -1;
  int64_t check_interval = 0;  // seconds
  bool clean = true;           // cleanly unmounted
  bool errors = false;         // errors found while mounted
  int64_t created = 0, last_check = 0, last_mount = 0, last_write = 0;
  bool swap_on = false;
};

struct Part {
  int number = 0;  // 1-4 from the table; 0 the whole disk
  uint8_t type = 0;
  uint64_t first = 0, count = 0;  // sectors
  Fs fs;
};

struct Disk {
  std::string name;
  std::string kind = "sata";
  int host = 0;
  uint64_t sectors = 0;
  int heads = 255, spt = 63;
  std::string vendor, model, serial, firmware;
  bool present = true, failed = false, readonly = false, standby = false;
  int standby_timeout = 0;
  double usage_scale = 1.0;
  std::vector<Part> parts;

  Part* part(int n) {
    for (auto& p : parts)
      if (p.number == n) return &p;
    return nullptr;
  }
  uint64_t cylinders() const { return heads > 0 && spt > 0 ? sectors / (uint64_t(heads) * uint64_t(spt)) : 0; }
};

// The lock that every read-modify-write of the disks' state holds, shared
// between the processes of one root.
class Lock {
 public:
  Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  UniqueFd fd_;
};

std::string disks_dir();
std::string disk_dir(const std::string& name);
std::string part_dir(const std::string& name, int n);
std::string image_path(const std::string& name);

bool load(const std::string& name, Disk& d);
bool save(const Disk& d);
std::vector<std::string> names();
// Rewrites /proc/partitions, the sysfs entries and the SATA link states
// from the stored state. Called with the lock held.
void refresh_kernel_view();

// "/dev/sda1" -> "sda", 1; "/dev/sdc" -> "sdc", 0. false for anything else.
bool parse_device(const std::string& device, std::string& name, int& part);
// The device is listed in the sandbox "/proc/mounts".
bool device_mounted(const std::string& device);

// Re-reads the partition table from the disk's image: partitions whose
// place did not change keep their file systems, others lose them (and
// their files). Partitions of a disk in use make it fail (EBUSY).
int reread_table(Disk& d);

// Makes a file system: clears the partition's files and writes a fresh
// superblock.
void make_fs(Disk& d, Part& p, const std::string& type, uint32_t block_size, uint32_t inode_ratio, int reserved_pct,
             const std::string& label);

// The layout of an ext2/3 file system on a partition, as mke2fs lays it out.
struct ExtGeometry {
  uint64_t blocks = 0;
  uint32_t groups = 0;
  uint32_t blocks_per_group = 0;
  uint32_t inodes_per_group = 0;
  uint32_t inode_blocks_per_group = 0;
  uint32_t inode_size = 256;
  uint64_t inodes = 0;
  uint32_t journal_blocks = 0;
  uint32_t reserved_gdt = 0;
  uint64_t overhead = 0;  // blocks taken by the file system itself
  uint64_t reserved = 0;  // blocks kept for root
};
ExtGeometry ext_geometry(const Part& p);

// Blocks and files in use on a partition (its folder's files, times the
// disk's usage scale).
struct Usage {
  uint64_t blocks = 0;
  uint64_t files = 0;
};
Usage usage(const Disk& d, const Part& p);

// The shell's block-device resolver: the folder of a partition that holds
// a file system that can be mounted.
bool resolve_block(const std::string& device, std::string& folder);

std::string make_uuid();
std::string format_time(int64_t t);

}  // namespace kiv::board::disks
