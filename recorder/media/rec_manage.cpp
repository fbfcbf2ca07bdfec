#include "media/rec_manage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/console.h"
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
#include "protocol/bytes.h"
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
  RecModule* mod = M().mod.get();
  if (mod == nullptr) return -1;
  return mod->send(dst, 0, tag, param, op, channel, 0, body, len);
}

int writer_send(const rec_proc_cmd_t& cmd) {
  Manager& g = M();
  uint8_t out[kRecProcCmdSize];
  rec_proc_cmd_encode(cmd, out);
  std::lock_guard<std::mutex> lk(g.writer_lock);
  const int fd = g.writer_fd.load();
  if (fd < 0) return -1;
  return net::writen(fd, out, sizeof out) == ssize_t(sizeof out) ? 0 : -1;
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

bool fs_error(const hd_info_t* hd) {
  for (int p = 0; p < kHdPartitions; ++p)
    if (hd->part[p].fs_state == FS_STATUS_ERROR) return true;
  return false;
}

namespace {

void set_type(int channel, int type) {
  S().ch_type[channel] = type;
  core::rec_cur_type[channel] = type;
}


uint32_t part_free(int disk, int p) {
  hd_info_t* hd = disk_rec(disk);
  return hd && p >= 0 && p < kHdPartitions ? hd->part[p].free : 0;
}

void mount_if_needed(int disk, int p) {
  hd_info_t* hd = disk_rec(disk);
  if (hd && p >= 0 && p < kHdPartitions && !hd->part[p].mounted) hd_partition_mount(disk, p, 1, 0);
}

void mount_all(int disk) {
  for (int p = 0; p < kHdPartitions; ++p) mount_if_needed(disk, p);
}

void send_self(uint32_t tag, uint32_t param, uint16_t op, int channel) {
  send(REC_MANAGE_MODULE, tag, param, op, uint16_t(channel));
}

void recording_off(int channel) { send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_RECORDING, 0, OP_STOP, uint16_t(channel)); }

void store_mode(int channel, int mode) {
  cfg_rec_mode_t m;
  if (core::cfg_get_rec_mode(&m) != 0) return;
  m.mode[size_t(channel)] = uint8_t(mode);
  core::cfg_set_rec_mode(m);
}

int stored_mode(int channel) {
  cfg_rec_mode_t m;
  if (core::cfg_get_rec_mode(&m) != 0) return 0;
  return m.mode[size_t(channel)];
}

// Arms a one-shot timer, or reloads it when it is still running. The id.
int arm_once(std::atomic<int>& id, core::SysTimerFn fn, intptr_t arg, int ms) {
  const int t = id.load();
  if (t >= 0 && core::trSysTimerSetPeriod(t, ms) == 1) return t;
  const int n = core::trSysTimerAlloc(fn, arg, ms);
  if (n >= 0) core::trSysTimerStart(n, 0, 0);
  id = n;
  return n;
}

intptr_t timer_arg(int channel, int type) { return intptr_t(channel) << 16 | intptr_t(type & 0xffff); }

void arm_alarm_hold(int channel) {
  arm_once(M().ch[channel].alarm_timer, stop_alarm_rec, timer_arg(channel, REC_TYPE_ALARM), kRecAlarmHoldMs);
}

int standby_timeout(intptr_t disk) {
  if (disk < 0 || disk >= kRecMaxDisks) return 1;
  M().standby_timer[disk] = -1;
  send(REC_MANAGE_MODULE, REC_CMD_HD_STANDBY, 0, OP_START, uint16_t(disk));
  return 1;
}

void arm_standby(int disk, int ms) { arm_once(M().standby_timer[disk], standby_timeout, disk, ms); }

int tick_timeout(intptr_t) {
  Manager& g = M();
  if (g.started && !S().deleting && !g.powered_off)
    send(REC_MANAGE_MODULE, REC_CMD_STATUS_TICK, 0, OP_START, 0);
  return 1;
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
  send(LOG_MANAGE_MODULE, LOG_CMD_EVENT, code, op, channel);
}

void tick_period(int ms) {
  if (M().tick_timer >= 0) core::trSysTimerSetPeriod(M().tick_timer, ms);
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
    con_printf("%s", what);
    return -1;
  }
  return 0;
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

int find_free_slot(int disk) {
  const uint32_t start = S().head[disk].next_id % MAX_REC_MSG_NUM;
  for (uint32_t i = 0; i < MAX_REC_MSG_NUM; ++i) {
    const uint32_t id = (start + i) % MAX_REC_MSG_NUM;
    rec_slot_t s;
    if (rec_index_get(disk, id, &s) == 0 && !(s.flags & REC_FLAG_VALID)) return int(id);
  }
  return -1;
}

// The disk change that the status tick prepared, done by the next new file.
void change_disk() {
  rec_state_t& s = S();
  if (s.next_hd < 0 || s.next_partition < 0 || s.next_hd >= rec_disk_count()) {
    s.change_pending = false;
    return;
  }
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
}

}  // namespace

// ---- recording files ------------------------------------------------------------------------

int slot_alloc(int channel, bool stop_on_failure) {
  rec_state_t& s = S();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int d = s.curr_hd, p = s.curr_partition;
    const bool over = s.part_cnt[d][p] >= rec_partition_file_limit(d, p) + 10;
    const int id = over ? -1 : find_free_slot(d);
    if (id >= 0) return id;
    if (attempt == 1 || rec_del() != 0) break;
  }
  con_printf("No more space available! can not del record\n");
  if (stop_on_failure) {
    M().ch[channel].mode = 0;
    store_mode(channel, 0);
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
  arm_once(ch.file_timer, restart_rec, timer_arg(channel, type), g.file_minutes * 60000);
  if (type == REC_TYPE_ALARM) arm_alarm_hold(channel);

  rec_index_set(d, uint32_t(id), &slot);
  head.newest_start = now;
  head.newest_id = uint32_t(id);
  head.next_id = (uint32_t(id) + 1) % MAX_REC_MSG_NUM;
  if (head.next_id == 0 && head.version != 0) head.wrapped = 1;
  rec_log_head_sync(d);

  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    DL().open[channel][type] = 1;
    DL().slot[channel][type] = slot;
  }
  disk_log_now("=5= record : fwrite\n");

  s.index.push_back({uint32_t(id), now, now, slot.location});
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
    slot.end = now;
    // The size the file has now, so that the slot never reads as an empty
    // finished file while the writer is still closing it.
    const std::string path = rec_file_path(d, rec_loc_partition(slot.location), slot.channel, slot.name_time);
    struct stat st;
    if (!path.empty() && ::stat(root_path(path).c_str(), &st) == 0)
      slot.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
    const int e = s.ch_entry[channel];
    if (e >= 0 && size_t(e) < s.index.size() && s.index[size_t(e)].id == copy.id) {
      s.index[size_t(e)].end = now;
      s.index[size_t(e)].location = slot.location;
    }
    slot.flags = uint8_t((slot.flags | REC_FLAG_VALID | REC_FLAG_FINISHED) & ~REC_FLAG_KEEP);
    rec_index_set(d, copy.id, &slot);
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
  con_printf("%s", tag);
  stop_current(channel, cur_type(channel), false);
  recording_off(channel);
}

namespace {

// A disk change: every recording closes its file and goes on in a new one
// (the new file makes the change).
void rec_restart_all() {
  int types[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    types[c] = cur_type(c);
    if (types[c] < 0) continue;
    rec_file_finish(c, types[c]);
    writer_send(writer_cmd(REC_PROC_CLOSE, c, types[c], copy_of(c, types[c]), "", 1));
  }
  for (int c = 0; c < kChannels; ++c) {
    if (types[c] < 0) continue;
    std::string path;
    if (rec_file_start(c, types[c], &path) != 0) {
      set_type(c, -1);
      recording_off(c);
      continue;
    }
    writer_send(writer_cmd(REC_PROC_OPEN, c, types[c], copy_of(c, types[c]), path));
  }
}

void rec_type_change(int channel, int new_type) {
  Channel& ch = M().ch[channel];
  ch.file_timer_type = new_type;
  rec_slot_t slot = copy_of(channel, REC_TYPE_NORMAL);
  const int d = rec_loc_disk(slot.location);
  if (slot.id < MAX_REC_MSG_NUM && rec_index_get(d, slot.id, &slot) == 0) {
    slot.type = uint8_t(new_type | resolution_of(channel) << 4);
    rec_index_set(d, slot.id, &slot);
    rec_log_head_sync(d);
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
  Manager& g = M();
  Channel& ch = g.ch[c];
  if (ch.mode == 0) return 0;
  if (ch.mode == 2 && (t == REC_TYPE_EVENT || t == REC_TYPE_ALARM)) return 0;
  if (t == REC_TYPE_EVENT && !ch.perm_event) return 0;
  if (t == REC_TYPE_ALARM && !ch.perm_alarm) return 0;
  const int cur = cur_type(c);
  if (t == cur) {
    if (t == REC_TYPE_ALARM) arm_alarm_hold(c);
    return 0;
  }
  mount_if_needed(S().curr_hd, S().curr_partition);
  std::string path;
  if (t != REC_TYPE_PREREC) {
    const bool young = cur == REC_TYPE_NORMAL && clk::now() - ch.file_start < kRecTypeChangeWindowS;
    if (t == REC_TYPE_EVENT) {
      if (cur == REC_TYPE_NORMAL) {
        if (young) {
          rec_type_change(c, t);
          return 0;
        }
        stop_current(c, cur, true);
      } else if (cur == REC_TYPE_ALARM) {
        flag_set(c, REC_TYPE_ALARM, false);
        con_printf("-----12-----stopCurrentRecType\n");
        stop_current(c, cur, true);
      }
    } else if (t == REC_TYPE_ALARM) {
      if (cur == REC_TYPE_NORMAL) {
        if (young) {
          con_printf("----13-----rec_type_change, ch=%d\n", c);
          rec_type_change(c, t);
          return 0;
        }
        con_printf("----13-----stopCurrentRecType, ch=%d\n", c);
        stop_current(c, cur, true);
      } else if (cur == REC_TYPE_EVENT) {
        return -1;
      }
    } else if (cur >= 0) {
      // A normal (or carried) recording never replaces another running one.
      return -1;
    }
    if (rec_file_start(c, t, &path) != 0) return -1;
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
  RecModule& mod = *g.mod;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t body[8] = {};
    cfg_rec_mode_t stored;
    if (g.started && core::cfg_get_rec_mode(&stored) == 0) std::memcpy(body, stored.mode.data(), 8);
    mod.reply(m, 0, body, sizeof body);
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  if (!g.started) {
    con_printf("HD is not initialized\n");
    mod.reply(m, REC_ERROR_NOT_READY);
    return;
  }
  if (m.size != 8 || std::any_of(m.body, m.body + 8, [](uint8_t b) { return b > 2; })) {
    mod.reply(m, REC_ERROR_FAILED);
    return;
  }
  cfg_rec_mode_t modes;
  std::memcpy(modes.mode.data(), m.body, 8);
  core::cfg_set_rec_mode(modes);
  for (int c = 0; c < kChannels; ++c)
    if (m.body[c] == 0) rec_prerec_stop(c);
  uint16_t manual_mask = 0, off_mask = 0;
  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = g.ch[c];
    const int want = m.body[c];
    if (want == ch.mode || ch.video_loss) continue;
    if (want == 2) {
      con_printf("ch[%d] = manual open\n", c);
      rec_prerec_stop(c);
      ch.perm_alarm = true;
      ch.perm_normal = true;
      flags_clear_0_3(c);
      stop_current(c, cur_type(c), false);
      send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
      ch.mode = 2;
      manual_mask |= uint16_t(1u << c);
    } else if (want == 0) {
      con_printf("ch[%d] = close\n", c);
      flags_clear_0_3(c);
      stop_current(c, cur_type(c), false);
      recording_off(c);
      ch.mode = 0;
      off_mask |= uint16_t(1u << c);
    } else {
      con_printf("ch[%d] = auto open\n", c);
      if (ch.mode == 2) {
        flags_clear_0_3(c);
        if (cur_type(c) >= 0) {
          con_printf("-----1-----stopCurrentRecType\n");
          stop_current(c, cur_type(c), false);
          recording_off(c);
        }
      }
      ch.mode = 1;
      send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_RECORD_SWITCH, 0, OP_START, uint16_t(c));
    }
  }
  if (manual_mask) log_event(REC_CMD_RECORD_MODE, OP_START, manual_mask);
  if (off_mask) log_event(REC_CMD_RECORD_MODE, OP_STOP, off_mask);
  mod.reply(m, 0);
}

void on_auto_record(const ModuleMsg& m) {
  if (!channel_ok(m)) return;
  const int c = m.head.cmd.channel;
  Channel& ch = M().ch[c];
  if (ch.mode != 1) return;
  const uint32_t flags = m.head.cmd.param;
  if (m.head.cmd.operateType == OP_START) {
    cfg_rec_chn_t setting;
    if (core::cfg_get_rec_chn(c, &setting) == 0 && setting.setting == 1) rec_prerec_start(c);
    else rec_prerec_stop(c);
    if (flags & REC_SCHED_EVENT) {
      // The alarm module re-sends its active alarm starts once it runs.
      ch.perm_event = true;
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
    if (ch.mode == 0) return;
    ch.mode = 0;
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
    const int stored = stored_mode(c);
    if (stored == 0) return;
    con_printf("rec videoloss ch[%d] stop\n", c);
    ch.mode = stored;
    if (stored == 2) send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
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
  const rec_slot_t old = copy_of(c, type);
  std::string path;
  if (rec_file_start(c, type, &path) != 0) {
    // No room for the next file: the old one is closed, not left open
    // behind a finished slot.
    writer_send(writer_cmd(REC_PROC_CLOSE, c, type, old, "", 1));
    set_type(c, -1);
    recording_off(c);
    return;
  }
  writer_send(writer_cmd(REC_PROC_SWITCH, c, type, old, path));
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
  s.index.push_back({uint32_t(id), slot.start, slot.end, slot.location});
}

void on_file_dropped(const ModuleMsg& m) {
  if (m.head.srcModule != REC_MANAGE_MODULE || m.size != 8) return;
  const uint8_t loc = uint8_t(get_le32(m.body));
  file_dropped(rec_loc_disk(loc), rec_loc_partition(loc));
}

// ---- disks: users, the status tick ---------------------------------------------------------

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

void stop_all(const char* tag) {
  for (int c = 0; c < kChannels; ++c) {
    stop_channel(c, tag);
    M().ch[c].mode = 0;
  }
}

void disk_lost(int d) {
  Manager& g = M();
  rec_state_t& s = S();
  con_printf("REC_HD_ALARM_NO_DISK\n");
  send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_NO_DISK, 0, OP_START, 0);
  log_event(REC_HD_ALARM_NO_DISK, OP_START);
  uint8_t one[4];
  put_le32(one, 1);
  send(ALARM_MODULE, proto::ALARM_CMD_EXCEPTION, 0, OP_START, 0, one, sizeof one);
  send(ALARM_MODULE, proto::ALARM_CMD_EXCEPTION, 0, OP_STOP, 0, one, sizeof one);
  hd_info_t* hd = disk_rec(d);
  if (hd) hd->valid = 0;
  if (d == s.curr_hd) {
    // The files on the lost disk are closed: nothing goes on writing to it.
    for (int c = 0; c < kChannels; ++c) {
      rec_prerec_stop(c);
      stop_current(c, cur_type(c), true);
      recording_off(c);
      g.ch[c].mode = 0;
    }
    g.started = false;
  }
  rec_index_rebuild();
  clk::sleep_ms(10000);
  tick_period(30000);
}

void partition_check() {
  Manager& g = M();
  rec_state_t& s = S();
  const int d = s.curr_hd, p = s.curr_partition;
  hd_space_refresh(d, p);
  hd_info_t* hd = disk_rec(d);
  if (hd == nullptr) return;
  con_printf("hd[%d], ptable[%d], used size = %d, unused size = %d\n", d, p, int(hd->part[p].used),
             int(hd->part[p].free));
  uint64_t total = 0, unused = 0;
  for (int i = 0; i < hd_count(); ++i) {
    hd_info_t* h = disk_rec(i);
    if (h == nullptr || !h->valid) continue;
    uint64_t free_mb = 0;
    for (int q = 0; q < kHdPartitions; ++q) free_mb += h->part[q].free;
    con_printf("hd[%d] total unused capacity=%dMB\n", i, int(free_mb));
    total += h->capacity;
    unused += free_mb;
  }
  con_printf("hds total capacity=%dMB, unused=%dMB\n", int(total), int(unused));

  const int64_t limit = rec_partition_file_limit(d, p);
  if (hd->part[p].free > kRecPartitionRoomMb && s.head[d].file_cnt <= 0xfff5 && s.part_cnt[d][p] <= limit) {
    g.check_interval = 3;
    s.change_pending = false;
    return;
  }
  if (s.head[d].file_cnt > 0xfff5 || s.part_cnt[d][p] > limit)
    con_printf("too many records in this hd, file_cnt=%d, curr_hd=%d, MAX_REC_MSG_NUM=%d, partitions_file_cnt=%d, "
               "max_file_cnt=%d\n",
               int(s.head[d].file_cnt), d, int(MAX_REC_MSG_NUM), s.part_cnt[d][p], int(limit));
  g.check_interval = 2;
  const int np = rec_next_partition(d, p);
  bool found = false;
  if (np >= 0) {
    s.next_hd = d;
    s.next_partition = np;
    found = true;
  } else if (rec_next_disk(d) >= 0) {
    found = true;
  }
  if (!found) {
    if (g.disk_full_policy == 1) {
      stop_all("-----10-----stopCurrentRecType\n");
      con_printf("### no space to record , stop recording###\n");
      send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_DISK_FULL, 0, OP_START, 0);
      return;
    }
    con_printf("record should delete...\n");
    if (rec_del() != 0) {
      stop_all("-----11-----stopCurrentRecType\n");
      con_printf("### no space to record ###\n");
      send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_DISK_FULL, 0, OP_START, 0);
      return;
    }
    if (s.next_hd >= 0 && s.next_partition >= 0) hd_space_refresh(s.next_hd, s.next_partition);
    const uint32_t nfree = part_free(s.next_hd, s.next_partition);
    if (nfree <= kRecPartitionRoomMb - 1) {
      con_printf("break cover hd, unused size=%d\n", int(nfree));
      g.check_interval = 0;
      s.change_pending = false;
      tick_period(1000);
      return;
    }
  }
  if (s.next_hd < 0 || s.next_partition < 0) return;
  con_printf("xxxxx next_hd=%d, next_partition=%d\n", s.next_hd, s.next_partition);
  hd_info_t* next = disk_rec(s.next_hd);
  if (next && next->power_state != 0) hd_wake(s.next_hd);
  mount_all(s.next_hd);
  if (hd->part[p].free >= 1000 && s.head[d].file_cnt <= 0xfff4 && s.part_cnt[d][p] < limit) return;
  s.change_pending = true;
  const int t = g.standby_timer[d].load();
  if (t >= 0 && core::trSysTimerSetPeriod(t, 20000) == 1) {
    con_printf("========hd_standby_timer=========\n");
  } else {
    arm_standby(d, 20000);
    con_printf("======= hd_standby_timer = %d=======\n", g.standby_timer[d].load());
  }
  rec_restart_all();
}

void on_status_tick(const ModuleMsg&) {
  Manager& g = M();
  rec_state_t& s = S();
  if (!g.started || s.deleting || g.powered_off) return;
  const int disks = rec_disk_count();
  for (int d = 0; d < disks; ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr || !hd->valid) continue;
    const int r = get_dev_power_state(hd);
    if (r == HD_ERR_TOOLS_FAILED || r == HD_ERR_LINK_DOWN) {
      con_printf("get_dev_power_state ghd_err = %d, hd%d\n", r, d);
      const bool lost = r == HD_ERR_LINK_DOWN || ++g.hd_err_cnt[d] > 4;
      if (lost) {
        disk_lost(d);
        return;
      }
    } else {
      g.hd_err_cnt[d] = 0;
    }
  }
  bool recording = false;
  for (int c = 0; c < kChannels; ++c) recording = recording || cur_type(c) >= 0;
  bool any_busy = false;
  for (int d = 0; d < disks; ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr || !hd->valid) continue;
    const bool busy = (d == s.curr_hd && recording) || s.hd_users[d].load() > 0 || d == s.next_hd;
    any_busy = any_busy || busy;
    if (!busy && hd->power_state == 0 && g.standby_timer[d].load() == -1) {
      con_printf("hd_user_cnt == 0\n");
      arm_standby(d, kRecStandbyMs);
    }
  }
  tick_period(20000);
  if (!any_busy) return;
  const time_t now = clk::now();
  for (int c = 0; c < kChannels; ++c) {
    const int type = cur_type(c);
    if (type < 0 || g.ch[c].file_start == 0) continue;
    const long diff = long(now - g.ch[c].file_start);
    if (diff > long(g.file_minutes) * 60 + 60) {
      con_printf("===== xxx max recFileTime ch=%d =====, diffsec = %d\n", c, int(diff));
      send_self(REC_CMD_FILE_RESTART, uint32_t(type), OP_START, c);
    }
  }
  if (++g.tick_count >= g.check_interval) {
    g.tick_count = 0;
    partition_check();
  }
}

// ---- power-off ---------------------------------------------------------------------------------

void power_ack(const ModuleMsg& m, uint32_t code) {
  M().mod->send(MAIN_MANAGE_MODULE, m.head.seq, HD_SYSTEM_POWEROFF_ACK, 0, OP_START, 0, code);
  con_printf("send HD_SYSTEM_POWEROFF_ACK \n");
}

void on_power_off(const ModuleMsg& m) {
  Manager& g = M();
  rec_state_t& s = S();
  // Only the main module shuts the recorder down.
  if (m.head.srcModule != MAIN_MANAGE_MODULE && m.head.srcModule != REC_MANAGE_MODULE) return;
  if (m.head.cmd.operateType == OP_REPLY) return;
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
  while (!rec_writer_idle() && g.writer_fd.load() >= 0) clk::sleep_ms(5);
  power_ack(m, 0);
  g.powered_off = true;
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd && hd->valid) hd_sleep(d);
  }
  ::sync();
}

// ---- dispatch -------------------------------------------------------------------------------------

void dispatch(const ModuleMsg& m) {
  Manager& g = M();
  const uint32_t tag = m.head.cmd.cmdTag;
  if (tag == HD_SYSTEM_POWEROFF) {
    on_power_off(m);
    return;
  }
  // After the power-off only the writer's bookkeeping of the files it
  // closed is still taken, so that rec.log keeps its counts.
  if (g.powered_off && tag != REC_CMD_FILE_DROPPED) return;
  // Answers that come back (the router's "no such module") are never answered.
  if (m.head.cmd.operateType == OP_REPLY) return;
  switch (tag) {
    case REC_CMD_GLOBAL_PARAM: rec_global_param_proc(m); return;
    case REC_CMD_CHN_PARAM: rec_chn_param_proc(m); return;
    case REC_CMD_HD_INFO: rec_hd_info_proc(m); return;
    case REC_CMD_BACKUP_DEV_INFO: rec_backup_dev_info_proc(m); return;
    case REC_CMD_BACKUP_DEV_REMOVE: rec_backup_dev_remove_proc(m); return;
    case REC_CMD_RECORD_MODE: on_record_mode(m); return;
    case REC_CMD_HD_FORMAT: rec_hd_format_proc(m); return;
    case REC_CMD_HD_INIT: rec_hd_init_proc(m); return;
    case REC_CMD_HD_WRITABLE: rec_hd_writable_proc(m); return;
    case REC_CMD_HD_READONLY: rec_hd_readonly_proc(m); return;
    case ALARM_CMD_VIDEOLOSS: on_video_loss(m); return;
    default: break;
  }
  if (!g.started && tag != REC_CMD_FILE_DROPPED) {
    if (m.head.srcModule != REC_MANAGE_MODULE) g.mod->reply(m, REC_ERROR_NOT_READY);
    return;
  }
  switch (tag) {
    case REC_CMD_AUTO_RECORD: on_auto_record(m); break;
    case REC_PREREC_FILE_ADD: on_prerec_file_add(m); break;
    case REC_CMD_BACKUP_SIZE: rec_backup_size_proc(m); break;
    case REC_CMD_BACKUP_START: rec_backup_start_proc(m); break;
    case REC_CMD_CHN_STOP: on_chn_stop(m); break;
    case REC_CMD_BACKUP_USER_INC: on_backup_user(m, true); break;
    case REC_CMD_BACKUP_USER_DEC: on_backup_user(m, false); break;
    case REC_CMD_HD_USER_INC: on_hd_user(m, true); break;
    case REC_CMD_HD_USER_DEC: on_hd_user(m, false); break;
    case REC_CMD_IGNORED: break;
    case REC_CMD_HD_STANDBY:
      if (m.head.cmd.operateType == OP_START) rec_hd_standby(m.head.cmd.channel);
      break;
    case REC_CMD_STATUS_TICK: on_status_tick(m); break;
    case REC_CMD_FILE_RESTART: on_file_restart(m); break;
    case REC_CMD_ALARM_RECORD: on_alarm_record(m); break;
    case REC_CMD_SEARCH: rec_search(m, 1); break;
    case REC_CMD_BACKUP_SEARCH: rec_search(m, 2); break;
    case REC_CMD_OPEN_FILE_NOTE: rec_open_file_note_proc(m); break;
    case REC_CMD_OPEN_FILE_CLEAR: rec_open_file_clear_proc(m); break;
    case REC_CMD_REMOVE_TEST_FILES: remove_test_record_file(m); break;
    case REC_CMD_FILE_DROPPED: on_file_dropped(m); break;
    default: break;
  }
}

// ---- the receive thread --------------------------------------------------------------------------

void client_close(int i) {
  Manager& g = M();
  const int fd = g.clients[i].get();
  if (g.writer_fd.load() == fd) {
    std::lock_guard<std::mutex> lk(g.writer_lock);
    g.writer_fd = -1;
  }
  if (g.backup_fd.load() == fd) g.backup_fd = -1;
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
    std::lock_guard<std::mutex> lk(g.writer_lock);
    g.writer_fd = g.clients[i].get();
  }
}

void accept_client() {
  Manager& g = M();
  const int fd = net::serv_accept(g.listen_fd.get(), nullptr);
  if (fd < 0) {
    con_printf("accept cap_enc fail\n");
    return;
  }
  for (int i = 0; i < 2; ++i) {
    if (!g.clients[i]) {
      g.clients[i].reset(fd);
      return;
    }
  }
  // Both places are taken: the newcomer is turned away, the thread goes on.
  con_printf("rec server: no room for another client\n");
  ::close(fd);
}

void rec_msg_recv() {
  Manager& g = M();
  con_printf("kiv-pid : rec_msg_recv=%d\n", int(::getpid()));
  const int lfd = net::serv_listen(kRecSvrPath);
  if (lfd >= 0) {
    g.listen_fd.reset(lfd);
    con_printf("rec server listen fd=%d\n", lfd);
  } else {
    con_printf("rec server listen fail\n");
  }
  bool router_up = true;
  while (!g.stop) {
    pollfd p[5];
    int n = 0;
    p[n++] = {g.wake_rd.get(), POLLIN, 0};
    const int li = g.listen_fd ? n : -1;
    if (li >= 0) p[n++] = {g.listen_fd.get(), POLLIN, 0};
    const int ri = router_up && g.init_done ? n : -1;
    if (ri >= 0) p[n++] = {g.mod->fd(), POLLIN, 0};
    int ci[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
      if (g.clients[i]) {
        ci[i] = n;
        p[n++] = {g.clients[i].get(), POLLIN, 0};
      }
    const int64_t host_ms = std::max<int64_t>(1, clk::host_span_us(1000000) / 1000);
    const int r = ::poll(p, nfds_t(n), int(host_ms));
    if (r < 0) {
      if (errno != EINTR) {
        con_perror("rec_msg_recv select fail\n");
        clk::sleep_ms(10);
      }
      continue;
    }
    if (r == 0) continue;
    if (p[0].revents) {
      char b[16];
      (void)!::read(g.wake_rd.get(), b, sizeof b);
      if (g.stop) break;
      continue;
    }
    if (li >= 0 && (p[li].revents & POLLIN)) accept_client();
    for (int i = 0; i < 2; ++i)
      if (ci[i] >= 0 && (p[ci[i]].revents & (POLLIN | POLLHUP | POLLERR)) && g.clients[i]) client_read(i);
    if (ri >= 0 && (p[ri].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (g.mod->receive_one() == 0) {
        con_printf("rec_msg_recv len==0\n");
        router_up = false;
      }
      flush_flags();
    }
  }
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
    g.ch[c].mode = modes.mode[size_t(c)] <= 2 ? modes.mode[size_t(c)] : 0;
    if (!kick || g.ch[c].video_loss) continue;
    if (g.ch[c].mode == 2) {
      con_printf("we should open record\n");
      send_self(REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, c);
    } else if (g.ch[c].mode == 1) {
      send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_RECORD_SWITCH, 0, OP_START, uint16_t(c));
    }
  }
  if (g.tick_timer < 0) {
    g.tick_timer = core::trSysTimerAlloc(tick_timeout, 0, kRecTickMs);
    if (g.tick_timer >= 0) core::trSysTimerStart(g.tick_timer, 1, 0);
  }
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
  const int disks = rec_disk_count();
  bool good[kRecMaxDisks] = {};
  bool all_good = true;
  for (int d = 0; d < n; ++d) {
    partition_init(d);
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr) continue;
    const bool ok = hd->valid && !fs_error(hd);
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
    if (good[d] && rec_log_load(d) != 0) {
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
    s.curr_partition = 1;
  } else if (rec_choose_disk() != 0) {
    con_printf("harddisk is full \n");
    return REC_INIT_DISK_FULL;
  }
  con_printf("curr_hd=%d, curr_partition=%d\n", s.curr_hd, s.curr_partition);
  s.next_hd = s.next_partition = -1;
  for (int d = 0; d < disks; ++d)
    if (d != s.curr_hd && good[d]) hd_sleep(d);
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

int rec_module_init() {
  rec::Manager& g = M();
  if (g.initialised) {
    con_printf("rec module has already been initialized!\n");
    return REC_INIT_FAIL;
  }
  rec_index_init();
  rec_index_set_notify([](uint16_t module, uint32_t tag, uint16_t op) { rec::send(module, tag, 0, op, 0); });
  rec_index_set_event([](uint32_t code, uint16_t disk) { rec::log_event(code, OP_START, disk); });
  core::ModuleConfig cfg;
  cfg.id = REC_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_record";
  cfg.buffer_size = rec::kMsgBuffer + 1;
  cfg.register_ack = "REC_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to record, module id %d!\n";
  cfg.bad_body = "record Invalid msg body len %d, cbSize = %d!\n";
  cfg.oversize_code = REC_ERROR_FAILED;
  g.mod = std::make_unique<rec::RecModule>(cfg);
  g.mod->on_other(rec::dispatch);
  if (g.mod->connect() != 0) return REC_INIT_FAIL;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return REC_INIT_FAIL;
  g.wake_rd.reset(p[0]);
  g.wake_wr.reset(p[1]);
  g.stop = false;
  try {
    g.thread = std::thread(rec::rec_msg_recv);
  } catch (...) {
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
    g.ch[c].file_timer = -1;
    g.ch[c].alarm_timer = -1;
  }
  cap_enc_set_record_type_source(rec::cur_type);
  g.initialised = true;
  const int r = rec::init_disks();
  g.init_done = true;
  char b = 1;
  (void)!::write(g.wake_wr.get(), &b, 1);
  return r;
}

void rec_init_result_report(int result) {
  con_printf("record init ret = %d\n", result);
  uint32_t code = 0;
  if (result == REC_INIT_NO_DISK) code = REC_HD_ALARM_NO_DISK;
  else if (result == REC_INIT_DISK_FULL) code = REC_HD_ALARM_DISK_FULL;
  else if (result == REC_INIT_NO_VALID_DISK || result == REC_INIT_SOME_INVALID) code = REC_HD_ALARM_DISK_ERROR;
  if (code == 0) return;
  rec::send(COMMUNI_MANAGE_MODULE, code, 0, OP_START, 0);
  rec::log_event(code, OP_START);
}

void rec_open_check() {
  for (int c = 0; c < rec::kChannels; ++c) {
    if (M().ch[c].mode != 2) continue;
    con_printf("we should open record\n");
    rec::send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, REC_TYPE_NORMAL, OP_START, uint16_t(c));
  }
}

void rec_module_shutdown() {
  rec::Manager& g = M();
  record_process_stop();
  rec_backup_shutdown();
  dvd_ctrl_shutdown();
  g.stop = true;
  if (g.wake_wr) {
    char b = 1;
    (void)!::write(g.wake_wr.get(), &b, 1);
  }
  if (g.thread.joinable()) g.thread.join();
  if (g.mod) g.mod->stop();
  if (g.tick_timer >= 0) core::trSysTimerFree(g.tick_timer);
  for (auto& ch : g.ch) {
    const int f = ch.file_timer.exchange(-1), a = ch.alarm_timer.exchange(-1);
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
  rec::rec_searches_clear();
  for (auto& c : g.clients) c.reset();
  g.listen_fd.reset();
  g.wake_rd.reset();
  g.wake_wr.reset();
  g.writer_fd = -1;
  g.backup_fd = -1;
  g.mod.reset();
  hd_shutdown();
  for (int c = 0; c < rec::kChannels; ++c) core::rec_cur_type[c] = -1;
  // A fresh state for the next start (tests).
  g.initialised = false;
  g.init_done = false;
  g.started = false;
  g.powered_off = false;
  for (auto& ch : g.ch) {
    ch.mode = 0;
    ch.video_loss = ch.perm_normal = ch.perm_event = ch.perm_alarm = false;
    ch.file_start = 0;
    ch.last_name_time = 0;
  }
  g.tick_timer = -1;
  g.tick_count = 0;
  g.check_interval = 3;
  g.flags_dirty = false;
  for (auto& e : g.hd_err_cnt) e = 0;
  g.location = 1;
}

}  // namespace kiv::media
