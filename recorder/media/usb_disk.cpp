/*
 * Keeps a small table of USB disks behind one mutex and mounts what a scan finds. A scan first
 * drops the entries whose disk is gone, then reads the kernel's partition list, gives each new
 * disk a free slot and collects the partition lines that follow it. Mounting and measuring run on
 * copies of an entry, so the lock is not held during those slow steps. Callers likewise get
 * copies, and unmounting works from such a copy before it frees the slot.
 */
#include "media/usb_disk.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/statvfs.h>
#include <vector>

#include "base/console.h"
#include "base/root.h"
#include "board/disks.h"
#include "core/sys_utils.h"

namespace kiv::media {

namespace {

constexpr int kFirstUsbHost = 2;  // SCSI hosts 0 and 1 are the SATA ports

struct Table {
  std::mutex lock;
  std::array<usb_hd_info_t, kUsbDiskSlots> e{};
};

// Built at the first call, so the table is ready whatever the order in which other static objects
// start.
Table& T() {
  static Table t;
  return t;
}

void copy_text(char* dst, size_t cap, const std::string& s) {
  std::snprintf(dst, cap, "%s", s.c_str());
}

// Tells a partition from its disk: "sdb1" ends in a digit, "sdb" does not.
bool ends_in_digit(const std::string& s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s.back())); }

// Used and free MB of a mounted partition; false when statfs fails or
// reports no blocks (the old values are then kept).
bool space_of(const char* dir, uint32_t& used, uint32_t& free) {
  struct statvfs st;
  if (board::dev_statfs(dir, &st) != 0 || st.f_blocks == 0) return false;
  // statvfs counts f_blocks and f_bavail in units of f_frsize; f_bsize stands in when that is 0.
  const uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  // The block count is divided by 1024 before the multiplication to keep the product small. With
  // 4096-byte blocks, 1000000 of them give 976 * 4096 >> 10 = 3904 MB.
  const uint64_t total = bs * (st.f_blocks >> 10) >> 10;
  const uint64_t avail = bs * (st.f_bavail >> 10) >> 10;
  free = uint32_t(avail);
  used = uint32_t(total > avail ? total - avail : 0);
  return true;
}

void refresh_space(usb_hd_info_t& e) {
  // The total is summed anew each time. A partition whose statfs fails still counts with its
  // earlier numbers.
  e.total_mb = 0;
  for (int p = 0; p < e.part_count; ++p) {
    usb_part_t& part = e.parts[size_t(p)];
    if (!part.mounted) continue;
    space_of(part.mount_dir, part.used_mb, part.free_mb);
    e.total_mb += part.used_mb + part.free_mb;
  }
}

// Unmounts whatever holds the device, makes the directory, then tries vfat
// (2), msdos (1), ext3 (4); 0 when none mounts.
int usb_part_mount(const char* dev, const char* dir) {
  core::sh_umount_dev(dev);
  core::sh_mkdir(dir);
  if (core::sh_mount("vfat", dev, dir, 0) == 0) return 2;
  if (core::sh_mount("msdos", dev, dir, 0) == 0) return 1;
  if (core::sh_mount("ext3", dev, dir, 0) == 0) return 4;
  return 0;
}

}  // namespace

int usb_hd_init() {
  std::lock_guard<std::mutex> lk(T().lock);
  T().e.fill(usb_hd_info_t{});
  return 0;
}

int usb_hd_present(int slot) {
  if (slot < 0 || slot >= kUsbDiskSlots) return 0;
  Table& t = T();
  std::lock_guard<std::mutex> lk(t.lock);
  usb_hd_info_t& e = t.e[size_t(slot)];
  if (e.dev_path[0] == '\0') return 0;
  const char* name = std::strrchr(e.dev_path, '/');
  name = name ? name + 1 : e.dev_path;
  // The slot is judged by the SCSI host: a name that now answers with another host is no longer
  // the disk that was recorded.
  if (core::blk_get_scsi_host(name) == int(e.scsi_host)) return 1;
  e = usb_hd_info_t{};
  return 0;
}

int usb_hd_scan(uint32_t* mask) {
  // Frees the slots of removed disks before new ones look for a place. This runs before the lock
  // is taken below, because usb_hd_present locks the same mutex.
  for (int s = 0; s < kUsbDiskSlots; ++s) usb_hd_present(s);
  std::ifstream f(root_path("/proc/partitions"));
  if (!f) return -1;
  Table& t = T();
  bool full = false;
  std::vector<int> fresh;  // slots of the disks found by this scan
  int current = -1;        // slot of the new disk whose partitions follow
  std::string line;
  while (std::getline(f, line)) {
    unsigned major, minor;
    unsigned long long blocks;
    char name[64];
    // The heading and the blank line do not give four fields and are passed over.
    if (std::sscanf(line.c_str(), "%u %u %llu %63s", &major, &minor, &blocks, name) != 4) continue;
    const std::string n(name);
    if (n.find("sd") == std::string::npos || n.size() >= sizeof(usb_part_t::name)) continue;
    std::lock_guard<std::mutex> lk(t.lock);
    if (!ends_in_digit(n)) {
      // Cleared for every disk line, so that partitions of a known or non-USB disk are not added
      // to the new disk before it.
      current = -1;
      const std::string path = "/dev/" + n;
      const int host = core::blk_get_scsi_host(n.c_str());
      if (host < kFirstUsbHost) continue;
      bool known = false;
      for (const auto& e : t.e) known = known || path == e.dev_path;
      if (known) continue;
      int slot = -1;
      for (int s = 0; s < kUsbDiskSlots && slot < 0; ++s)
        if (t.e[size_t(s)].dev_path[0] == '\0') slot = s;
      if (slot < 0) {
        full = true;
        // Ends the reading only; disks already given a slot are still mounted below, and the mask
        // is still filled in.
        break;
      }
      usb_hd_info_t e;
      copy_text(e.dev_path, sizeof e.dev_path, path);
      e.scsi_host = uint32_t(host);
      char vendor[50] = {}, model[50] = {};
      core::blk_get_model(n.c_str(), vendor, model);
      copy_text(e.vendor, sizeof e.vendor, vendor);
      copy_text(e.model, sizeof e.model, model);
      t.e[size_t(slot)] = e;
      fresh.push_back(slot);
      current = slot;
    } else if (current >= 0) {
      usb_hd_info_t& e = t.e[size_t(current)];
      // Partitions beyond kUsbMaxParts are left out.
      if (e.part_count < kUsbMaxParts) copy_text(e.parts[e.part_count++].name, sizeof(usb_part_t::name), n);
    }
  }
  if (!fresh.empty()) {
    core::sh_mdev();
    for (int slot : fresh) {
      usb_hd_info_t e;
      {
        std::lock_guard<std::mutex> lk(t.lock);
        e = t.e[size_t(slot)];
      }
      // A stick without a partition table is its own single partition.
      if (e.part_count == 0) {
        const char* dn = std::strrchr(e.dev_path, '/');
        copy_text(e.parts[0].name, sizeof(usb_part_t::name), dn ? dn + 1 : e.dev_path);
        e.part_count = 1;
      }
      bool known_space = false;
      for (int p = 0; p < e.part_count; ++p) {
        usb_part_t& part = e.parts[size_t(p)];
        const std::string dev = std::string("/dev/") + part.name;
        const std::string dir = std::string("/mnt/") + part.name;
        if (usb_part_mount(dev.c_str(), dir.c_str()) != 0) {
          copy_text(part.mount_dir, sizeof part.mount_dir, dir);
          part.mounted = 1;
          // space_of stands on the left of || so that it runs for each mounted partition, even
          // after one has already succeeded.
          known_space = space_of(part.mount_dir, part.used_mb, part.free_mb) || known_space;
        } else {
          part.mount_dir[0] = '\0';
          con_printf("mount usb hd partition fail\n");
        }
      }
      if (known_space) e.state = 2;
      refresh_space(e);
      std::lock_guard<std::mutex> lk(t.lock);
      t.e[size_t(slot)] = e;
    }
  }
  uint32_t m = 0;
  {
    std::lock_guard<std::mutex> lk(t.lock);
    // Slots 0 and 2 in use give the mask 5.
    for (int s = 0; s < kUsbDiskSlots; ++s)
      if (t.e[size_t(s)].dev_path[0] != '\0') m |= 1u << s;
  }
  if (mask) *mask = m;
  if (full) {
    con_printf("usb hd record full!\n");
    return -102;
  }
  return 0;
}

int usb_hd_info_get(int slot, usb_hd_info_t* out) {
  if (out == nullptr || slot < 0 || slot >= kUsbDiskSlots) return -1;
  usb_hd_info_t e;
  {
    std::lock_guard<std::mutex> lk(T().lock);
    e = T().e[size_t(slot)];
  }
  if (e.dev_path[0] == '\0') return -1;
  // Only the caller's copy gets the new numbers; the table keeps those of the scan.
  refresh_space(e);
  *out = e;
  return 0;
}

int usb_hd_umount(int slot) {
  usb_hd_info_t e;
  // An empty or out-of-range slot counts as already unmounted.
  if (usb_hd_info_get(slot, &e) != 0) return 0;
  for (int p = 0; p < e.part_count; ++p) {
    const usb_part_t& part = e.parts[size_t(p)];
    if (!part.mounted) continue;
    const int r = core::sh_umount(part.mount_dir);
    if (r != 0) return r;
  }
  std::lock_guard<std::mutex> lk(T().lock);
  T().e[size_t(slot)] = usb_hd_info_t{};
  return 0;
}

}  // namespace kiv::media
