/*
 * Keeps two tables of disks: recording disks on the SATA hosts and USB disks on higher host
 * numbers, both found by reading "/proc/partitions". hd_init fills the first table, reads power
 * state, geometry and identity through external disk tools, then starts a thread that polls the
 * power state of valid disks. partition_init or partition_inspect must follow, because they name
 * the mount directories and decide whether a disk is valid, which hd_partition_mount requires.
 * Repartitioning and checking share one layout calculation, so a table written here passes the
 * later check. USB records are copied out under their lock and mounted or measured without it,
 * then stored back.
 */
#include "media/hd.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "board/devices.h"
#include "board/disks.h"
#include "core/sys_utils.h"
#include "core/tools_client.h"
#include "protocol/bytes.h"

namespace kiv::media {

namespace {

// Time-outs of the disk tools, in ms.
constexpr int kPciTimeoutMs = 5000;
constexpr int kEchoTimeoutMs = 1000;
constexpr int kPowerTimeoutMs = 5000;
constexpr int kWakeTimeoutMs = 15000;
constexpr int kGeometryTimeoutMs = 10000;
constexpr int kIdentityTimeoutMs = 5000;
constexpr int kDumpe2fsTimeoutMs = 5000;
constexpr int kTune2fsTimeoutMs = 5000;
constexpr int kFsckTimeoutMs = 1200000;
constexpr int kMke2fsTimeoutMs = 2000000;
constexpr int kMkswapTimeoutMs = 1000;
constexpr int kSyncTimeoutMs = 1000000;
constexpr int kPowerScanPeriodMs = 10000;
// The number of times hd_sleep asks for the power state after the standby command, with one second
// after a poll that still finds the disk running.
constexpr int kStandbyPolls = 5;

// e2fsck's exit codes (the tools server answers exit codes).
constexpr int kFsckCorrected = 1;
constexpr int kFsckCorrectedReboot = 2;
constexpr int kFsckUncorrected = 4;  // "run fsck manually": repaired with -y
constexpr int kFsckCancelled = 32;

// The least size of the first partition; partition_layout_calc rounds it up to whole cylinders.
constexpr uint64_t kPartition1Bytes = 100ull * 1024 * 1024;
// Byte offset of the partition entries in the first sector: four entries of 16 bytes end at 510,
// where the two signature bytes begin.
constexpr size_t kMbrEntries = 446;

// A disk's record and the table of disks, filled by hd_init in the order of
// "/proc/partitions".
hd_info_t g_disks[kHdMaxDisks];
// Zero while hd_init fills the table, so disk_at refuses every index until the records are
// complete.
std::atomic<int> g_count{0};

// The power-state thread.
std::mutex g_thread_lock;
std::condition_variable g_thread_cv;
bool g_thread_stop = false;
std::thread g_thread;

// The USB disks, under the USB-disk lock.
std::mutex g_usb_lock;
usb_hd_info_t g_usb[kUsbMaxDisks];

// The result is the tool's exit code or an HD_ERR_TOOLS_ value, so callers use tools_failure to
// tell the two apart. Callers that want the report pass a buffer of core::kToolsOutSize bytes.
int tools(const std::string& cmd, int timeout_ms, char* out = nullptr) {
  return core::tools_exec(cmd.c_str(), timeout_ms, out, 0, nullptr);
}

// True when the command gave no usable exit code of its own. A tool that ran and ended with, say,
// 4 is not a failure here: scan_fs reads that number as a verdict on the file system.
bool tools_failure(int r) { return r == HD_ERR_TOOLS_NOT_RUN || r == HD_ERR_TOOLS_TIMEOUT || r == HD_ERR_TOOLS_FAILED || r == -1; }

// The text is cut at 255 characters without notice, so a longer command line must not be built
// with it.
std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// The device of partition p (0-3): "/dev/sda1" for 0.
std::string part_dev(const hd_info_t* hd, int p) { return fmt("%s%d", hd->dev_path, p + 1); }

// Copies a text into a fixed field, cut to fit and always terminated.
void copy_text(char* dst, size_t size, const char* src) {
  // Looks at no more than size - 1 bytes of the source, which leaves room for the terminator; size
  // must be at least 1.
  const size_t n = strnlen(src, size - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

// The fields are reset one by one because the record holds an atomic power state, and a struct
// with an atomic member cannot be assigned as a whole.
void clear_disk(hd_info_t& d) {
  std::memset(d.dev_path, 0, sizeof d.dev_path);
  std::memset(d.identity, 0, sizeof d.identity);
  d.power_state = 0;
  d.slot = 0;
  d.valid = 0;
  d.part_count = kHdPartitions;
  for (auto& p : d.part) p = hd_partition_t{};
  d.capacity = d.heads = d.sectors_per_track = d.cylinders = 0;
  d.record_flag = 0;
  d.query_failed = 0;
  d.sectors = 0;
  d.init_error = 0;
  d.lost = 0;
}

// The range check for the functions that take a disk number. It gives null before hd_init has
// succeeded and after hd_shutdown.
hd_info_t* disk_at(int disk) {
  if (disk < 0 || disk >= g_count.load()) return nullptr;
  return &g_disks[disk];
}

bool part_ok(int p) { return p >= 0 && p < kHdPartitions; }

// The write-back settings of the kernel: for normal operation, and for the
// bulk writing of a format.
void vm_settings(bool bulk) {
  // The three arrays run in parallel, so their order must agree. Normal operation lets dirty data
  // age 6 s and fill up to 85 percent of memory; a format uses 1 s and 5 percent, so that writing
  // to the disk starts early and goes on steadily.
  static const char* const names[4] = {"dirty_expire_centisecs", "dirty_writeback_centisecs", "dirty_ratio",
                                       "dirty_background_ratio"};
  static const int normal[4] = {600, 300, 85, 1};
  static const int format[4] = {100, 100, 5, 1};
  for (int i = 0; i < 4; ++i)
    tools(fmt("echo \"%d\" > /proc/sys/vm/%s", bulk ? format[i] : normal[i], names[i]), kEchoTimeoutMs);
}

// A disk name from "/proc/partitions" is used in device paths and command
// lines: only letters and digits are taken.
bool name_ok(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))) return false;
  return true;
}

// Tells a partition line ("sda1") from a whole-disk line ("sda").
bool ends_in_digit(const char* name) {
  size_t n = std::strlen(name);
  return n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9';
}

// One line of "/proc/partitions": major, minor, blocks, name.
bool partitions_line(const char* line, char* name /* 32 bytes */) {
  int major = 0, minor = 0;
  unsigned long long blocks = 0;
  int end = 0;
  // %n is not counted in sscanf's result, so 4 means that all four fields were read. The heading
  // and the blank line of "/proc/partitions" fail on the first number. The width 31 leaves one
  // byte of the caller's 32 for the terminator.
  if (std::sscanf(line, " %d %d %llu %31[^\n ]%n", &major, &minor, &blocks, name, &end) != 4) return false;
  // A name longer than the field is not cut to fit: the line is passed over.
  const char after = line[end];
  return (after == '\0' || after == '\n' || after == ' ') && name_ok(name);
}

// The power state from an "hdparm -C" report.
int query_power(hd_info_t* hd, uint8_t* state) {
  // Failures of the tools server are passed on as they are; a non-zero exit code or a report
  // without a number becomes HD_ERR_POWER_REPORT. The state is written on success alone, so the
  // caller's old value survives a failure.
  char out[core::kToolsOutSize];
  int r = tools(fmt("/bin/hdparm -C %s", hd->dev_path), kPowerTimeoutMs, out);
  if (tools_failure(r)) return r;
  int v = 0;
  if (r != 0 || core::parse_int(out, &v) == nullptr) return HD_ERR_POWER_REPORT;
  *state = uint8_t(v);
  return 0;
}

int read_geometry(hd_info_t* hd) {
  char out[core::kToolsOutSize];
  int r = tools(fmt("/bin/hdparm -g %s", hd->dev_path), kGeometryTimeoutMs, out);
  if (r != 0) return tools_failure(r) ? r : HD_ERR_GEOMETRY;
  // The report gives cylinders, heads, sectors per track and total sectors in this order. The
  // cylinder number is read just to step over it; the one stored is worked out from the total
  // below.
  int cyl = 0, heads = 0, spt = 0;
  // Read as a floating-point number because the sector count of a large disk exceeds an int. The
  // limit of 1e15 below stays under 2^53, so whole counts are held exactly.
  double sectors = 0;
  const char* p = core::parse_int(out, &cyl);
  if (p) p = core::parse_int(p, &heads);
  if (p) p = core::parse_int(p, &spt);
  if (p) p = core::parse_float(p, &sectors);
  // Heads and sectors per track are divisors further down and must be positive. Writing !(sectors
  // >= 1) also turns away a NaN, which sectors < 1 would let pass.
  if (!p || heads <= 0 || spt <= 0 || !(sectors >= 1) || !std::isfinite(sectors) || sectors > 1e15)
    return HD_ERR_GEOMETRY;
  hd->heads = uint32_t(heads);
  hd->sectors_per_track = uint32_t(spt);
  hd->sectors = uint64_t(sectors);
  // 2048 sectors of 512 bytes make 1 MB. With 1953525168 sectors, 255 heads and 63 sectors per
  // track, the capacity is 953869 MB and the cylinder count is 1953525168 / 16065 = 121601.
  const uint64_t mb = hd->sectors / 2048;
  hd->capacity = mb > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(mb);
  const uint64_t cyls = hd->sectors / (uint64_t(heads) * uint64_t(spt));
  hd->cylinders = cyls > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(cyls);
  return 0;
}

// The first three comma-separated fields of the identification report,
// without their leading and trailing blanks, joined with ','.
int read_identity(hd_info_t* hd) {
  char out[core::kToolsOutSize];
  int r = tools(fmt("/bin/hdparm -I %s", hd->dev_path), kIdentityTimeoutMs, out);
  if (r != 0) return tools_failure(r) ? r : HD_ERR_IDENTITY;
  constexpr size_t kFieldMax = 64;
  std::string joined;
  const char* p = out;
  for (int f = 0; f < 3; ++f) {
    int lead = 0;
    while (*p == ' ' && lead < 60) {
      ++p;
      ++lead;
    }
    const char* end = p + std::strcspn(p, ",\n");
    // The first two fields must end in a comma; the third may end with the line or the text. A
    // report " Model=A, FwRev=1 , SerialNo=9" is stored as "Model=A,FwRev=1,SerialNo=9".
    if (f < 2 && *end != ',') return HD_ERR_IDENTITY;
    const char* last = end;
    while (last > p && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r')) --last;
    std::string field(p, std::min<size_t>(size_t(last - p), kFieldMax));
    joined += (f ? "," : "") + field;
    p = *end == ',' ? end + 1 : end;
  }
  copy_text(hd->identity, sizeof hd->identity, joined.c_str());
  return 0;
}

// The thread's loop: sleep one period, then ask the disks marked valid for their state. The lock
// is dropped during the queries, which may take seconds, so hd_shutdown can set the stop flag
// meanwhile. The flag is looked at in the wait, so a shutdown waits until the current round has
// ended.
void scan_power_state() {
  con_printf("kiv-pid : scan_power_state=%d\n", int(::getpid()));
  set_thread_name("scan_power_state");
  std::unique_lock<std::mutex> lk(g_thread_lock);
  for (;;) {
    const auto span = std::chrono::microseconds(clk::host_span_us(int64_t(kPowerScanPeriodMs) * 1000));
    if (g_thread_cv.wait_for(lk, span, [] { return g_thread_stop; })) return;
    lk.unlock();
    for (int i = 0; i < g_count.load(); ++i) {
      hd_info_t& hd = g_disks[i];
      if (!hd.valid) continue;
      uint8_t state = 0;
      if (query_power(&hd, &state) != 0) {
        // power_state keeps the last known value; hd_power_state without a query reports this flag
        // instead.
        hd.query_failed = 1;
      } else {
        hd.query_failed = 0;
        hd.power_state = state;
      }
    }
    lk.lock();
  }
}

using board::DevFd;

// Packs a sector number into the three CHS bytes of a partition entry: head, then the 1-based
// sector with cylinder bits 8 and 9 on top, then the low cylinder byte. Ten bits end at cylinder
// 1023, so anything beyond is pinned to the last sector that can be expressed: with 255 heads and
// 63 sectors the bytes are FE FF FF.
void chs(uint8_t* p, uint64_t sector, uint64_t heads, uint64_t spt) {
  if (sector / (heads * spt) >= 1024) sector = heads * spt * 1024 - 1;
  const uint64_t cyl = sector / spt / heads;
  p[0] = uint8_t((sector / spt) % heads);
  p[1] = uint8_t(((sector % spt) + 1) | ((cyl >> 2) & 0xC0));
  p[2] = uint8_t(cyl & 0xFF);
}

// Used and free space of a statfs answer in MB.
void space_mb(const struct statvfs& st, uint32_t* used, uint32_t* free_mb) {
  // Divides by 1024 once before and once after the multiplication, which keeps the product small
  // at the cost of up to 1023 blocks. With 4096-byte blocks, 2560000 used blocks give 2500, then
  // 10240000, then 10000 MB.
  const uint64_t bs = st.f_bsize;
  const uint64_t used_blocks = st.f_blocks > st.f_bfree ? uint64_t(st.f_blocks - st.f_bfree) : 0;
  const uint64_t u = (bs * (used_blocks >> 10)) >> 10;
  const uint64_t f = (bs * (uint64_t(st.f_bavail) >> 10)) >> 10;
  *used = u > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(u);
  *free_mb = f > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(f);
}

// Space of a mounted directory in MB.
bool statfs_mb(const char* dir, uint32_t* used, uint32_t* free_mb, bool zero_is_failure) {
  struct statvfs st {};
  if (board::dev_statfs(dir, &st) != 0) return false;
  // The USB callers ask for this: a file system that reports no blocks is no answer, and the
  // figures they already have stay untouched.
  if (zero_is_failure && st.f_blocks == 0) return false;
  space_mb(st, used, free_mb);
  return true;
}

// The state of a partition's file system from its superblock (dumpe2fs
// -h): good, should be checked, or in error when it cannot be read. A file
// system `in_use` (mounted) is not clean by nature and counts as good
// unless it has errors. The maximum mount count goes to `max_mounts`. The
// tools server's result.
int fs_state_read(hd_info_t* hd, int partition, bool in_use, int* max_mounts) {
  hd_partition_t& part = hd->part[partition];
  char out[core::kToolsOutSize];
  const int result = tools(fmt("/bin/dumpe2fs -h %s", part_dev(hd, partition).c_str()), kDumpe2fsTimeoutMs, out);
  int v[6] = {};
  const char* p = result == 0 ? out : nullptr;
  // All six numbers must be present, though just the clean flag, the error flag and the maximum
  // mount count (the fourth) are used. A short report leaves p null and marks the partition as in
  // error even when the tool returned 0, so callers have to look at fs_state as well as the
  // result.
  for (int i = 0; i < 6 && p; ++i) p = core::parse_int(p, &v[i]);
  if (!p) {
    part.fs_state = FS_STATUS_ERROR;
    return result;
  }
  const bool clean = v[0] != 0, errors = v[1] != 0;
  // Errors outweigh everything: clean without errors is good, not clean is good when mounted and
  // should be checked otherwise, and a file system with errors should be checked even if it is
  // marked clean.
  part.fs_state = !errors && (clean || in_use) ? FS_STATUS_GOOD : FS_STATUS_SHOULD_FSCK;
  *max_mounts = v[3];
  return result;
}

// Mount directories of a disk's partitions: "/mnt/sda1".. for "/dev/sda".
int name_partitions(hd_info_t* hd) {
  hd->part_count = kHdPartitions;
  // The slash stays part of the text, so "/sda" goes straight after "/mnt".
  const char* slash = std::strrchr(hd->dev_path, '/');
  if (!slash) return -1;
  for (int p = 0; p < kHdPartitions; ++p)
    std::snprintf(hd->part[p].mount_dir, sizeof hd->part[p].mount_dir, "/mnt%s%d", slash, p + 1);
  return 0;
}

}  // namespace

// ---- SATA disks ---------------------------------------------------------------

int hd_init(HdAccess access) {
  // Ends an earlier scan thread and sets the count to zero before the records are rewritten, so
  // that the thread does not read them half filled and hd_init can be called again.
  hd_shutdown();
  const bool look_only = access == HdAccess::LookOnly;

  // The board's SATA controllers.
  if (look_only) {
    // Nothing is written, not even a report file.
  } else if (tools("cat /proc/pci > /tmp/pci_info", kPciTimeoutMs) != 0) {
    con_printf("get pci device info fail\n");
  } else {
    std::string text;
    if (board::dev_read_text("/tmp/pci_info", text) != 0) text.clear();
    // Counts how often a text occurs, for the console lines below; nothing else depends on the
    // controllers found.
    auto count = [&](const char* what) {
      int c = 0;
      for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++c;
      return c;
    };
    con_printf("file_len = %d\n", int(text.size()));
    con_printf("3512 cnt = %d, 3114 cnt = %d\n", count(":3512"), count(":3114"));
    ::unlink(root_path("/tmp/pci_info").c_str());
  }

  if (!look_only) vm_settings(false);

  for (auto& d : g_disks) clear_disk(d);
  int count = 0;
  std::string table;
  if (board::dev_read_text("/proc/partitions", table) != 0) {
    con_printf("get dev error %d\n", HD_ERR_PARTITIONS);
    return HD_ERR_PARTITIONS;
  }
  std::istringstream lines(table);
  std::string line;
  bool full = false;
  while (std::getline(lines, line)) {
    char name[32];
    if (!partitions_line(line.c_str(), name) || ends_in_digit(name)) continue;
    int host = core::blk_get_scsi_host(name);
    // A disk whose host number is answered as -1 is counted to host 0 and kept. Other negative
    // numbers and hosts from kHdSataHosts up are passed over; usb_hd_scan takes those higher
    // hosts.
    if (host == -1) host = 0;
    if (host < -1 || host >= kHdSataHosts) continue;  // not a recording disk
    // Tested when one more disk turns up, so a table filled exactly to kHdMaxDisks is accepted. On
    // overflow the function returns with the count still zero, and no disk can be reached.
    if (count == kHdMaxDisks) {
      full = true;
      break;
    }
    hd_info_t& d = g_disks[count++];
    copy_text(d.dev_path, sizeof d.dev_path, fmt("/dev/%s", name).c_str());
    d.slot = uint8_t(host);
  }
  if (full) {
    con_printf("get dev error %d\n", HD_ERR_TABLE_FULL);
    return HD_ERR_TABLE_FULL;
  }

  for (int i = 0; i < count; ++i) {
    hd_info_t& d = g_disks[i];
    // A step runs if the one before it succeeded, so r ends as the first error and becomes the
    // disk's init_error. The records are passed by pointer because disk_at does not reach them
    // yet.
    int r = hd_power_state(&d, 1);
    con_printf("%s slot[%d], get_dev_power_state = %d\n", d.dev_path, d.slot, int(d.power_state.load()));
    if (r == 0) r = read_geometry(&d);
    if (r == 0) r = read_identity(&d);
    if (r == 0) {
      con_printf("cap = %u, h = %d, s = %d, c = %d\n", d.capacity, int(d.heads), int(d.sectors_per_track),
                 int(d.cylinders));
      // Tuning, not the disk's own answer: a scheduler that cannot be set
      // (the tools server busy past its time-out, say) leaves the disk as
      // it is, and it records.
      if (!look_only) {
        // dev_path + 5 skips "/dev/" to leave the bare name.
        const int t = tools(fmt("echo \"cfq\" > /sys/block/%s/queue/scheduler", d.dev_path + 5), kEchoTimeoutMs);
        if (t != 0)
          con_printf("%s: the I/O scheduler could not be set (error %d): the disk is used as it is\n", d.dev_path, t);
      }
    }
    if (r != 0) {
      // The start goes on with the disks that answer: this one keeps its
      // place, named with the step that failed, and reports no capacity.
      d.init_error = r;
      d.capacity = 0;
      d.heads = d.sectors_per_track = d.cylinders = 0;
      d.sectors = 0;
      d.identity[0] = '\0';
      con_printf("%s slot[%d] does not answer (error %d): left out\n", d.dev_path, d.slot, r);
    }
  }
  // Published after the records are complete and before the thread starts, since the thread takes
  // its loop limit from it.
  g_count = count;
  if (look_only) return 0;

  std::lock_guard<std::mutex> lk(g_thread_lock);
  // hd_shutdown, called at the top, left the flag set; without this reset the new thread would
  // return from its first wait.
  g_thread_stop = false;
  try {
    g_thread = std::thread(scan_power_state);
  } catch (const std::system_error&) {
    con_perror("create hd_scan_power_state");
    return HD_ERR_TOOLS_FAILED;
  }
  return 0;
}

// Sets the flag under the lock so the thread cannot miss it between its test and its sleep, then
// joins. With no thread running it does no more than clear the count, so it may be called
// repeatedly. The join also matters for hd_init: assigning to a std::thread that is still joinable
// ends the program.
void hd_shutdown() {
  {
    std::lock_guard<std::mutex> lk(g_thread_lock);
    g_thread_stop = true;
  }
  g_thread_cv.notify_all();
  if (g_thread.joinable()) g_thread.join();
  g_count = 0;
}

int hd_count() { return g_count.load(); }

// Hands out a pointer into the table, not a copy. The scan thread goes on updating the record, and
// the next hd_init clears it.
int hd_info_get(hd_info_t** out, int disk) {
  hd_info_t* hd = disk_at(disk);
  if (!hd || !out) return HD_ERR_NO_DISK;
  *out = hd;
  return 0;
}

namespace {

// The first steps of partition_init and partition_inspect: the partitions
// named and the layout checked (the disk is valid when it is the standard
// one). The disk, or null with what to return in `r`.
hd_info_t* disk_with_layout(int disk, int* r) {
  hd_info_t* hd = disk_at(disk);
  *r = HD_ERR_NO_DISK;
  if (!hd) return nullptr;
  *r = -1;
  if (name_partitions(hd) != 0) return nullptr;
  // A layout that does not match is a finding, not an error: the callers return 0 and the disk
  // stays listed with valid at 0, so it is neither polled nor mounted until it has been
  // repartitioned and initialised again.
  if (partition_check(hd) != 0) {
    hd->valid = 0;
    con_printf("invalid partition\n");
    *r = 0;
    return nullptr;
  }
  hd->valid = 1;
  return hd;
}

// A partition whose file system is bad, numbered as its device numbers it
// (1-4, "/dev/sda4" mounted at "/mnt/sda4"), as every console line that
// names a partition by number does.
void partition_bad(int disk, const hd_info_t* hd, int p) {
  con_printf("hd[%d]: partition %d (%s) bad\n", disk, p + 1, hd->part[p].mount_dir);
}

}  // namespace

// Brings a disk into use, repairing as it goes: hd_check_fs_status runs e2fsck on the partitions
// in turn, and the free space is read for those that come out good. A bad partition is reported on
// the console and in its fs_state, but does not change the return value.
int partition_init(int disk) {
  if (hd_info_t* d = disk_at(disk); d && d->init_error != 0) {
    d->valid = 0;
    return d->init_error;
  }
  int result = 0;
  hd_info_t* hd = disk_with_layout(disk, &result);
  if (!hd) return result;
  for (int p = 0; p < kHdPartitions; ++p) {
    int r = hd_check_fs_status(hd, p);
    if (r != 0) {
      con_printf("hd_check_fs_status ret = %x\n", unsigned(r));
      partition_bad(disk, hd, p);
    } else if (hd->part[p].fs_state == FS_STATUS_ERROR || hd->part[p].fs_state == FS_STATUS_SHOULD_FSCK) {
      partition_bad(disk, hd, p);
    } else {
      hd_space_refresh(disk, p);
    }
  }
  return core::sh_mdev();
}

// The counterpart of partition_init that looks without repairing: it runs no e2fsck or tune2fs,
// mounts nothing itself, and takes the mounted flag from the system instead of from earlier calls.
int partition_inspect(int disk) {
  if (hd_info_t* d = disk_at(disk); d && d->init_error != 0) return d->init_error;
  int result = 0;
  hd_info_t* hd = disk_with_layout(disk, &result);
  if (!hd) return result;
  for (int p = 0; p < kHdPartitions; ++p) {
    hd_partition_t& part = hd->part[p];
    part.mounted = core::sh_mount_point(part_dev(hd, p).c_str()).empty() ? 0 : 1;
    int max_mounts = 0;
    // Both tests are needed, because a report that cannot be parsed gives a result of 0 with the
    // state set to error.
    if (fs_state_read(hd, p, part.mounted != 0, &max_mounts) != 0 || part.fs_state == FS_STATUS_ERROR) {
      partition_bad(disk, hd, p);
      continue;
    }
    struct statvfs st {};
    if (board::dev_statfs_device(part_dev(hd, p).c_str(), &st) == 0) space_mb(st, &part.used, &part.free);
  }
  return 0;
}

int hd_mount_part(hd_info_t* hd, int partition, const char* type, int read_only) {
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  const std::string dev = part_dev(hd, partition);
  // Frees the device from an earlier mount wherever that was. The flag is cleared here but not set
  // after the new mount: hd_partition_mount sets it, while hd_space_refresh leaves it at 0 for its
  // short mount.
  if (core::sh_umount_dev(dev.c_str()) == 0) hd->part[partition].mounted = 0;
  core::sh_mkdir(hd->part[partition].mount_dir);
  return core::sh_mount(type, dev.c_str(), hd->part[partition].mount_dir, read_only);
}

int hd_umount_part(hd_info_t* hd, int partition) {
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  // The mounted flag is left to the caller, who clears it when the result is 0.
  return core::sh_umount(hd->part[partition].mount_dir);
}

int hd_partition_mount(int disk, int partition, int mount, int read_only) {
  hd_info_t* hd = disk_at(disk);
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  hd_partition_t& part = hd->part[partition];
  // Unmounting comes before the test for validity, so a disk that has become invalid can still be
  // released.
  if (!mount) {
    if (!part.mounted) return 0;
    int r = hd_umount_part(hd, partition);
    if (r == 0) part.mounted = 0;
    return r;
  }
  if (!hd->valid) return HD_ERR_NOT_VALID;
  // A partition that is already mounted keeps its present mode, whatever read_only says.
  if (part.mounted) return 0;
  int r = hd_mount_part(hd, partition, "ext3", read_only);
  if (r == 0) part.mounted = 1;
  return r;
}

int hd_space_refresh(int disk, int partition) {
  hd_info_t* hd = disk_at(disk);
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  hd_partition_t& part = hd->part[partition];
  // An unmounted partition is mounted read-only just for the measurement. The result is kept in a
  // variable so that the unmount below also happens when statfs fails.
  const bool temporary = !part.mounted;
  if (temporary) {
    int r = hd_mount_part(hd, partition, "ext3", 1);
    if (r != 0) return r;
  }
  int result = 0;
  if (!statfs_mb(part.mount_dir, &part.used, &part.free, false)) {
    con_perror("statfs");
    result = HD_ERR_STATFS;
  }
  if (temporary) hd_umount_part(hd, partition);
  return result;
}

int hd_power_state(hd_info_t* hd, int query) {
  if (!hd) return HD_ERR_NO_DISK;
  // Without a query no tool is started: the answer is whether the scan thread's last round reached
  // the disk. With a query the state is read now and stored, and query_failed stays as the thread
  // left it.
  if (!query) return hd->query_failed ? HD_ERR_TOOLS_FAILED : 0;
  uint8_t state = 0;
  int r = query_power(hd, &state);
  if (r == 0) hd->power_state = state;
  return r;
}

int get_dev_power_state(hd_info_t* hd) {
  if (!hd) return HD_ERR_NO_DISK;
  std::string state;
  if (board::dev_read_text(fmt("/proc/ftsata/host%d/link_state", hd->slot).c_str(), state, 16) != 0)
    return HD_ERR_LINK_DOWN;
  // A link state that is empty or begins with '0' counts as down. With the link up, the outcome of
  // the last power scan decides.
  if (state.empty() || state[0] == '0') return HD_ERR_LINK_DOWN;
  return hd->query_failed ? HD_ERR_TOOLS_FAILED : 0;
}

int hd_wake(int disk) {
  hd_info_t* hd = disk_at(disk);
  if (!hd) return HD_ERR_NO_DISK;
  int r = hd_power_state(hd, 1);
  // State 0 is taken as running and other values as standby, so a running disk gets no command.
  // The return value is the result of the query, not of hdparm.
  if (r == 0 && hd->power_state != 0) {
    tools(fmt("/bin/hdparm -S 0 %s", hd->dev_path), kWakeTimeoutMs);
    hd->power_state = 0;
  }
  return r;
}

int hd_sleep(int disk) {
  hd_info_t* hd = disk_at(disk);
  if (!hd) return HD_ERR_NO_DISK;
  int r = hd_power_state(hd, 1);
  if (r != 0) return r;
  con_printf("hd_state = %d\n", int(hd->power_state.load()));
  if (hd->power_state != 0) return 0;
  // The order matters: file systems are unmounted first, then the kernel's buffers and the drive's
  // own write cache are flushed, and the standby command goes last, as a later write would spin
  // the disk up again.
  for (int p = 0; p < kHdPartitions; ++p) {
    if (hd->part[p].mounted && hd_umount_part(hd, p) == 0) hd->part[p].mounted = 0;
  }
  tools(fmt("/bin/hdparm -f %s", hd->dev_path), kPowerTimeoutMs);
  tools(fmt("/bin/hdparm -F %s", hd->dev_path), kPowerTimeoutMs);
  clk::sleep_ms(1000);
  r = tools(fmt("/bin/hdparm -y %s", hd->dev_path), kPowerTimeoutMs);
  if (r != 0) return r;
  // The standby command returns before the disk has necessarily stopped, so the state is polled. A
  // query error ends the wait at once, and five polls that still show a running disk give
  // HD_ERR_NO_STANDBY.
  for (int i = 0; i < kStandbyPolls; ++i) {
    r = hd_power_state(hd, 1);
    if (r != 0) return r;
    if (hd->power_state != 0) return 0;
    clk::sleep_ms(1000);
  }
  return HD_ERR_NO_STANDBY;
}

int hd_repartition(int disk) {
  hd_info_t* hd = disk_at(disk);
  if (!hd) return HD_ERR_NO_DISK;
  // The partitions must be unmounted before the table is replaced, since the kernel refuses to
  // re-read the table of a disk in use. The first unmount that fails stops the call with the old
  // table intact; partitions released before it stay unmounted.
  for (int p = 0; p < kHdPartitions; ++p) {
    if (!hd->part[p].mounted) continue;
    int r = hd_umount_part(hd, p);
    if (r != 0) return r;
    hd->part[p].mounted = 0;
  }
  return partition_rdwr(hd);
}

namespace {

int make_fs(hd_info_t* hd, int p) {
  // Bytes per inode. The recording partitions hold few large files, so one inode per 5000000 bytes
  // is enough: 100 GB gets about 20000. Fewer inodes make the format and later checks faster.
  const int ratio = p == 0 ? 1000000 : 5000000;
  int r = tools(fmt("/bin/mke2fs %s%1d -j -b %d -m 0 -i %d > /dev/null", hd->dev_path, p + 1, 4096, ratio),
                kMke2fsTimeoutMs);
  if (r != 0) return r;
  // Switches off the checks that ext3 demands after a number of mounts or days.
  return tools(fmt("/bin/tune2fs -i 0 -c 0 %s%1d", hd->dev_path, p + 1), kTune2fsTimeoutMs);
}

}  // namespace

int hd_make_fs(int disk, int partition) {
  hd_info_t* hd = disk_at(disk);
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  return make_fs(hd, partition);
}

// Formats partitions 2 to 4 first, with partition 1 lent out as swap if asked for, and partition 1
// last, once the swap has been released. The first failure is remembered and returned, while the
// clean-up steps still run.
int hd_format(hd_progress_fn progress, void* user, int disk, int use_swap) {
  hd_info_t* hd = disk_at(disk);
  if (!hd) return HD_ERR_NO_DISK;
  auto report = [&](int percent) {
    if (progress) progress(percent, user);
  };
  int first_failure = 0;
  auto note = [&](int r) {
    if (r != 0 && first_failure == 0) first_failure = r;
  };
  vm_settings(true);
  const std::string swap_dev = part_dev(hd, 0);
  if (use_swap) {
    tools(fmt("mkswap %s1 > /dev/null", hd->dev_path), kMkswapTimeoutMs);
    // A failed swapon does not stop the format, but it is noted, so the call returns -1 unless
    // something failed earlier, and 90 percent is not reported.
    if (board::disk_swapon(swap_dev) != 0) {
      con_perror("swapon");
      note(-1);
    }
    tools("free", kEchoTimeoutMs);
  }
  report(10);
  static const int after[3] = {35, 60, 85};
  for (int p = 1; p < kHdPartitions; ++p) {
    int r = make_fs(hd, p);
    note(r);
    // The remaining large partitions are skipped after a failure; releasing the swap, formatting
    // partition 1 and restoring the kernel settings still follow.
    if (r != 0) break;
    report(after[p - 1]);
  }
  if (use_swap) {
    tools("sync", kSyncTimeoutMs);
    if (board::disk_swapoff(swap_dev) != 0) {
      con_perror("swapoff");
      note(-1);
    }
  }
  note(make_fs(hd, 0));
  if (first_failure == 0) report(90);
  vm_settings(false);
  return first_failure;
}

int scan_fs(hd_info_t* hd, int partition) {
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  hd_partition_t& part = hd->part[partition];
  const std::string dev = part_dev(hd, partition);
  // e2fsck must not repair a mounted file system, so a failed unmount ends the check here with
  // fs_state unchanged.
  int r = core::sh_umount_dev(dev.c_str());
  if (r != 0) {
    con_printf("scan fs, umount prev mount fail\n");
    return r;
  }
  part.mounted = 0;
  r = tools(fmt("/bin/e2fsck -p %s", dev.c_str()), kFsckTimeoutMs);
  if (tools_failure(r)) return r;
  con_printf("scan_fs ret = %d\n", r);
  auto good = [](int v) { return v == 0 || v == kFsckCorrected || v == kFsckCorrectedReboot; };
  // Exit code 4 from the automatic run leads to a second run that answers yes to all questions,
  // and that run's code decides: 4 followed by 1 gives a good partition and a return value of 1. A
  // positive result is therefore no sign of failure; fs_state holds the verdict. A cancelled check
  // or a tools failure leaves the state as it was.
  if (good(r)) {
    part.fs_state = FS_STATUS_GOOD;
  } else if (r == kFsckUncorrected) {
    r = tools(fmt("/bin/e2fsck -y %s", dev.c_str()), kFsckTimeoutMs);
    if (tools_failure(r)) return r;
    part.fs_state = good(r) ? FS_STATUS_GOOD : FS_STATUS_ERROR;
  } else if (r != kFsckCancelled) {
    part.fs_state = FS_STATUS_ERROR;
  }
  return r;
}

int hd_check_fs_status(hd_info_t* hd, int partition) {
  if (!hd || !part_ok(partition)) return HD_ERR_NO_DISK;
  hd_partition_t& part = hd->part[partition];
  int max_mounts = 0;
  // The partition is read as not in use, so one still mounted may show as needing a check; scan_fs
  // below unmounts it and sets the final state.
  const int result = fs_state_read(hd, partition, false, &max_mounts);
  if (part.fs_state != FS_STATUS_ERROR) {
    con_printf("fs_status = %x\n", part.fs_state);
    con_printf("max_mount_count = %d, check_interval = %x\n", max_mounts, 0u);
    // -1 means that the mount-count check is already off, which spares a write to the superblock
    // on later starts.
    if (max_mounts != -1) {
      con_printf("tunefs\n");
      tools(fmt("/bin/tune2fs -i 0 -c 0 %s%1d", hd->dev_path, partition + 1), kTune2fsTimeoutMs);
    }
  }
  scan_fs(hd, partition);
  // This is the result of dumpe2fs. What e2fsck found is in fs_state.
  return result;
}

// Works out the standard layout in cylinders numbered from 1, leaving the first four free. With
// 255 heads, 63 sectors and 121601 cylinders, 100 MB rounds up to c = 13 and d = (121601 - 13 - 5)
// / 3 = 40527, giving 5-17, 18-40544, 40545-81071 and 81072-121598. A disk too small for this, or
// without geometry, returns -1.
int partition_layout_calc(const hd_info_t* hd, hd_cyl_range_t layout[kHdPartitions]) {
  if (!hd || hd->heads == 0 || hd->sectors_per_track == 0) return -1;
  const uint64_t cyl_bytes = uint64_t(hd->heads) * hd->sectors_per_track * 512;
  const int64_t c = int64_t((kPartition1Bytes + cyl_bytes - 1) / cyl_bytes);
  const int64_t d = (int64_t(hd->cylinders) - c - 5) / 3;
  if (d <= 0) return -1;
  layout[0] = {5, uint32_t(c + 4)};
  for (int k = 1; k < kHdPartitions; ++k)
    layout[k] = {layout[k - 1].end + 1, uint32_t(layout[k - 1].end + d)};
  return 0;
}

int partition_read(const hd_info_t* hd, hd_cyl_range_t layout[kHdPartitions]) {
  if (!hd || hd->heads == 0 || hd->sectors_per_track == 0) return HD_ERR_TABLE_OPEN;
  DevFd fd(board::dev_open(hd->dev_path, O_RDONLY));
  if (fd.get() < 0) {
    con_perror("partition_read");
    return HD_ERR_TABLE_OPEN;
  }
  uint8_t sector[512];
  size_t got = 0;
  // A read may return less than asked for or be interrupted by a signal, so it is repeated until
  // the sector is complete; the end of the device or another error leaves it short.
  while (got < sizeof sector) {
    ssize_t n = board::dev_read(fd.get(), sector + got, sizeof sector - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got != sizeof sector) {
    con_printf("partition read\n");
    return HD_ERR_TABLE_IO;
  }
  const uint64_t cyl = uint64_t(hd->heads) * hd->sectors_per_track;
  const bool signed_table = sector[510] == 0x55 && sector[511] == 0xAA;
  for (int i = 0; i < kHdPartitions; ++i) {
    const uint8_t* e = sector + kMbrEntries + 16 * i;
    const uint64_t first = proto::get_le32(e + 8), size = proto::get_le32(e + 12);
    // A missing signature or an empty entry gives 0-0, which cannot match a calculated range
    // because those start at 5 or above.
    if (!signed_table || size == 0) {
      layout[i] = {0, 0};
      continue;
    }
    // Converts sectors to 1-based cylinders, with the end inclusive. With 16065 sectors per
    // cylinder, first 64260 and size 208845 give 5 and 273104 / 16065 + 1 = 17, the first range of
    // partition_layout_calc.
    layout[i] = {uint32_t(first / cyl + 1), uint32_t((first + size - 1) / cyl + 1)};
  }
  return 0;
}

int partition_check(const hd_info_t* hd) {
  if (!hd) return -1;
  // Partition entries hold 32-bit sector numbers, so a larger disk cannot be described in full.
  if (hd->sectors > kHdMaxSectors) {
    con_printf("%s: larger than 2 TiB, not used\n", hd->dev_path);
    return -1;
  }
  // The comparison is made in whole cylinders. -2 says that the table could not be read, -1 that
  // it does not fit; disk_with_layout treats both as an invalid disk.
  hd_cyl_range_t calc[kHdPartitions], got[kHdPartitions];
  if (partition_layout_calc(hd, calc) != 0) return -1;
  if (partition_read(hd, got) != 0) return -2;
  for (int i = 0; i < kHdPartitions; ++i) {
    if (calc[i].start == got[i].start && calc[i].end == got[i].end) continue;
    con_printf("partition %d\n", i + 1);
    con_printf("calc ");
    con_printf("start = %d", int(calc[i].start));
    con_printf("\tend = %d\n", int(calc[i].end));
    con_printf("read ");
    con_printf("start = %d", int(got[i].start));
    con_printf("\tend = %d\n", int(got[i].end));
    return -1;
  }
  return 0;
}

int partition_rdwr(hd_info_t* hd) {
  if (!hd) return HD_ERR_NO_DISK;
  hd_cyl_range_t layout[kHdPartitions];
  // The size limit also keeps the first sector and the count within the 32 bits they are cast to
  // below.
  if (hd->sectors > kHdMaxSectors || partition_layout_calc(hd, layout) != 0) {
    con_printf("%s: no partition table for this disk\n", hd->dev_path);
    return HD_ERR_TABLE_IO;
  }
  const uint64_t heads = hd->heads, spt = hd->sectors_per_track, cyl = heads * spt;
  // The sector is built from zeros, not from what is on the disk, so boot code and old entries are
  // overwritten.
  uint8_t sector[512] = {};
  sector[510] = 0x55;
  sector[511] = 0xAA;
  for (int i = 0; i < kHdPartitions; ++i) {
    uint8_t* e = sector + kMbrEntries + 16 * i;
    // Ranges are 1-based and include their end, hence the - 1 for the start alone: 5-17 with 16065
    // sectors per cylinder becomes first 64260 and count 17 * 16065 - 64260 = 208845.
    const uint64_t first = uint64_t(layout[i].start - 1) * cyl;
    const uint64_t count = uint64_t(layout[i].end) * cyl - first;
    e[0] = 0;
    // 0x82 is the Linux swap type, for the partition hd_format may use as swap; 0x83 is an
    // ordinary Linux partition.
    e[4] = i == 0 ? 0x82 : 0x83;
    chs(e + 1, first, heads, spt);
    chs(e + 5, first + count - 1, heads, spt);
    proto::put_le32(e + 8, uint32_t(first));
    proto::put_le32(e + 12, uint32_t(count));
  }
  DevFd fd(board::dev_open(hd->dev_path, O_RDWR));
  if (fd.get() < 0) {
    con_perror("partition_rdwr\n");
    return HD_ERR_TABLE_OPEN;
  }
  if (board::dev_write(fd.get(), sector, sizeof sector) != ssize_t(sizeof sector)) {
    con_printf("partition write error\n");
    return HD_ERR_TABLE_IO;
  }
  // A table the disk does not keep is not written: the disk is not made
  // as if it were.
  if (fs_fsync(fd.get()) != 0) {
    con_perror("partition table sync");
    return HD_ERR_TABLE_IO;
  }
  // By now the table is on the disk. The two requests make the kernel drop its cached blocks and
  // read the new table; if either fails, the kernel may still work with the old partitions, so
  // each has its own error code.
  if (board::dev_ioctl(fd.get(), BLKFLSBUF, nullptr, 0) != 0) {
    con_perror("BLKFLSBUF failed");
    return HD_ERR_FLUSH;
  }
  if (board::dev_ioctl(fd.get(), BLKRRPART, nullptr, 0) != 0) {
    con_perror("BLKRRPART failed");
    return HD_ERR_REREAD;
  }
  return core::sh_mdev();
}

// ---- USB disks ------------------------------------------------------------------

int usb_hd_init() {
  std::lock_guard<std::mutex> lk(g_usb_lock);
  // Just the records are forgotten; nothing is unmounted.
  for (auto& e : g_usb) e = usb_hd_info_t{};
  return 0;
}

int usb_hd_present(int slot) {
  if (slot < 0 || slot >= kUsbMaxDisks) return 0;
  std::lock_guard<std::mutex> lk(g_usb_lock);
  usb_hd_info_t& e = g_usb[slot];
  if (e.dev_path[0] == '\0') return 0;
  // The name must still belong to the host noted at the scan. A disk plugged in again under the
  // same name but on another host counts as gone, and clearing its record frees the slot for
  // usb_hd_scan.
  if (std::strncmp(e.dev_path, "/dev/", 5) == 0 && core::blk_get_scsi_host(e.dev_path + 5) == int(e.host)) return 1;
  e = usb_hd_info_t{};
  return 0;
}

int usb_part_mount(const char* device, const char* dir) {
  core::sh_umount_dev(device);
  core::sh_mkdir(dir);
  // The order matters: a FAT volume would also mount as msdos, which loses long file names, so
  // vfat is tried first. The number beside the type is the return value, and 0 means that none of
  // them fitted.
  static const std::pair<const char*, int> types[] = {{"vfat", 2}, {"msdos", 1}, {"ext3", 4}};
  for (auto& [type, result] : types)
    if (core::sh_mount(type, device, dir, 0) == 0) return result;
  return 0;
}

namespace {

// Measures the mounted partitions again. Where statfs fails, the old figures stay and still count
// towards the total. The callers pass their own copy, so a slow disk does not hold up the USB
// lock.
void usb_refresh(usb_hd_info_t& e) {
  uint32_t total = 0;
  for (int i = 0; i < e.part_count && i < kUsbMaxPartitions; ++i) {
    usb_part_t& p = e.part[i];
    if (!p.mounted) continue;
    uint32_t used = 0, free_mb = 0;
    if (statfs_mb(p.mount_dir, &used, &free_mb, true)) {
      p.used = used;
      p.free = free_mb;
    }
    total += p.used + p.free;
  }
  e.total = total;
}

}  // namespace

// Works in stages: drop the records of disks that have gone, enter new ones from
// "/proc/partitions", mount their partitions without the lock, then build the mask. Disks already
// known keep their records and mounts.
int usb_hd_scan(int* mask) {
  for (int s = 0; s < kUsbMaxDisks; ++s) usb_hd_present(s);
  std::string table;
  if (board::dev_read_text("/proc/partitions", table) != 0) return -1;
  std::istringstream lines(table);
  std::vector<int> fresh;  // slots of the disks new in this scan
  int current = -1;        // the new disk that partition lines belong to
  bool full = false;
  std::string line;
  // Must be called with the USB lock held. A disk for which no partition line followed is entered
  // as a single partition under its own name, so a stick formatted without a partition table can
  // be mounted too.
  auto finish_current = [&] {
    if (current < 0) return;
    usb_hd_info_t& e = g_usb[current];
    if (e.part_count == 0) {
      copy_text(e.part[0].name, sizeof e.part[0].name, e.dev_path + 5);
      e.part_count = 1;
    }
    current = -1;
  };
  while (!full && std::getline(lines, line)) {
    char name[32];
    if (!partitions_line(line.c_str(), name) || !std::strstr(name, "sd")) continue;
    std::lock_guard<std::mutex> lk(g_usb_lock);
    if (!ends_in_digit(name)) {
      // Closes the disk before this one. If the new line is a SATA disk or one already known,
      // current stays -1 and the partition lines after it are passed over.
      finish_current();
      const std::string path = fmt("/dev/%s", name);
      int host = core::blk_get_scsi_host(name);
      if (host < kHdSataHosts) continue;
      bool known = false;
      for (auto& e : g_usb)
        if (path == e.dev_path) known = true;
      if (known) continue;
      int slot = -1;
      for (int s = 0; s < kUsbMaxDisks && slot < 0; ++s)
        if (g_usb[s].dev_path[0] == '\0') slot = s;
      // Stops reading the table, but the disks entered so far are still mounted and shown in the
      // mask before the error is returned.
      if (slot < 0) {
        full = true;
        break;
      }
      usb_hd_info_t& e = g_usb[slot];
      e = usb_hd_info_t{};
      copy_text(e.dev_path, sizeof e.dev_path, path.c_str());
      e.state = USB_STATE_FOUND;
      e.host = uint32_t(host);
      core::blk_get_model(name, e.vendor, e.model);
      fresh.push_back(slot);
      current = slot;
    } else if (current >= 0) {
      usb_hd_info_t& e = g_usb[current];
      // A partition belongs to the disk when its name begins with the disk's, as "sdb1" does with
      // "sdb". Partitions beyond kUsbMaxPartitions are left out.
      if (std::strncmp(name, e.dev_path + 5, std::strlen(e.dev_path + 5)) == 0 && e.part_count < kUsbMaxPartitions) {
        copy_text(e.part[e.part_count].name, sizeof e.part[0].name, name);
        ++e.part_count;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_usb_lock);
    finish_current();
  }

  if (!fresh.empty()) {
    core::sh_mdev();
    for (int slot : fresh) {
      usb_hd_info_t copy;
      {
        std::lock_guard<std::mutex> lk(g_usb_lock);
        copy = g_usb[slot];
      }
      bool known_space = false;
      for (int i = 0; i < copy.part_count; ++i) {
        usb_part_t& p = copy.part[i];
        const std::string dev = fmt("/dev/%s", p.name), dir = fmt("/mnt/%s", p.name);
        if (usb_part_mount(dev.c_str(), dir.c_str()) > 0) {
          copy_text(p.mount_dir, sizeof p.mount_dir, dir.c_str());
          p.mounted = 1;
          uint32_t used = 0, free_mb = 0;
          if (statfs_mb(p.mount_dir, &used, &free_mb, true)) {
            p.used = used;
            p.free = free_mb;
            known_space = true;
          }
        } else {
          p.mount_dir[0] = '\0';
          con_printf("mount usb hd partition fail\n");
        }
      }
      usb_refresh(copy);
      // At least one partition must have given its space; otherwise the disk stays in the state
      // USB_STATE_FOUND.
      if (known_space) copy.state = USB_STATE_READY;
      std::lock_guard<std::mutex> lk(g_usb_lock);
      // The slot may have been cleared or given to another disk while the lock was free for
      // mounting, so the copy is stored only if the path still agrees.
      if (std::strcmp(g_usb[slot].dev_path, copy.dev_path) == 0) g_usb[slot] = copy;
    }
  }

  int m = 0;
  {
    std::lock_guard<std::mutex> lk(g_usb_lock);
    // Bit s stands for slot s: disks in slots 0 and 2 give 5.
    for (int s = 0; s < kUsbMaxDisks; ++s)
      if (g_usb[s].dev_path[0] != '\0') m |= 1 << s;
  }
  if (mask) *mask = m;
  if (full) {
    con_printf("usb hd record full!\n");
    return USB_ERR_TABLE_FULL;
  }
  return 0;
}

int usb_hd_info_get(int slot, usb_hd_info_t* out) {
  // Asks for the disk's presence first, which also clears a stale record. The fresh space figures
  // go to the caller's copy, while the table keeps those of the scan.
  if (!out || !usb_hd_present(slot)) return -1;
  {
    std::lock_guard<std::mutex> lk(g_usb_lock);
    *out = g_usb[slot];
  }
  usb_refresh(*out);
  return 0;
}

int usb_hd_umount(int slot) {
  if (slot < 0 || slot >= kUsbMaxDisks) return -1;
  usb_hd_info_t copy;
  {
    std::lock_guard<std::mutex> lk(g_usb_lock);
    copy = g_usb[slot];
  }
  int first_failure = 0;
  // The remaining partitions are tried even after one fails. The record is cleared when all
  // unmounts succeed; a disk left plugged in then counts as new and is mounted again by the next
  // usb_hd_scan.
  for (int i = 0; i < copy.part_count && i < kUsbMaxPartitions; ++i) {
    if (!copy.part[i].mounted) continue;
    int r = core::sh_umount(copy.part[i].mount_dir);
    if (r != 0 && first_failure == 0) first_failure = r;
  }
  if (first_failure != 0) return first_failure;
  std::lock_guard<std::mutex> lk(g_usb_lock);
  if (std::strcmp(g_usb[slot].dev_path, copy.dev_path) == 0) g_usb[slot] = usb_hd_info_t{};
  return 0;
}

}  // namespace kiv::media
