#include "media/rec_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/fs_sync.h"
#include "base/own_file.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "core/sysvars.h"
#include "media/hd.h"
#include "media/kif.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"

namespace kiv::media {

using proto::get_le16;
using proto::get_le32;
using proto::put_le16;
using proto::put_le32;

// ---- records ------------------------------------------------------------------

void rec_slot_encode(const rec_slot_t& in, uint8_t* out) { proto::rec_search_row_encode(in, out); }

void rec_slot_decode(const uint8_t* in, rec_slot_t& out) { out = proto::rec_search_row_decode(in); }

void rec_log_head_encode(const rec_log_head_t& in, uint8_t* out) {
  std::memcpy(out, in.magic, 6);
  put_le16(out + 6, in.version);
  put_le32(out + 8, in.wrapped);
  put_le32(out + 12, in.next_id);
  put_le32(out + 16, in.first_start);
  put_le32(out + 20, in.newest_start);
  put_le32(out + 24, in.first_set);
  put_le32(out + 28, in.file_cnt);
  put_le32(out + 32, in.first_id);
  put_le32(out + 36, in.newest_id);
}

void rec_log_head_decode(const uint8_t* in, rec_log_head_t& out) {
  std::memcpy(out.magic, in, 6);
  out.version = get_le16(in + 6);
  out.wrapped = get_le32(in + 8);
  out.next_id = get_le32(in + 12);
  out.first_start = get_le32(in + 16);
  out.newest_start = get_le32(in + 20);
  out.first_set = get_le32(in + 24);
  out.file_cnt = get_le32(in + 28);
  out.first_id = get_le32(in + 32);
  out.newest_id = get_le32(in + 36);
}

rec_log_head_t rec_log_head_fresh() {
  rec_log_head_t h;
  std::memcpy(h.magic, kRecLogMagic, sizeof h.magic);
  h.version = 1;
  return h;
}

namespace {

constexpr size_t kDlOpen = 236;
constexpr size_t kDlSlots = 396;
constexpr size_t kDlReadOnly = 1356;
static_assert(kDlOpen + kRecChannels * kRecTypes * 4 == kDlSlots);
static_assert(kDlSlots + kRecChannels * kRecTypes * kRecSlotUsed == kDlReadOnly);
static_assert(kDlReadOnly + 4 == kDiskLogSize);

// A fixed text field: copied up to its size, always terminated in memory.
void text_in(char* dst, size_t size, const uint8_t* src) {
  size_t n = 0;
  while (n + 1 < size && src[n] != 0) ++n;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

void text_out(uint8_t* dst, size_t size, const char* src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src, strnlen(src, size - 1));
}

}  // namespace

void disk_log_encode(const disk_log_t& in, uint8_t* out) {
  std::memset(out, 0, kDiskLogSize);
  out[0] = in.not_current;
  out[1] = in.reserved;
  out[2] = in.disk;
  out[3] = in.partition;
  text_out(out + 4, sizeof in.mount_dir, in.mount_dir);
  text_out(out + 36, sizeof in.identity, in.identity);
  for (int c = 0; c < kRecChannels; ++c)
    for (int t = 0; t < kRecTypes; ++t) {
      put_le32(out + kDlOpen + 4 * (c * kRecTypes + t), in.open[c][t]);
      rec_slot_encode(in.slot[c][t], out + kDlSlots + kRecSlotUsed * (c * kRecTypes + t));
    }
  put_le32(out + kDlReadOnly, in.read_only);
}

void disk_log_decode(const uint8_t* in, disk_log_t& out) {
  out.not_current = in[0];
  out.reserved = in[1];
  out.disk = in[2];
  out.partition = in[3];
  text_in(out.mount_dir, sizeof out.mount_dir, in + 4);
  text_in(out.identity, sizeof out.identity, in + 36);
  for (int c = 0; c < kRecChannels; ++c)
    for (int t = 0; t < kRecTypes; ++t) {
      out.open[c][t] = get_le32(in + kDlOpen + 4 * (c * kRecTypes + t));
      rec_slot_decode(in + kDlSlots + kRecSlotUsed * (c * kRecTypes + t), out.slot[c][t]);
    }
  out.read_only = get_le32(in + kDlReadOnly);
}

bool rec_index_cmp_start(const rec_index_t& a, const rec_index_t& b) { return a.start < b.start; }
bool rec_index_cmp_start_desc(const rec_index_t& a, const rec_index_t& b) { return a.start > b.start; }

// ---- state --------------------------------------------------------------------

namespace {

rec_state_t g_state;
std::mutex g_mutex;
// The index files' own lock, one per disk: it keeps the writes of the
// disk's rec.log and disk.log in order. Each write takes the image's bytes
// as they are when it is made, under this lock, so that a file ends as its
// image does whatever order the threads that changed it came in. It is held
// across a write (and the mount of partition 0 before it), never across a
// sync, and never waited for with the record mutex held: a disk that is
// slow to write or to sync holds up only the threads that write its index
// files, never one that reads the index.
std::mutex g_file_lock[kRecMaxDisks];
// Slots changed in the image whose write waits for their disk's file lock
// (playback's marks, which never wait for a disk): the next thread that
// holds the lock writes them (under the record mutex).
std::set<uint32_t> g_pending[kRecMaxDisks];
std::mutex g_notify_lock;
rec_notify_fn g_notify;
rec_event_fn g_event;
rec_fault_fn g_fault;
// The recordings whose removal failed and was told (disk, slot id, name
// time): each is told once, however many deletion runs find it again.
std::set<std::tuple<int, uint32_t, uint32_t>> g_removal_told;
// Closes on their way: (disk, slot id) -> closes sent and not finished.
std::mutex g_closing_lock;
std::map<std::pair<int, uint32_t>, int> g_closing;

// How many hold each slot's recording for playback (the local playback, a
// network playback, a download): the in-playback flag stays while any of
// them does. Keyed by disk << 16 | slot id; guarded by g_mutex; never on
// the disk (the flag in rec.log is cleared at the next start).
std::map<uint32_t, int> g_play_holds;

void notify(uint16_t module, uint32_t tag, uint16_t op) {
  rec_notify_fn fn;
  {
    std::lock_guard<std::mutex> lk(g_notify_lock);
    fn = g_notify;
  }
  if (fn) fn(module, tag, op);
}

void report_event(uint32_t code, int disk) {
  rec_event_fn fn;
  {
    std::lock_guard<std::mutex> lk(g_notify_lock);
    fn = g_event;
  }
  if (fn) fn(code, uint16_t(disk));
}

bool disk_ok(int disk) { return disk >= 0 && disk < rec_disk_count(); }

std::string error_text(int err) { return std::strerror(err); }
bool rec_part_ok(int p) { return p >= 1 && p < kRecPartitions; }

hd_info_t* hd_of(int disk) {
  hd_info_t* hd = nullptr;
  return hd_info_get(&hd, disk) == 0 ? hd : nullptr;
}

uint8_t* slot_bytes(int disk, unsigned id) {
  return g_state.image.data() + size_t(disk) * kRecLogSize + kRecFirstSlot + size_t(id) * kRecSlotSize;
}

uint32_t part_free(int disk, int p) { return rec_partition_free_mb(disk, p); }

// A recording partition that can take recordings: sound, with more free
// space than its room.
bool part_takes_recordings(int disk, int p) {
  hd_info_t* hd = hd_of(disk);
  return hd && rec_part_ok(p) && !rec_partition_damaged(hd, p) && part_free(disk, p) > rec_partition_room_mb(disk, p);
}

bool read_only(int disk) { return g_state.disk_log[disk].read_only != 0; }

std::string host(const std::string& target) { return root_path(target); }

std::string partition0_file(int disk, const char* name) {
  hd_info_t* hd = hd_of(disk);
  if (!hd) return "";
  return std::string(hd->part[0].mount_dir) + "/" + name;
}

// Partition 0 holds rec.log and disk.log: mounted before they are touched.
void mount_partition0(int disk) {
  hd_info_t* hd = hd_of(disk);
  if (hd && !hd->part[0].mounted) hd_partition_mount(disk, 0, 1, 0);
}

bool write_all_at(int fd, const uint8_t* data, size_t len, off_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
    off += n;
  }
  return true;
}

size_t read_all_at(int fd, uint8_t* data, size_t len, off_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, data + got, len - got, off + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

// Opens rec.log or disk.log (a target path), never through a link. A name
// there that is no file of its own (a link, a device, a hard link to a
// file elsewhere) is not the index's: asked to create the file, the name is
// removed first (what it leads to is never touched) and the file made
// afresh. The descriptor, or -1 (errno ELOOP for such a name).
int open_index_file(const std::string& target, int flags) {
  if (target.empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::string path = host(target);
  int fd = open_own_file(path, flags, 0644);
  if (fd < 0 && errno == ELOOP && (flags & O_CREAT)) {
    con_printf("%s is not a file of its own (a link?): removed, what it leads to untouched\n", target.c_str());
    if (::unlink(path.c_str()) == 0) fd = open_own_file(path, flags, 0644);
    else errno = ELOOP;
  }
  return fd;
}

// Writes bytes of rec.log through (under the disk's file lock, never the
// record mutex: a partition 0 that is not mounted is mounted first, through
// the tools server). 0; 1 when the file cannot be opened; -1 when the write
// fails.
int rec_log_write(int disk, off_t off, const uint8_t* data, size_t len) {
  mount_partition0(disk);
  const std::string path = partition0_file(disk, "rec.log");
  UniqueFd fd(open_index_file(path, O_RDWR));
  if (!fd) {
    con_printf("Cannot open output file.\n");
    return 1;
  }
  if (!write_all_at(fd.get(), data, len, off)) {
    con_perror("rec.log write");
    return -1;
  }
  return 0;
}

// Writes `len` bytes of the disk's rec.log image at `off` through, as the
// image holds them now (the caller holds the disk's file lock). As
// rec_log_write.
int image_write(int disk, size_t off, size_t len) {
  uint8_t bytes[kRecHeadSize > kRecSlotUsed ? kRecHeadSize : kRecSlotUsed];
  if (len > sizeof bytes) return -1;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::memcpy(bytes, g_state.image.data() + size_t(disk) * kRecLogSize + off, len);
    if (off >= kRecFirstSlot) g_pending[disk].erase(uint32_t((off - kRecFirstSlot) / kRecSlotSize));
  }
  return rec_log_write(disk, off_t(off), bytes, len);
}

size_t slot_offset(unsigned id) { return kRecFirstSlot + size_t(id) * kRecSlotSize; }

// Writes the slots whose writes wait, when the disk's file lock is free
// now; a thread that finds it held leaves them to its holder, which looks
// again once it has let go (write_locked).
void write_pending(int disk) {
  for (;;) {
    std::unique_lock<std::mutex> fl(g_file_lock[disk], std::try_to_lock);
    if (!fl.owns_lock()) return;
    std::vector<uint32_t> ids;
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      ids.assign(g_pending[disk].begin(), g_pending[disk].end());
    }
    if (ids.empty()) return;
    for (uint32_t id : ids) image_write(disk, slot_offset(id), kRecSlotUsed);
  }
}

// A write of the image through, with the disk's file lock held (waited
// for), then the waiting slots' writes. As rec_log_write.
int write_locked(int disk, size_t off, size_t len) {
  int r;
  {
    std::lock_guard<std::mutex> fl(g_file_lock[disk]);
    r = image_write(disk, off, len);
  }
  write_pending(disk);
  return r;
}

// The working header into the image (under the record mutex).
void head_to_image(int disk, const rec_log_head_t& head) {
  rec_log_head_encode(head, g_state.image.data() + size_t(disk) * kRecLogSize);
}

int head_write(int disk) { return write_locked(disk, 0, kRecHeadSize) == 0 ? 0 : -1; }

// Writes the disk's disk.log image through as a whole file, as the image
// holds it when the file is written (under the disk's file lock), and syncs
// it (after the lock: a slow sync holds up no other write). 0, -1 when it
// cannot be opened (printed), -2 when the write fails (printed with
// `what`), -3 when it or (a file made) its folder is not synced.
int disk_log_put(int disk, bool create, const char* what) {
  std::string path;
  UniqueFd fd;
  int write_err = 0;
  {
    std::lock_guard<std::mutex> fl(g_file_lock[disk]);
    mount_partition0(disk);
    path = partition0_file(disk, "disk.log");
    fd.reset(open_index_file(path, O_RDWR | (create ? O_CREAT | O_TRUNC : 0)));
    if (!fd) {
      con_printf(create ? "Cannot create file.\n" : "Cannot open disk file.\n");
      return -1;
    }
    uint8_t bytes[kDiskLogSize];
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      disk_log_encode(g_state.disk_log[disk], bytes);
    }
    if (!write_all_at(fd.get(), bytes, sizeof bytes, 0)) write_err = errno;
  }
  if (write_err != 0) {
    con_printf("%s", what);
    rec_disk_fault(disk, "disk.log " + path + " could not be written (" + error_text(write_err) + ")");
    return -2;
  }
  // disk.log names the files being written: it reaches the disk each time
  // it changes (a made file, its name too). A disk that does not keep it is
  // a disk error, not a written disk.log.
  if (fs_fsync(fd.get()) != 0) {
    const int err = errno;
    rec_disk_fault(disk, "disk.log " + path + " could not be synced (" + error_text(err) + ")");
    return -3;
  }
  if (create && fs_sync_folder_of(host(path)) != 0) {
    const int err = errno;
    rec_disk_fault(disk, "the folder of disk.log " + path + " could not be synced (" + error_text(err) + ")");
    return -3;
  }
  return 0;
}

// A fresh disk.log for a disk.
disk_log_t disk_log_fresh(int disk, uint8_t not_current) {
  disk_log_t dl;
  dl.not_current = not_current;
  if (hd_info_t* hd = hd_of(disk)) std::snprintf(dl.identity, sizeof dl.identity, "%s", hd->identity);
  return dl;
}

// A slot whose recording is gone: free, its times and size cleared (its
// id, channel, location and name time stay).
void slot_forget(rec_slot_t& slot) {
  slot.flags = 0;
  slot.size = 0;
  slot.start = slot.end = 0;
}

// What the start's check makes of a recording file.
enum class FileCheck {
  whole,    // a recording (repaired if need be) with a readable picture
  removed,  // no recording, no readable picture, or a name that leads elsewhere: removed
  left,     // it could not be read: left as it is, and so is its slot
};

// What a whole recording holds, once checked.
struct FileFacts {
  uint32_t size = 0;
  uint64_t seconds = 0;   // its video's length: samples x scale / rate
  uint32_t format = 0;    // the video stream's resolution index
  kif_scan_info scan;
};

// Checks a recording file (a target path) with kif_file_scan, which
// completes a file left open and cuts one that lost its tail to the samples
// that are there. A name that is no file of its own (a link) is removed,
// never what it leads to; a file that holds no video sample is removed; a
// failure to read removes nothing.
FileCheck check_recording(const std::string& target, FileFacts& facts) {
  facts = FileFacts{};
  const int r = kif_file_scan(host(target).c_str(), &facts.scan);
  if (r == KIF_SCAN_UNREADABLE) {
    con_printf("rec: %s could not be read: left as it is\n", target.c_str());
    return FileCheck::left;
  }
  if (r == KIF_SCAN_NOT_OWN) {
    const bool gone = rec_remove_recording(target) == 0;
    con_printf("rec: %s is not a recording file of its own (a link?): %s, what it leads to untouched\n",
               target.c_str(), gone ? "removed" : "cannot be removed");
    return FileCheck::removed;
  }
  if (r != KIF_SCAN_OK) {
    rec_remove_recording(target);  // its companion files
    return FileCheck::removed;
  }
  if (facts.scan.video_samples <= 0) {
    con_printf("rec: %s holds no readable picture: removed\n", target.c_str());
    rec_remove_recording(target);
    return FileCheck::removed;
  }
  const kif_scan_info& k = facts.scan;
  facts.size = uint32_t(std::min<int64_t>(std::max<int64_t>(k.size, 0), 0xFFFFFFFF));
  if (k.video_rate > 0) facts.seconds = uint64_t(k.video_samples) * k.video_scale / k.video_rate;
  facts.format = k.video_format;
  if (k.cut_short)
    con_printf("rec: %s ended early: cut to its %lld readable video samples of %lld\n", target.c_str(),
               static_cast<long long>(k.video_samples), static_cast<long long>(k.samples_named));
  return FileCheck::whole;
}

uint32_t end_time(uint32_t start, uint64_t seconds) {
  const uint64_t end = uint64_t(start) + seconds;
  return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
}

std::string name_of(int channel, uint32_t t) {
  char name[kRecNameSize];
  time_t tt = time_t(t);
  if (info2name(channel, &tt, name) != 0) return "";
  return name;
}

}  // namespace

rec_state_t& rec_state() { return g_state; }
std::mutex& rec_mutex() { return g_mutex; }

void rec_index_init() {
  std::lock_guard<std::mutex> lk(g_mutex);
  rec_state_t& s = g_state;
  s.image.assign(size_t(kRecMaxDisks) * kRecLogSize, 0);
  for (auto& h : s.head) h = rec_log_head_t{};
  for (auto& d : s.disk_log) d = disk_log_t{};
  s.index.clear();
  s.index.reserve(size_t(kRecMaxDisks) * MAX_REC_MSG_NUM);
  s.index_ready = false;
  for (auto& p : g_pending) p.clear();
  std::memset(s.part_cnt, 0, sizeof s.part_cnt);
  s.curr_hd = 0;
  s.curr_partition = 1;
  s.next_hd = s.next_partition = -1;
  s.change_pending = false;
  s.deleting = false;
  g_removal_told.clear();
  {
    std::lock_guard<std::mutex> lk(g_closing_lock);
    g_closing.clear();
  }
  for (auto& u : s.hd_users) u = 0;
  g_play_holds.clear();
  for (int c = 0; c < kRecChannels; ++c) {
    s.ch_entry[c] = -1;
    s.ch_type[c] = -1;
  }
}

int rec_disk_count() { return std::min(hd_count(), kRecMaxDisks); }

void rec_close_sent(int disk, uint32_t id) {
  std::lock_guard<std::mutex> lk(g_closing_lock);
  g_closing[{disk, id}] += 1;
}

void rec_close_done(int disk, uint32_t id) {
  std::lock_guard<std::mutex> lk(g_closing_lock);
  const auto it = g_closing.find({disk, id});
  if (it != g_closing.end() && --it->second <= 0) g_closing.erase(it);
}

bool rec_close_pending(int disk, uint32_t id) {
  std::lock_guard<std::mutex> lk(g_closing_lock);
  return g_closing.count({disk, id}) != 0;
}

void rec_index_set_notify(rec_notify_fn fn) {
  std::lock_guard<std::mutex> lk(g_notify_lock);
  g_notify = std::move(fn);
}

void rec_index_set_event(rec_event_fn fn) {
  std::lock_guard<std::mutex> lk(g_notify_lock);
  g_event = std::move(fn);
}

void rec_index_set_fault(rec_fault_fn fn) {
  std::lock_guard<std::mutex> lk(g_notify_lock);
  g_fault = std::move(fn);
}

namespace {

// The place of a disk error on the console: the disk and the kind of error,
// which is what the words say without the paths and the reason they name
// ("rec.log  could not be synced"). Each is a place of its own under the
// console's limit: a flood of one disk's errors of one kind is folded under
// its own example, never another disk's or another kind's.
std::string fault_place(int disk, const std::string& what) {
  std::string kind = "hd[" + std::to_string(disk) + "]:";
  for (size_t at = 0; at < what.size();) {
    size_t end = what.find(' ', at);
    if (end == std::string::npos) end = what.size();
    if (what[at] == '(') break;  // the reason, at the end
    kind += ' ';
    if (what[at] != '/') kind.append(what, at, end - at);
    at = end + 1;
  }
  return kind;
}

}  // namespace

void rec_disk_fault(int disk, const std::string& what) {
  con_printf_at(nullptr, fault_place(disk, what), "hd[%d]: %s: disk error\n", disk, what.c_str());
  rec_fault_fn fn;
  {
    std::lock_guard<std::mutex> lk(g_notify_lock);
    fn = g_fault;
  }
  if (fn) fn(disk);
}

int64_t rec_partition_file_limit(int disk, int partition) {
  hd_info_t* hd = hd_of(disk);
  if (!hd || partition < 0 || partition >= kHdPartitions) return -10;
  const int64_t capacity = int64_t(hd->part[partition].used) + int64_t(hd->part[partition].free);
  return capacity / 6 - 10;
}

uint32_t rec_partition_room_mb(int disk, int partition) {
  hd_info_t* hd = hd_of(disk);
  if (!hd || partition < 0 || partition >= kHdPartitions) return kRecPartitionRoomMb;
  const uint64_t capacity = uint64_t(hd->part[partition].used) + uint64_t(hd->part[partition].free);
  // A partition never measured keeps the full figure: it takes nothing,
  // and a deletion run does not stop at it.
  if (capacity == 0) return kRecPartitionRoomMb;
  return uint32_t(std::clamp<uint64_t>(capacity / kRecPartitionRoomShare, 1, kRecPartitionRoomMb));
}

uint32_t rec_partition_free_mb(int disk, int partition) {
  hd_info_t* hd = hd_of(disk);
  return hd && partition >= 0 && partition < kHdPartitions ? hd->part[partition].free : 0;
}

bool rec_partition_damaged(const hd_info_t* hd, int partition) {
  return hd && partition >= 0 && partition < kHdPartitions && partition < hd->part_count &&
         hd->part[partition].fs_state == FS_STATUS_ERROR;
}

uint8_t rec_damaged_partitions(const hd_info_t* hd) {
  uint8_t mask = 0;
  for (int p = 0; p < kHdPartitions; ++p)
    if (rec_partition_damaged(hd, p)) mask = uint8_t(mask | 1u << p);
  return mask;
}

int rec_first_sound_partition(const hd_info_t* hd) {
  if (!hd) return -1;
  for (int p = 1; p < std::min<int>(hd->part_count, kRecPartitions); ++p)
    if (!rec_partition_damaged(hd, p)) return p;
  return -1;
}

bool rec_disk_usable(const hd_info_t* hd) {
  return hd && hd->valid && !rec_partition_damaged(hd, 0) && rec_first_sound_partition(hd) > 0;
}

int info2name(int channel, const time_t* t, char* name) {
  if (!t || !name || channel < 0 || channel >= kRecChannels) return -1;
  struct tm tm;
  if (!localtime_r(t, &tm)) return -1;
  const long year = long(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return -1;
  char text[64];
  std::snprintf(text, sizeof text, "%02d%04ld%02d%02d%02d%02d%02d.kif", channel, year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const size_t n = strnlen(text, kRecNameSize - 1);
  std::memcpy(name, text, n);
  name[n] = '\0';
  return 0;
}

std::string rec_file_path(int disk, int partition, int channel, uint32_t name_time) {
  hd_info_t* hd = hd_of(disk);
  if (!hd || disk >= kRecMaxDisks || !rec_part_ok(partition)) return "";
  std::string name = name_of(channel, name_time);
  if (name.empty()) return "";
  return std::string(hd->part[partition].mount_dir) + "/" + name;
}

int rec_remove_recording(const std::string& target) {
  const std::string path = host(target);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    // A recording that is still there keeps its companion files: they
    // are what a repair of it starts from.
    if (err == ENOENT)
      for (int n = 0; n < kKifMaxStreams; ++n) ::unlink(kif_companion_path(path, n).c_str());
    errno = err;
    return -1;
  }
  for (int n = 0; n < kKifMaxStreams; ++n) ::unlink(kif_companion_path(path, n).c_str());
  return 0;
}

int rec_file_measure(int disk, const rec_slot_t& slot, uint32_t* size) {
  const int p = rec_loc_partition(slot.location);
  const std::string path = rec_file_path(disk, p, slot.channel, slot.name_time);
  // A partition that is not mounted says nothing of its files.
  if (path.empty() || rec_hd_partition_prepare(disk, p) != 0) return 0;
  FileFacts facts;
  switch (check_recording(path, facts)) {
    case FileCheck::whole:
      *size = facts.size;
      return 1;
    case FileCheck::removed:
      return -1;
    case FileCheck::left:
      break;
  }
  return 0;
}

// ---- slots and headers ------------------------------------------------------------

int rec_index_get(int disk, unsigned id, rec_slot_t* out) {
  if (!out) {
    con_printf("Invalid rec ptr!\n");
    return -1;
  }
  if (id >= MAX_REC_MSG_NUM) {
    con_printf("Invalid position id %d!\n", int(id));
    return -1;
  }
  if (disk < 0 || disk >= kRecMaxDisks || g_state.image.empty()) return -1;
  std::lock_guard<std::mutex> lk(g_mutex);
  rec_slot_decode(slot_bytes(disk, id), *out);
  return 0;
}

std::vector<rec_index_t> rec_index_snapshot() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_state.index;
}

bool rec_index_is_open_file(int disk, unsigned id, int channel) {
  if (disk < 0 || disk >= kRecMaxDisks || channel < 0 || channel >= kRecChannels) return false;
  std::lock_guard<std::mutex> lk(g_mutex);
  const disk_log_t& dl = g_state.disk_log[disk];
  for (int t = 0; t < kRecTypes; ++t)
    if (dl.open[channel][t] == 1 && dl.slot[channel][t].id == id) return true;
  return false;
}

int rec_index_set(int disk, unsigned id, const rec_slot_t* slot) {
  if (!slot) {
    con_printf("Invalid rec ptr!\n");
    return -1;
  }
  if (id > MAX_REC_MSG_NUM - 1) {
    con_printf("Invalid position id %d!\n", int(id));
    return -1;
  }
  if (!rec_part_ok(rec_loc_partition(slot->location))) {
    con_printf("++++ Invalid PARTITIONID id %d!\n", rec_loc_partition(slot->location));
    return -1;
  }
  if (!disk_ok(disk) || g_state.image.empty()) return -1;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    rec_slot_encode(*slot, slot_bytes(disk, id));
  }
  return write_locked(disk, slot_offset(id), kRecSlotUsed) == 0 ? 0 : -1;
}

int rec_index_write(int disk, unsigned id) {
  if (id >= MAX_REC_MSG_NUM || !disk_ok(disk) || g_state.image.empty()) return -1;
  return write_locked(disk, slot_offset(id), kRecSlotUsed) == 0 ? 0 : -1;
}

namespace {

// How a slot changed in the image reaches rec.log.
enum class SlotWrite {
  image_only,  // with a later write of the slot
  through,     // now, the disk's file lock waited for
  behind,      // now when the file lock is free, else by the thread that holds it
};

int change_slot(int disk, unsigned id, const std::function<bool(rec_slot_t&)>& change, SlotWrite write) {
  if (!change || id >= MAX_REC_MSG_NUM || !disk_ok(disk) || g_state.image.empty()) return -1;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    uint8_t* p = slot_bytes(disk, id);
    rec_slot_t slot;
    rec_slot_decode(p, slot);
    if (!change(slot)) return 1;
    if (!rec_part_ok(rec_loc_partition(slot.location))) {
      con_printf("++++ Invalid PARTITIONID id %d!\n", rec_loc_partition(slot.location));
      return -1;
    }
    rec_slot_encode(slot, p);
    if (write == SlotWrite::behind) g_pending[disk].insert(uint32_t(id));
  }
  if (write == SlotWrite::through) return write_locked(disk, slot_offset(id), kRecSlotUsed) == 0 ? 0 : -1;
  if (write == SlotWrite::behind) write_pending(disk);
  return 0;
}

}  // namespace

int rec_index_change(int disk, unsigned id, const std::function<bool(rec_slot_t&)>& change, bool write_through) {
  return change_slot(disk, id, change, write_through ? SlotWrite::through : SlotWrite::image_only);
}

// The mark is made in the image at once, and written to rec.log without
// waiting for the disk: playback never waits behind another thread's
// write of the index files.
int rec_index_mark_playing(int disk, unsigned id, bool playing) {
  bool valid = false;
  const uint32_t key = (uint32_t(disk) << 16) | (id & 0xFFFF);
  change_slot(
      disk, id,
      [&](rec_slot_t& s) {
        // Runs under g_mutex: the holders are counted in the same step as the
        // flag changes.
        valid = (s.flags & REC_FLAG_VALID) != 0;
        if (playing) {
          if (!valid) return false;
          // A flag that is not set has no holders: a count left belongs to a
          // recording that was in this slot before it was freed.
          int& n = g_play_holds[key];
          if (!(s.flags & REC_FLAG_PLAYING)) n = 0;
          n += 1;
        } else {
          auto it = g_play_holds.find(key);
          if (it != g_play_holds.end()) {
            if (--it->second > 0) return false;
            g_play_holds.erase(it);
          }
          if (!valid) return false;
        }
        const uint8_t flags = playing ? uint8_t(s.flags | REC_FLAG_PLAYING) : uint8_t(s.flags & ~REC_FLAG_PLAYING);
        if (flags == s.flags) return false;
        s.flags = flags;
        return true;
      },
      SlotWrite::behind);
  // A rec.log that cannot be written leaves the mark in the image, which is
  // what the deletion run reads: the holder holds it all the same.
  return valid ? 0 : -1;
}

int rec_log_head_write(int disk, const rec_log_head_t* head) {
  if (!head) {
    con_printf("Invalid header ptr!\n");
    return -1;
  }
  if (!disk_ok(disk) || g_state.image.empty()) return -1;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    head_to_image(disk, *head);
  }
  return head_write(disk);
}

int rec_log_head_sync(int disk) {
  if (!disk_ok(disk) || g_state.image.empty()) return -1;
  if (rec_log_head_write(disk, &g_state.head[disk]) == 0) return 0;
  rec_disk_fault(disk, "the header of rec.log " + partition0_file(disk, "rec.log") + " could not be written");
  return -1;
}

int rec_log_sync(int disk) {
  if (!disk_ok(disk)) return -1;
  const std::string path = partition0_file(disk, "rec.log");
  if (path.empty()) return -1;
  if (fs_sync_path(host(path)) == 0) return 0;
  const int err = errno;
  rec_disk_fault(disk, "rec.log " + path + " could not be synced (" + error_text(err) + ")");
  return -1;
}

// ---- files of a disk ----------------------------------------------------------------

int rec_log_create(int disk) {
  if (!disk_ok(disk) || g_state.image.empty()) return -1;
  const std::string path = partition0_file(disk, "rec.log");
  {
    std::lock_guard<std::mutex> fl(g_file_lock[disk]);
    mount_partition0(disk);
    UniqueFd fd(open_index_file(path, O_RDWR | O_CREAT | O_TRUNC));
    if (!fd) {
      con_printf("Cannot create file.\n");
      return -1;
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::memset(g_state.image.data() + size_t(disk) * kRecLogSize, 0, kRecLogSize);
    g_pending[disk].clear();
    g_state.head[disk] = rec_log_head_fresh();
    head_to_image(disk, g_state.head[disk]);
    g_state.disk_log[disk] = disk_log_fresh(disk, disk == g_state.curr_hd ? 0 : 1);
  }
  if (head_write(disk) != 0) return -1;
  if (disk_log_put(disk, true, "=10= record : fwrite\n") != 0) return -1;
  if (rec_log_sync(disk) != 0) return -1;
  std::memset(g_state.part_cnt[disk], 0, sizeof g_state.part_cnt[disk]);
  return 0;
}

namespace {

// Whether the first bytes of a rec.log image are a header this program wrote.
bool rec_log_head_sound(const uint8_t* img, size_t have) {
  if (have < kRecHeadSize) return false;
  rec_log_head_t h;
  rec_log_head_decode(img, h);
  return std::memcmp(h.magic, kRecLogMagic, sizeof h.magic) == 0 && h.version == 1;
}

// The folder of a sound recording partition, to list (mounted first when
// needed); null when it is damaged or cannot be read. The caller closes it.
DIR* open_recording_partition(int disk, int p) {
  hd_info_t* hd = hd_of(disk);
  if (!hd || rec_partition_damaged(hd, p)) return nullptr;
  if (!hd->part[p].mounted && hd_partition_mount(disk, p, 1, 0) != 0) return nullptr;
  return ::opendir(host(hd->part[p].mount_dir).c_str());
}

// A recording found on a partition by its name.
struct Found {
  uint32_t start = 0;
  int channel = 0;
  int partition = 0;
  std::string name;
};

// A recording's file name as info2name makes it: its channel and start
// (the name time). False for any other name.
bool recording_name(const std::string& name, int* channel, uint32_t* start) {
  if (name.size() != 20 || name.compare(16, 4, ".kif") != 0) return false;
  if (!std::all_of(name.begin(), name.begin() + 16, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto num = [&](size_t at, size_t len) { return std::stoi(name.substr(at, len)); };
  struct tm tm {};
  tm.tm_year = num(2, 4) - 1900;
  tm.tm_mon = num(6, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(10, 2);
  tm.tm_min = num(12, 2);
  tm.tm_sec = num(14, 2);
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  const int c = num(0, 2);
  // Only a name that info2name gives back for that channel and time.
  if (t < 0 || t > time_t(0xFFFFFFFF) || name_of(c, uint32_t(t)) != name) return false;
  *channel = c;
  *start = uint32_t(t);
  return true;
}

// The recordings named as info2name names them in the root of the disk's
// recording partitions.
std::vector<Found> find_recordings(int disk) {
  std::vector<Found> out;
  hd_info_t* hd = hd_of(disk);
  if (!hd) return out;
  const int count = std::min<int>(hd->part_count, kRecPartitions);
  for (int p = 1; p < count; ++p) {
    DIR* dir = open_recording_partition(disk, p);
    if (!dir) continue;
    while (dirent* de = ::readdir(dir)) {
      Found f;
      f.name = de->d_name;
      f.partition = p;
      if (recording_name(f.name, &f.channel, &f.start)) out.push_back(std::move(f));
    }
    ::closedir(dir);
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return std::tie(a.start, a.channel, a.partition) < std::tie(b.start, b.channel, b.partition);
  });
  return out;
}

// What a recording file found on a partition says of itself, once checked
// (a file left unfinished completed, one that lost its tail cut to what is
// there): its slot (id left 0) when it is whole; removed when it is no
// recording; left when it could not be read.
FileCheck slot_from_file(int disk, const Found& f, rec_slot_t& slot) {
  const std::string path = std::string(hd_of(disk)->part[f.partition].mount_dir) + "/" + f.name;
  FileFacts facts;
  const FileCheck c = check_recording(path, facts);
  if (c != FileCheck::whole) return c;
  slot = rec_slot_t{};
  slot.size = facts.size;
  slot.start = f.start;
  slot.end = end_time(f.start, facts.seconds);
  slot.channel = uint8_t(f.channel);
  slot.type = uint8_t((facts.format & 0x0f) << 4);
  slot.flags = REC_FLAG_VALID | REC_FLAG_FINISHED;
  slot.location = rec_loc_make(disk, f.partition);
  slot.name_time = f.start;
  return FileCheck::whole;
}

// Builds the disk's rec.log afresh from its recordings, oldest first in
// slots 0, 1, ...; the record types the image holds for a file (those of the
// files disk.log listed as open) are kept. The number of recordings, or -1
// when the file cannot be written; `kept` false when it was written but the
// disk did not keep it (a failed sync of the file or its folder, told as the
// disk error it is): the index in memory holds, and the next start finds
// rec.log to rebuild again if it was lost.
int rec_log_rebuild_from_files(int disk, bool* kept) {
  *kept = true;
  std::map<std::tuple<int, int, uint32_t>, uint8_t> known_type;  // (partition, channel, name time)
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    for (uint32_t id = 0; id < MAX_REC_MSG_NUM; ++id) {
      rec_slot_t slot;
      rec_slot_decode(slot_bytes(disk, id), slot);
      if (slot.flags & REC_FLAG_VALID)
        known_type[{rec_loc_partition(slot.location), slot.channel, slot.name_time}] = slot.type;
    }
  }
  std::vector<rec_slot_t> slots;
  for (const Found& f : find_recordings(disk)) {
    if (slots.size() >= MAX_REC_MSG_NUM) {
      con_printf("rec.log of hd[%d]: more recordings than slots, %s left out\n", disk, f.name.c_str());
      continue;
    }
    // A file left unfinished is repaired first (one that cannot be is
    // removed; one that cannot be read stays, out of rec.log, for the
    // next start's check).
    rec_slot_t slot;
    if (slot_from_file(disk, f, slot) != FileCheck::whole) continue;
    slot.id = uint32_t(slots.size());
    auto known = known_type.find({f.partition, f.channel, f.start});
    if (known != known_type.end()) slot.type = known->second;
    slots.push_back(slot);
  }
  // The image is made under the record mutex; the file is written from a
  // copy of it, under the disk's file lock alone.
  const size_t len = slots.empty() ? kRecHeadSize : kRecFirstSlot + slots.size() * kRecSlotSize;
  std::vector<uint8_t> bytes(len);
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    uint8_t* img = g_state.image.data() + size_t(disk) * kRecLogSize;
    std::memset(img, 0, kRecLogSize);
    g_pending[disk].clear();
    rec_log_head_t& head = g_state.head[disk];
    head = rec_log_head_fresh();
    head.file_cnt = uint32_t(slots.size());
    head.next_id = uint32_t(slots.size() % MAX_REC_MSG_NUM);
    if (!slots.empty()) {
      head.first_set = 1;
      head.first_start = slots.front().start;
      head.first_id = slots.front().id;
      head.newest_start = slots.back().start;
      head.newest_id = slots.back().id;
    }
    rec_log_head_encode(head, img);
    for (const rec_slot_t& slot : slots) rec_slot_encode(slot, slot_bytes(disk, slot.id));
    std::memcpy(bytes.data(), img, len);
  }
  UniqueFd fd;
  std::string path;
  {
    std::lock_guard<std::mutex> fl(g_file_lock[disk]);
    mount_partition0(disk);
    path = partition0_file(disk, "rec.log");
    fd.reset(open_index_file(path, O_RDWR | O_CREAT | O_TRUNC));
    if (!fd || !write_all_at(fd.get(), bytes.data(), len, 0)) {
      con_printf("Cannot create file.\n");
      return -1;
    }
  }
  // The file, and its name in its folder (made or cut to nothing here),
  // reach the disk before the index counts as rebuilt.
  if (fs_fsync(fd.get()) != 0) {
    const int err = errno;
    rec_disk_fault(disk, "rec.log " + path + " could not be synced (" + error_text(err) + ")");
    *kept = false;
  } else if (fs_sync_folder_of(host(path)) != 0) {
    const int err = errno;
    rec_disk_fault(disk, "the folder of rec.log " + path + " could not be synced (" + error_text(err) + ")");
    *kept = false;
  }
  return int(slots.size());
}

// What a recording partition holds: each recording's size, the recordings
// that still have companion index files beside them, the names that could
// not be looked at, and the names of recordings or companion files that are
// no files of their own (links, devices, folders, hard links to files
// elsewhere).
struct Listing {
  std::map<std::string, uint64_t> size;
  std::set<std::string> unfinished;
  std::set<std::string> unreadable;
  std::vector<std::string> not_own;
};

// Lists a recording partition (mounting it when needed), never following a
// name. False when it cannot be read, or its file system is in error: then
// nothing can be said of its files.
bool list_partition(int disk, int p, Listing& out) {
  DIR* dir = open_recording_partition(disk, p);
  if (!dir) return false;
  while (dirent* de = ::readdir(dir)) {
    const std::string name = de->d_name;
    const size_t n = name.size();
    // "<name>.kif" and its companions "<name>.kif00" .. "<name>.kif03".
    const bool companion =
        n > 6 && name.compare(n - 6, 5, ".kif0") == 0 && name[n - 1] >= '0' && name[n - 1] < '0' + kKifMaxStreams;
    if (!companion && (n < 4 || name.compare(n - 4, 4, ".kif") != 0)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) out.unreadable.insert(companion ? name.substr(0, n - 2) : name);
      continue;
    }
    if (!own_file_kind(st)) out.not_own.push_back(name);
    else if (companion) out.unfinished.insert(name.substr(0, n - 2));
    else out.size[name] = uint64_t(st.st_size);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

int rec_index_free_slot(int disk) {
  if (disk < 0 || disk >= kRecMaxDisks || g_state.image.empty()) return -1;
  std::lock_guard<std::mutex> lk(g_mutex);
  const uint32_t from = g_state.head[disk].next_id % MAX_REC_MSG_NUM;
  for (uint32_t i = 0; i < MAX_REC_MSG_NUM; ++i) {
    const uint32_t id = (from + i) % MAX_REC_MSG_NUM;
    rec_slot_t slot;
    rec_slot_decode(slot_bytes(disk, id), slot);
    if (!(slot.flags & REC_FLAG_VALID)) return int(id);
  }
  return -1;
}

namespace {

// Holds the slots and the recording files of a disk to each other, once the
// files left open are completed (partitions that cannot be read are left as
// they are):
// - a finished slot whose file is gone (a format cut short after the
//   recording partitions were made afresh; a deletion cut short after the
//   file went) leaves the index;
// - a finished slot whose file was never closed (the power went at a file
//   change, after the slot was finished and before the writer had closed
//   the file: it kept its companion files, its size is not the slot's) is
//   repaired as a file left open is;
// - a finished slot whose file's size is not the slot's (a file that lost
//   its tail) is checked: cut to the samples that are there;
// - a recording file that no valid slot names (its slot freed by a program
//   that removed the file only after it) is taken back into a free slot
//   when it is whole, else removed: the disk holds nothing the index does
//   not know, which no deletion would ever reclaim;
// - a name of a recording or companion file that is no file of its own
//   (a link) is removed: never followed, what it leads to never touched.
// A file that cannot be read is left as it is, and so is its slot.
// Each partition is listed once (one status read per name, no file
// opened); only the files named above are opened.
void rec_log_check_files(int disk) {
  hd_info_t* hd = hd_of(disk);
  if (!hd) return;
  const int count = std::min<int>(hd->part_count, kRecPartitions);
  Listing part[kRecPartitions];
  bool readable[kRecPartitions] = {};
  for (int p = 1; p < count; ++p) readable[p] = list_partition(disk, p, part[p]);
  std::set<std::string> named[kRecPartitions];  // the files valid slots name
  int dropped = 0, repaired = 0, taken_back = 0, removed = 0, names_removed = 0;
  for (uint32_t id = 0; id < MAX_REC_MSG_NUM; ++id) {
    rec_slot_t slot;
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      rec_slot_decode(slot_bytes(disk, id), slot);
    }
    const int p = rec_loc_partition(slot.location);
    if (!(slot.flags & REC_FLAG_VALID) || !rec_part_ok(p) || p >= count || !readable[p]) continue;
    const std::string name = name_of(slot.channel, slot.name_time);
    if (name.empty()) continue;
    named[p].insert(name);
    if (!(slot.flags & REC_FLAG_FINISHED)) continue;
    slot.id = id;
    if (part[p].unreadable.count(name) != 0) continue;
    const auto file = part[p].size.find(name);
    if (file == part[p].size.end()) {
      con_printf("rec slot %u: %s/%s is gone, left out of the index\n", id, hd->part[p].mount_dir, name.c_str());
      slot_forget(slot);
      rec_index_set(disk, id, &slot);
      ++dropped;
    } else if (part[p].unfinished.count(name) != 0) {
      con_printf("rec slot %u: %s/%s was not closed, repaired\n", id, hd->part[p].mount_dir, name.c_str());
      rec_file_rebuild(&slot, disk, p);
      ++repaired;
    } else if (std::min<uint64_t>(file->second, 0xFFFFFFFFu) != slot.size) {
      con_printf("rec slot %u: %s/%s holds %llu bytes, its slot %u: checked\n", id, hd->part[p].mount_dir,
                 name.c_str(), static_cast<unsigned long long>(file->second), slot.size);
      rec_file_rebuild(&slot, disk, p);
      ++repaired;
    }
  }
  for (int p = 1; p < count; ++p) {
    for (const auto& [file_name, size] : part[p].size) {
      Found f;
      f.name = file_name;
      f.partition = p;
      if (named[p].count(file_name) != 0 || !recording_name(file_name, &f.channel, &f.start)) continue;
      const std::string path = std::string(hd->part[p].mount_dir) + "/" + file_name;
      rec_slot_t slot;
      const FileCheck c = slot_from_file(disk, f, slot);
      if (c == FileCheck::left) {
        con_printf("rec: %s is in no slot and could not be read: left as it is\n", path.c_str());
        continue;
      }
      if (c == FileCheck::removed) {
        con_printf("rec: %s is in no slot and not a whole recording: removed\n", path.c_str());
        ++removed;
        continue;
      }
      const int id = rec_index_free_slot(disk);
      if (id < 0) {
        con_printf("rec: %s is in no slot and no slot is free: left as it is\n", path.c_str());
        continue;
      }
      slot.id = uint32_t(id);
      rec_index_set(disk, slot.id, &slot);
      con_printf("rec: %s was in no slot: taken back in slot %d\n", path.c_str(), id);
      ++taken_back;
    }
  }
  for (int p = 1; p < count; ++p) {
    for (const std::string& n : part[p].not_own) {
      // unlink never follows the name: only the name goes.
      const std::string path = std::string(hd->part[p].mount_dir) + "/" + n;
      const bool gone = ::unlink(host(path).c_str()) == 0;
      con_printf("rec: %s is not a file of its own (a link?): %s, what it leads to untouched\n", path.c_str(),
                 gone ? "removed" : "left as it is");
      if (gone) ++names_removed;
    }
  }
  if (removed + names_removed > 0) {
    for (int p = 1; p < count; ++p)
      if (readable[p] && fs_sync_path(host(hd->part[p].mount_dir)) != 0) {
        const int err = errno;
        rec_disk_fault(disk, std::string("the removals in ") + hd->part[p].mount_dir + " could not be synced (" +
                                 error_text(err) + ")");
      }
  }
  if (dropped + repaired > 0)
    con_printf("rec.log of hd[%d]: %d recordings gone, %d repaired\n", disk, dropped, repaired);
  if (taken_back + removed > 0)
    con_printf("rec.log of hd[%d]: %d recordings in no slot taken back, %d removed\n", disk, taken_back, removed);
  if (dropped + repaired + taken_back + removed > 0) rec_log_sync(disk);
}

}  // namespace

int rec_log_load_and_reconcile(int disk) {
  hd_info_t* hd = hd_of(disk);
  if (!hd || disk >= kRecMaxDisks || g_state.image.empty() || !rec_disk_usable(hd)) {
    con_printf("-1-file system is error!, hd_id=%d\n", disk);
    return -1;
  }
  const std::string path = partition0_file(disk, "rec.log");
  bool missing = false, damaged = false, head_changed = false;
  {
    // Read under the disk's file lock, into the image under the record
    // mutex.
    std::vector<uint8_t> bytes(kRecLogSize, 0);
    {
      std::lock_guard<std::mutex> fl(g_file_lock[disk]);
      mount_partition0(disk);
      // (A name there that is no file of its own counts as missing, and is
      // replaced.)
      UniqueFd fd(open_index_file(path, O_RDWR));
      if (fd) {
        damaged = !rec_log_head_sound(bytes.data(), read_all_at(fd.get(), bytes.data(), kRecLogSize, 0));
      } else {
        con_printf("Cannot open output file.\n");
        missing = true;
        fd.reset(open_index_file(path, O_RDWR | O_CREAT | O_TRUNC));
        if (!fd) {
          con_printf("Cannot create file.\n");
          return -1;
        }
      }
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    uint8_t* img = g_state.image.data() + size_t(disk) * kRecLogSize;
    g_pending[disk].clear();
    rec_log_head_t& head = g_state.head[disk];
    if (damaged || missing) {
      // Nothing of it is believed: the slots are found again below, once
      // disk.log's open files are completed.
      std::memset(img, 0, kRecLogSize);
      head = rec_log_head_fresh();
      head_changed = true;
    } else {
      std::memcpy(img, bytes.data(), kRecLogSize);
      rec_log_head_decode(img, head);
      // The search for a free slot starts here: it must name a slot.
      if (head.next_id >= MAX_REC_MSG_NUM) {
        head.next_id = 0;
        head_changed = true;
      }
    }
    if (head_changed) head_to_image(disk, head);
  }
  if (head_changed) head_write(disk);
  // A file held by playback when the recorder stopped is held no longer:
  // it may be overwritten again in its turn.
  for (uint32_t id = 0; id < MAX_REC_MSG_NUM; ++id) {
    rec_slot_t slot;
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      rec_slot_decode(slot_bytes(disk, id), slot);
    }
    if (!(slot.flags & REC_FLAG_PLAYING)) continue;
    slot.flags = uint8_t(slot.flags & ~REC_FLAG_PLAYING);
    rec_index_set(disk, id, &slot);
  }
  const int r = disk_log_load(disk);
  if (damaged || (missing && !find_recordings(disk).empty())) {
    bool kept = true;
    const int n = rec_log_rebuild_from_files(disk, &kept);
    if (n < 0) return -1;
    if (kept)
      con_printf("rec.log of hd[%d] was %s: rebuilt from %d recordings\n", disk, damaged ? "damaged" : "missing", n);
    else
      con_printf("rec.log of hd[%d] was %s: made again from %d recordings, but the disk did not keep it\n", disk,
                 damaged ? "damaged" : "missing", n);
    report_event(proto::REC_HD_ALARM_DISK_ERROR, disk);
  } else {
    rec_log_check_files(disk);
  }
  return r;
}

int disk_log_write(int disk) {
  if (!disk_ok(disk)) return -1;
  return disk_log_put(disk, false, "=11= record : fwrite\n") == 0 ? 0 : -1;
}

namespace {

// Completes one file that was open when the disk stopped: the slot copy
// of channel c, record type t in disk.log.
void complete_open_file(int disk, int c, int t, const rec_slot_t& copy) {
  const int part = rec_loc_partition(copy.location);
  const std::string path = rec_file_path(disk, part, copy.channel, copy.name_time);
  if (path.empty() || copy.id >= MAX_REC_MSG_NUM) {
    con_printf("open file [%d][%d]: bad slot copy (channel %d, location 0x%02x, id %u)\n", c, t, copy.channel,
               copy.location, copy.id);
    return;
  }
  if (rec_partition_damaged(hd_of(disk), part)) {
    // Its slot stays unfinished: the rebuild completes it once the
    // partition is sound again.
    con_printf("open file [%d][%d] %s: its partition is damaged, left as it is\n", c, t, path.c_str());
    return;
  }
  con_printf("info2name : name=%s\n", path.c_str() + path.rfind('/') + 1);
  con_printf("**** rebuild recording file[%d][%d] : %s*****\n", c, t, path.c_str());
  FileFacts facts;
  const FileCheck check = check_recording(path, facts);
  if (check == FileCheck::left) {
    // Its slot stays unfinished: the rebuild tries it again, and removes
    // nothing it cannot read.
    return;
  }
  if (check == FileCheck::removed) {
    con_printf("kif_file_scan fail\n");
    return;
  }
  if (t == kRecTypePrerecord) {
    con_printf("remove prerec file next: %s\n", path.c_str());
    rec_remove_recording(path);
    const std::string first = rec_file_path(disk, part, copy.channel, copy.start);
    if (!first.empty()) {
      // Removed by name, never followed.
      con_printf("remove prerec file: %s\n", first.c_str());
      rec_remove_recording(first);
    }
    return;
  }
  con_printf("kiv_file_scan finish\n");
  rec_slot_t slot;
  rec_index_get(disk, copy.id, &slot);
  // A slot that never reached rec.log is taken from its copy.
  if (!(slot.flags & REC_FLAG_VALID) || slot.id != copy.id) slot = copy;
  slot.end = end_time(slot.start, facts.seconds);
  slot.size = facts.size;
  slot.flags = uint8_t((slot.flags | REC_FLAG_VALID | REC_FLAG_FINISHED) & ~REC_FLAG_KEEP);
  slot.location = rec_loc_make(disk, part);
  rec_index_set(disk, copy.id, &slot);
  rec_log_head_sync(disk);
}

}  // namespace

int disk_log_load(int disk) {
  if (!disk_ok(disk)) return -1;
  const std::string path = partition0_file(disk, "disk.log");
  uint8_t bytes[kDiskLogSize] = {};
  bool opened = false, sound = false;
  {
    std::lock_guard<std::mutex> fl(g_file_lock[disk]);
    mount_partition0(disk);
    UniqueFd fd(open_index_file(path, O_RDWR));
    opened = bool(fd);
    if (fd) {
      const size_t got = read_all_at(fd.get(), bytes, sizeof bytes, 0);
      uint8_t extra;
      sound = got == sizeof bytes && read_all_at(fd.get(), &extra, 1, off_t(sizeof bytes)) == 0 &&
              disk_log_sound(bytes, got);
    }
  }
  if (!opened) {
    con_printf("Cannot open disk file.\n");
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      g_state.disk_log[disk] = disk_log_fresh(disk, 0);
    }
    return disk_log_put(disk, true, "=10= record : fwrite\n") == 0 ? 0 : -1;
  }
  if (!sound) {
    con_printf("disk.log of hd[%d] was damaged: rebuilt from the disk's state\n", disk);
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      g_state.disk_log[disk] = disk_log_fresh(disk, disk == g_state.curr_hd ? 0 : 1);
    }
    const int r = disk_log_put(disk, true, "=10= record : fwrite\n") == 0 ? 0 : -1;
    report_event(proto::REC_HD_ALARM_DISK_ERROR, disk);
    return r;
  }
  disk_log_t& dl = g_state.disk_log[disk];
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    disk_log_decode(bytes, dl);
  }
  con_printf("%s\n", dl.mount_dir);
  if (dl.not_current == 0 && dl.reserved == 0) {
    notify(proto::COMMUNI_MANAGE_MODULE, REC_HD_ALARM_DISK_SCAN, proto::OP_START);
    con_printf("***send REC_HD_ALARM_DISK_SCAN***\n");
    for (int p = 0; p < kRecPartitions; ++p)
      if (!rec_partition_damaged(hd_of(disk), p)) hd_partition_mount(disk, p, 1, 0);
    for (int c = 0; c < kRecChannels; ++c)
      for (int t = 0; t < kRecTypes; ++t) {
        if (dl.open[c][t] != 1) continue;
        complete_open_file(disk, c, t, dl.slot[c][t]);
        std::lock_guard<std::mutex> lk(g_mutex);
        dl.slot[c][t] = rec_slot_t{};
        dl.open[c][t] = 0;
      }
  }
  return disk_log_put(disk, false, "=11= record : fwrite\n") == 0 ? 0 : -1;
}

bool disk_log_sound(const uint8_t* bytes, size_t len) {
  if (len != kDiskLogSize) return false;
  disk_log_t dl;
  disk_log_decode(bytes, dl);
  if (dl.not_current > 1 || dl.reserved != 0 || dl.disk >= kRecMaxDisks || dl.partition >= kRecPartitions ||
      dl.read_only > 1)
    return false;
  // The texts: ended within their fields, printable before the end.
  auto text_ok = [](const uint8_t* p, size_t size) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(p, 0, size));
    return end && std::all_of(p, end, [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
  };
  if (!text_ok(bytes + 4, sizeof dl.mount_dir) || !text_ok(bytes + 36, sizeof dl.identity)) return false;
  // (A slot copy that does not fit its file is passed over by itself when
  // the open files are completed.)
  for (int c = 0; c < kRecChannels; ++c)
    for (int t = 0; t < kRecTypes; ++t)
      if (dl.open[c][t] > 1) return false;
  return true;
}

// ---- rebuilding ----------------------------------------------------------------------

int rec_file_rebuild(rec_slot_t* slot, int disk, int partition) {
  if (!slot || !disk_ok(disk)) return -1;
  const std::string path = rec_file_path(disk, partition, slot->channel, slot->name_time);
  // The file is reached through its partition's mount: a partition that
  // cannot be mounted says nothing about the file, which is left alone.
  hd_info_t* hd = hd_of(disk);
  if (!path.empty() && !hd->part[partition].mounted && hd_partition_mount(disk, partition, 1, 0) != 0) {
    con_printf("rebuild: %s cannot be mounted\n", hd->part[partition].mount_dir);
    return -1;
  }
  FileCheck check = FileCheck::removed;
  FileFacts facts;
  if (!path.empty()) {
    con_printf("info2name : name=%s\n", path.c_str() + path.rfind('/') + 1);
    con_printf("**** rebuild recording file : %s *****\n", path.c_str());
    check = check_recording(path, facts);
  }
  if (check == FileCheck::left) {
    // Nothing is removed on a failure to read: the slot stays as it is.
    con_printf("rebuild: %s could not be read, its slot %u left as it is\n", path.c_str(), slot->id);
    return -1;
  }
  if (check != FileCheck::whole) {
    con_printf("kif_file_scan fail\n");
    slot_forget(*slot);
    if (!path.empty()) rec_remove_recording(path);
    // A slot whose location cannot be written keeps its place in memory only.
    uint8_t loc = rec_part_ok(rec_loc_partition(slot->location)) ? slot->location : rec_loc_make(disk, 1);
    rec_slot_t cleared = *slot;
    cleared.location = loc;
    rec_index_set(disk, slot->id, &cleared);
    rec_log_head_sync(disk);
    return -1;
  }
  con_printf("kiv_file_scan finish\n");
  slot->size = facts.size;
  slot->end = end_time(slot->start, facts.seconds);
  slot->flags = uint8_t((slot->flags | REC_FLAG_VALID | REC_FLAG_FINISHED) & ~REC_FLAG_KEEP);
  slot->location = rec_loc_make(disk, partition);
  rec_index_set(disk, slot->id, slot);
  rec_log_head_sync(disk);
  return 0;
}

int rec_partition_forget(int disk, int partition) {
  if (!disk_ok(disk) || !rec_part_ok(partition) || g_state.image.empty()) return 0;
  rec_state_t& s = g_state;
  int n = 0;
  for (uint32_t id = 0; id < MAX_REC_MSG_NUM; ++id) {
    rec_slot_t slot;
    {
      std::lock_guard<std::mutex> lk(g_mutex);
      rec_slot_decode(slot_bytes(disk, id), slot);
    }
    if (!(slot.flags & REC_FLAG_VALID) || rec_loc_partition(slot.location) != partition) continue;
    slot_forget(slot);
    rec_index_set(disk, id, &slot);
    ++n;
  }
  // Out of the sorted index too, at once: nothing lists, plays or counts a
  // recording the partition no longer holds. The channels' open files keep
  // their entries, found again after the others moved.
  const uint8_t loc = rec_loc_make(disk, partition);
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    rec_index_t open[kRecChannels];
    for (int c = 0; c < kRecChannels; ++c)
      if (s.ch_entry[c] >= 0 && size_t(s.ch_entry[c]) < s.index.size()) open[c] = s.index[size_t(s.ch_entry[c])];
    const size_t before = s.index.size();
    std::erase_if(s.index, [&](const rec_index_t& e) { return e.location == loc; });
    dropped = before - s.index.size();
    for (int c = 0; c < kRecChannels; ++c) {
      if (s.ch_entry[c] < 0) continue;
      s.ch_entry[c] = -1;
      for (size_t i = 0; i < s.index.size(); ++i)
        if (s.index[i].id == open[c].id && s.index[i].location == open[c].location) s.ch_entry[c] = int(i);
    }
  }
  s.part_cnt[disk][partition] = std::max(0, s.part_cnt[disk][partition] - int(dropped));
  s.head[disk].file_cnt -= std::min<uint32_t>(s.head[disk].file_cnt, uint32_t(dropped));
  if (n > 0) {
    rec_log_head_sync(disk);
    rec_log_sync(disk);
    con_printf("hd[%d] partition %d made again: %d recordings of it freed in rec.log\n", disk, partition + 1, n);
  }
  if (dropped > 0) notify(proto::DEC_MANAGE_MODULE, proto::DEC_PLAYBACK_INDEX_UPDATE, proto::OP_START);
  return n;
}

int rec_index_rebuild() {
  rec_state_t& s = g_state;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    s.index.clear();
  }
  s.index_ready = false;
  con_printf("======== rec_index_rebuild =======\n");
  struct Open {
    int channel;
    uint32_t id;
    uint8_t location;
  };
  std::vector<Open> open_files;
  const int disks = rec_disk_count();
  for (int d = 0; d < disks; ++d) {
    hd_info_t* hd = hd_of(d);
    if (!hd || !hd->valid) {
      con_printf("hd[%d] is not valid\n", d);
      continue;
    }
    if (!rec_disk_usable(hd)) {
      con_printf("-2-file system is error!, hd_id=%d\n", d);
      continue;
    }
    std::memset(s.part_cnt[d], 0, sizeof s.part_cnt[d]);
    s.head[d].file_cnt = 0;
    int left_out[kRecPartitions] = {};
    for (uint32_t id = 0; id < MAX_REC_MSG_NUM; ++id) {
      rec_slot_t slot;
      {
        std::lock_guard<std::mutex> lk(g_mutex);
        rec_slot_decode(slot_bytes(d, id), slot);
      }
      if (!(slot.flags & REC_FLAG_VALID)) continue;
      slot.id = id;
      const int part = rec_loc_partition(slot.location);
      if (!rec_part_ok(part)) {
        con_printf("rec slot %u: no recording partition %d, left out\n", id, part);
        continue;
      }
      if (rec_partition_damaged(hd, part)) {
        left_out[part] += 1;
        continue;
      }
      if (rec_loc_disk(slot.location) != d) {
        slot.location = rec_loc_make(d, part);
        rec_index_set(d, id, &slot);
      }
      if (!(slot.flags & REC_FLAG_FINISHED)) {
        const int c = slot.channel;
        const int type = c < kRecChannels ? s.ch_type[c] : -1;
        const disk_log_t& cur = s.disk_log[s.curr_hd];
        if (d == s.curr_hd && c < kRecChannels && type >= 0 && type < kRecTypes && cur.open[c][type] == 1 &&
            cur.slot[c][type].id == id) {
          open_files.push_back({c, id, slot.location});
        } else if (rec_close_pending(d, id)) {
          // Its file is the writer's finisher's, which finishes the slot.
        } else {
          con_printf("xxxxx rec not finish, ch = %d\n", c);
          if (rec_file_rebuild(&slot, d, part) != 0) continue;
        }
      }
      s.part_cnt[d][part] += 1;
      s.head[d].file_cnt += 1;
      std::lock_guard<std::mutex> lk(g_mutex);
      s.index.push_back({id, slot.start, slot.end, slot.location});
    }
    rec_log_head_sync(d);
    for (int p = 1; p < kRecPartitions; ++p)
      if (rec_partition_damaged(hd, p))
        con_printf("hd[%d] partition %d (%s) is damaged: its %d recordings are left out\n", d, p + 1,
                   hd->part[p].mount_dir, left_out[p]);
    con_printf("REC_FILECNT = %d\n", int(s.head[d].file_cnt));
    con_printf("rec_index_cnt = %d\n", int(s.index.size()));
  }
  if (s.index.empty()) {
    s.index_ready = true;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::stable_sort(s.index.begin(), s.index.end(), rec_index_cmp_start);
  }
  // The open files' positions, after the sort.
  for (const Open& o : open_files)
    for (size_t i = 0; i < s.index.size(); ++i)
      if (s.index[i].id == o.id && s.index[i].location == o.location) s.ch_entry[o.channel] = int(i);
  con_printf("bRec_index_finished\n");
  s.index_ready = true;
  notify(proto::DEC_MANAGE_MODULE, proto::DEC_PLAYBACK_INDEX_UPDATE, proto::OP_START);
  return 0;
}

// ---- where to record ----------------------------------------------------------------

int rec_next_partition(int disk, int partition) {
  rec_state_t& s = g_state;
  hd_info_t* hd = hd_of(disk);
  if (!hd || disk >= kRecMaxDisks || partition < 0 || partition >= kRecPartitions) return -1;
  if (s.head[disk].file_cnt > 0xfff4 || s.part_cnt[disk][partition] >= rec_partition_file_limit(disk, partition))
    return -1;
  const int count = std::min<int>(hd->part_count, kRecPartitions);
  for (int i = 1; i < count; ++i) {
    const int q = (partition + i) % count;
    if (q == 0) continue;
    con_printf("pt_id=%d, hd[%d]->ptable[%d].used=%d\n", q, disk, q, int(hd->part[q].used));
    if (part_takes_recordings(disk, q)) return q;
  }
  return -1;
}

int rec_next_disk(int disk) {
  rec_state_t& s = g_state;
  const int disks = rec_disk_count();
  if (disks <= 0) return -1;
  for (int i = 1; i < disks; ++i) {
    const int d = ((disk < 0 ? 0 : disk) + i) % disks;
    con_printf("hd_id = %d\n", d);
    hd_info_t* hd = hd_of(d);
    if (read_only(d)) {
      con_printf("===HD[%d] is READONLY===\n", d);
      continue;
    }
    if (!hd || !hd->valid) continue;
    if (!rec_disk_usable(hd)) {
      con_printf("-3-file system is error!, hd_id=%d\n", d);
      continue;
    }
    const int count = std::min<int>(hd->part_count, kRecPartitions);
    for (int p = 1; p < count; ++p) {
      con_printf("partition_id = %d\n", p);
      if (part_takes_recordings(d, p) && s.head[d].file_cnt <= 0xfff4 &&
          s.part_cnt[d][p] < rec_partition_file_limit(d, p)) {
        s.next_hd = d;
        s.next_partition = p;
        return d;
      }
    }
  }
  con_printf("return\n");
  return -1;
}

int rec_choose_disk() {
  rec_state_t& s = g_state;
  const int disks = rec_disk_count();
  int d = 0, p = 1;
  if (!s.index.empty()) {
    const uint8_t loc = s.index.back().location;
    d = rec_loc_disk(loc);
    p = rec_loc_partition(loc);
    if (d < disks && rec_part_ok(p) && read_only(d)) {
      if (rec_next_disk(d) < 0) return -1;
      d = s.next_hd;
      p = s.next_partition;
    } else if (!rec_part_ok(p) || d >= disks) {
      d = 0;
      p = 1;
    }
  }
  if (part_takes_recordings(d, p) && s.head[d].file_cnt <= 0xfff5 &&
      s.part_cnt[d][p] <= rec_partition_file_limit(d, p)) {
    s.curr_hd = d;
    s.curr_partition = p;
    return 0;
  }
  if (s.head[d].file_cnt > 0xfff4 || s.part_cnt[d][p] >= rec_partition_file_limit(d, p))
    con_printf("too many records in this hd, file_cnt=%d, curr_hd=%d, MAX_REC_MSG_NUM=%d\n", int(s.head[d].file_cnt),
               d, int(MAX_REC_MSG_NUM));
  int np = rec_next_partition(d, p);
  if (np >= 0) {
    p = np;
  } else if (rec_next_disk(d) >= 0) {
    d = s.next_hd;
    p = s.next_partition;
  } else {
    con_printf("record should delete...\n");
    if (rec_del() != 0) return -1;
    d = s.next_hd;
    p = s.next_partition;
  }
  s.curr_hd = d;
  s.curr_partition = p;
  con_printf("xxxxx curr_hd = %d, curr_partition = %d\n", d, p);
  hd_space_refresh(d, p);
  return 0;
}

// ---- deleting the oldest ----------------------------------------------------------------

namespace {

bool room_to_end_deletion(int d, int p) {
  return part_free(d, p) >= rec_partition_room_mb(d, p) && g_state.head[d].file_cnt <= 0xfff4 &&
         g_state.part_cnt[d][p] < rec_partition_file_limit(d, p);
}

}  // namespace

int rec_del() {
  rec_state_t& s = g_state;
  s.deleting = true;
  const int disks = rec_disk_count();
  uint64_t deleted = 0;
  int last_d = s.curr_hd, last_p = s.curr_partition;
  bool stopped = false;
  unsigned touched = 0;  // disks whose rec.log changed
  for (size_t i = 0; i < s.index.size(); ++i) {
    const rec_index_t e = s.index[i];
    const int d = rec_loc_disk(e.location), p = rec_loc_partition(e.location);
    if (d >= disks || !rec_part_ok(p)) continue;
    if (read_only(d)) continue;
    last_d = d;
    last_p = p;
    if (room_to_end_deletion(d, p)) {
      stopped = true;
      break;
    }
    // The recording is taken in one step, in the image only: a playback
    // that marks it from now on finds it gone, and one that marked it
    // first keeps it. rec.log frees the slot once the file is gone.
    rec_slot_t slot;
    const auto claim = [&slot](rec_slot_t& x) {
      slot = x;
      if (!(x.flags & REC_FLAG_VALID) || !(x.flags & REC_FLAG_FINISHED) ||
          (x.flags & (REC_FLAG_KEEP | REC_FLAG_PLAYING)))
        return false;
      slot_forget(x);
      return true;
    };
    if (rec_index_change(d, e.id, claim, false) != 0) continue;
    const rec_slot_t claimed = slot;
    hd_info_t* hd = hd_of(d);
    if (hd->power_state != 0) hd_wake(d);
    if (!hd->part[p].mounted) hd_partition_mount(d, p, 1, 0);
    const std::string path = rec_file_path(d, p, slot.channel, slot.name_time);
    con_printf("del file : name=%s, size = %d\n", path.c_str(), int(slot.size));
    // The file goes first, with whatever companion index files it kept,
    // and its folder is synced; only then is its slot freed. A power cut
    // between leaves at worst a slot whose file is gone, which the next
    // start frees, never a file that no slot names.
    const int removed = path.empty() ? ENOENT : rec_remove_recording(path) == 0 ? 0 : errno;
    if (removed != 0 && removed != ENOENT) {
      // The disk kept the file (a file system the kernel made read-only,
      // an I/O error, a file that may not be removed): nothing was freed.
      // Its slot stays as it was and the run goes on with the next one.
      rec_index_change(d, e.id, [&claimed](rec_slot_t& x) {
        if (x.flags != 0 || x.channel != claimed.channel || x.name_time != claimed.name_time) return false;
        x = claimed;
        return true;
      }, false);
      if (g_removal_told.insert({d, e.id, claimed.name_time}).second)
        rec_disk_fault(d, "recording " + path + " could not be removed, its slot is kept (" + error_text(removed) + ")");
      continue;
    }
    if (removed == ENOENT) con_printf("remove an unexist file\n");
    else if (fs_sync_folder_of(host(path)) != 0) {
      const int err = errno;
      rec_disk_fault(d, "the removal of " + path + " could not be synced (" + error_text(err) + ")");
    }
    deleted += slot.size;
    slot_forget(slot);
    touched |= 1u << d;
    if (rec_index_set(d, e.id, &slot) != 0) {
      con_printf("rec_del error\n");
      continue;
    }
    if (s.head[d].file_cnt == 0) con_printf("xxx REC_FILECNT-- error\n");
    else s.head[d].file_cnt -= 1;
    if (s.part_cnt[d][p] > 0) s.part_cnt[d][p] -= 1;
    rec_log_head_sync(d);
    hd_space_refresh(d, p);
    if (room_to_end_deletion(d, p)) {
      con_printf("break cover hd, unused size=%d\n", int(part_free(d, p)));
      stopped = true;
      break;
    }
    if (core::sys_ready.load() && deleted > kRecDeleteBatchBytes) {
      stopped = true;
      break;
    }
  }
  for (int d = 0; d < disks; ++d)
    if (touched & (1u << d)) rec_log_sync(d);
  if (stopped) {
    s.next_hd = last_d;
    s.next_partition = last_p;
    rec_index_rebuild();
    for (int d = 0; d < disks; ++d) {
      hd_info_t* hd = hd_of(d);
      if (d != s.curr_hd && hd->valid && s.hd_users[d].load() == 0) rec_hd_standby_idle(d);
    }
    s.deleting = false;
    return 0;
  }
  con_printf("i >= rec_index_cnt \n");
  hd_space_refresh(last_d, last_p);
  con_printf("hd[%d], ptable[%d], unused=%d, REC_FILECNT=%d\n", last_d, last_p, int(part_free(last_d, last_p)),
             disk_ok(last_d) ? int(s.head[last_d].file_cnt) : 0);
  s.deleting = false;
  return -1;
}

// ---- readers and standby ------------------------------------------------------------------

int rec_hd_awake_count() {
  int n = 0;
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = hd_of(d);
    if (hd && hd->power_state == 0) ++n;
  }
  return n;
}

int rec_hd_standby_idle(int disk) {
  if (!disk_ok(disk) || g_state.hd_users[disk].load() > 0) return -1;
  hd_sleep(disk);
  return 0;
}

int rec_hd_partition_prepare(int disk, int partition) {
  hd_info_t* hd = hd_of(disk);
  if (!hd || disk >= kRecMaxDisks || partition < 0 || partition >= kRecPartitions) return -1;
  if (rec_partition_damaged(hd, partition)) return -1;
  if (hd->part[partition].mounted) return 0;
  hd_power_state(hd, 1);
  if (hd->power_state == 0) return hd_partition_mount(disk, partition, 1, 0);
  auto others_active = [&] {
    int n = 0;
    for (int d = 0; d < rec_disk_count(); ++d)
      if (d != disk && hd_of(d)->power_state == 0) ++n;
    return n;
  };
  if (others_active() > 1) {
    for (int d = 0; d < rec_disk_count(); ++d) {
      if (d == disk || hd_of(d)->power_state != 0 || g_state.hd_users[d].load() > 0) continue;
      rec_hd_standby_idle(d);
      break;
    }
    if (others_active() > 1) {
      con_printf("REC_ERROR_HD_RESOURCE\n");
      return -1;
    }
  }
  hd_wake(disk);
  for (int p = 0; p < kRecPartitions; ++p)
    if (!hd->part[p].mounted && !rec_partition_damaged(hd, p)) hd_partition_mount(disk, p, 1, 0);
  return 0;
}

}  // namespace kiv::media
