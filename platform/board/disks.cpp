/*
 * Simulates the board's hard disks with ordinary host files: a folder per disk holds a text state
 * file, an image for raw access and a folder of real files per partition. A change runs as load,
 * edit, save and refresh_kernel_view under one Lock, so the state file is the truth and the /proc
 * and /sys trees are derived from it. Partitions come from the table in the image's first sector,
 * while file system details live in the state. The device objects keep just a name and load the
 * state again when asked. disks_start makes the first disks and must run before disks_attach
 * succeeds.
 */
#include "board/disks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "board/control.h"
#include "board/devices.h"
#include "board/disks_state.h"
#include "protocol/bytes.h"
#include "shell/blockdev.h"

namespace kiv::board {

namespace fs = std::filesystem;
using namespace disks;

namespace disks {

namespace {

// Writes a sibling file and renames it over the target, so a reader that takes no lock sees either
// the old text or the new text whole. The temporary name is fixed, so two writers of one path must
// not run at once.
void write_text(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename; without it the
    // renamed file could still be empty.
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  ::rename(tmp.c_str(), path.c_str());
}

// For settings that others may change later: a value already in place survives each refresh.
void write_if_missing(const std::string& path, const std::string& text) {
  if (::access(path.c_str(), F_OK) != 0) write_text(path, text);
}

// Cuts or fills to exactly width characters: "ATA" at width 8 gains five spaces, and a longer
// string loses its tail.
std::string pad(const std::string& s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// Empties the folder but keeps the folder itself, so a mount link that points at it stays valid. A
// folder that does not exist is created.
void clear_folder(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    return;
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

// flock belongs to the open file, and every Lock opens the file anew, so it shuts out other
// threads of this process as well as other processes. It also means a Lock does not nest: taking a
// second one while holding the first waits forever. Code that runs under a Lock must therefore
// call the helpers that take none, such as load, save and add_locked.
Lock::Lock() {
  make_dirs(disks_dir());
  fd_.reset(::open((disks_dir() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd_)
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
}

std::string disks_dir() { return root_path("/board/disks"); }
std::string disk_dir(const std::string& name) { return disks_dir() + "/" + name; }
// Number 0 stands for a file system on the whole disk without a table, so its files lie in
// "part0".
std::string part_dir(const std::string& name, int n) { return disk_dir(name) + "/part" + std::to_string(n); }
std::string image_path(const std::string& name) { return disk_dir(name) + "/disk.img"; }

// State file: one "key value" line per disk field, one "part N k=v ..."
// line per partition.
bool save(const Disk& d) {
  // An empty type, uuid or label is written as "-", which load turns back into an empty string. A
  // new field needs a line here and a branch in load, or it is lost at the next change.
  std::ostringstream o;
  o << "kind " << d.kind << "\nhost " << d.host << "\nsectors " << d.sectors << "\nheads " << d.heads << "\nspt "
    << d.spt << "\nvendor " << d.vendor << "\nmodel " << d.model << "\nserial " << d.serial << "\nfirmware "
    << d.firmware << "\npresent " << d.present << "\nfailed " << d.failed << "\nreadonly " << d.readonly
    << "\nstandby " << d.standby << "\nstandby_timeout " << d.standby_timeout << "\nscale " << d.usage_scale << "\n";
  for (const auto& p : d.parts) {
    const Fs& f = p.fs;
    o << "part " << p.number << " type=" << int(p.type) << " first=" << p.first << " count=" << p.count
      << " fs=" << (f.type.empty() ? "-" : f.type) << " bs=" << f.block_size << " ratio=" << f.inode_ratio
      << " reserved=" << f.reserved_pct << " uuid=" << (f.uuid.empty() ? "-" : f.uuid)
      << " label=" << (f.label.empty() ? "-" : f.label) << " mounts=" << f.mount_count
      << " maxmounts=" << f.max_mount_count << " interval=" << f.check_interval << " clean=" << f.clean
      << " errors=" << f.errors << " created=" << f.created << " checked=" << f.last_check
      << " mounted=" << f.last_mount << " written=" << f.last_write << " swapon=" << f.swap_on << "\n";
  }
  make_dirs(disk_dir(d.name));
  // names() takes a folder for a disk once this file exists, which is why a new disk is saved
  // last.
  write_text(disk_dir(d.name) + "/state", o.str());
  return true;
}

// Replaces d completely, so a key absent from the file leaves the default of Disk. Unknown keys
// are skipped. The result is false without a state file and also when the sector count is 0,
// though d has been overwritten by then.
bool load(const std::string& name, Disk& d) {
  std::ifstream f(disk_dir(name) + "/state");
  if (!f) return false;
  d = Disk{};
  d.name = name;
  std::string line;
  while (std::getline(f, line)) {
    // Just the first space separates key from value, so "model USB Flash Disk" keeps its inner
    // spaces.
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto num = [&] { return std::strtoll(val.c_str(), nullptr, 10); };
    if (key == "kind") d.kind = val;
    else if (key == "host") d.host = int(num());
    else if (key == "sectors") d.sectors = uint64_t(num());
    else if (key == "heads") d.heads = int(num());
    else if (key == "spt") d.spt = int(num());
    else if (key == "vendor") d.vendor = val;
    else if (key == "model") d.model = val;
    else if (key == "serial") d.serial = val;
    else if (key == "firmware") d.firmware = val;
    else if (key == "present") d.present = num() != 0;
    else if (key == "failed") d.failed = num() != 0;
    else if (key == "readonly") d.readonly = num() != 0;
    else if (key == "standby") d.standby = num() != 0;
    else if (key == "standby_timeout") d.standby_timeout = int(num());
    else if (key == "scale") d.usage_scale = std::max(1.0, std::atof(val.c_str()));
    else if (key == "part") {
      // The value here is the rest of a partition line, such as "2 type=131 first=273105 ...": the
      // number comes first, then pairs in whatever order, and a word without "=" is passed over.
      Part p;
      std::istringstream in(val);
      in >> p.number;
      std::string kv;
      while (in >> kv) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        long long n = std::strtoll(v.c_str(), nullptr, 10);
        // In this chain a block size or inode ratio of 0, or one that does not parse, becomes 4096
        // or 1000000. statfs_partition divides by the block size without a test of its own and
        // relies on that.
        if (k == "type") p.type = uint8_t(n);
        else if (k == "first") p.first = uint64_t(n);
        else if (k == "count") p.count = uint64_t(n);
        else if (k == "fs") p.fs.type = v == "-" ? "" : v;
        else if (k == "bs") p.fs.block_size = uint32_t(n) ? uint32_t(n) : 4096;
        else if (k == "ratio") p.fs.inode_ratio = uint32_t(n) ? uint32_t(n) : 1000000;
        else if (k == "reserved") p.fs.reserved_pct = int(n);
        else if (k == "uuid") p.fs.uuid = v == "-" ? "" : v;
        else if (k == "label") p.fs.label = v == "-" ? "" : v;
        else if (k == "mounts") p.fs.mount_count = int(n);
        else if (k == "maxmounts") p.fs.max_mount_count = int(n);
        else if (k == "interval") p.fs.check_interval = n;
        else if (k == "clean") p.fs.clean = n != 0;
        else if (k == "errors") p.fs.errors = n != 0;
        else if (k == "created") p.fs.created = n;
        else if (k == "checked") p.fs.last_check = n;
        else if (k == "mounted") p.fs.last_mount = n;
        else if (k == "written") p.fs.last_write = n;
        else if (k == "swapon") p.fs.swap_on = n != 0;
      }
      d.parts.push_back(p);
    }
  }
  std::sort(d.parts.begin(), d.parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
  return d.sectors > 0;
}

// Accepts "sda" to "sdp" with a state file, so the lock file, the ".created" mark and half-made
// disks drop out. Takes no Lock; callers that need a stable list hold one.
std::vector<std::string> names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(disks_dir(), ec)) {
    std::string n = e.path().filename().string();
    if (n.size() == 3 && n[0] == 's' && n[1] == 'd' && n[2] >= 'a' && n[2] <= 'p' &&
        fs::exists(e.path() / "state", ec))
      out.push_back(n);
  }
  // Directory order is arbitrary; sorting gives the partition list and disk-list a steady order.
  std::sort(out.begin(), out.end());
  return out;
}

// Rebuilds the files that programs read as the kernel's view of the disks, from the saved state
// alone. Call it after save and under the same Lock, since it loads every disk again and its
// temporary files have fixed names.
void refresh_kernel_view() {
  std::ostringstream parts;
  parts << "major minor  #blocks  name\n\n";
  bool link[2] = {false, false};
  std::error_code ec;
  fs::create_directories(root_path("/sys/block"), ec);
  // Gathers the plugged disks; the pruning further down removes the /sys/block entry of a disk
  // that is known but unplugged.
  std::vector<std::string> present;
  for (const auto& name : names()) {
    Disk d;
    if (!load(name, d) || !d.present) continue;
    present.push_back(name);
    // Each disk owns 16 minor numbers under major 8, the whole disk first: sdb gets 16 and sdb3
    // gets 19.
    int minor = (name[2] - 'a') * 16;
    char line[96];
    // The table counts blocks of 1024 bytes, hence half the sectors: 976773168 sectors show as
    // 488386584.
    std::snprintf(line, sizeof line, "%4d  %7d %10llu %s\n", 8, minor, (unsigned long long)(d.sectors / 2),
                  name.c_str());
    parts << line;
    for (const auto& p : d.parts) {
      // Number 0 is the whole disk, which already has its line above.
      if (p.number == 0 || p.count == 0) continue;
      std::snprintf(line, sizeof line, "%4d  %7d %10llu %s%d\n", 8, minor + p.number,
                    (unsigned long long)(p.count / 2), name.c_str(), p.number);
      parts << line;
    }
    // Hosts 0 and 1 have a link file. A failed disk stays in the partition list but its link goes
    // down, while an unplugged one was skipped at the top of the loop.
    if (d.host >= 0 && d.host < 2 && !d.failed) link[d.host] = true;
    std::string sys = root_path("/sys/block/" + name);
    std::string dev = sys + "/device";
    fs::create_directories(dev, ec);
    // A name can come back with another host number, so older entries go first; otherwise two
    // hosts would be listed for one disk.
    for (const auto& e : fs::directory_iterator(dev, ec))
      if (e.path().filename().string().rfind("scsi_device:", 0) == 0) fs::remove_all(e.path(), ec);
    fs::create_directories(dev + "/scsi_device:" + std::to_string(d.host) + ":0:0:0", ec);
    // Vendor and model are fixed-width fields of 8 and 16 characters, as in a SCSI inquiry, so
    // short names carry trailing spaces.
    write_text(dev + "/vendor", pad(d.vendor, 8) + "\n");
    write_text(dev + "/model", pad(d.model, 16) + "\n");
    write_text(sys + "/size", std::to_string(d.sectors) + "\n");
    write_text(sys + "/removable", d.kind == "usb" ? "1\n" : "0\n");
    fs::create_directories(sys + "/queue", ec);
    write_if_missing(sys + "/queue/scheduler", "noop anticipatory deadline [cfq] \n");
  }
  for (const auto& e : fs::directory_iterator(root_path("/sys/block"), ec)) {
    std::string n = e.path().filename().string();
    // Only disks are pruned here; other block devices (the DVD writer) keep their entries.
    if (n.rfind("sd", 0) == 0 && std::find(present.begin(), present.end(), n) == present.end())
      fs::remove_all(e.path(), ec);
  }
  write_text(root_path("/proc/partitions"), parts.str());
  // Both link files are written each time, so a port whose disk has left goes back to 0.
  for (int h = 0; h < 2; ++h) {
    std::string dir = root_path("/proc/ftsata/host" + std::to_string(h));
    fs::create_directories(dir, ec);
    write_text(dir + "/link_state", link[h] ? "1\n" : "0\n");
  }
  // The board's SATA controller and the write-back settings the disk layer tunes.
  write_if_missing(root_path("/proc/pci"),
                   "PCI devices found:\n"
                   "  Bus  0, device   0, function  0:\n"
                   "    Class 0180: PCI device 1095:3512 (rev 1).\n"
                   "      IRQ 20.\n"
                   "      I/O at 0xa000 [0xa007].\n"
                   "      Non-prefetchable 32 bit memory at 0xa8000000 [0xa80001ff].\n");
  fs::create_directories(root_path("/proc/sys/vm"), ec);
  const std::pair<const char*, const char*> vm[] = {{"dirty_expire_centisecs", "3000\n"},
                                                    {"dirty_writeback_centisecs", "500\n"},
                                                    {"dirty_ratio", "10\n"},
                                                    {"dirty_background_ratio", "5\n"}};
  for (auto& [file, val] : vm) write_if_missing(root_path(std::string("/proc/sys/vm/") + file), val);
}

// Takes "/dev/sda" to "/dev/sdp", optionally with one digit from 1 to 9: "/dev/sdb" gives sdb and
// 0, "/dev/sdb3" gives sdb and 3, while "/dev/sdb10" and "/dev/sdq" are refused. Part 0 means the
// whole disk. The outputs may have been changed even when the result is false, as with
// "/dev/sda0".
bool parse_device(const std::string& device, std::string& name, int& part) {
  if (device.size() < 8 || device.size() > 9 || device.compare(0, 7, "/dev/sd") != 0) return false;
  char letter = device[7];
  if (letter < 'a' || letter > 'p') return false;
  name = "sd";
  name += letter;
  part = 0;
  if (device.size() == 9) {
    if (device[8] < '1' || device[8] > '9') return false;
    part = device[8] - '0';
  }
  return true;
}

// Compares the whole first field of the line, so "/dev/sda" is not found by a mount of
// "/dev/sda1".
bool device_mounted(const std::string& device) {
  std::ifstream f(root_path("/proc/mounts"));
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dev;
    in >> dev;
    if (dev == device) return true;
  }
  return false;
}

// Brings d.parts in line with the table in the image. The new list exists only in d until the
// caller saves it, but the folders of dropped partitions are deleted here at once. The busy test
// and the read come before either step, so a failure leaves both the list and the files as they
// were. On failure errno is EBUSY or EIO.
int reread_table(Disk& d) {
  for (const auto& p : d.parts) {
    std::string dev = "/dev/" + d.name + (p.number ? std::to_string(p.number) : "");
    if ((p.number && device_mounted(dev)) || p.fs.swap_on) {
      errno = EBUSY;
      return -1;
    }
  }
  UniqueFd fd(::open(image_path(d.name).c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t sector[512];
  if (!fd || ::pread(fd.get(), sector, sizeof sector, 0) != ssize_t(sizeof sector)) {
    errno = EIO;
    return -1;
  }
  std::vector<MbrEntry> entries;
  std::vector<Part> next;
  // Without the 55 AA signature there are no partitions, except that a whole-disk file system
  // (number 0) is carried over. Once a table is written, that entry is no longer taken along.
  if (mbr_decode(sector, entries)) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].count == 0) continue;
      Part p;
      // The slot decides the number, so an empty slot leaves a gap: slots 1 and 3 in use give
      // partitions 1 and 3.
      p.number = int(i) + 1;
      p.type = entries[i].type;
      p.first = entries[i].first;
      p.count = entries[i].count;
      // The file system stays if number, start and length are all unchanged; a new type byte alone
      // does not cost the data. A partition grown from 1000 to 2000 sectors starts with no file
      // system.
      if (Part* old = d.part(p.number); old && old->first == p.first && old->count == p.count) p.fs = old->fs;
      next.push_back(p);
    }
  } else if (Part* whole = d.part(0)) {
    next.push_back(*whole);
  }
  // A partition that moved or went away loses its files.
  for (const auto& p : d.parts) {
    auto kept = std::find_if(next.begin(), next.end(), [&](const Part& q) {
      return q.number == p.number && q.first == p.first && q.count == p.count;
    });
    // A partition that stayed but has no file system loses its folder too. One marked "corrupt"
    // has a non-empty type, so its files remain and can come back when the fault is cleared.
    if (kept == next.end() || kept->fs.type.empty()) {
      std::error_code ec;
      fs::remove_all(part_dir(d.name, p.number), ec);
    }
  }
  d.parts = std::move(next);
  return 0;
}

// Works out an ext2/ext3 layout from size and settings, for capacity figures; nothing is written
// to the image. Running example for the notes below: an ext3 partition of 8388608 sectors with
// 4096-byte blocks and a ratio of 1000000.
ExtGeometry ext_geometry(const Part& p) {
  ExtGeometry g;
  const uint32_t bs = p.fs.block_size ? p.fs.block_size : 4096;
  g.blocks = p.count * 512 / bs;
  // One bitmap block has a bit per block of its group, so a group spans 4096 * 8 = 32768 blocks.
  // The example has 1048576 blocks and thus 32 groups; a partial last group counts as a group.
  g.blocks_per_group = bs * 8;
  g.groups = uint32_t((g.blocks + g.blocks_per_group - 1) / g.blocks_per_group);
  // A partition smaller than one block has no groups; leaving here avoids the division by g.groups
  // below.
  if (g.groups == 0) return g;
  // One inode is wanted per inode_ratio bytes: 4294967296 / 1000000 = 4294, spread over 32 groups
  // and rounded up to 135 each. The limits that follow keep at least 16 and at most what one
  // bitmap block can track.
  uint64_t want = g.blocks * bs / (p.fs.inode_ratio ? p.fs.inode_ratio : 1000000);
  uint64_t ipg = (want + g.groups - 1) / g.groups;
  ipg = std::min<uint64_t>(std::max<uint64_t>(ipg, 16), bs * 8);
  // The inode table fills whole blocks, and the spare room becomes inodes, rounded down to a
  // multiple of 8. With an inode_size of 128, 135 inodes need 5 blocks, which hold 160.
  g.inode_blocks_per_group = uint32_t((ipg * g.inode_size + bs - 1) / bs);
  g.inodes_per_group = uint32_t((uint64_t(g.inode_blocks_per_group) * bs / g.inode_size) & ~uint64_t(7));
  g.inodes = uint64_t(g.inodes_per_group) * g.groups;
  if (p.fs.type == "ext3") {
    const uint64_t b = g.blocks;
    // The journal grows in steps with the number of blocks, and below 2048 blocks there is none.
    // The example's 1048576 blocks fall under 4096 * 1024 and get 16384.
    g.journal_blocks = b < 2048 ? 0 : b < 32768 ? 1024 : b < 256 * 1024 ? 4096 : b < 512 * 1024 ? 8192
                     : b < 4096 * 1024 ? 16384 : b < 8192 * 1024 ? 32768 : b < 16384 * 1024 ? 65536
                     : b < 32768 * 1024 ? 131072 : 262144;
  }
  // Group descriptors and the blocks kept for growing them.
  const uint64_t per_block = bs / 32;
  // A descriptor takes 32 bytes, so a 4096-byte block holds 128 and the 32 groups need one block.
  const uint64_t gdt = (g.groups + per_block - 1) / per_block;
  // Room is kept for growth to 1024 times the size, within 32-bit block numbers. In the example
  // that is 32768 groups or 256 descriptor blocks; less the one in use, 255 are reserved.
  const uint64_t max_blocks = std::min<uint64_t>(0xFFFFFFFFull, g.blocks * 1024);
  const uint64_t rsv_groups = (max_blocks + g.blocks_per_group - 1) / g.blocks_per_group;
  uint64_t rsv = (rsv_groups + per_block - 1) / per_block;
  rsv = rsv > gdt ? rsv - gdt : 0;
  // The cap is the count of 4-byte entries that fit in one block, 1024 for 4096-byte blocks.
  g.reserved_gdt = uint32_t(std::min<uint64_t>(rsv, bs / 4));
  // Superblock copies in groups 0, 1 and the powers of 3, 5 and 7.
  auto has_super = [](uint32_t grp) {
    if (grp <= 1) return true;
    for (uint32_t base : {3u, 5u, 7u}) {
      // Multiplies up until grp is met or passed: 9 is hit by 3 * 3, while 15 is missed by 3, 9,
      // 27 and by 5, 25 and by 7, 49. The 64-bit type keeps the product from wrapping for large
      // group numbers.
      uint64_t v = base;
      while (v < grp) v *= base;
      if (v == grp) return true;
    }
    return false;
  };
  uint64_t overhead = 0;
  for (uint32_t grp = 0; grp < g.groups; ++grp) {
    // Two bitmap blocks and the inode table in every group, plus a superblock with its descriptors
    // in some. With 5 inode blocks the example has 32 * 7 = 224, then 8 copies of 1 + 1 + 255
    // blocks, 2056, then the journal: 18664 in all.
    overhead += 2 + g.inode_blocks_per_group;
    if (has_super(grp)) overhead += 1 + gdt + g.reserved_gdt;
  }
  g.overhead = overhead + g.journal_blocks;
  // A negative percentage counts as 0; 5 percent of 1048576 blocks is 52428.
  g.reserved = g.blocks * uint64_t(std::max(0, p.fs.reserved_pct)) / 100;
  return g;
}

// Walks the partition's real files and rounds each up to whole blocks; a folder, link or other
// entry counts as one block. Files of 1 and 5000 bytes take 1 + 2 blocks, reported as 300 at a
// scale of 100. The number of files is not scaled. A folder that is out of reach yields zero.
Usage usage(const Disk& d, const Part& p) {
  Usage u;
  const uint64_t bs = p.fs.block_size ? p.fs.block_size : 4096;
  std::error_code ec;
  uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(part_dir(d.name, p.number), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // Looks at the link itself, not its target, so data elsewhere is not charged to this
    // partition. An entry that vanishes during the walk is skipped.
    auto st = it->symlink_status(e2);
    if (e2) continue;
    ++u.files;
    if (fs::is_regular_file(st)) {
      uint64_t sz = it->file_size(e2);
      if (!e2) bytes += (sz + bs - 1) / bs * bs;
    } else {
      bytes += bs;
    }
  }
  u.blocks = uint64_t(double(bytes / bs) * d.usage_scale);
  return u;
}

// Formatting means emptying the partition's folder and replacing its whole Fs record, so mount
// counts, error marks and the swap flag go back to their defaults. The image is not touched, and
// the caller must save d.
void make_fs(Disk& d, Part& p, const std::string& type, uint32_t block_size, uint32_t inode_ratio, int reserved_pct,
             const std::string& label) {
  std::string dir = part_dir(d.name, p.number);
  clear_folder(dir);
  Fs f;
  f.type = type;
  f.block_size = block_size;
  f.inode_ratio = inode_ratio;
  f.reserved_pct = reserved_pct;
  f.uuid = make_uuid();
  f.label = label;
  // A fresh file system counts as checked and written at its creation, so all three times agree.
  f.created = f.last_check = f.last_write = clk::now();
  p.fs = f;
  if (type == "ext2" || type == "ext3") make_dirs(dir + "/lost+found");
}

// Builds a random (version 4) UUID. The generator is shared by all callers and changes with each
// draw, hence the mutex.
std::string make_uuid() {
  static std::mutex lock;
  static std::mt19937_64 rng{std::random_device{}()};
  uint8_t b[16];
  {
    std::lock_guard<std::mutex> lk(lock);
    for (int i = 0; i < 16; i += 8) proto::put_le64(b + i, rng());
  }
  // Sets the version digit to 4 and, in the next line, the top two bits of byte 8 to binary 10:
  // 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte 8.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Gives the folder that stands for a mountable device. disk_block_info reports a corrupt file
// system as empty, so that is refused here together with unformatted partitions and swap. It takes
// a Lock inside, so do not call this while holding one.
bool resolve_block(const std::string& device, std::string& folder) {
  BlockInfo info;
  if (!disk_block_info(device, info) || info.fs.empty() || info.fs == "swap") return false;
  folder = info.folder;
  return true;
}

// Zero stands for "has not happened yet" in the Fs times, so it prints as n/a rather than as a
// date in 1970.
std::string format_time(int64_t t) {
  if (t <= 0) return "n/a";
  time_t tt = time_t(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

}  // namespace disks

// --- geometry and partition table ---------------------------------------

std::vector<CylRange> standard_layout(uint64_t sectors, int heads, int spt) {
  // The result is four cylinder ranges, counted from 1 with both ends included, or an empty list
  // if geometry or size does not allow them. add_locked treats a result without four ranges as
  // failure.
  std::vector<CylRange> out;
  if (heads <= 0 || spt <= 0) return out;
  const uint64_t cyl_sectors = uint64_t(heads) * uint64_t(spt);
  const uint64_t cyl_bytes = cyl_sectors * 512;
  const uint64_t cylinders = sectors / cyl_sectors;
  // The first range is 100 MiB rounded up to whole cylinders. With 255 heads and 63 sectors a
  // cylinder has 8225280 bytes, so c is 13.
  const uint64_t c = (100ull * 1024 * 1024 + cyl_bytes - 1) / cyl_bytes;
  // Five cylinders are set aside and each of the three data ranges needs at least one. The test
  // also keeps the unsigned subtraction below from wrapping.
  if (cylinders < c + 5 + 3) return out;
  // For 976773168 sectors there are 60801 cylinders, so d = (60801 - 13 - 5) / 3 = 20261. The
  // ranges become 5-17, 18-20278, 20279-40539 and 40540-60800.
  const uint64_t d = (cylinders - c - 5) / 3;
  out.push_back({5, uint32_t(c + 4)});
  for (int k = 0; k < 3; ++k) out.push_back({out.back().end + 1, uint32_t(out.back().end + d)});
  return out;
}

namespace {

// Packs a sector number into the three-byte head, sector, cylinder form of a partition table.
// heads and spt must be positive, as they are divisors. With 255 and 63, sector 64260 is cylinder
// 4, head 0, sector 1, stored as 00 01 04.
void chs(uint8_t* p, uint64_t sector, int heads, int spt) {
  const uint64_t hs = uint64_t(heads) * uint64_t(spt);
  // The cylinder has 10 bits, so anything beyond is pinned to the last sector of cylinder 1023: FE
  // FF FF with 255 heads and 63 sectors. The 32-bit start and count in the entry hold the real
  // place.
  if (sector / hs >= 1024) sector = hs * 1024 - 1;
  const uint64_t cyl = sector / spt / heads;
  p[0] = uint8_t((sector / spt) % heads);
  // Sectors count from 1 and use the low six bits; bits 8 and 9 of the cylinder go into the top
  // two.
  p[1] = uint8_t(((sector % spt) + 1) | ((cyl >> 2) & 0xC0));
  p[2] = uint8_t(cyl & 0xFF);
}

}  // namespace

// Builds a boot sector with up to four 16-byte entries from offset 446; entries past the fourth
// are ignored. An entry with count 0 leaves its slot zeroed but keeps its position, and so the
// numbers of those after it.
std::vector<uint8_t> mbr_encode(const std::vector<MbrEntry>& entries, int heads, int spt) {
  std::vector<uint8_t> s(512, 0);
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    uint8_t* e = &s[446 + 16 * i];
    const MbrEntry& m = entries[i];
    if (m.count == 0) continue;
    e[0] = m.boot;
    chs(e + 1, m.first, heads, spt);
    e[4] = m.type;
    // The end address names the last sector inside the partition, hence the minus one. The sum is
    // done in 64 bits because start plus count can exceed 32.
    chs(e + 5, uint64_t(m.first) + m.count - 1, heads, spt);
    proto::put_le32(e + 8, m.first);
    proto::put_le32(e + 12, m.count);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Reads start and count from the 32-bit fields and ignores the head and cylinder bytes, so
// geometry plays no part. On success there are exactly four entries, unused ones included, since
// reread_table derives the partition number from the position.
bool mbr_decode(const uint8_t* sector, std::vector<MbrEntry>& entries) {
  entries.clear();
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + 446 + 16 * i;
    MbrEntry m;
    m.boot = e[0];
    m.type = e[4];
    m.first = proto::get_le32(e + 8);
    m.count = proto::get_le32(e + 12);
    // Type 0 marks an unused slot whatever its other bytes hold; count 0 makes reread_table skip
    // it.
    if (m.type == 0) m.count = 0;
    entries.push_back(m);
  }
  return true;
}

// --- adding disks --------------------------------------------------------

namespace {

constexpr int kMaxDisks = 16;

// Makes image, table, partitions and file systems, then saves. The caller must hold the Lock, as
// names, hosts and the new folder have to agree. A failure part way can leave a folder behind,
// which disk_add removes.
int add_locked(const DiskSpec& spec, std::string* name_out) {
  if (spec.kind != "sata" && spec.kind != "usb") return -1;
  if (spec.layout != "formatted" && spec.layout != "blank" && !(spec.layout == "whole" && spec.kind == "usb"))
    return -1;
  std::vector<std::string> known = names();
  if (int(known.size()) >= kMaxDisks || spec.bytes < 64ull * 1024 * 1024) return -1;
  Disk d;
  // Takes the first free letter, so a gap is filled before the list grows: with sda and sdc known,
  // the new disk is sdb. The limit tested above guarantees a free one.
  for (char c = 'a'; c < 'a' + kMaxDisks; ++c) {
    std::string n = std::string("sd") + c;
    if (std::find(known.begin(), known.end(), n) == known.end()) {
      d.name = n;
      break;
    }
  }
  std::vector<int> hosts;
  for (const auto& n : known) {
    Disk o;
    if (load(n, o)) hosts.push_back(o.host);
  }
  auto used = [&](int h) { return std::find(hosts.begin(), hosts.end(), h) != hosts.end(); };
  d.kind = spec.kind;
  if (spec.kind == "sata") {
    // SATA disks take the lowest free host, while USB disks go above every host in use and start
    // at 2, leaving 0 and 1 free. With hosts 0 and 2 taken, a SATA disk gets 1 and a USB disk 3.
    d.host = 0;
    while (used(d.host)) ++d.host;
  } else {
    d.host = 2;
    for (int h : hosts) d.host = std::max(d.host, h + 1);
  }
  d.sectors = spec.bytes / 512;
  const bool big = spec.bytes >= (1ull << 30);
  // A negative value in the spec means "choose". From 1 GiB up it is 255 heads and 63 sectors,
  // below that 64 and 32, which makes a cylinder exactly 1 MiB.
  d.heads = spec.heads >= 0 ? spec.heads : big ? 255 : 64;
  d.spt = spec.sectors_per_track >= 0 ? spec.sectors_per_track : big ? 63 : 32;
  char serial[32];
  // Made from the sector count and the drive letter: 976773168 sectors on sda give "KV3A386030-a".
  std::snprintf(serial, sizeof serial, "KV%08llX-%c", (unsigned long long)(d.sectors & 0xFFFFFFFF), d.name[2]);
  const uint64_t gb = spec.bytes / 1000000000ull;
  if (d.kind == "sata") {
    d.vendor = spec.vendor.empty() ? "ATA" : spec.vendor;
    d.model = spec.model.empty() ? "KIVDISK " + std::to_string(gb) + "G" : spec.model;
    d.firmware = spec.firmware.empty() ? "01.00A01" : spec.firmware;
  } else {
    d.vendor = spec.vendor.empty() ? "KIV" : spec.vendor;
    d.model = spec.model.empty() ? "USB Flash Disk" : spec.model;
    d.firmware = spec.firmware.empty() ? "1100" : spec.firmware;
  }
  d.serial = spec.serial.empty() ? serial : spec.serial;
  d.usage_scale = std::max(1.0, spec.usage_scale);

  make_dirs(disk_dir(d.name));
  {
    UniqueFd img(::open(image_path(d.name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Sets the size without writing data, so on a host file system with sparse files a 500 GB disk
    // takes up hardly any room.
    if (!img || ::ftruncate(img.get(), off_t(d.sectors * 512)) != 0) return -1;
    std::vector<MbrEntry> entries;
    if (spec.layout == "formatted" && d.kind == "sata") {
      const uint64_t cyl = uint64_t(d.heads) * uint64_t(d.spt);
      for (const auto& r : standard_layout(d.sectors, d.heads, d.spt)) {
        MbrEntry m;
        m.type = entries.empty() ? 0x82 : 0x83;
        // Turns cylinders counted from 1 into sectors counted from 0. Range 5-17 at 16065 sectors
        // per cylinder starts at 4 * 16065 = 64260 and runs for 17 * 16065 - 64260 = 208845.
        m.first = uint32_t((r.start - 1) * cyl);
        m.count = uint32_t(r.end * cyl - m.first);
        entries.push_back(m);
      }
      // A formatted SATA disk needs all four partitions, and the table's fields hold 32-bit sector
      // numbers, so a disk that is too small or too large is refused.
      if (entries.size() != 4 || d.sectors > 0xFFFFFFFFull) return -1;
    } else if (spec.layout == "formatted") {
      MbrEntry m;
      m.type = 0x0c;
      m.first = 2048;
      // The subtraction cannot wrap, as the 64 MiB minimum checked at the top leaves at least
      // 131072 sectors.
      m.count = uint32_t(std::min<uint64_t>(d.sectors - 2048, 0xFFFFFFFFull));
      entries.push_back(m);
    }
    if (!entries.empty()) {
      auto s = mbr_encode(entries, d.heads, d.spt);
      if (::pwrite(img.get(), s.data(), s.size(), 0) != ssize_t(s.size())) return -1;
    }
  }
  // A whole-disk layout has no table, so its single entry is made by hand. The other layouts are
  // read back from the image just written, so a new disk gets its partitions the same way as one
  // repartitioned later.
  if (spec.layout == "whole") {
    Part p;
    p.number = 0;
    p.count = d.sectors;
    d.parts.push_back(p);
  } else if (reread_table(d) != 0) {
    return -1;
  }
  if (spec.layout != "blank") {
    for (auto& p : d.parts) {
      // File systems follow the kind of disk, not the type byte in the table. Partition 1 gets an
      // inode per 1000000 bytes, the others one per 5000000.
      if (d.kind == "sata") make_fs(d, p, "ext3", 4096, p.number == 1 ? 1000000 : 5000000, 0, "");
      else make_fs(d, p, "vfat", 4096, 1000000, 0, "");
    }
  }
  if (!save(d)) return -1;
  if (name_out) *name_out = d.name;
  return 0;
}

// Units are decimal and case matters: "8G" is 8000000000 bytes, "976773168s" counts sectors of 512
// bytes, a bare number is bytes, and "8g" is refused. Zero and negative sizes fail as well.
bool parse_size(const std::string& s, uint64_t& bytes) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || v <= 0) return false;
  std::string unit(end);
  double mult = unit.empty() ? 1 : unit == "s" ? 512 : unit == "K" ? 1e3 : unit == "M" ? 1e6 : unit == "G" ? 1e9
              : unit == "T" ? 1e12 : 0;
  if (mult == 0) return false;
  bytes = uint64_t(v * mult);
  return true;
}

// "sata:500G:scale=100:blank" and the like.
bool parse_spec(const std::vector<std::string>& words, DiskSpec& spec) {
  // Kind and size come first; the rest may stand in any order. A word without "=" is the layout,
  // the last one winning, and whether it is a known layout is left to add_locked.
  if (words.size() < 2 || !parse_size(words[1], spec.bytes)) return false;
  spec.kind = words[0];
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t eq = w.find('=');
    if (eq == std::string::npos) {
      spec.layout = w;
      continue;
    }
    std::string k = w.substr(0, eq), v = w.substr(eq + 1);
    if (k == "scale") spec.usage_scale = std::atof(v.c_str());
    else if (k == "vendor") spec.vendor = v;
    else if (k == "model") spec.model = v;
    else if (k == "serial") spec.serial = v;
    else if (k == "firmware") spec.firmware = v;
    else if (k == "heads") spec.heads = std::atoi(v.c_str());
    else if (k == "spt") spec.sectors_per_track = std::atoi(v.c_str());
    else return false;
  }
  return spec.kind == "sata" || spec.kind == "usb";
}

// Empty pieces are dropped, so "sata:8G::blank" reads like "sata:8G:blank".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

// The disk devices: each open hands out a descriptor on the disk's image.
class DiskDevice : public Device {
 public:
  explicit DiskDevice(std::string name) : name_(std::move(name)) {}
  // Loads the state at each open, so unplugging or a fault takes effect without registering the
  // device again. An absent disk answers ENXIO, a failed one EIO, and a read-only one EROFS for
  // any access but reading.
  int open(int flags) override {
    Disk d;
    {
      Lock lk;
      if (!load(name_, d) || !d.present) {
        errno = ENXIO;
        return -1;
      }
    }
    if (d.failed) {
      errno = EIO;
      return -1;
    }
    if (d.readonly && (flags & O_ACCMODE) != O_RDONLY) {
      errno = EROFS;
      return -1;
    }
    // Passes on just the access mode, so flags such as O_TRUNC or O_CREAT cannot cut the image
    // short or create one.
    return ::open(image_path(name_).c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
  }
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override {
    switch (req) {
      case BLKFLSBUF:
        return ::fsync(fd);
      // A partitioning tool asks for this after writing a new table. Load, reread and save share
      // one Lock so that no other change falls between them; if reread_table refuses, its errno
      // reaches the caller and nothing is saved.
      case BLKRRPART: {
        Lock lk;
        Disk d;
        if (!load(name_, d)) {
          errno = ENXIO;
          return -1;
        }
        if (reread_table(d) != 0) return -1;
        save(d);
        refresh_kernel_view();
        return 0;
      }
      case BLKGETSIZE64: {
        Disk d;
        // The size must match the 8-byte result exactly, which protects the caller's buffer. The
        // load needs no Lock, since the state file is replaced by a rename.
        if (size != sizeof(uint64_t) || !arg || !load(name_, d)) {
          errno = EINVAL;
          return -1;
        }
        uint64_t bytes = d.sectors * 512;
        std::memcpy(arg, &bytes, sizeof bytes);
        return 0;
      }
      case BLKSSZGET: {
        if (size != sizeof(int) || !arg) {
          errno = EINVAL;
          return -1;
        }
        int ss = 512;
        std::memcpy(arg, &ss, sizeof ss);
        return 0;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }

 private:
  std::string name_;
};

// One line per disk; a partition shows as "p2=ext3", with "!" added if its file system has errors
// and "none" if it is not formatted.
std::string describe(const Disk& d) {
  std::ostringstream o;
  o << d.name << " " << d.kind << " host=" << d.host << " sectors=" << d.sectors << " geometry=" << d.cylinders()
    << "/" << d.heads << "/" << d.spt << (d.present ? "" : " unplugged") << (d.failed ? " failed" : "")
    << (d.readonly ? " readonly" : "") << (d.standby ? " standby" : " active") << " scale=" << d.usage_scale;
  for (const auto& p : d.parts)
    o << " p" << p.number << "=" << (p.fs.type.empty() ? "none" : p.fs.type) << (p.fs.errors ? "!" : "");
  return o.str();
}

// The Lock ends with this call, so the command handlers can go on to disk_unplug and the like,
// which take their own.
bool known_disk(const std::string& name) {
  Lock lk;
  const std::vector<std::string> names = disks::names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void register_control() {
  ctl_register("disk-list", "- the simulated disks", [](const CtlArgs&) {
    Lock lk;
    std::string text;
    for (const auto& n : disks::names()) {
      Disk d;
      if (load(n, d)) text += (text.empty() ? "" : "\n") + describe(d);
    }
    return ctl_ok(text.empty() ? "no disks" : text);
  });
  ctl_register("disk-add",
               "<sata|usb> <size: 500G, 8G, 976773168s> [formatted|blank|whole] [scale=N] [vendor=.. model=.. "
               "serial=.. firmware=..] [heads=H spt=S] - plug in a disk",
               [](const CtlArgs& a) {
                 DiskSpec spec;
                 // Word 0 is the command itself, so the spec starts at word 1.
                 std::vector<std::string> words(a.begin() + 1, a.end());
                 if (!parse_spec(words, spec)) return ctl_error("usage: disk-add KIND SIZE [LAYOUT] [KEY=VALUE]...");
                 std::string name;
                 if (disk_add(spec, &name) != 0) return ctl_error("cannot add the disk");
                 return ctl_ok(name);
               });
  ctl_register("disk-unplug", "<name> - take a disk out", [](const CtlArgs& a) {
    if (a.size() != 2) return ctl_error("usage: disk-unplug NAME");
    if (!known_disk(a[1])) return ctl_error("no such disk: " + a[1] + " (disk-list names them)");
    if (disk_unplug(a[1]) != 0) return ctl_error("cannot unplug " + a[1]);
    return ctl_ok();
  });
  ctl_register("disk-plug", "<name> - put an unplugged disk back", [](const CtlArgs& a) {
    if (a.size() != 2) return ctl_error("usage: disk-plug NAME");
    if (!known_disk(a[1])) return ctl_error("no such disk: " + a[1] + " (disk-list names them)");
    if (disk_plug(a[1]) != 0) return ctl_error("cannot plug " + a[1]);
    return ctl_ok();
  });
  ctl_register("disk-fault",
               "<name> <readonly|readwrite|fail|fs-error N|fs-corrupt N|clear> - make a disk or its partition N "
               "fail; fs-error N: errors in partition N's file system, which the check at the next start repairs; "
               "fs-corrupt N: its superblock destroyed, past the check's repair (partition 1 holds the record "
               "index: the next start asks whether to rebuild it); clear ends every fault of the disk, its damaged "
               "partitions repaired too",
               [](const CtlArgs& a) {
                 if (a.size() < 3) return ctl_error("usage: disk-fault NAME FAULT [PARTITION]");
                 if (!known_disk(a[1])) return ctl_error("no such disk: " + a[1] + " (disk-list names them)");
                 // A missing or non-numeric partition becomes 0, which means the whole-disk file
                 // system; on a partitioned disk disk_fault then refuses a file system fault.
                 int part = a.size() > 3 ? std::atoi(a[3].c_str()) : 0;
                 if (disk_fault(a[1], a[2], part) != 0) return ctl_error("cannot apply " + a[2] + " to " + a[1]);
                 return ctl_ok();
               });
}

// The common path for changes to a known disk: load, let fn edit, save and refresh, all under one
// Lock. If fn returns false, nothing is saved and the result is -1. fn must not call anything that
// takes a Lock, or it would wait forever.
int change(const std::string& name, const std::function<bool(Disk&)>& fn) {
  Lock lk;
  Disk d;
  if (!load(name, d) || !fn(d)) return -1;
  save(d);
  refresh_kernel_view();
  return 0;
}

}  // namespace

int disk_add(const DiskSpec& spec, std::string* name) {
  Lock lk;
  // Noted before the attempt so that the cleanup removes just what this call made; existing disks
  // are in the list and stay.
  std::vector<std::string> before = disks::names();
  int rc = add_locked(spec, name);
  if (rc != 0) {
    // Take away what a disk that could not be made left behind.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(disks_dir(), ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("sd", 0) == 0 && std::find(before.begin(), before.end(), n) == before.end())
        fs::remove_all(e.path(), ec);
    }
  }
  refresh_kernel_view();
  return rc;
}

namespace {

// Where the files of partition n lie while their disk is pulled or does not
// answer: out of reach of every path (a mount's link to the partition's
// folder then leads nowhere).
std::string gone_dir(const std::string& name, int n) { return disk_dir(name) + "/.gone-part" + std::to_string(n); }

// The partitions' folders in reach or out of it, as the disk answers.
void set_reach(const std::string& name) {
  // Takes its own Lock, so call it after change has returned. Both flags count: a failed disk that
  // is plugged in again stays out of reach until the fault is cleared.
  Lock lk;
  Disk d;
  if (!load(name, d)) return;
  const bool answers = d.present && !d.failed;
  for (const auto& p : d.parts) {
    const std::string in = part_dir(name, p.number), out = gone_dir(name, p.number);
    const std::string& from = answers ? out : in;
    const std::string& to = answers ? in : out;
    // Moves only if the source is there and the target is not, so a repeated call does nothing.
    // Open descriptors survive a rename, which is why cut_descriptors is needed as well.
    if (::access(from.c_str(), F_OK) == 0 && ::access(to.c_str(), F_OK) != 0) ::rename(from.c_str(), to.c_str());
  }
}

// The files of a disk that is gone answer every call with an error: each
// descriptor of this process (the board's) on a file of the disk, its image
// included, is replaced by one that takes no read or write (O_PATH: every
// read, write and sync fails with EBADF). The numbers stay, so their owners
// close them as they would.
void cut_descriptors(const std::string& name) {
  // The closing slash confines the match to files inside this disk's folder. The ".gone-part"
  // folders lie there too, so files already moved by set_reach still match.
  const std::string prefix = fs::path(disk_dir(name)).lexically_normal().string() + "/";
  // The numbers are collected first, as the loop below opens and closes descriptors and would
  // disturb a listing of /proc/self/fd in progress.
  std::vector<int> fds;
  {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      const std::string n = e.path().filename().string();
      char* end = nullptr;
      const long fd = std::strtol(n.c_str(), &end, 10);
      if (end != n.c_str() && *end == '\0' && fd >= 0) fds.push_back(int(fd));
    }
  }
  for (int fd : fds) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, size_t(n)).compare(0, prefix.size(), prefix) != 0) continue;
    // Opening through the /proc link reaches the same file even after its folder was renamed.
    const int dead = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    if (dead < 0) continue;
    // Still the same file (not closed and its number given to another meanwhile).
    struct stat a {}, b {};
    // dup3 closes the old descriptor and puts the dead one under its number in a single step, so
    // no other thread can be given that number in between.
    if (::fstat(fd, &a) == 0 && ::fstat(dead, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      ::dup3(dead, fd, O_CLOEXEC);
    ::close(dead);
  }
}

}  // namespace

int disk_unplug(const std::string& name) {
  if (change(name, [](Disk& d) {
        d.present = false;
        return true;
      }) != 0)
    return -1;
  // The order matters: the saved state refuses new opens of the device, set_reach then takes the
  // files out of reach by path, and last the descriptors already open are cut. Cutting first would
  // let a file be opened again right after.
  set_reach(name);
  cut_descriptors(name);
  return 0;
}

int disk_plug(const std::string& name) {
  if (change(name, [](Disk& d) {
        d.present = true;
        return true;
      }) != 0)
    return -1;
  // Brings the folders back unless the disk is also marked failed. Descriptors that were cut stay
  // dead; files have to be opened again.
  set_reach(name);
  return 0;
}

int disk_fault(const std::string& name, const std::string& fault, int part) {
  // An unknown fault, or a file system fault on a partition that is missing or unformatted, makes
  // the lambda return false, so the state stays as it was.
  if (change(name, [&](Disk& d) {
    if (fault == "readonly") d.readonly = true;
    else if (fault == "readwrite") d.readonly = false;
    else if (fault == "fail") d.failed = true;
    else if (fault == "clear") {
      d.readonly = d.failed = false;
      for (auto& p : d.parts) {
        p.fs.errors = false;
        // Marking a partition corrupt overwrites its type, so the old one is not known here. It is
        // set to the type add_locked gives this kind of disk; the files were kept throughout.
        if (p.fs.type == "corrupt") p.fs.type = d.kind == "sata" ? "ext3" : "vfat";
      }
    } else if (fault == "fs-error" || fault == "fs-corrupt") {
      Part* p = d.part(part);
      if (!p || p->fs.type.empty()) return false;
      if (fault == "fs-error") p->fs.errors = true;
      else p->fs.type = "corrupt";
    } else {
      return false;
    }
    return true;
  }) != 0)
    return -1;
  // Needed for "fail" and "clear", which change whether the disk answers; for the other faults the
  // folders are already where they belong.
  set_reach(name);
  if (fault == "fail") cut_descriptors(name);
  return 0;
}

std::vector<std::string> disk_names() {
  Lock lk;
  return disks::names();
}

// Builds the path from the name alone: no Lock, and no test that the disk exists.
std::string disk_image_path(const std::string& name) { return image_path(name); }

// Fills out only on success; a disk that is unknown, unplugged or failed, or a partition that does
// not exist, gives false. A corrupt file system is reported with an empty type, like an
// unformatted partition.
bool disk_block_info(const std::string& device, BlockInfo& out) {
  std::string name;
  int n = 0;
  if (!parse_device(device, name, n)) return false;
  Lock lk;
  Disk d;
  if (!load(name, d) || !d.present || d.failed) return false;
  Part* p = d.part(n);
  if (!p) return false;
  out.disk = name;
  out.partition = n;
  out.folder = part_dir(name, n);
  out.fs = p->fs.type == "corrupt" ? "" : p->fs.type;
  out.read_only = d.readonly;
  out.fs_errors = p->fs.errors;
  return true;
}

// Records a mount as a superblock would. A writable mount of ext2 or ext3 clears the clean mark,
// which disk_fs_unmounted sets again, so a disk pulled in between is found not clean later. A
// read-only mount leaves mount count, clean mark and write time alone.
void disk_fs_mounted(const std::string& device, bool read_only) {
  std::string name;
  int n = 0;
  if (!parse_device(device, name, n)) return;
  change(name, [&](Disk& d) {
    Part* p = d.part(n);
    if (!p || !d.present || d.failed) return false;
    d.standby = false;
    p->fs.last_mount = clk::now();
    if (!read_only) {
      p->fs.mount_count += 1;
      if (p->fs.type == "ext3" || p->fs.type == "ext2") p->fs.clean = false;
      p->fs.last_write = p->fs.last_mount;
    }
    return true;
  });
}

void disk_fs_unmounted(const std::string& device) {
  std::string name;
  int n = 0;
  if (!parse_device(device, name, n)) return;
  change(name, [&](Disk& d) {
    Part* p = d.part(n);
    // A disk that is gone keeps its superblock as it was (not clean).
    if (!p || !d.present || d.failed) return false;
    p->fs.clean = true;
    return true;
  });
}

int disk_swapon(const std::string& device) {
  std::string name;
  int n = 0;
  if (!parse_device(device, name, n)) {
    errno = ENOENT;
    return -1;
  }
  // change reports just -1, so the lambda leaves the reason here. If the disk could not be loaded
  // the lambda did not run, err is still 0 and errno becomes ENOENT.
  int err = 0;
  int rc = change(name, [&](Disk& d) {
    Part* p = d.part(n);
    if (!d.present || d.failed || !p) err = ENOENT;
    else if (p->fs.type != "swap") err = EINVAL;
    else if (p->fs.swap_on) err = EBUSY;
    else p->fs.swap_on = true;
    return err == 0;
  });
  if (rc != 0) errno = err ? err : ENOENT;
  return rc;
}

int disk_swapoff(const std::string& device) {
  std::string name;
  int n = 0;
  if (!parse_device(device, name, n)) {
    errno = ENOENT;
    return -1;
  }
  // Does not ask whether the disk is present or failed, so swap can be turned off after the disk
  // has gone.
  int rc = change(name, [&](Disk& d) {
    Part* p = d.part(n);
    if (!p || !p->fs.swap_on) return false;
    p->fs.swap_on = false;
    return true;
  });
  if (rc != 0) errno = EINVAL;
  return rc;
}

namespace {
// statfs of partition n of a disk, from its accounted capacity.
int statfs_partition(const std::string& name, int n, struct statvfs* out);
}  // namespace

int dev_statfs(const char* target_path, struct statvfs* out) {
  if (!target_path || !out) {
    errno = EFAULT;
    return -1;
  }
  std::string host = root_path_checked(target_path);
  if (host.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Which partition holds the path: its folder (a mount links the mount
  // directory to it), else the mount listed in /proc/mounts.
  std::error_code ec;
  // Resolves links, so a mount directory linked to a partition turns into that partition's folder.
  // A link that leads nowhere, as after an unplug, ends in ENOENT.
  fs::path real = fs::canonical(host, ec);
  if (ec) {
    errno = ENOENT;
    return -1;
  }
  std::string name;
  int n = -1;
  const std::string base = fs::path(disks_dir()).lexically_normal().string() + "/";
  // The added slash lets a partition's own folder match like a path below it.
  std::string r = real.string() + "/";
  if (r.compare(0, base.size(), base) == 0) {
    std::string rest = r.substr(base.size());  // "sda/part2/..."
    // In "sda/part2/" the digit is at index 8 and the slash at 9. A file beside the partitions,
    // such as the image, does not match and falls through to the mount list.
    if (rest.size() > 9 && rest.compare(3, 5, "/part") == 0 && rest[9] == '/') {
      name = rest.substr(0, 3);
      n = rest[8] - '0';
    }
  }
  if (n < 0) {
    std::ifstream f(root_path("/proc/mounts"));
    std::string line, best_dev;
    size_t best = 0;
    const std::string target = std::string(target_path) + "/";
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string dev, dir;
      in >> dev >> dir;
      std::string d = dir == "/" ? "/" : dir + "/";
      // The longest mount directory that contains the path wins: for "/data/x", "/data" beats "/".
      // The slashes keep "/data" from matching "/database".
      if (target.compare(0, d.size(), d) == 0 && d.size() > best) {
        best = d.size();
        best_dev = dev;
      }
    }
    // A path that is not on one of these disks gets the host's own figures.
    if (best_dev.empty() || !disks::parse_device(best_dev, name, n)) return ::statvfs(host.c_str(), out);
  }
  return statfs_partition(name, n, out);
}

int dev_statfs_device(const char* device, struct statvfs* out) {
  std::string name;
  int n = 0;
  if (!device || !out) {
    errno = EFAULT;
    return -1;
  }
  // A whole disk is refused here, so the device must name a partition such as "/dev/sda2".
  if (!disks::parse_device(device, name, n) || n == 0) {
    errno = ENODEV;
    return -1;
  }
  return statfs_partition(name, n, out);
}

namespace {

int statfs_partition(const std::string& name, int n, struct statvfs* out) {
  Disk d;
  {
    // The Lock covers the load alone; the walk over the files in usage can be long and works on
    // the copy in d.
    Lock lk;
    if (!load(name, d)) {
      errno = ENODEV;
      return -1;
    }
  }
  Part* p = d.part(n);
  if (!d.present || d.failed || !p || p->fs.type.empty() || p->fs.type == "corrupt") {
    errno = EIO;
    return -1;
  }
  std::memset(out, 0, sizeof *out);
  const uint64_t bs = p->fs.block_size;
  // An estimate for types without an ext layout, one inode per ratio bytes and at least 1024 bytes
  // each; for ext2 and ext3 the exact count replaces it below.
  uint64_t blocks = p->count * 512 / bs, inodes = blocks * bs / std::max<uint32_t>(p->fs.inode_ratio, 1024);
  uint64_t overhead = 0, reserved = 0;
  if (p->fs.type == "ext3" || p->fs.type == "ext2") {
    ExtGeometry g = ext_geometry(*p);
    overhead = g.overhead;
    reserved = g.reserved;
    inodes = g.inodes;
  }
  Usage u = usage(d, *p);
  // The size shown leaves out the file system's own blocks: in the example of ext_geometry,
  // 1048576 - 18664 = 1029912.
  const uint64_t total = blocks > overhead ? blocks - overhead : 0;
  out->f_bsize = bs;
  out->f_frsize = bs;
  out->f_blocks = total;
  // Scaled usage can exceed the partition, and unsigned subtraction would wrap to a huge number,
  // so free space stops at 0. The reserve then comes off what ordinary users may still take.
  out->f_bfree = total > u.blocks ? total - u.blocks : 0;
  out->f_bavail = out->f_bfree > reserved ? out->f_bfree - reserved : 0;
  out->f_files = inodes;
  // With 5120 inodes and 100 files, 5120 - 100 - 11 = 5009 are free.
  out->f_ffree = inodes > u.files + 11 ? inodes - u.files - 11 : 0;
  out->f_favail = out->f_ffree;
  out->f_namemax = 255;
  out->f_flag = d.readonly ? ST_RDONLY : 0;
  return 0;
}

}  // namespace

namespace {

// "/dev/sda".."/dev/sdp" in the device seam.
void add_disk_devices() {
  // Registers all 16 names whether or not the disks exist, so one added later needs no new device;
  // until then open answers ENXIO.
  for (char c = 'a'; c < 'a' + kMaxDisks; ++c) {
    std::string n = std::string("sd") + c;
    add_device("/dev/" + n, std::make_shared<DiskDevice>(n));
  }
}

}  // namespace

int disks_start() {
  if (root_make_dirs() != 0) return -1;
  {
    Lock lk;
    // Disks are made on the first start alone. The mark outlives them, so a board left without
    // disks does not get the default one back.
    if (disks::names().empty() && ::access((disks_dir() + "/.created").c_str(), F_OK) != 0) {
      const char* env = std::getenv("KIV_DISKS");
      std::string list = env ? env : "sata:976773168s";
      if (list != "none") {
        // Commas separate disks and colons the words of one, as in "sata:500G:scale=100,usb:8G".
        for (const auto& item : split(list, ',')) {
          DiskSpec spec;
          // Uses add_locked because the Lock is already held here and disk_add would wait for it
          // forever. A bad item is reported and the others are still made.
          if (!parse_spec(split(item, ':'), spec) || add_locked(spec, nullptr) != 0)
            con_printf("board: cannot make disk \"%s\"\n", item.c_str());
        }
      }
      // Written even for "none" or after a failed item, so later starts do not try the list again.
      write_text(disks_dir() + "/.created", list + "\n");
    }
    // Runs at every start, not just the first, so the /proc and /sys files match the saved state
    // again.
    refresh_kernel_view();
  }
  add_disk_devices();
  register_control();
  shell::set_block_resolver(resolve_block);
  return 0;
}

// For a process that uses disks made by disks_start elsewhere: it makes none and registers no
// control commands. Without the mark it returns -1 and registers nothing.
int disks_attach() {
  if (::access((disks_dir() + "/.created").c_str(), F_OK) != 0) return -1;
  add_disk_devices();
  shell::set_block_resolver(resolve_block);
  return 0;
}

// Sets up the commands and the resolver without the /dev/sd* devices, and does not test whether
// disks were made.
void disks_attach_tools() {
  install_disk_commands();
  shell::set_block_resolver(resolve_block);
}

// Takes back the devices and the resolver; the disks' files stay and serve the next start.
void disks_stop() {
  for (char c = 'a'; c < 'a' + kMaxDisks; ++c) remove_device(std::string("/dev/sd") + c);
  shell::set_block_resolver(nullptr);
}

}  // namespace kiv::board
