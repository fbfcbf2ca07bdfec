// The record manager's status tick: every 2 s at first, then every 20 s, the
// manager looks at its disks: a link that went down or a disk that no
// longer answers (the disk is lost), standby of idle disks, files that ran
// past the file duration, and the room left in the current partition
// (roll-over to the next partition or disk, or the disk-full policy).
#include <algorithm>

#include "base/clock.h"
#include "base/console.h"
#include "core/systimer.h"
#include "media/hd.h"
#include "media/rec_internal.h"
#include "media/rec_manage.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/rec_cmd.h"

namespace kiv::media::rec {

using namespace kiv::proto;
using core::ModuleMsg;

namespace {

int tick_timeout(intptr_t) {
  Manager& g = M();
  if (g.started && !S().deleting && !g.powered_off)
    send(REC_MANAGE_MODULE, REC_CMD_STATUS_TICK, 0, OP_START, 0);
  return 1;
}

int standby_timeout(intptr_t disk) {
  if (disk < 0 || disk >= kRecMaxDisks) return 1;
  M().standby_timer[disk] = -1;
  send(REC_MANAGE_MODULE, REC_CMD_HD_STANDBY, 0, OP_START, uint16_t(disk));
  return 1;
}

}  // namespace

void tick_start() {
  Manager& g = M();
  if (g.tick_timer >= 0) return;
  g.tick_timer = core::trSysTimerAlloc(tick_timeout, 0, kRecTickMs);
  if (g.tick_timer >= 0) core::trSysTimerStart(g.tick_timer, 1, 0);
}

void tick_period(int ms) {
  if (M().tick_timer >= 0) core::trSysTimerSetPeriod(M().tick_timer, ms);
}

void arm_standby(int disk, int ms) { arm_once(M().standby_timer[disk], standby_timeout, disk, ms); }

namespace {

void stop_all(const char* tag) {
  for (int c = 0; c < kChannels; ++c) {
    stop_channel(c, tag);
    M().ch[c].mode = RecMode::Off;
  }
}

// A disk whose link went down or that stopped answering. Recording goes
// on on another disk when one can take it: the disk is then named in a
// disk-error notice (rec_no_answer_param), not told as "no disk"; without
// one the module stops with the no-disk notice until the next start.
void disk_lost(int d) {
  Manager& g = M();
  rec_state_t& s = S();
  hd_info_t* hd = disk_rec(d);
  if (hd) {
    hd->valid = 0;
    hd->lost = 1;
  }
  bool moved = false;
  bool records_on = g.started;
  if (d == s.curr_hd) {
    // The files on the lost disk are closed: nothing goes on writing to it.
    for (int c = 0; c < kChannels; ++c) {
      rec_prerec_stop(c);
      stop_current(c, cur_type(c), true);
      recording_off(c);
      g.ch[c].mode = RecMode::Off;
    }
    // Recording goes on on the next disk with room; without one the module
    // stops until the next start.
    moved = rec_take_next_disk(d);
    records_on = moved;
    if (moved)
      con_printf("hd[%d] lost: recording goes on on hd[%d], partition %d\n", d, s.curr_hd, s.curr_partition);
    else
      g.started = false;
  }
  if (records_on) {
    con_printf("REC_HD_ALARM_DISK_ERROR: hd[%d] does not answer, recording goes on\n", d);
    send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_DISK_ERROR, rec_no_answer_param(d), OP_START, 0);
    log_event(REC_HD_ALARM_DISK_ERROR, OP_START, uint16_t(d));
  } else {
    con_printf("REC_HD_ALARM_NO_DISK\n");
    send(COMMUNI_MANAGE_MODULE, REC_HD_ALARM_NO_DISK, 0, OP_START, 0);
    log_event(REC_HD_ALARM_NO_DISK, OP_START);
  }
  uint8_t one[4];
  put_le32(one, 1);
  send(ALARM_MODULE, proto::ALARM_CMD_EXCEPTION, 0, OP_START, 0, one, sizeof one);
  send(ALARM_MODULE, proto::ALARM_CMD_EXCEPTION, 0, OP_STOP, 0, one, sizeof one);
  rec_index_rebuild();
  clk::sleep_ms(10000);
  tick_period(30000);
  // The record modes as the configuration holds them, on the new disk.
  if (moved) start_like_init();
}

// The link of every disk in use: a disk whose link went down, or that stopped
// answering, is lost. True when one was.
bool check_links() {
  Manager& g = M();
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
        return true;
      }
    } else {
      g.hd_err_cnt[d] = 0;
    }
  }
  return false;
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
  if (hd->part[p].free > rec_partition_room_mb(d, p) && s.head[d].file_cnt <= 0xfff5 && s.part_cnt[d][p] <= limit) {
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
    const uint32_t nfree = rec_partition_free_mb(s.next_hd, s.next_partition);
    if (nfree < rec_partition_room_mb(s.next_hd, s.next_partition)) {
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

}  // namespace

void on_status_tick(const ModuleMsg& m) {
  Manager& g = M();
  rec_state_t& s = S();
  if (!g.started || s.deleting || g.powered_off) return;
  if (check_links() || m.head.cmd.param == kRecTickDisksNow) return;
  const int disks = rec_disk_count();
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

}  // namespace kiv::media::rec
