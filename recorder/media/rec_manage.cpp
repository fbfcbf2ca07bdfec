#include "media/rec_manage.h"

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "core/config_sections.h"
#include "core/systimer.h"
#include "core/sysvars.h"
#include "media/backup.h"
#include "media/cap_enc.h"
#include "media/dvd.h"
#include "media/hd.h"
#include "media/rec_internal.h"
#include "net/net_src/net_tcp.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/rec_cmd.h"
#include "protocol/sched_cmd.h"

namespace kiv::media {

namespace rec {

using namespace kiv::proto;
using core::ModuleMsg;

Manager& M() {
  static Manager* m = new Manager;  // never destroyed: timer callbacks may still call in
  return *m;
}

// ---- any thread ----------------------------------------------------------------------

int send(uint16_t dst, uint32_t tag, uint32_t param, uint16_t op, uint16_t channel, const void* body, uint32_t len) {
  core::Module* mod = M().mod.get();
  if (mod == nullptr) return -1;
  return mod->send(dst, 0, tag, param, op, channel, 0, body, len);
}

int writer_send(const rec_proc_cmd_t& cmd) {
  Manager& g = M();
  uint8_t out[kRecProcCmdSize];
  rec_proc_cmd_encode(cmd, out);
  // A recording handed over to be closed is the writer's finisher's until
  // it is finished: counted before the writer can read the command.
  const bool closes = (cmd.cmd == REC_PROC_CLOSE || cmd.cmd == REC_PROC_SWITCH) &&
                      cmd.type != uint32_t(REC_TYPE_PREREC) && cmd.slot_id < MAX_REC_MSG_NUM;
  const int disk = rec_loc_disk(uint8_t(cmd.location));
  std::lock_guard<std::mutex> lk(g.writer_lock);
  const int fd = g.writer_fd.load();
  if (fd < 0) return -1;
  if (closes) rec_close_sent(disk, cmd.slot_id);
  if (net::writen(fd, out, sizeof out) != ssize_t(sizeof out)) {
    if (closes) rec_close_done(disk, cmd.slot_id);
    return -1;
  }
  g.writer_sent.fetch_add(1);
  return 0;
}

void writer_registered(int fd) {
  Manager& g = M();
  std::lock_guard<std::mutex> lk(g.writer_lock);
  g.writer_fd = fd;
  g.writer_sent = 0;  // the writer counts afresh on each connection
  g.writer_conn = rec_writer_connection();
}

bool writer_catch_up() {
  Manager& g = M();
  const uint64_t sent = g.writer_sent.load(), conn = g.writer_conn.load();
  const int64_t deadline = clk::monotonic_us() + int64_t(kWriterCatchUpMs) * 1000;
  while (g.writer_fd.load() >= 0 && rec_writer_commands_taken() < sent) {
    // Connected anew, and its registration not read yet (this thread reads
    // it): its count started again, and the old connection's commands went.
    if (rec_writer_connection() != conn) {
      con_printf("record writer: connected again, the commands of its old connection are not waited for\n");
      return true;
    }
    if (clk::monotonic_us() > deadline) {
      con_printf("record writer: %llu of %llu commands taken, the disks are not waited for\n",
                 (unsigned long long)rec_writer_commands_taken(), (unsigned long long)sent);
      return false;
    }
    clk::sleep_ms(5);
  }
  return true;
}

int cur_type(int channel) {
  if (channel < 0 || channel >= kChannels) return -1;
  return core::rec_cur_type[channel].load();
}

// ---- small helpers (the manager's thread) ------------------------------------------------

hd_info_t* disk_rec(int disk) {
  hd_info_t* hd = nullptr;
  return hd_info_get(&hd, disk) == 0 ? hd : nullptr;
}

void mount_if_needed(int disk, int p) {
  hd_info_t* hd = disk_rec(disk);
  if (hd && p >= 0 && p < kHdPartitions && !hd->part[p].mounted && !rec_partition_damaged(hd, p))
    hd_partition_mount(disk, p, 1, 0);
}

void mount_all(int disk) {
  for (int p = 0; p < kHdPartitions; ++p) mount_if_needed(disk, p);
}

void send_self(uint32_t tag, uint32_t param, uint16_t op, int channel) {
  send(REC_MANAGE_MODULE, tag, param, op, uint16_t(channel));
}

void recording_off(int channel) { send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_RECORDING, 0, OP_STOP, uint16_t(channel)); }

// Arms a one-shot timer, or reloads it when it is still running. The id.
int arm_once(std::atomic<int>& id, core::SysTimerFn fn, intptr_t arg, int ms) {
  const int t = id.load();
  if (t >= 0 && core::trSysTimerSetPeriod(t, ms) == 1) return t;
  const int n = core::systimer_start_once(id, fn, arg, ms);
  if (n < 0) con_printf("rec: no timer for %d ms, the step it would take waits for the next command\n", ms);
  return n;
}

namespace {

void set_type(int channel, int type) {
  S().ch_type[channel] = type;
  core::rec_cur_type[channel] = type;
}

void store_mode(int channel, RecMode mode) {
  cfg_rec_mode_t m;
  if (core::cfg_get_rec_mode(&m) != 0) return;
  m.mode[size_t(channel)] = uint8_t(mode);
  if (core::cfg_set_rec_mode(m) != 0) con_printf("ch[%d]: its record mode could not be stored\n", channel);
}

RecMode stored_mode(int channel) {
  cfg_rec_mode_t m;
  if (core::cfg_get_rec_mode(&m) != 0) return RecMode::Off;
  return rec_mode_of(m.mode[size_t(channel)]);
}

intptr_t timer_arg(int channel, int type) { return intptr_t(channel) << 16 | intptr_t(type & 0xffff); }

void arm_alarm_hold(int channel) {
  arm_once(M().timers[channel].alarm, stop_alarm_rec, timer_arg(channel, REC_TYPE_ALARM), kRecAlarmHoldMs);
}

bool channel_ok(const ModuleMsg& m) { return m.head.cmd.channel < kChannels; }

// A file name no other file of the channel has: the name time moves on by
// a second while the name is taken.
uint32_t unique_name_time(int disk, int partition, int channel, uint32_t t) {
  Channel& ch = M().ch[channel];
  if (t <= ch.last_name_time) t = ch.last_name_time + 1;
  for (int i = 0; i < 60; ++i, ++t) {
    const std::string path = rec_file_path(disk, partition, channel, t);
    struct stat st;
    if (path.empty() || ::stat(root_path(path).c_str(), &st) != 0) break;
  }
  ch.last_name_time = t;
  return t;
}

}  // namespace

void publish_location() { M().location = rec_loc_make(S().curr_hd, S().curr_partition); }

void mark_not_current(int disk) {
  rec_state_t& s = S();
  if (disk < 0 || disk >= rec_disk_count() || disk == s.curr_hd) return;
  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    disk_log_t& dl = s.disk_log[disk];
    dl.not_current = 1;
    dl.disk = uint8_t(s.curr_hd);
    dl.partition = uint8_t(s.curr_partition);
    for (auto& row : dl.open)
      for (auto& f : row) f = 0;
  }
  if (disk_log_write(disk) != 0) con_printf("=3= record : fwrite\n");
}

void mark_current_disk() {
  rec_state_t& s = S();
  hd_info_t* hd = disk_rec(s.curr_hd);
  const char* dir = hd ? hd->part[s.curr_partition].mount_dir : "";
  std::lock_guard<std::mutex> lk(rec_mutex());
  disk_log_t& dl = DL();
  dl.not_current = 0;
  dl.disk = uint8_t(s.curr_hd);
  dl.partition = uint8_t(s.curr_partition);
  std::memset(dl.mount_dir, 0, sizeof dl.mount_dir);
  std::memcpy(dl.mount_dir, dir, strnlen(dir, sizeof dl.mount_dir - 1));
}

int resolution_of(int channel) {
  cfg_enc_param_t e;
  return core::cfg_get_enc_param(channel, &e) == 0 ? (e.encodeSize & 0x0f) : 0;
}

void log_event(uint32_t code, uint16_t op, uint16_t channel) {
  send(LOG_MANAGE_MODULE, LOG_CMD_ADD, code, op, channel);
}

void disk_fault(int disk) {
  if (disk < 0 || disk >= kRecMaxDisks) return;
  hd_info_t* hd = disk_rec(disk);
  if (hd && hd->lost) return;
  log_event(REC_HD_ALARM_DISK_ERROR, OP_START, uint16_t(disk));
  // The links are looked at once for a burst of failures.
  const int64_t now = clk::monotonic_ms();
  int64_t last = M().fault_looked_ms.load();
  if (last >= 0 && now - last < 1000) return;
  if (M().fault_looked_ms.compare_exchange_strong(last, now))
    send(REC_MANAGE_MODULE, REC_CMD_STATUS_TICK, kRecTickDisksNow, OP_START, 0);
}

// ---- open-file flags -------------------------------------------------------------------

void flag_set(int channel, int type, bool on) {
  if (channel < 0 || channel >= kChannels || type < 0 || type >= kRecTypes) return;
  if (S().curr_hd < 0 || S().curr_hd >= kRecMaxDisks) return;
  std::lock_guard<std::mutex> lk(rec_mutex());
  uint32_t& f = DL().open[channel][type];
  if ((f != 0) == on) return;
  f = on ? 1 : 0;
  M().flags_dirty = true;
}

bool flag(int channel, int type) {
  if (channel < 0 || channel >= kChannels || type < 0 || type >= kRecTypes) return false;
  std::lock_guard<std::mutex> lk(rec_mutex());
  return DL().open[channel][type] != 0;
}

void flags_clear_0_3(int channel) {
  for (int t = 0; t < REC_TYPE_PREREC; ++t) flag_set(channel, t, false);
}

void flush_flags() {
  Manager& g = M();
  if (!g.flags_dirty) return;
  g.flags_dirty = false;
  if (S().curr_hd < rec_disk_count()) disk_log_write(S().curr_hd);
}

namespace {

// Writes the current disk's disk.log now (for steps whose changes must
// reach the disk at once). 0 / -1.
int disk_log_now(const char* what) {
  M().flags_dirty = false;
  if (S().curr_hd >= rec_disk_count()) return -1;
  if (disk_log_write(S().curr_hd) != 0) {
    con_printf_at(nullptr, what, "%s", what);  // each caller's text is a place of its own
    return -1;
  }
  return 0;
}

// The file time: the configured minutes, or for tests KIV_REC_FILE_SECONDS
// (files of a few seconds at the real pace, so that their samples'
// timestamps and their start and end times agree).
int file_time_ms() {
  static const int test_seconds = [] {
    const char* v = std::getenv("KIV_REC_FILE_SECONDS");
    return v ? std::clamp(std::atoi(v), 0, 3600) : 0;
  }();
  return test_seconds > 0 ? test_seconds * 1000 : M().file_minutes * 60000;
}

rec_slot_t copy_of(int channel, int type) {
  std::lock_guard<std::mutex> lk(rec_mutex());
  return DL().slot[channel][type];
}

void copy_set(int channel, int type, const rec_slot_t& s) {
  std::lock_guard<std::mutex> lk(rec_mutex());
  DL().slot[channel][type] = s;
}

rec_proc_cmd_t writer_cmd(uint16_t cmd, int channel, int type, const rec_slot_t& copy, const std::string& path,
                          uint32_t restart = 0) {
  rec_proc_cmd_t c;
  c.cmd = cmd;
  c.channel = uint16_t(channel);
  c.location = copy.location;
  c.slot_id = copy.id;
  c.type = uint32_t(type);
  std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
  c.restart = restart;
  return c;
}

// The disk change that the status tick prepared, done by the next new file.
void change_disk() {
  rec_state_t& s = S();
  if (s.next_hd < 0 || s.next_partition < 0 || s.next_hd >= rec_disk_count()) {
    s.change_pending = false;
    return;
  }
  const int old = s.curr_hd;
  s.curr_hd = s.next_hd;
  s.curr_partition = s.next_partition;
  mount_if_needed(s.curr_hd, s.curr_partition);
  mark_current_disk();
  con_printf("change hardisk, newest_hd = %d\n", s.curr_hd);
  disk_log_now("=4= record : fwrite\n");
  mount_if_needed(s.curr_hd, 0);
  mount_if_needed(s.curr_hd, s.curr_partition);
  s.change_pending = false;
  s.next_hd = s.next_partition = -1;
  publish_location();
  // The disk left behind no longer receives recordings, and says so (a
  // lost one cannot be written).
  hd_info_t* left = disk_rec(old);
  if (old != s.curr_hd && left != nullptr && left->init_error == 0 && !left->lost) mark_not_current(old);
}

}  // namespace

void notify(uint16_t module, uint32_t tag, uint16_t op) {
  Manager& g = M();
  {
    std::lock_guard<std::mutex> lk(g.notice_lock);
    if (!g.start_reported) {
      if (module == COMMUNI_MANAGE_MODULE) g.held_notices.emplace_back(tag, op);
      if (module == COMMUNI_MANAGE_MODULE || module == DEC_MANAGE_MODULE) return;
    }
  }
  send(module, tag, 0, op, 0);
}

void notify_start_done() {
  Manager& g = M();
  std::vector<std::pair<uint32_t, uint16_t>> held;
  {
    std::lock_guard<std::mutex> lk(g.notice_lock);
    g.start_reported = true;
    held.swap(g.held_notices);
  }
  for (const auto& [tag, op] : held) send(COMMUNI_MANAGE_MODULE, tag, 0, op, 0);
}

bool rec_take_next_disk(int lost) {
  rec_state_t& s = S();
  if (rec_next_disk(lost) < 0) return false;
  hd_info_t* next = disk_rec(s.next_hd);
  if (next && next->power_state != 0) hd_wake(s.next_hd);
  mount_all(s.next_hd);
  change_disk();
  return s.curr_hd != lost;
}

// ---- recording files ------------------------------------------------------------------------

int slot_alloc(int channel, bool stop_on_failure) {
  rec_state_t& s = S();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int d = s.curr_hd, p = s.curr_partition;
    const bool over = s.part_cnt[d][p] >= rec_partition_file_limit(d, p) + 10;
    const int id = over ? -1 : rec_index_free_slot(d);
    if (id >= 0) return id;
    if (attempt == 1 || rec_del() != 0) break;
  }
  con_printf("No more space available! can not del record\n");
  if (stop_on_failure) {
    M().ch[channel].mode = RecMode::Off;
    store_mode(channel, RecMode::Off);
  }
  return -1;
}

void file_dropped(int disk, int partition) {
  rec_state_t& s = S();
  if (disk < 0 || disk >= kRecMaxDisks || partition < 1 || partition >= kRecPartitions) return;
  if (s.head[disk].file_cnt > 0) s.head[disk].file_cnt -= 1;
  if (s.part_cnt[disk][partition] > 0) s.part_cnt[disk][partition] -= 1;
  rec_log_head_sync(disk);
}

int rec_file_start(int channel, int type, std::string* path_out) {
  rec_state_t& s = S();
  Manager& g = M();
  Channel& ch = g.ch[channel];
  if (s.change_pending) change_disk();
  const int id = slot_alloc(channel, true);
  if (id < 0) return -1;
  const int d = s.curr_hd, p = s.curr_partition;
  const uint32_t now = uint32_t(clk::now());
  rec_slot_t slot;
  slot.id = uint32_t(id);
  slot.size = 0;
  slot.start = slot.end = now;
  slot.channel = uint8_t(channel);
  slot.type = uint8_t(type | resolution_of(channel) << 4);
  slot.location = rec_loc_make(d, p);
  slot.name_time = unique_name_time(d, p, channel, now);
  slot.flags = REC_FLAG_VALID;
  ch.file_start = time_t(now);
  const std::string path = rec_file_path(d, p, channel, slot.name_time);
  if (path_out) *path_out = path;

  if (cur_type(channel) < 0) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_RECORDING, 0, OP_START, uint16_t(channel));
  uint8_t body[4];
  put_le32(body, uint32_t(type));
  send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_CUR_RECORD, 0, OP_START, uint16_t(channel), body, sizeof body);
  set_type(channel, type);

  rec_log_head_t& head = s.head[d];
  if (head.file_cnt == 0) {
    head.first_start = now;
    head.first_id = uint32_t(id);
    head.first_set = 1;
    con_printf("========= 111 ======\n");
  }
  head.file_cnt += 1;
  s.part_cnt[d][p] += 1;
  rec_log_head_sync(d);

  // The file-time timer, and for alarm recordings the alarm hold.
  ch.file_timer_type = type;
  arm_once(g.timers[channel].file, restart_rec, timer_arg(channel, type), file_time_ms());
  if (type == REC_TYPE_ALARM) arm_alarm_hold(channel);

  rec_index_set(d, uint32_t(id), &slot);
  head.newest_start = now;
  head.newest_id = uint32_t(id);
  head.next_id = (uint32_t(id) + 1) % MAX_REC_MSG_NUM;
  if (head.next_id == 0 && head.version != 0) head.wrapped = 1;
  rec_log_head_sync(d);
  // The slot is on the disk before disk.log names it as being written.
  rec_log_sync(d);

  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    DL().open[channel][type] = 1;
    DL().slot[channel][type] = slot;
  }
  disk_log_now("=5= record : fwrite\n");

  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    s.index.push_back({uint32_t(id), now, now, slot.location});
  }
  s.ch_entry[channel] = int(s.index.size()) - 1;
  s.hd_users[d] += 1;
  return 0;
}

int rec_file_finish(int channel, int type) {
  rec_state_t& s = S();
  if (type < 0 || type != cur_type(channel)) return -1;
  send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_CUR_RECORD, 0, OP_STOP, uint16_t(channel));
  const rec_slot_t copy = copy_of(channel, type);
  const int d = rec_loc_disk(copy.location);
  rec_slot_t slot;
  if (copy.id < MAX_REC_MSG_NUM && rec_index_get(d, copy.id, &slot) == 0) {
    const uint32_t now = uint32_t(clk::now());
    // The size the file has now, so that the slot never reads as an empty
    // finished file while the writer is still closing it. A size that
    // cannot be read (a disk that does not answer, or a name the writer has
    // not given the file yet: a prerecord file it adopts) is left to the
    // writer's finisher, which finishes the slot with the file's size once
    // it has closed it: the slot is not called finished at a size of 0.
    const std::string path = rec_file_path(d, rec_loc_partition(slot.location), slot.channel, slot.name_time);
    struct stat st;
    const bool sized = !path.empty() && ::stat(root_path(path).c_str(), &st) == 0 && st.st_size > 0;
    const uint32_t size = !sized ? 0 : st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
    if (!sized) con_printf("rec: the size of %s could not be read: left to the writer's finisher\n", path.c_str());
    const int e = s.ch_entry[channel];
    if (e >= 0 && size_t(e) < s.index.size() && s.index[size_t(e)].id == copy.id) {
      std::lock_guard<std::mutex> lk(rec_mutex());
      s.index[size_t(e)].end = now;
      s.index[size_t(e)].location = slot.location;
    }
    // End, size and flags change in one step: playback's mark stays.
    rec_index_change(d, copy.id, [&](rec_slot_t& x) {
      x.end = now;
      x.flags = uint8_t(x.flags | REC_FLAG_VALID);
      if (sized) {
        x.size = size;
        x.flags = uint8_t((x.flags | REC_FLAG_FINISHED) & ~REC_FLAG_KEEP);
      }
      return true;
    });
    rec_log_head_sync(d);
  }
  M().ch[channel].file_start = 0;
  const int cd = s.curr_hd;
  if (s.hd_users[cd].load() > 0) s.hd_users[cd] -= 1;
  return 0;
}

void stop_current(int channel, int type, bool restart) {
  if (type < 0 || type != cur_type(channel)) return;
  rec_file_finish(channel, type);
  writer_send(writer_cmd(REC_PROC_CLOSE, channel, type, copy_of(channel, type), "", restart ? 1 : 0));
  set_type(channel, -1);
}

void rec_prerec_start(int channel) {
  writer_send(writer_cmd(REC_PROC_OPEN, channel, REC_TYPE_PREREC, copy_of(channel, REC_TYPE_PREREC), ""));
}

void rec_prerec_stop(int channel) {
  writer_send(writer_cmd(REC_PROC_CLOSE, channel, REC_TYPE_PREREC, copy_of(channel, REC_TYPE_PREREC), ""));
}

void stop_channel(int channel, const char* tag) {
  rec_prerec_stop(channel);
  flags_clear_0_3(channel);
  con_printf_at(nullptr, tag, "%s", tag);  // each caller's text is a place of its own
  stop_current(channel, cur_type(channel), false);
  recording_off(channel);
}

namespace {

// After the manager finished the channel's file `old`: the channel goes on
// in a new file, to which the writer switches (the old file taking the
// frames until the new one's first key frame), or, with no room for a new
// file, the old one is closed, not left open behind a finished slot.
void go_on_in_new_file(int c, int type, const rec_slot_t& old) {
  std::string path;
  if (rec_file_start(c, type, &path) != 0) {
    writer_send(writer_cmd(REC_PROC_CLOSE, c, type, old, "", 1));
    set_type(c, -1);
    recording_off(c);
    return;
  }
  writer_send(writer_cmd(REC_PROC_SWITCH, c, type, old, path));
}

}  // namespace

// A move to the next partition or disk: every recording goes on in a new
// file there (the first new file makes the change), a file change like
// any other. Every file is finished before the first new one starts, so
// that each is counted off the disk it lies on.
void rec_restart_all() {
  int types[kChannels];
  rec_slot_t old[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    types[c] = cur_type(c);
    if (types[c] < 0) continue;
    rec_file_finish(c, types[c]);
    old[c] = copy_of(c, types[c]);
  }
  for (int c = 0; c < kChannels; ++c)
    if (types[c] >= 0) go_on_in_new_file(c, types[c], old[c]);
}

namespace {

void rec_type_change(int channel, int new_type) {
  Channel& ch = M().ch[channel];
  ch.file_timer_type = new_type;
  rec_slot_t slot = copy_of(channel, REC_TYPE_NORMAL);
  const int d = rec_loc_disk(slot.location);
  if (slot.id < MAX_REC_MSG_NUM && rec_index_get(d, slot.id, &slot) == 0) {
    slot.type = uint8_t(new_type | resolution_of(channel) << 4);
    rec_index_change(d, slot.id, [&](rec_slot_t& x) {
      x.type = slot.type;
      return true;
    });
    rec_log_head_sync(d);
    rec_log_sync(d);
  }
  uint8_t body[4];
  put_le32(body, uint32_t(new_type));
  send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_CUR_RECORD, 0, OP_START, uint16_t(channel), body, sizeof body);
  set_type(channel, new_type);
  if (new_type == REC_TYPE_ALARM) arm_alarm_hold(channel);
  flag_set(channel, new_type, true);
  copy_set(channel, new_type, slot);
  disk_log_now("=5= record : fwrite\n");
}

// REC_CMD_ALARM_RECORD op 4: start record type t on channel c.
int type_start(int c, int t) {
  Channel& ch = M().ch[c];
  const int cur = cur_type(c);
  const RecStep step =
      rec_type_decide({ch.mode, cur, t, int64_t(clk::now() - ch.file_start), ch.perm_event, ch.perm_alarm});
  if (step == RecStep::Ignore) return 0;
  if (step == RecStep::RearmAlarmHold) {
    arm_alarm_hold(c);
    return 0;
  }
  mount_if_needed(S().curr_hd, S().curr_partition);
  std::string path;
  switch (step) {
    case RecStep::Refuse:
      return -1;
    case RecStep::ChangeType:
      if (t == REC_TYPE_ALARM) con_printf("----13-----rec_type_change, ch=%d\n", c);
      rec_type_change(c, t);
      return 0;
    case RecStep::ReplaceCurrent:
      if (cur == REC_TYPE_ALARM) {
        flag_set(c, REC_TYPE_ALARM, false);
        con_printf("-----12-----stopCurrentRecType\n");
      } else if (t == REC_TYPE_ALARM) {
        con_printf("----13-----stopCurrentRecType, ch=%d\n", c);
      }
      stop_current(c, cur, true);
      [[fallthrough]];
    case RecStep::StartNew:
      if (rec_file_start(c, t, &path) != 0) return -1;
      break;
    default:  // the prerecord: the writer opens it without a file
      break;
  }
  writer_send(writer_cmd(REC_PROC_OPEN, c, t, copy_of(c, t), path));
  flag_set(c, t, true);
  return 0;
}

// REC_CMD_ALARM_RECORD op 8: stop record type t on channel c.
void type_stop(int c, int t) {
  if (!flag(c, t)) return;
  if (t != REC_TYPE_PREREC) {
    if (t != cur_type(c)) {
      flag_set(c, t, false);
      return;
    }
    const bool normal_wanted = flag(c, REC_TYPE_NORMAL);
    stop_current(c, t, (t == REC_TYPE_EVENT || t == REC_TYPE_ALARM) && normal_wanted);
    {
      std::lock_guard<std::mutex> lk(rec_mutex());
      DL().open[c][t] = 0;
      DL().slot[c][t] = rec_slot_t{};
    }
    disk_log_now("=4= record : fwrite\n");
  }
  flag_set(c, t, false);
  if (t == REC_TYPE_EVENT || t == REC_TYPE_ALARM) {
    if (flag(c, REC_TYPE_NORMAL))
      send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
    else
      recording_off(c);
  }
}

void on_alarm_record(const ModuleMsg& m) {
  const uint32_t t = m.head.cmd.param;
  if (!channel_ok(m) || t >= uint32_t(kRecTypes)) return;
  if (m.head.cmd.operateType == OP_START) type_start(m.head.cmd.channel, int(t));
  else if (m.head.cmd.operateType == OP_STOP) type_stop(m.head.cmd.channel, int(t));
}

// ---- record mode, schedule, video loss ------------------------------------------------------

void on_record_mode(const ModuleMsg& m) {
  Manager& g = M();
  core::Module& mod = *g.mod;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t body[kChannels] = {};
    cfg_rec_mode_t stored;
    if (g.started && core::cfg_get_rec_mode(&stored) == 0) std::memcpy(body, stored.mode.data(), sizeof body);
    mod.reply(m, 0, body, sizeof body);
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  if (!g.started) {
    con_printf("HD is not initialized\n");
    mod.reply(m, REC_ERROR_NOT_READY);
    return;
  }
  if (m.size != uint32_t(kChannels) || std::any_of(m.body, m.body + kChannels, [](uint8_t b) { return b > 2; })) {
    mod.reply(m, REC_ERROR_FAILED);
    return;
  }
  cfg_rec_mode_t modes;
  std::memcpy(modes.mode.data(), m.body, kChannels);
  // The modes take effect as the configuration now holds them; a store
  // that did not reach the flash is answered as the failure it is (they
  // would not hold after a restart).
  const bool stored = core::cfg_set_rec_mode(modes) == 0;
  if (!stored) con_printf("record mode: the setting could not be stored\n");
  for (int c = 0; c < kChannels; ++c)
    if (m.body[c] == 0) rec_prerec_stop(c);
  uint16_t manual_mask = 0, off_mask = 0;
  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = g.ch[c];
    const RecMode want = rec_mode_of(m.body[c]);
    if (want == ch.mode || ch.video_loss) continue;
    if (want == RecMode::Manual) {
      con_printf("ch[%d] = manual open\n", c);
      rec_prerec_stop(c);
      ch.perm_alarm = true;
      ch.perm_normal = true;
      flags_clear_0_3(c);
      stop_current(c, cur_type(c), false);
      send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
      ch.mode = RecMode::Manual;
      manual_mask |= uint16_t(1u << c);
    } else if (want == RecMode::Off) {
      con_printf("ch[%d] = close\n", c);
      flags_clear_0_3(c);
      stop_current(c, cur_type(c), false);
      recording_off(c);
      ch.mode = RecMode::Off;
      off_mask |= uint16_t(1u << c);
    } else {
      con_printf("ch[%d] = auto open\n", c);
      if (ch.mode == RecMode::Manual) {
        flags_clear_0_3(c);
        if (cur_type(c) >= 0) {
          con_printf("-----1-----stopCurrentRecType\n");
          stop_current(c, cur_type(c), false);
          recording_off(c);
        }
      }
      ch.mode = RecMode::Schedule;
      send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_RECORD_SWITCH, 0, OP_START, uint16_t(c));
    }
  }
  if (manual_mask) log_event(REC_CMD_RECORD_MODE, OP_START, manual_mask);
  if (off_mask) log_event(REC_CMD_RECORD_MODE, OP_STOP, off_mask);
  mod.reply(m, stored ? 0u : uint32_t(REC_ERROR_FAILED));
}

std::atomic<void (*)(int, int)> g_alarm_restart{nullptr};

void on_auto_record(const ModuleMsg& m) {
  if (!channel_ok(m)) return;
  const int c = m.head.cmd.channel;
  Channel& ch = M().ch[c];
  if (ch.mode != RecMode::Schedule) return;
  const uint32_t flags = m.head.cmd.param;
  if (m.head.cmd.operateType == OP_START) {
    cfg_rec_chn_t setting;
    if (core::cfg_get_rec_chn(c, &setting) == 0 && setting.setting == 1) rec_prerec_start(c);
    else rec_prerec_stop(c);
    if (flags & REC_SCHED_EVENT) {
      // The alarm module re-sends its active alarm starts.
      ch.perm_event = true;
      if (auto fn = g_alarm_restart.load()) fn(c, OP_START);
    } else {
      ch.perm_event = false;
      if (cur_type(c) == REC_TYPE_EVENT) {
        con_printf("-----4-----stopCurrentRecType\n");
        stop_current(c, REC_TYPE_EVENT, false);
        recording_off(c);
      }
    }
    if (flags & REC_SCHED_ALARM) {
      ch.perm_alarm = true;
      if (cur_type(c) == REC_TYPE_EVENT) flag_set(c, REC_TYPE_ALARM, true);
    } else {
      ch.perm_alarm = false;
      if (cur_type(c) == REC_TYPE_ALARM) {
        con_printf("-----5-----stopCurrentRecType\n");
        stop_current(c, REC_TYPE_ALARM, false);
      }
      flag_set(c, REC_TYPE_ALARM, false);
    }
    if (flags & REC_SCHED_NORMAL) {
      ch.perm_normal = true;
      const int cur = cur_type(c);
      if (cur == REC_TYPE_EVENT || cur == REC_TYPE_ALARM) flag_set(c, REC_TYPE_NORMAL, true);
      if (cur < 0) {
        con_printf("start auto record ch = %d\n", c);
        send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
      }
    } else {
      ch.perm_normal = false;
      flag_set(c, REC_TYPE_NORMAL, false);
      if (cur_type(c) == REC_TYPE_NORMAL) {
        con_printf("stop auto record ch = %d\n", c);
        flags_clear_0_3(c);
        con_printf("-----6-----stopCurrentRecType\n");
        stop_current(c, REC_TYPE_NORMAL, false);
        recording_off(c);
      }
    }
  } else if (m.head.cmd.operateType == OP_STOP) {
    rec_prerec_stop(c);
    ch.perm_normal = ch.perm_event = ch.perm_alarm = false;
    flags_clear_0_3(c);
    con_printf("-----7-----stopCurrentRecType\n");
    stop_current(c, cur_type(c), false);
    recording_off(c);
  }
}

void on_video_loss(const ModuleMsg& m) {
  if (!channel_ok(m)) return;
  Manager& g = M();
  const int c = m.head.cmd.channel;
  Channel& ch = g.ch[c];
  if (m.head.cmd.operateType == OP_START) {
    con_printf("rec videoloss ch[%d] start\n", c);
    ch.video_loss = true;
    if (ch.mode == RecMode::Off) return;
    ch.mode = RecMode::Off;
    if (!g.started) {
      con_printf("HD is not initialized\n");
      return;
    }
    stop_channel(c, "-----2-----stopCurrentRecType\n");
  } else if (m.head.cmd.operateType == OP_STOP) {
    ch.video_loss = false;
    if (!g.started) {
      con_printf("HD is not initialized\n");
      return;
    }
    const RecMode stored = stored_mode(c);
    if (stored == RecMode::Off) return;
    con_printf("rec videoloss ch[%d] stop\n", c);
    ch.mode = stored;
    if (stored == RecMode::Manual) send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
    else send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_RECORD_SWITCH, 0, OP_START, uint16_t(c));
  }
}

void on_chn_stop(const ModuleMsg& m) {
  if (!channel_ok(m)) return;
  const int c = m.head.cmd.channel;
  rec_prerec_stop(c);
  if (cur_type(c) < 0) return;
  flags_clear_0_3(c);
  con_printf("-----8-----stopCurrentRecType\n");
  stop_current(c, cur_type(c), false);
  recording_off(c);
}

// REC_CMD_FILE_RESTART: the channel goes on in a new file.
void on_file_restart(const ModuleMsg& m) {
  if (!channel_ok(m)) return;
  const int c = m.head.cmd.channel;
  const int type = cur_type(c);
  if (type < 0) {
    rec_proc_cmd_t cmd;
    cmd.cmd = REC_PROC_SWITCH;
    cmd.channel = uint16_t(c);
    cmd.type = REC_TYPE_PREREC;
    writer_send(cmd);
    con_printf("curr ch%02d type record is stopped\n", c);
    return;
  }
  rec_file_finish(c, type);
  go_on_in_new_file(c, type, copy_of(c, type));
}

// REC_PREREC_FILE_ADD: a finished prerecord file joins rec.log.
void on_prerec_file_add(const ModuleMsg& m) {
  if (!channel_ok(m) || m.size != 16) return;
  rec_state_t& s = S();
  const int c = m.head.cmd.channel;
  const uint32_t type = get_le32(m.body);
  if (type >= uint32_t(kRecTypes)) return;
  const int id = slot_alloc(c, false);
  if (id < 0) return;
  const int d = s.curr_hd, p = s.curr_partition;
  rec_slot_t slot;
  slot.id = uint32_t(id);
  slot.size = get_le32(m.body + 4);
  slot.start = get_le32(m.body + 8);
  slot.end = get_le32(m.body + 12);
  slot.name_time = slot.start;
  slot.channel = uint8_t(c);
  slot.type = uint8_t(type | resolution_of(c) << 4);
  slot.flags = REC_FLAG_VALID | REC_FLAG_FINISHED;
  slot.location = rec_loc_make(d, p);
  rec_index_set(d, uint32_t(id), &slot);
  rec_log_head_t& head = s.head[d];
  head.newest_start = slot.start;
  head.newest_id = uint32_t(id);
  head.next_id = (uint32_t(id) + 1) % MAX_REC_MSG_NUM;
  if (head.next_id == 0 && head.version != 0) head.wrapped = 1;
  head.file_cnt += 1;
  s.part_cnt[d][p] += 1;
  rec_log_head_sync(d);
  rec_log_sync(d);
  std::lock_guard<std::mutex> lk(rec_mutex());
  s.index.push_back({uint32_t(id), slot.start, slot.end, slot.location});
}

void on_file_dropped(const ModuleMsg& m) {
  if (m.head.srcModule != REC_MANAGE_MODULE || m.size != 8) return;
  const uint8_t loc = uint8_t(get_le32(m.body));
  file_dropped(rec_loc_disk(loc), rec_loc_partition(loc));
}

// ---- disk and backup users ---------------------------------------------------------

void on_hd_user(const ModuleMsg& m, bool inc) {
  Manager& g = M();
  const int d = m.head.cmd.channel;
  if (d >= kRecMaxDisks) return;
  std::atomic<int>& users = S().hd_users[d];
  if (inc) {
    if (users.load() == 0 && g.standby_timer[d].load() != -1) {
      con_printf("-17-trSysTimerFree\n");
      core::trSysTimerFree(g.standby_timer[d].exchange(-1));
    }
    users += 1;
    return;
  }
  if (users.load() <= 0) {
    con_printf("hd_user_cnt[hd_id] error\n");
    users = 0;
  } else {
    users -= 1;
  }
  if (users.load() == 0 && g.standby_timer[d].load() == -1) arm_standby(d, kRecStandbyMs);
}

void on_backup_user(const ModuleMsg& m, bool inc) {
  const int dev = m.head.cmd.channel;
  if (dev >= kBackupDevices) return;
  std::atomic<int>& n = M().backup_users[dev];
  if (inc) n += 1;
  else if (n.load() > 0) n -= 1;
}

// ---- power-off ---------------------------------------------------------------------------------

void power_ack(const ModuleMsg& m, uint32_t code) {
  M().mod->send(MAIN_MANAGE_MODULE, m.head.seq, HD_SYSTEM_POWEROFF_ACK, 0, OP_START, 0, code);
  con_printf("send HD_SYSTEM_POWEROFF_ACK \n");
}

// The power-off taken back (an upload prepared for and then withdrawn):
// the current disk wakes and every channel records again as its mode says.
void power_on() {
  Manager& g = M();
  rec_state_t& s = S();
  if (!g.powered_off) return;
  con_printf("record manager: power-off withdrawn, recording again\n");
  g.powered_off = false;
  if (!g.started) return;
  hd_info_t* cur = disk_rec(s.curr_hd);
  if (cur && cur->valid) {
    hd_wake(s.curr_hd);
    mount_all(s.curr_hd);
    mark_current_disk();
    if (disk_log_now("=3= record : fwrite\n") != 0) con_printf("Cannot open disk file.\n");
  }
  start_like_init();
}

void on_power_off(const ModuleMsg& m) {
  Manager& g = M();
  rec_state_t& s = S();
  // Only the main module shuts the recorder down (or takes it back).
  if (m.head.srcModule != MAIN_MANAGE_MODULE && m.head.srcModule != REC_MANAGE_MODULE) return;
  if (m.head.cmd.operateType == OP_REPLY) return;
  if (m.head.cmd.operateType == OP_STOP) return power_on();
  if (!g.started || g.powered_off) {
    power_ack(m, 0);
    g.powered_off = true;
    return;
  }
  const int bfd = g.backup_fd.load();
  if (bfd >= 0) {
    uint8_t cancel[8] = {2};
    (void)!net::writen(bfd, cancel, sizeof cancel);
  }
  hd_info_t* cur = disk_rec(s.curr_hd);
  if (cur && cur->power_state == 0) {
    {
      std::lock_guard<std::mutex> lk(rec_mutex());
      DL().not_current = 1;
      DL().disk = uint8_t(s.curr_hd);
      DL().partition = uint8_t(s.curr_partition);
    }
    for (int c = 0; c < kChannels; ++c) stop_channel(c, "-----3-----stopCurrentRecType\n");
    if (disk_log_now("=3= record : fwrite\n") != 0) {
      con_printf("Cannot open disk file.\n");
      power_ack(m, REC_ERROR_FAILED);
      return;
    }
  }
  // The writer's finisher syncs the closed files; a disk whose syncs hang
  // is not waited for longer than a format waits (writer_catch_up): what
  // it did not keep, the next start checks.
  const int64_t deadline = clk::monotonic_us() + int64_t(kWriterCatchUpMs) * 1000;
  while (!rec_writer_idle() && g.writer_fd.load() >= 0) {
    if (clk::monotonic_us() > deadline) {
      con_printf("record writer: its files not all finished within %d ms, the power-off goes on\n",
                 kWriterCatchUpMs);
      break;
    }
    clk::sleep_ms(5);
  }
  power_ack(m, 0);
  g.powered_off = true;
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd && hd->valid) hd_sleep(d);
  }
  fs_sync_all();
}

// ---- the handler table ------------------------------------------------------------------------

// The manager's rules around its commands, outermost first: after the
// power-off only the writer's bookkeeping of the files it closed is still
// taken (so that rec.log keeps its counts); answers that come back (the
// router's "no such module") are never answered; and what needs the disks
// waits for the start (a request of another module is answered "not
// ready").
core::Module::Handler request(core::Module::Handler h) {
  return core::ignored_while(M().powered_off, core::requests_only(std::move(h)));
}

core::Module::Handler started_request(core::Module::Handler h) {
  Manager& g = M();
  return request(core::refused_until(g.started, *g.mod, REC_ERROR_NOT_READY, std::move(h)));
}

void register_handlers(core::Module& mod) {
  using Handler = core::Module::Handler;
  // Only the main module's power-off counts; it is taken at any time.
  mod.on(HD_SYSTEM_POWEROFF, on_power_off);
  // Served before the start too (the disk commands among them pass the
  // network server then: rec_cmd_before_start, protocol/rec_cmd.h).
  const std::pair<uint32_t, Handler> any_time[] = {
      {REC_CMD_GLOBAL_PARAM, rec_global_param_proc},
      {REC_CMD_CHN_PARAM, rec_chn_param_proc},
      {REC_CMD_HD_INFO, rec_hd_info_proc},
      {REC_CMD_HD_DAMAGE, rec_hd_damage_proc},
      {REC_CMD_BACKUP_DEV_INFO, rec_backup_dev_info_proc},
      {REC_CMD_BACKUP_DEV_REMOVE, rec_backup_dev_remove_proc},
      {REC_CMD_RECORD_MODE, on_record_mode},
      {REC_CMD_HD_FORMAT, rec_hd_format_proc},
      {REC_CMD_HD_INIT, rec_hd_init_proc},
      {REC_CMD_HD_WRITABLE, rec_hd_writable_proc},
      {REC_CMD_HD_READONLY, rec_hd_readonly_proc},
      {ALARM_CMD_VIDEOLOSS, on_video_loss},
  };
  for (const auto& [tag, h] : any_time) mod.on(tag, request(h));
  // Taken once the module has started.
  const std::pair<uint32_t, Handler> once_started[] = {
      {REC_CMD_AUTO_RECORD, on_auto_record},
      {REC_PREREC_FILE_ADD, on_prerec_file_add},
      {REC_CMD_BACKUP_SIZE, rec_backup_size_proc},
      {REC_CMD_BACKUP_START, rec_backup_start_proc},
      {REC_CMD_CHN_STOP, on_chn_stop},
      {REC_CMD_BACKUP_USER_INC, [](const ModuleMsg& m) { on_backup_user(m, true); }},
      {REC_CMD_BACKUP_USER_DEC, [](const ModuleMsg& m) { on_backup_user(m, false); }},
      {REC_CMD_HD_USER_INC, [](const ModuleMsg& m) { on_hd_user(m, true); }},
      {REC_CMD_HD_USER_DEC, [](const ModuleMsg& m) { on_hd_user(m, false); }},
      {REC_CMD_IGNORED, [](const ModuleMsg&) {}},
      {REC_CMD_HD_STANDBY,
       [](const ModuleMsg& m) {
         if (m.head.cmd.operateType == OP_START) rec_hd_standby(m.head.cmd.channel);
       }},
      {REC_CMD_STATUS_TICK, on_status_tick},
      {REC_CMD_FILE_RESTART, on_file_restart},
      {REC_CMD_ALARM_RECORD, on_alarm_record},
      {REC_CMD_SEARCH, [](const ModuleMsg& m) { rec_search(m, 1); }},
      {REC_CMD_BACKUP_SEARCH, [](const ModuleMsg& m) { rec_search(m, 2); }},
      {REC_CMD_OPEN_FILE_NOTE, rec_open_file_note_proc},
      {REC_CMD_OPEN_FILE_CLEAR, rec_open_file_clear_proc},
      {REC_CMD_REMOVE_TEST_FILES, remove_test_record_file},
  };
  for (const auto& [tag, h] : once_started) mod.on(tag, started_request(h));
  // The writer's bookkeeping, also before the start and after the power-off.
  mod.on(REC_CMD_FILE_DROPPED, core::requests_only(on_file_dropped));
  mod.on_other(started_request([](const ModuleMsg&) {}));
  // disk.log is written once per command that changed an open-file flag.
  mod.after_message(flush_flags);
}

// ---- the local clients on "/tmp/rec_svr" (the writer and the backup) ------------------------------

void client_close(int i) {
  Manager& g = M();
  const int fd = g.clients[i].get();
  if (g.writer_fd.load() == fd) {
    std::lock_guard<std::mutex> lk(g.writer_lock);
    g.writer_fd = -1;
  }
  if (g.backup_fd.load() == fd) g.backup_fd = -1;
  g.mod->unwatch(fd);
  g.clients[i].reset();
  g.client_type[i] = 0;
}

void client_read(int i) {
  Manager& g = M();
  uint8_t reg[kRecClientRegSize];
  if (net::readn(g.clients[i].get(), reg, sizeof reg) != ssize_t(sizeof reg)) {
    client_close(i);
    return;
  }
  const uint16_t type = get_le16(reg);
  if (type == REC_CLIENT_BACKUP) {
    g.client_type[i] = type;
    g.backup_fd = g.clients[i].get();
  } else if (type == REC_CLIENT_WRITER) {
    g.client_type[i] = type;
    writer_registered(g.clients[i].get());
  }
}

void accept_client(int listen_fd) {
  Manager& g = M();
  const int fd = net::serv_accept(listen_fd, nullptr);
  if (fd < 0) {
    con_printf("accept cap_enc fail\n");
    return;
  }
  for (int i = 0; i < 2; ++i) {
    if (!g.clients[i]) {
      g.clients[i].reset(fd);
      g.mod->watch(fd, [i](int) { client_read(i); });
      return;
    }
  }
  // Both places are taken: the newcomer is turned away, the thread goes on.
  con_printf("rec server: no room for another client\n");
  ::close(fd);
}

void listen_clients() {
  Manager& g = M();
  const int lfd = net::serv_listen(kRecSvrPath);
  if (lfd < 0) {
    con_printf("rec server listen fail\n");
    return;
  }
  g.listen_fd.reset(lfd);
  con_printf("rec server listen fd=%d\n", lfd);
  g.mod->watch(lfd, accept_client);
}

// ---- initialisation ------------------------------------------------------------------------------

void start_state(bool kick) {
  Manager& g = M();
  g.started = true;
  cfg_rec_global_t glob;
  if (core::cfg_get_rec_global(&glob) != 0) glob = core::cfg_rec_global_creation();
  g.file_minutes = std::clamp<int>(glob.fileMinutes, kRecFileMinutesMin, kRecFileMinutesMax);
  g.disk_full_policy = glob.diskFullPolicy;
  cfg_rec_mode_t modes;
  if (core::cfg_get_rec_mode(&modes) != 0) modes = cfg_rec_mode_t{};
  for (int c = 0; c < kChannels; ++c) {
    g.ch[c].mode = rec_mode_of(modes.mode[size_t(c)]);
    if (!kick || g.ch[c].video_loss) continue;
    if (g.ch[c].mode == RecMode::Manual) {
      con_printf("we should open record\n");
      send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
    } else if (g.ch[c].mode == RecMode::Schedule) {
      send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_RECORD_SWITCH, 0, OP_START, uint16_t(c));
    }
  }
  tick_start();
}

}  // namespace

// A disk that does not answer is named disk by disk, never told as a disk
// to format: while another records (the start's result, or an
// initialisation or format that made one record), and while none does
// (the start's result, before the question about the others). Each is
// named on the console, sent to the communication manager
// (REC_HD_ALARM_DISK_ERROR with rec_no_answer_param) and, with `log`,
// logged. True when there was one.
bool report_no_answer(bool log) {
  bool any = false;
  const bool recording_goes_on = M().started;
  for (int d = 0; d < hd_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr || hd->init_error == 0) continue;
    if (recording_goes_on)
      con_printf("hd[%d]: %s does not answer and is left out; recording goes on on hd[%d]\n", d, hd->dev_path,
                 S().curr_hd);
    else
      con_printf("hd[%d]: %s does not answer and is left out; no other disk records now\n", d, hd->dev_path);
    send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_DISK_ERROR, rec_no_answer_param(d, recording_goes_on), OP_START, 0);
    if (log) log_event(REC_HD_ALARM_DISK_ERROR, OP_START, uint16_t(d));
    any = true;
  }
  return any;
}

// What the start found wrong with disks is told disk by disk: a damaged
// partition of a disk that records on its others (never as a disk to
// format), named on the console, sent to the communication manager
// (REC_HD_ALARM_DISK_ERROR with rec_damage_param) and logged. `any`: a
// disk that does not answer was told already; the disk-error exception is
// raised once for them all.
void report_damaged_partitions(bool any) {
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    if (!rec_disk_usable(hd)) continue;
    for (int p = 1; p < kRecPartitions; ++p) {
      if (!rec_partition_damaged(hd, p)) continue;
      con_printf("hd[%d]: partition %d (%s) is damaged and left out; recording and playback go on on the "
                 "others\n",
                 d, p + 1, hd->part[p].mount_dir);
      send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_DISK_ERROR, rec_damage_param(d, p + 1), OP_START, 0);
      log_event(REC_HD_ALARM_DISK_ERROR, OP_START, uint16_t(d));
      any = true;
    }
  }
  if (!any) return;
  uint8_t kind[4];
  put_le32(kind, EXCEPTION_NO_DISK);  // the disk-error exception
  send(ALARM_MODULE, ALARM_CMD_EXCEPTION, 0, OP_START, 0, kind, sizeof kind);
  send(ALARM_MODULE, ALARM_CMD_EXCEPTION, 0, OP_STOP, 0, kind, sizeof kind);
}

namespace {

// The param of the start's disk-error notice: the disk whose index
// partition is damaged when that is what keeps every disk that answers
// from recording (initialising makes the index again and keeps the
// recordings); else 0, a disk to format or initialise.
uint32_t unusable_param() {
  int index_damaged = -1;
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr || hd->init_error != 0 || rec_disk_usable(hd)) continue;
    if (!hd->valid || !rec_partition_damaged(hd, 0)) return 0;
    if (index_damaged < 0) index_damaged = d;
  }
  return index_damaged < 0 ? 0 : rec_damage_param(index_damaged, 1);
}

// Steps 5 to 8 of the initialisation: the disks.
int init_disks() {
  rec_state_t& s = S();
  int r = hd_init();
  if (r != 0) {
    con_printf("hd init err = %d\n", r);
    return REC_INIT_NO_DISK;
  }
  const int n = hd_count();
  if (n == 0) {
    con_printf("no harddisk\n");
    return REC_INIT_NO_DISK;
  }
  // A disk that does not answer (failed or pulled) is left out: the others
  // record. Only when none answers is there no disk to start with.
  int answering = 0, first_error = 0;
  for (int d = 0; d < n; ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd != nullptr && hd->init_error == 0) ++answering;
  }
  for (int d = 0; d < n; ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr || hd->init_error == 0) continue;
    if (first_error == 0) first_error = hd->init_error;
    con_printf("hd[%d]: %s does not answer (error %d): left out%s\n", d, hd->dev_path, hd->init_error,
               answering > 0 ? ", the other disks are used" : "");
  }
  if (answering == 0) {
    // No disk to start with: the disk layer's code of the first disk
    // (the step it did not answer), and the start's result -2, the no-disk
    // notice.
    con_printf("no disk answers: nothing can be recorded\n");
    con_printf("hd init err = %d\n", first_error);
    return REC_INIT_NO_DISK;
  }
  const int disks = rec_disk_count();
  bool good[kRecMaxDisks] = {};
  bool all_good = true;
  for (int d = 0; d < n; ++d) {
    partition_init(d);
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr) continue;
    if (hd->init_error != 0) continue;  // reported on its own
    const bool ok = rec_disk_usable(hd);
    if (d < disks) good[d] = ok;
    all_good = all_good && ok;
    for (int p = 0; p < kHdPartitions; ++p)
      if (hd->part[p].fs_state == FS_STATUS_SHOULD_FSCK) {
        con_printf("---------------FS_STATUS_SHOULD_FSCK\n");
        hd_space_refresh(d, p);
      }
    send(PANEL_MODULE, PANEL_HDD_LED, 0, OP_START, uint16_t(d));
  }
  int first_good = -1;
  for (int d = 0; d < disks; ++d) {
    if (good[d] && rec_log_load_and_reconcile(d) != 0) {
      good[d] = false;
      all_good = false;
    }
    if (good[d] && first_good < 0) first_good = d;
  }
  if (first_good < 0) {
    con_printf("no valid hd\n");
    return REC_INIT_NO_VALID_DISK;
  }
  rec_index_rebuild();
  if (s.index.empty()) {
    con_printf("--- first use this hd---\n");
    s.curr_hd = good[0] ? 0 : first_good;
    s.curr_partition = rec_first_sound_partition(disk_rec(s.curr_hd));
  } else if (rec_choose_disk() != 0) {
    con_printf("harddisk is full \n");
    return REC_INIT_DISK_FULL;
  }
  con_printf("curr_hd=%d, curr_partition=%d\n", s.curr_hd, s.curr_partition);
  s.next_hd = s.next_partition = -1;
  // The others say on the disk that they receive no recordings (a disk.log
  // made fresh says it does), so that the next start completes and scans
  // only the disk that does, and a look at the root names it alone.
  for (int d = 0; d < disks; ++d)
    if (d != s.curr_hd && good[d]) {
      mark_not_current(d);
      hd_sleep(d);
    }
  mount_all(s.curr_hd);
  mark_current_disk();
  publish_location();
  start_state(false);
  for (auto& t : M().standby_timer) t = -1;
  return all_good ? REC_INIT_OK : REC_INIT_SOME_INVALID;
}

}  // namespace

void start_like_init() { start_state(true); }

}  // namespace rec

// ---- the module's entry points -----------------------------------------------------------------

using namespace kiv::proto;
using rec::M;

RecMode rec_mode_of(uint8_t stored) { return stored <= 2 ? RecMode(stored) : RecMode::Off; }

RecStep rec_type_decide(const RecWish& w) {
  const bool event_or_alarm = w.wanted == REC_TYPE_EVENT || w.wanted == REC_TYPE_ALARM;
  if (w.mode == RecMode::Off) return RecStep::Ignore;
  // Manual recording runs as normal recording whatever happens.
  if (w.mode == RecMode::Manual && event_or_alarm) return RecStep::Ignore;
  if (w.wanted == REC_TYPE_EVENT && !w.may_event) return RecStep::Ignore;
  if (w.wanted == REC_TYPE_ALARM && !w.may_alarm) return RecStep::Ignore;
  if (w.wanted == w.current) return w.wanted == REC_TYPE_ALARM ? RecStep::RearmAlarmHold : RecStep::Ignore;
  if (w.wanted == REC_TYPE_PREREC) return RecStep::OpenPrerecord;
  const bool young_normal = w.current == REC_TYPE_NORMAL && w.file_age_s < kRecTypeChangeWindowS;
  switch (w.wanted) {
    case REC_TYPE_EVENT:
      if (w.current == REC_TYPE_NORMAL) return young_normal ? RecStep::ChangeType : RecStep::ReplaceCurrent;
      return w.current == REC_TYPE_ALARM ? RecStep::ReplaceCurrent : RecStep::StartNew;
    case REC_TYPE_ALARM:
      if (w.current == REC_TYPE_NORMAL) return young_normal ? RecStep::ChangeType : RecStep::ReplaceCurrent;
      // An event recording is not cut short by an alarm.
      return w.current == REC_TYPE_EVENT ? RecStep::Refuse : RecStep::StartNew;
    default:
      // A normal (or carried) recording never replaces another running one.
      return w.current >= 0 ? RecStep::Refuse : RecStep::StartNew;
  }
}

int rec_module_init() {
  rec::Manager& g = M();
  if (g.initialised) {
    con_printf("rec module has already been initialized!\n");
    return REC_INIT_FAIL;
  }
  static_cast<rec::ManagerState&>(g) = rec::ManagerState{};
  rec_index_init();
  rec_index_set_notify(rec::notify);
  rec_index_set_event([](uint32_t code, uint16_t disk) { rec::log_event(code, OP_START, disk); });
  rec_index_set_fault(rec::disk_fault);
  core::ModuleConfig cfg;
  cfg.id = REC_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_record";
  cfg.buffer_size = rec::kMsgBuffer + 1;
  cfg.register_ack = "REC_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to record, module id %d!\n";
  cfg.bad_body = "record Invalid msg body len %d, cbSize = %d!\n";
  cfg.oversize_code = REC_ERROR_FAILED;
  cfg.thread_name = "rec_msg_recv";
  cfg.link_closed = "rec_msg_recv len==0\n";
  g.mod = std::make_unique<core::Module>(cfg);
  rec::register_handlers(*g.mod);
  if (g.mod->connect() != 0) return REC_INIT_FAIL;
  rec::listen_clients();
  // Router messages wait until the disks are loaded below.
  if (g.mod->start(true) != 0) {
    con_printf("Failed to create debugger thread!\n");
    return REC_INIT_FAIL;
  }
  if (record_process_start() != 0) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", -1);
    return REC_INIT_FAIL;
  }
  usb_hd_init();
  dvd_ctrl_init();
  if (rec_backup_init() != 0) return REC_INIT_FAIL;
  for (int c = 0; c < rec::kChannels; ++c) {
    core::rec_cur_type[c] = -1;
    rec_state().ch_type[c] = -1;
    g.timers[c].file = -1;
    g.timers[c].alarm = -1;
  }
  cap_enc_set_record_type_source(rec::cur_type);
  g.initialised = true;
  const int r = rec::init_disks();
  g.mod->release();
  return r;
}

void rec_init_result_report(int result) {
  con_printf("record init ret = %d\n", result);
  rec::notify_start_done();
  // A disk that does not answer is named first: a question about the
  // others (a damaged index) then stands before it, and the name stays on
  // the monitor once the question is answered.
  // With no disk answering at all the no-disk notice says it.
  const bool silent = result != REC_INIT_NO_DISK && rec::report_no_answer(true);
  uint32_t code = 0;
  if (result == REC_INIT_NO_DISK) code = REC_HD_ALARM_NO_DISK;
  else if (result == REC_INIT_DISK_FULL) code = REC_HD_ALARM_DISK_FULL;
  else if (result == REC_INIT_NO_VALID_DISK || result == REC_INIT_SOME_INVALID) code = REC_HD_ALARM_DISK_ERROR;
  if (code != 0) {
    rec::send(COMMUNI_MANAGE_MODULE, code, code == REC_HD_ALARM_DISK_ERROR ? rec::unusable_param() : 0, OP_START,
              0);
    rec::log_event(code, OP_START);
  }
  rec::report_damaged_partitions(silent);
}

void rec_open_check() {
  for (int c = 0; c < rec::kChannels; ++c) {
    if (M().ch[c].mode != RecMode::Manual) continue;
    con_printf("we should open record\n");
    rec::send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, uint16_t(c));
  }
}

void rec_module_shutdown() {
  rec::Manager& g = M();
  record_process_stop();
  rec_backup_shutdown();
  dvd_ctrl_shutdown();
  if (g.mod) g.mod->stop();
  if (g.tick_timer >= 0) core::trSysTimerFree(g.tick_timer);
  for (auto& t : g.timers) {
    const int f = t.file.exchange(-1), a = t.alarm.exchange(-1);
    if (f >= 0) core::trSysTimerFree(f);
    if (a >= 0) core::trSysTimerFree(a);
  }
  for (auto& t : g.standby_timer) {
    const int id = t.exchange(-1);
    if (id >= 0) core::trSysTimerFree(id);
  }
  cap_enc_set_record_type_source(nullptr);
  rec_index_set_notify(nullptr);
  rec_index_set_event(nullptr);
  rec_index_set_fault(nullptr);
  g.writer_fd = -1;
  g.backup_fd = -1;
  g.mod.reset();
  hd_shutdown();
  for (int c = 0; c < rec::kChannels; ++c) core::rec_cur_type[c] = -1;
  // The state goes whole (closing the local clients and the listening
  // socket); what the other threads read is set back apart.
  static_cast<rec::ManagerState&>(g) = rec::ManagerState{};
  g.started = false;
  g.powered_off = false;
  g.location = 1;
  {
    std::lock_guard<std::mutex> lk(g.notice_lock);
    g.start_reported = false;
    g.held_notices.clear();
  }
}

bool rec_module_started() { return rec::M().started; }

void rec_set_alarm_restart(void (*fn)(int channel, int op)) { rec::g_alarm_restart = fn; }

}  // namespace kiv::media
