/*
 * Copies recordings to a USB stick or has them burned to DVD on one background thread, and handles
 * the backup requests that list, remove, measure, start and stop. The request handlers check a
 * start and pass it as a message over a socket; the thread turns it into a `Job` and works on it
 * between polls, a block or a file step per round. `Shared` carries the device table (under its
 * lock) and a few atomics between both sides. Accepted starts are answered only when `finish` ends
 * the job, so each way out of a job must go through it.
 */
#include "media/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "media/dvd.h"
#include "media/hd.h"
#include "media/rec_index.h"
#include "media/rec_internal.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"
#include "protocol/rec_cmd.h"

namespace kiv::media {

using namespace kiv::proto;

namespace {

constexpr int kModeUsb = 1;
// A start message's body: device, count and at most this many entries.
constexpr uint32_t kStartBodyMax = 4 + 200 * kBackupRefSize;

// What the record manager and the backup thread share.
struct Shared {
  // Guards `devs` alone. The fields below are single atomics, so a reader may see one of them
  // changed before another.
  std::mutex dev_lock;  // the device table
  std::vector<backup_dev_t> devs;
  // Set by `rec_backup_start_proc` before the message goes out, so that a second start is refused
  // even before the thread has read the first.
  std::atomic<int> job_dev{-1};  // the running job's device (-1: none)
  // Set by `load_job`, lowered by one for each whole copy, zeroed by `finish`. A burn does not
  // lower it on the way, so it keeps its full count until the burn ends.
  std::atomic<int> pending{0};   // files still to copy
  std::atomic<int> mode{0};      // the running job's mode
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> conn{-1};  // the thread's end of "/tmp/rec_svr" (for shutdown)
  // Who asked for the running job (the start's sequence, param and
  // channel): its progress and its end go to that user, as answers do.
  std::atomic<uint32_t> asker_seq{0}, asker_param{0};
  std::atomic<uint16_t> asker_channel{0};
};

Shared& G() {
  static Shared* s = new Shared;  // never destroyed: the thread may outlive main
  return *s;
}

// Hands out a copy made under the lock, because a device scan may replace the whole table at any
// moment. A negative or too large index gives false and leaves `out` untouched.
bool dev_get(int index, backup_dev_t* out) {
  Shared& g = G();
  std::lock_guard<std::mutex> lk(g.dev_lock);
  if (index < 0 || size_t(index) >= g.devs.size()) return false;
  *out = g.devs[size_t(index)];
  return true;
}

int dev_count() {
  Shared& g = G();
  std::lock_guard<std::mutex> lk(g.dev_lock);
  return int(g.devs.size());
}

// Uses of disks and devices are counted by message to the record manager, not in place. Each INC
// sent here needs one DEC for the same number later, or the disk or device goes on counting as
// used.
void send_rec(uint32_t tag, int channel) {
  rec::send(REC_MANAGE_MODULE, tag, 0, OP_START, uint16_t(channel));
}

// A report of the running job to the user who started it.
void to_asker(uint32_t tag, uint16_t op, uint32_t code, const void* body = nullptr, uint32_t len = 0) {
  Shared& g = G();
  // Without a module to send through, the report is dropped and the job goes on.
  if (core::Module* mod = rec::M().mod.get())
    mod->send(COMMUNI_MANAGE_MODULE, g.asker_seq.load(), tag, g.asker_param.load(), op, g.asker_channel.load(), code,
              body, len);
}

// Shared by both kinds of job: `progress_send` calls it for copies, and `dvd_burn_start` gets it
// as its callback.
void backup_progress_cb(int percent) {
  con_printf("progress = %d\n", percent);
  uint8_t body[4];
  put_le32(body, uint32_t(percent));
  to_asker(REC_CMD_BACKUP_PROGRESS, OP_START, 0, body, sizeof body);
}

// A location packs disk and partition into one byte. Partition 0 is refused, so usable partitions
// run from 1 to kRecPartitions - 1.
bool part_ok(uint8_t location) {
  const int d = rec_loc_disk(location), p = rec_loc_partition(location);
  return d < rec_disk_count() && p >= 1 && p < kRecPartitions;
}

// A file a job can copy: its partition usable and its slot a valid record.
bool file_valid(const backup_file_t& f, rec_slot_t* slot) {
  return part_ok(f.location) && rec_index_get(rec_loc_disk(f.location), f.slot_id, slot) == 0 &&
         (slot->flags & REC_FLAG_VALID);
}

std::string part_dir(int disk, int partition) {
  hd_info_t* hd = nullptr;
  if (hd_info_get(&hd, disk) != 0 || !hd || partition < 0 || partition >= kHdPartitions) return "";
  return hd->part[partition].mount_dir;
}

// ---- the job ----------------------------------------------------------------------

struct Job {
  bool active = false;
  int dev = -1;
  // A copy of the device's entry taken when the job loads, so a table rebuilt during the job does
  // not change where it writes.
  backup_dev_t devrec;
  int mode = 0;
  std::vector<backup_file_t> files;
  size_t next = 0;  // the next file to open
  // `total_kb` rounds each file up to whole KB while `done_kb` rounds a file's tail down, so the
  // bytes counted as done cannot pass the total.
  uint64_t total_kb = 0, done_kb = 0;
  UniqueFd src, dst;
  int src_disk = -1;
  std::string dst_path;   // the copy while it is made (kBackupPartSuffix)
  std::string dst_final;  // its name once it is whole
  uint64_t left = 0;  // bytes of the current file still to copy
  int last_progress = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBackupBlockBytes);
};

void progress_send(Job& j, int pct) {
  pct = std::clamp(pct, 0, 100);
  j.last_progress = pct;
  backup_progress_cb(pct);
}

// Callers pass `part` already multiplied by 100: 250 of 1000 KB comes in as 25000 and 1000 and
// gives 25. A total of 0 gives 99 rather than a division by zero, and a result past 100 also gives
// 99.
int percent_of(uint64_t part, uint64_t total) {
  if (total == 0) return 99;
  const uint64_t p = part / total;
  return p > 100 ? 99 : int(p);
}

// Closes the current source and destination. A whole copy (`keep`) is
// synced and only then takes the recording's name, its folder synced after
// the rename: a name on the stick always means a whole recording. A copy
// that did not end is removed. False when a whole copy could not be named,
// or its name could not be made to last (the folder's sync failed).
bool close_current(Job& j, bool keep) {
  bool named = true;
  // Source and destination are handled apart, since a copy can fail after the recording was opened
  // but before the file on the stick exists. Each side gives back only the use it counted.
  if (j.src) {
    j.src.reset();
    send_rec(REC_CMD_HD_USER_DEC, j.src_disk);
    j.src_disk = -1;
  }
  if (j.dst) {
    const std::string part = root_path(j.dst_path), whole = root_path(j.dst_final);
    if (keep) {
      // The data must be on the stick before the rename. Otherwise a power loss could leave the
      // final name on a file whose contents never arrived.
      named = fs_fsync(j.dst.get()) == 0;
      if (!named) con_perror("backup sync");
    }
    j.dst.reset();
    if (keep && named && ::rename(part.c_str(), whole.c_str()) != 0) {
      con_perror("backup rename");
      named = false;
    }
    if (keep && named) {
      // The name lasts only once the folder is synced: a copy whose name
      // may not have reached the stick is a copy that failed.
      if (fs_sync_folder_of(whole) != 0) {
        con_perror("backup folder sync");
        named = false;
      }
    } else {
      ::unlink(part.c_str());
    }
    send_rec(REC_CMD_BACKUP_USER_DEC, j.dev);
  }
  j.dst_path.clear();
  j.dst_final.clear();
  j.left = 0;
  return named;
}

// The mount folder (target path) of the job's stick partition; "" when it
// is not mounted.
std::string usb_dir(const Job& j, usb_part_t* part_out = nullptr) {
  // Asked anew for each file, so a stick unmounted between two files is noticed and the free space
  // is current.
  usb_hd_info_t usb;
  if (usb_hd_info_get(j.devrec.unit, &usb) != 0 || j.devrec.partition >= kUsbMaxPartitions) return "";
  const usb_part_t& up = usb.part[j.devrec.partition];
  if (!up.mounted) return "";
  if (part_out) *part_out = up;
  return up.mount_dir;
}

// Copies a cut short by a power loss left behind on the job's stick go
// before the job copies anything (they are never taken for recordings:
// their names end in kBackupPartSuffix).
void remove_partial_copies(const Job& j) {
  const std::string dir = usb_dir(j);
  if (dir.empty()) return;
  DIR* d = ::opendir(root_path(dir).c_str());
  if (!d) return;
  while (dirent* de = ::readdir(d)) {
    if (!backup_partial_name(de->d_name)) continue;
    con_printf("backup: partial copy %s/%s removed\n", dir.c_str(), de->d_name);
    ::unlinkat(::dirfd(d), de->d_name, 0);
  }
  ::closedir(d);
}

void finish(Job& j, uint32_t result, bool cancelled = false) {
  Shared& g = G();
  con_printf("backup done , backup_ret=%x\n", result);
  // Only a job that succeeded reports 100; a failed or cancelled one leaves the bar where it
  // stood.
  if (result == 0) progress_send(j, 100);
  if (j.mode != kModeUsb) {
    ::unlink(root_path(kDvdBurnList).c_str());
    // A burn holds one use of the disk per listed file, taken in `backup_file_entry`. The files
    // are read from `j.files`, so this must run before `j` is reset below.
    for (const backup_file_t& f : j.files) send_rec(REC_CMD_HD_USER_DEC, rec_loc_disk(f.location));
  }
  // A copy still open did not end: it is taken away. The users it counted
  // are given back before the end is reported, so that a start that follows
  // the report finds the device free.
  close_current(j, !(cancelled || result != 0));
  to_asker(REC_CMD_BACKUP_START, OP_REPLY, result);
  rec::send(PANEL_MODULE, PANEL_BACKUP_LED, 0, OP_STOP, 0);
  j = Job{};
  g.pending = 0;
  g.mode = 0;
  g.job_dev = -1;
}

// Opens the next copy. 0 or a result code.
uint32_t backup_copy_file(Job& j, const backup_file_t& ref) {
  const int disk = rec_loc_disk(ref.location), p = rec_loc_partition(ref.location);
  if (!part_ok(ref.location) || rec_hd_partition_prepare(disk, p) != 0) return REC_ERROR_BACKUP_SOURCE;
  con_printf("backup file : hd_id=%d, pos=%d\n", disk, int(ref.slot_id));
  rec_slot_t slot;
  // Checked again here because the slot was last looked at when the job was loaded, and earlier
  // files may have taken a long time to copy since.
  if (rec_index_get(disk, ref.slot_id, &slot) != 0 || !(slot.flags & REC_FLAG_VALID)) return REC_ERROR_BACKUP_FILE;
  const std::string src = rec_file_path(disk, p, slot.channel, slot.name_time);
  con_printf("backup src file=%s\n", src.c_str());
  // The recording is only read.
  UniqueFd in(src.empty() ? -1 : ::open(root_path(src).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return REC_ERROR_BACKUP_FILE;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return REC_ERROR_BACKUP_FILE;
  // The source goes into the job together with its INC, so that each error return below leaves
  // `finish` something to close and give back.
  j.src = std::move(in);
  j.src_disk = disk;
  send_rec(REC_CMD_HD_USER_INC, disk);
  // The size is fixed here and becomes `left`; bytes added to the recording later are not copied.
  const uint64_t size = uint64_t(st.st_size);
  usb_part_t up;
  const std::string dir = usb_dir(j, &up);
  // Rounds up to whole MB to compare with the partition's free MB: 1 byte needs 1, 1048576 bytes
  // need 1, 1048577 bytes need 2.
  const uint64_t need_mb = (size + (1u << 20) - 1) >> 20;
  if (dir.empty() || up.free < need_mb) return REC_ERROR_BACKUP_NO_SPACE;
  const std::string name = backup_dst_name(dir, slot.channel, slot.name_time);
  if (name.empty()) return REC_ERROR_BACKUP_NO_SPACE;
  const std::string dst = dir + "/" + name;
  con_printf("backup dst file=%s\n", dst.c_str());
  // The copy is made under a name of its own and takes the recording's
  // name once it is whole (close_current).
  const std::string part = dst + kBackupPartSuffix;
  ::unlink(root_path(part).c_str());
  UniqueFd out(::open(root_path(part).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return REC_ERROR_BACKUP_NO_SPACE;
  j.dst = std::move(out);
  j.dst_path = part;
  j.dst_final = dst;
  j.left = size;
  send_rec(REC_CMD_BACKUP_USER_INC, j.dev);
  return 0;
}

// One round of a copy job.
void copy_round(Job& j) {
  Shared& g = G();
  // With no source open, or the current file fully read, this round does the file change: close
  // the finished copy, then open the next one. The first block of the new file waits for the next
  // round. An empty file has `left` 0 and is closed by the round after it was opened.
  if (!j.src || j.left == 0) {
    if (j.src) {
      if (!close_current(j, true)) {
        finish(j, REC_ERROR_BACKUP_FILE);
        return;
      }
      g.pending -= 1;
      // The block reports run up to 30 KB ahead: the bar never goes back.
      const int pct = std::max(percent_of(j.done_kb * 100, j.total_kb), j.last_progress);
      con_printf("buckup_finish_percent=%d\n", pct);
      progress_send(j, pct);
    }
    // Reached after the last close, this ends the job as a success. Files that failed never get
    // here, as the first error ends the whole job.
    if (g.pending.load() <= 0 || j.next >= j.files.size()) {
      finish(j, 0);
      return;
    }
    const uint32_t r = backup_copy_file(j, j.files[j.next++]);
    if (r != 0) finish(j, r);
    return;
  }
  const size_t want = size_t(std::min<uint64_t>(j.left, kBackupBlockBytes));
  const ssize_t n = net::readn(j.src.get(), j.buf.data(), want);
  // `want` never exceeds what `fstat` promised, so a short read means the recording shrank or the
  // disk failed, and not a normal end of file.
  if (n != ssize_t(want)) {
    con_printf("read error\n");
    finish(j, REC_ERROR_BACKUP_FILE);
    return;
  }
  if (net::writen(j.dst.get(), j.buf.data(), want) != ssize_t(want)) {
    con_printf("write error\n");
    finish(j, REC_ERROR_BACKUP_FILE);
    return;
  }
  j.left -= want;
  if (want == size_t(kBackupBlockBytes)) {
    j.done_kb += kBackupBlockBytes / 1024;
    // The 3000 is 30 KB times 100. With 1000 KB in total and 480 KB done this gives (48000 + 3000)
    // / 1000 = 51, where the plain share would be 48.
    const int pct = percent_of(j.done_kb * 100 + 3000, j.total_kb);
    if (pct > j.last_progress) progress_send(j, pct);
  } else {
    // The tail adds whole KB only (2050 bytes add 2, though the total counted 3) and sends no
    // report; closing the file in the next round does that.
    j.done_kb += want / 1024;
  }
}

void burn(Job& j) {
  dvd_drive_t drive;
  if (dvd_drive_get(j.devrec.unit, &drive) != 0) {
    finish(j, REC_ERROR_BACKUP_DVD_BURN);
    return;
  }
  // Runs on the backup thread itself, so messages from the record manager are not read until it
  // returns.
  const int r = dvd_burn_start(drive, 1, backup_progress_cb);
  con_printf("dvd_rec_ret=%x\n", r);
  // A tool that did not run (a negative result) burned nothing either.
  finish(j, r != 0 ? uint32_t(REC_ERROR_BACKUP_DVD_BURN) : 0u);
}

void load_job(Job& j, const uint8_t* body, uint32_t len) {
  Shared& g = G();
  // The check comes before anything is changed, so the running job keeps its files, its list and
  // its shared state.
  if (j.active) {
    con_printf("backup: a job is running, start dropped\n");
    return;
  }
  if (len < 4) return;
  const int dev = get_le16(body);
  const uint32_t count = get_le16(body + 2);
  Job fresh;
  fresh.dev = dev;
  if (!dev_get(dev, &fresh.devrec)) {
    con_printf("backup: no device %d\n", dev);
    g.job_dev = -1;
    return;
  }
  // USB gets mode 1; the other kinds get their kind number plus one. Only whether the mode equals
  // `kModeUsb` decides between copying and burning.
  fresh.mode = fresh.devrec.kind == BACKUP_DEV_USB ? kModeUsb : fresh.devrec.kind + 1;
  std::FILE* list = nullptr;
  if (fresh.mode != kModeUsb) {
    list = std::fopen(root_path(kDvdBurnList).c_str(), "w");
    if (!list) {
      con_printf("Cannot create dvd list file.\n");
      g.job_dev = -1;
      return;
    }
  }
  con_printf("zzzzzzzz backup_file_cnt = %d\n", int(count));
  uint32_t files = 0;
  // The count comes from the message, while the body may have been cut at `kStartBodyMax`. The
  // second condition reads only entries that lie wholly within `len`.
  for (uint32_t i = 0; i < count && 4 + (i + 1) * kBackupRefSize <= len; ++i) {
    if (fresh.files.size() >= size_t(kBackupMaxFiles)) break;
    const backup_ref_t ref = backup_ref_decode(body + 4 + i * kBackupRefSize);
    if (ref.kind == BACKUP_REF_FILE) {
      const backup_file_t f{uint8_t(ref.w[0] & 0xff), ref.w[1]};
      uint32_t size = 0;
      // An entry whose record is no longer valid is left out and the rest of the job goes on. The
      // size is added only after this check.
      if (backup_file_entry(f, fresh.mode, list, &size) != 0) continue;
      fresh.files.push_back(f);
      fresh.total_kb += (uint64_t(size) + 1023) / 1024;
    } else if (ref.kind == BACKUP_REF_SELECTION) {
      backup_select(fresh.mode, list, backup_selection_of(ref), &files, &fresh.files, &fresh.total_kb);
    }
  }
  // Closing flushes the list, so it is complete before `burn` runs, and `finish` can remove it if
  // the job turns out empty.
  if (list) std::fclose(list);
  j = std::move(fresh);
  j.active = true;
  g.mode = j.mode;
  // The files may have gone since the record manager counted them: a job
  // with nothing to copy ends at once, told as such (never as complete).
  if (j.files.empty()) {
    finish(j, REC_ERROR_BACKUP_EMPTY);
    return;
  }
  if (j.mode == kModeUsb) remove_partial_copies(j);
  // From here on a cancel message takes effect, since the thread ignores one while `pending` is 0.
  g.pending = int(j.files.size());
  progress_send(j, 0);
  rec::send(PANEL_MODULE, PANEL_BACKUP_LED, 0, OP_START, 0);
}

void set_io_priority() {
  constexpr int kWhoProcess = 1, kClassShift = 13, kClassBestEffort = 2;
  const long cur = ::syscall(SYS_ioprio_get, kWhoProcess, 0);
  // The priority word holds the class above bit 13 and the level below it. A failed read or class
  // 0 (none set) counts as level 4, the middle of the range.
  int level = cur < 0 || (cur >> kClassShift) == 0 ? 4 : int(cur & ((1 << kClassShift) - 1));
  // A higher level means less disk time and 7 is the lowest priority: 0 becomes 5, while 4 would
  // become 9 and is held at 7. Recording thus goes ahead of the backup.
  level = std::min(level + 5, 7);
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | level);
}

// Tries every millisecond until the record manager's socket accepts, printing the failure only
// once. The result is empty only when a stop was asked for before a connection was made.
UniqueFd connect_manager() {
  Shared& g = G();
  UniqueFd fd;
  bool told = false;
  while (!g.stop) {
    const int s = net::cli_conn(kRecSvrPath, kBackupClientPath);
    if (s >= 0) {
      fd.reset(s);
      break;
    }
    if (!told) con_printf("fd_dec_msg connect fail\n");
    told = true;
    clk::sleep_ms(1);
  }
  if (!fd) return fd;
  con_printf("fd_rec_backup_msg=%d\n", fd.get());
  // The first bytes on the connection tell the manager which client this is: the client type in
  // the first two, zeros in the rest.
  uint8_t reg[kRecClientRegSize] = {};
  put_le16(reg, REC_CLIENT_BACKUP);
  while (!g.stop && net::writen(fd.get(), reg, sizeof reg) != ssize_t(sizeof reg)) clk::sleep_ms(1);
  con_printf("dec registe to fd_rec_backup_msg succ\n");
  return fd;
}

void rec_backup_thr_proc() {
  Shared& g = G();
  con_printf("kiv-pid : rec_backup_thr_proc=%d\n", int(::getpid()));
  set_thread_name("rec_backup_thr_proc");
  set_io_priority();
  UniqueFd conn = connect_manager();
  if (!conn) return;
  g.conn = conn.get();
  Job job;
  std::vector<uint8_t> body;
  while (!g.stop) {
    pollfd p{conn.get(), POLLIN, 0};
    // The poll timeout also paces the job: while one is active, each wait ends in one copy round,
    // so the wait sets the gap between blocks.
    const int wait = job.active ? kBackupRoundMs : kBackupIdleMs;
    // At least 1 ms, because a timeout of 0 would make the loop spin.
    const int host_ms = int(std::max<int64_t>(1, clk::host_span_us(int64_t(wait) * 1000) / 1000));
    const int r = ::poll(&p, 1, host_ms);
    if (r < 0 && errno != EINTR) {
      con_perror("rec backup select fail");
      clk::sleep_ms(10);
      continue;
    }
    if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t head[kBackupMsgHeadSize];
      // A closed connection also ends up here, as the read then comes back short. The running job
      // is ended first so that its partial copy is removed.
      if (net::readn(conn.get(), head, sizeof head) != ssize_t(sizeof head)) {
        if (job.active) finish(job, REC_ERROR_BACKUP_FILE);
        break;  // the record manager is gone
      }
      if (head[0] == BACKUP_MSG_START) {
        const uint32_t len = get_le32(head + 4);
        // The buffer is capped before it is sized, so a large length in the header cannot make the
        // thread allocate that much.
        body.assign(std::min(len, kStartBodyMax), 0);
        if (net::readn(conn.get(), body.data(), body.size()) != ssize_t(body.size())) break;
        // What does not fit is read and dropped, so that the stream keeps
        // step; a stream that ends before it is dead, and no half job starts.
        if (!net::discard_exactly(conn.get(), len - body.size())) break;
        load_job(job, body.data(), uint32_t(body.size()));
      } else if (head[0] == BACKUP_MSG_CANCEL && job.active && g.pending.load() > 0 && job.mode == kModeUsb) {
        con_printf("REC_BACKUP_CANCEL\n");
        finish(job, REC_ERROR_BACKUP_CANCELLED, true);
      }
    }
    if (!job.active) continue;
    if (job.mode == kModeUsb || job.files.empty()) copy_round(job);
    else burn(job);
  }
  // Cleared while `conn` still owns the descriptor, which is closed when the function returns.
  // `rec_backup_shutdown` then no longer picks up the number.
  g.conn = -1;
}

}  // namespace

// ---- selections --------------------------------------------------------------------

int backup_file_entry(const backup_file_t& ref, int mode, std::FILE* list, uint32_t* size_out) {
  const int disk = rec_loc_disk(ref.location), p = rec_loc_partition(ref.location);
  rec_slot_t slot;
  if (!file_valid(ref, &slot)) return -1;
  con_printf("rec size = %d\n", int(slot.size));
  if (size_out) *size_out = slot.size;
  // A USB copy needs no more than the check and the size; it prepares the partition and counts its
  // use later, file by file, in `backup_copy_file`.
  if (mode == kModeUsb || !list) return 0;
  char name[kRecNameSize];
  const time_t t = time_t(slot.name_time);
  if (info2name(slot.channel, &t, name) != 0) return -1;
  const std::string dir = part_dir(disk, p);
  const std::string src = dir + "/" + name;
  con_printf("dvd backup src file=%s\n", src.c_str());
  char line[200];
  std::snprintf(line, sizeof line, " %u %s/%s\n", slot.size, dir.c_str(), name);
  con_printf("dvd backup src file info=%s\n", line);
  if (std::fputs(line, list) < 0) con_printf("=100= record : fwrite\n");
  rec_hd_partition_prepare(disk, p);
  // For a burn the disk is counted as used from the moment the file is listed until `finish`,
  // since the list names files that are read later.
  send_rec(REC_CMD_HD_USER_INC, disk);
  return 0;
}

int backup_select(int mode, std::FILE* list, const backup_selection_t& sel, uint32_t* count,
                  std::vector<backup_file_t>* out, uint64_t* size_kb) {
  struct Found {
    backup_file_t f;
    uint32_t start, size;
  };
  std::vector<Found> found;
  {
    rec_state_t& s = rec_state();
    // Only the scan runs under the record mutex. Matches are gathered in `found`, and the sorting,
    // list writing and partition work follow after it is released.
    std::lock_guard<std::mutex> lk(rec_mutex());
    if (s.image.empty()) return 0;
    for (int d = 0; d < rec_disk_count(); ++d) {
      for (uint32_t id = 0; id < MAX_REC_MSG_NUM; ++id) {
        const uint8_t* b = s.image.data() + size_t(d) * kRecLogSize + kRecFirstSlot + size_t(id) * kRecSlotSize;
        // Looks at the flags byte in the raw slot first, so unused slots are skipped without
        // decoding them.
        if (!(b[18] & REC_FLAG_VALID)) continue;
        rec_slot_t slot;
        rec_slot_decode(b, slot);
        if (!(slot.flags & REC_FLAG_FINISHED) || (slot.flags & REC_FLAG_HIDDEN)) continue;
        if (slot.channel != sel.channel) continue;
        if (sel.type != 255 && (slot.type & 0x0f) != sel.type) continue;
        // Together with the next test this keeps recordings that overlap the span, not only those
        // inside it. For a span of 100 to 200, one from 50 to 101 and one from 199 to 300 are
        // taken; 50 to 100 and 200 to 300 are not. An end of 0 or less means no upper bound.
        if (slot.end <= sel.start) continue;
        if (sel.end > 0 && slot.start >= uint32_t(sel.end)) continue;
        if (slot.size < kBackupMinFileBytes) continue;
        // The slot must name the disk whose log it was found in, as `backup_file_entry` looks it
        // up again by that location.
        if (rec_loc_disk(slot.location) != d || !part_ok(slot.location)) continue;
        found.push_back({{slot.location, id}, slot.start, slot.size});
      }
    }
  }
  // Newest first, so that when the file limit cuts a selection short the oldest recordings are
  // left out. Equal starts keep their disk and slot order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start > b.start; });
  for (const Found& f : found) {
    // The limit covers files already in `out` from earlier entries of the same job. A caller that
    // only counts passes null and gets the number of all matches.
    if (out && out->size() >= size_t(kBackupMaxFiles)) break;
    if (count) *count += 1;
    if (size_kb) *size_kb += (uint64_t(f.size) + 1023) / 1024;
    if (out) {
      out->push_back(f.f);
      backup_file_entry(f.f, mode, list, nullptr);
    }
  }
  return 0;
}

bool backup_partial_name(const std::string& name) {
  // "<NN_>CC<date and time>.kif" and the suffix.
  static const std::string suffix = std::string(".kif") + kBackupPartSuffix;
  // The length test comes first, since the subtraction would wrap around for a name shorter than
  // the suffix.
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string stem = name.substr(0, name.size() - suffix.size());
  // A name that got a number in front has 19 characters, such as "03_" and 16 digits; without
  // these three it must look like a plain one. Other files on the stick fail the digit test and
  // are left alone.
  if (stem.size() == 19 && stem[2] == '_') stem.erase(0, 3);
  return stem.size() == 16 && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string backup_dst_name(const std::string& dir, int channel, uint32_t name_time) {
  char name[kRecNameSize];
  const time_t t = time_t(name_time);
  if (channel < 0 || channel >= kRecChannels || info2name(0, &t, name) != 0) return "";
  // channel + 1 is 1-8: two digits.
  name[0] = '0';
  // The name was built for channel 0 and its first two characters are replaced by the channel
  // counted from 1: channel 0 gives "01", channel 7 gives "08".
  name[1] = char('1' + channel);
  std::string out = name;
  struct stat st;
  // While the name is taken, a number goes in front: first "01_", then "02_", and so on up to
  // "99_". Each try starts again from the plain name, so the prefixes do not pile up.
  for (int i = 1; i < 100 && ::lstat(root_path(dir + "/" + out).c_str(), &st) == 0; ++i) {
    char pre[16];
    std::snprintf(pre, sizeof pre, "%02d_", i);
    out = pre + std::string(name);
  }
  return out;
}

// ---- the backup thread's life ----------------------------------------------------------

int rec_backup_init() {
  Shared& g = G();
  // Must be cleared before the thread starts, or a start after `rec_backup_shutdown` would end the
  // new thread at once.
  g.stop = false;
  try {
    g.thread = std::thread(rec_backup_thr_proc);
  } catch (const std::system_error& e) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", e.code().value());
    return -1;
  }
  return 0;
}

void rec_backup_shutdown() {
  Shared& g = G();
  g.stop = true;
  const int fd = g.conn.load();
  // Wakes the thread out of its poll, which could otherwise sleep out its full wait. The shared
  // state is reset only after the join, when the thread can no longer write to it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (g.thread.joinable()) g.thread.join();
  std::lock_guard<std::mutex> lk(g.dev_lock);
  g.devs.clear();
  g.job_dev = -1;
  g.pending = 0;
  g.mode = 0;
}

// ---- the record manager's handlers -----------------------------------------------------

namespace rec {

namespace {

void reply_devs(const core::ModuleMsg& m) {
  Shared& g = G();
  std::vector<uint8_t> body(4);
  {
    // The count and the records are read under one lock, so the number at the head of the body
    // matches the entries that follow.
    std::lock_guard<std::mutex> lk(g.dev_lock);
    put_le32(body.data(), uint32_t(g.devs.size()));
    for (const backup_dev_t& d : g.devs) {
      uint8_t rec[kBackupDevSize];
      backup_dev_encode(d, rec);
      body.insert(body.end(), rec, rec + kBackupDevSize);
    }
  }
  con_printf("backup_dev_cnt=%d, cbsize=%d\n", int((body.size() - 4) / kBackupDevSize), int(body.size()));
  M().mod->reply(m, 0, body.data(), uint32_t(body.size()));
}

void add_dvd_drives(std::vector<backup_dev_t>& devs) {
  const int n = dvd_drive_scan();
  for (int i = 0; i < n && devs.size() < size_t(kBackupDevices); ++i) {
    dvd_drive_t dr;
    if (dvd_drive_get(i, &dr) != 0) continue;
    backup_dev_t d;
    // The index is the entry's place in the whole table, after any USB partitions, while `unit` is
    // the drive's number within the scan. Requests name the index; the drive functions take the
    // unit.
    d.index = uint8_t(devs.size());
    d.kind = dr.on_usb ? BACKUP_DEV_DVD_USB : BACKUP_DEV_DVD_SATA;
    d.unit = uint8_t(i);
    d.capacity_mb = d.free_mb = kDvdMbPerDisc;
    devs.push_back(d);
  }
}

// Both are needed. Before the thread has loaded the job only `job_dev` is set; after a stop has
// cleared `job_dev`, `pending` still shows that the copy has not ended.
bool job_running() { return G().job_dev.load() >= 0 || G().pending.load() > 0; }

// The files a job's entries name (each file counted once per entry), as
// the backup thread will find them.
uint32_t job_file_count(const uint8_t* entries, uint32_t count) {
  uint32_t files = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const backup_ref_t ref = backup_ref_decode(entries + i * kBackupRefSize);
    if (ref.kind == BACKUP_REF_FILE) {
      rec_slot_t slot;
      if (file_valid(backup_file_t{uint8_t(ref.w[0] & 0xff), ref.w[1]}, &slot)) ++files;
    } else if (ref.kind == BACKUP_REF_SELECTION) {
      // With no list and no output vector, the selection is only counted: nothing is written and
      // no disk use is taken.
      backup_select(0, nullptr, backup_selection_of(ref), &files, nullptr, nullptr);
    }
  }
  return files;
}

}  // namespace

void rec_backup_dev_info_proc(const core::ModuleMsg& m) {
  int mask = 0;
  usb_hd_scan(&mask);
  if (mask == 0) usb_hd_scan(&mask);
  con_printf("dev_mask = %x\n", mask);
  std::vector<backup_dev_t> devs;
  for (int slot = 0; slot < kUsbMaxDisks; ++slot) {
    if (!(mask & (1 << slot))) continue;
    usb_hd_info_t info;
    const int r = usb_hd_info_get(slot, &info);
    con_printf("ret = %d\n", r);
    if (r != 0) continue;
    for (int i = 0; i < info.part_count && i < kUsbMaxPartitions; ++i) {
      const usb_part_t& p = info.part[i];
      // Partitions that are not mounted are passed over, so an entry's index need not equal its
      // partition number; `unit` and `partition` keep the way back to the stick.
      if (!p.mounted || devs.size() >= size_t(kBackupDevices)) continue;
      con_printf("mount dir: %s\n", p.mount_dir);
      con_printf("used %dMB\n", int(p.used));
      con_printf("unused %dMB\n", int(p.free));
      backup_dev_t d;
      d.index = uint8_t(devs.size());
      d.kind = BACKUP_DEV_USB;
      d.unit = uint8_t(slot);
      d.partition = uint8_t(i);
      d.capacity_mb = p.used + p.free;
      d.free_mb = p.free;
      devs.push_back(d);
    }
  }
  add_dvd_drives(devs);
  {
    std::lock_guard<std::mutex> lk(G().dev_lock);
    G().devs = devs;
  }
  reply_devs(m);
}

void rec_backup_dev_remove_proc(const core::ModuleMsg& m) {
  Shared& g = G();
  if (m.size < 4) {
    M().mod->reply(m, REC_ERROR_BACKUP_DEV_BUSY);
    return;
  }
  const uint32_t id = get_le32(m.body);
  con_printf("backup_dev_id=%d\n", int(id));
  backup_dev_t d;
  if (id >= uint32_t(dev_count()) || !dev_get(int(id), &d)) {
    M().mod->reply(m, REC_ERROR_BACKUP_DEV_BUSY);
    return;
  }
  if (d.kind == BACKUP_DEV_USB) {
    // Two signs of use are checked: the count of open copies on the device, and files still
    // waiting in a job for it. Between two files the first can be 0 while the job is not over.
    const int users = id < uint32_t(kBackupDevices) ? M().backup_users[id].load() : 0;
    const int pending = g.pending.load();
    if (users > 0 || (pending > 0 && g.job_dev.load() == int(id))) {
      con_printf("usb_user_cnt=%d, backup_files_cnt=%d\n", users, pending);
      M().mod->reply(m, REC_ERROR_BACKUP_DEV_BUSY);
      return;
    }
    con_printf("remove usb dev\n");
    usb_hd_umount(d.unit);
  }
  std::vector<backup_dev_t> devs;
  // The table is rebuilt with the DVD drives alone and their indexes start from 0 again, so the
  // caller must use the indexes of this reply and not older ones.
  add_dvd_drives(devs);
  {
    std::lock_guard<std::mutex> lk(g.dev_lock);
    g.devs = devs;
  }
  reply_devs(m);
}

void rec_backup_size_proc(const core::ModuleMsg& m) {
  if (m.size < 16) {
    M().mod->reply(m, REC_ERROR_FAILED);
    return;
  }
  backup_ref_t ref;
  ref.kind = BACKUP_REF_SELECTION;
  for (int i = 0; i < 4; ++i) ref.w[i] = get_le32(m.body + 4 * i);
  uint32_t count = 0;
  uint64_t kb = 0;
  backup_select(0, nullptr, backup_selection_of(ref), &count, nullptr, &kb);
  con_printf("count = %d, totalSize = %d\n", int(count), int(kb));
  uint8_t body[8];
  put_le32(body, count);
  // The sum is kept in 64 bits and held at the largest 32-bit value, so a huge selection does not
  // wrap round to a small size.
  put_le32(body + 4, uint32_t(std::min<uint64_t>(kb, 0xFFFFFFFFu)));
  M().mod->reply(m, 0, body, sizeof body);
}

void rec_backup_start_proc(const core::ModuleMsg& m) {
  Shared& g = G();
  const uint16_t op = m.head.cmd.operateType;
  if (op == OP_STOP) {
    // A burn cannot be stopped once it is under way: the request is refused and the job goes on.
    if (g.pending.load() > 0 && g.mode.load() != kModeUsb) {
      con_printf("REC_ERROR_BACKUP_DVD_RECORDING\n");
      M().mod->reply(m, REC_ERROR_BACKUP_DVD_RECORDING);
      return;
    }
    const int fd = M().backup_fd.load();
    const uint8_t cancel[kBackupMsgHeadSize] = {BACKUP_MSG_CANCEL};
    // The cancel is only passed on here. The thread closes and removes the partial copy itself,
    // and `finish` then reports the cancelled job to the user who started it.
    if (fd >= 0) (void)!net::writen(fd, cancel, sizeof cancel);
    g.job_dev = -1;
    return;
  }
  if (op != OP_START) return;
  if (m.size < 4) {
    M().mod->reply(m, REC_ERROR_FAILED);
    return;
  }
  const int dev = get_le16(m.body);
  const uint32_t count = get_le16(m.body + 2);
  // Makes sure that all the entries the count promises are in the message, since `job_file_count`
  // below reads them without a length check of its own.
  if (m.size < 4 + count * kBackupRefSize) {
    M().mod->reply(m, REC_ERROR_FAILED);
    return;
  }
  const int n = dev_count();
  con_printf("pbackup_info->backup_dev_id= %d, backup_dev_cnt=%d\n", dev, n);
  backup_dev_t d;
  if (dev >= n || !dev_get(dev, &d) || (dev < kBackupDevices && M().backup_users[dev].load() > 0) ||
      job_running()) {
    M().mod->reply(m, REC_ERROR_BACKUP_REFUSED);
    return;
  }
  const int fd = M().backup_fd.load();
  if (fd < 0 || (d.kind == BACKUP_DEV_USB && !usb_hd_present(d.unit))) {
    M().mod->reply(m, REC_ERROR_BACKUP_DEV_GONE);
    return;
  }
  // Tells the user at once when nothing matches, without waking the thread. The thread checks
  // again on its own, as files may go in between.
  if (job_file_count(m.body + kBackupStartHeadSize, count) == 0) {
    con_printf("backup: no file to copy\n");
    M().mod->reply(m, REC_ERROR_BACKUP_EMPTY);
    return;
  }
  // The device and the asker are stored before the message is written, because the thread may load
  // the job and send its first progress report before this function returns.
  g.job_dev = dev;
  g.asker_seq = m.head.seq;
  g.asker_param = m.head.cmd.param;
  g.asker_channel = m.head.cmd.channel;
  std::vector<uint8_t> msg(kBackupMsgHeadSize + m.size);
  msg[0] = BACKUP_MSG_START;
  put_le32(msg.data() + 4, m.size);
  std::memcpy(msg.data() + kBackupMsgHeadSize, m.body, m.size);
  // On success nothing is answered here; the reply to the start is the one `finish` sends. Only a
  // failed write is answered at once, with `job_dev` given back so that a later start is not
  // refused.
  if (net::writen(fd, msg.data(), msg.size()) != ssize_t(msg.size())) {
    g.job_dev = -1;
    M().mod->reply(m, REC_ERROR_BACKUP_DEV_GONE);
  }
}

}  // namespace rec

}  // namespace kiv::media
