// The record manager's handlers for the record settings, the disks
// (information, format, initialisation, read-only state, standby), the
// record search and the open-file notes of disk.log. They run on the
// manager's thread and answer with the module's reply.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "core/config_sections.h"
#include "media/enc_msg.h"
#include "media/hd.h"
#include "media/kif.h"
#include "media/rec_internal.h"
#include "media/rec_manage.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"
#include "protocol/rec_cmd.h"

namespace kiv::media::rec {

using namespace kiv::proto;
using core::ModuleMsg;

namespace {

core::Module& mod() { return *M().mod; }

// False for a disk that did not answer at the start or was lost since.
bool disk_answers(const hd_info_t* hd) { return hd->init_error == 0 && !hd->lost; }

rec_hd_status_t status_of(int d) {
  rec_hd_status_t st;
  hd_info_t* hd = disk_rec(d);
  if (hd == nullptr) return st;
  st.read_only = d < kRecMaxDisks && S().disk_log[d].read_only != 0 ? 1 : 0;
  st.valid = rec_hd_valid_byte(rec_disk_usable(hd));
  st.power_state = hd->power_state;
  st.position = uint8_t(d);
  // A disk that does not answer has no capacity or free space to tell.
  if (!disk_answers(hd)) return st;
  st.capacity_mb = hd->capacity;
  uint64_t free_mb = 0;
  for (int p = 0; p < kHdPartitions; ++p) free_mb += hd->part[p].free;
  st.free_mb = free_mb > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(free_mb);
  return st;
}

// The disk number of a disk command's u32 body; -1 when it names no disk
// the record index can hold.
int disk_of(const ModuleMsg& m) {
  if (m.size != 4) return -1;
  const uint32_t d = get_le32(m.body);
  return d < uint32_t(rec_disk_count()) ? int(d) : -1;
}

uint32_t size_on_disk(const std::string& target, const char* what) {
  struct stat st;
  if (target.empty() || ::stat(root_path(target).c_str(), &st) != 0) {
    con_printf("%s\n", what);
    return 0;
  }
  return st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------

void rec_global_param_proc(const ModuleMsg& m) {
  Manager& g = M();
  if (m.head.cmd.operateType == OP_GET) {
    cfg_rec_global_t glob;
    if (core::cfg_get_rec_global(&glob) != 0) glob = core::cfg_rec_global_creation();
    const auto b = cfg_bytes(glob);
    mod().reply(m, 0, b.data(), uint32_t(b.size()));
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  cfg_rec_global_t glob;
  if (m.size != cfg_rec_global_t::kSize || !cfg_decode(std::span<const uint8_t>(m.body, m.size), glob)) {
    mod().reply(m, REC_ERROR_FAILED);
    return;
  }
  // The duration is kept within 1 to 120 minutes.
  glob.fileMinutes = uint16_t(std::clamp<int>(glob.fileMinutes, kRecFileMinutesMin, kRecFileMinutesMax));
  // In effect at once; a store that did not reach the flash is answered as
  // a failure.
  const bool stored = core::cfg_set_rec_global(glob) == 0;
  g.disk_full_policy = glob.diskFullPolicy;
  const bool changed = glob.fileMinutes != g.file_minutes;
  g.file_minutes = glob.fileMinutes;
  if (changed && g.started) {
    for (int c = 0; c < kChannels; ++c) {
      const int type = cur_type(c);
      if (type < 0) continue;
      send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, uint32_t(type), OP_STOP, uint16_t(c));
      send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, uint32_t(type), OP_START, uint16_t(c));
    }
  }
  mod().reply(m, stored ? 0u : uint32_t(REC_ERROR_FAILED));
  log_event(REC_CMD_GLOBAL_PARAM, OP_SET);
}

void rec_chn_param_proc(const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  if (c >= kChannels) {
    mod().reply(m, REC_ERROR_FAILED);
    return;
  }
  if (m.head.cmd.operateType == OP_GET) {
    cfg_rec_chn_t s;
    if (core::cfg_get_rec_chn(c, &s) != 0) s = core::cfg_rec_chn_creation();
    const auto b = cfg_bytes(s);
    mod().reply(m, 0, b.data(), uint32_t(b.size()));
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  cfg_rec_chn_t s;
  if (m.size != cfg_rec_chn_t::kSize || !cfg_decode(std::span<const uint8_t>(m.body, m.size), s)) {
    mod().reply(m, REC_ERROR_FAILED);
    return;
  }
  const bool stored = core::cfg_set_rec_chn(c, s) == 0;
  if (M().started && M().ch[c].mode == RecMode::Schedule) {
    if (s.setting == 1) rec_prerec_start(c);
    else rec_prerec_stop(c);
  }
  mod().reply(m, stored ? 0u : uint32_t(REC_ERROR_FAILED));
}

// ---- disks -----------------------------------------------------------------------------------

void rec_hd_info_proc(const ModuleMsg& m) {
  rec_state_t& s = S();
  const int n = hd_count();
  if (M().started && s.curr_hd < n)
    for (int p = 0; p < kHdPartitions; ++p)
      if (!rec_partition_damaged(disk_rec(s.curr_hd), p)) hd_space_refresh(s.curr_hd, p);
  con_printf("xxxxxxxxx hd_cnt = %d\n", n);
  std::vector<uint8_t> body(4 + kRecHdStatusSize * size_t(n));
  put_le32(body.data(), uint32_t(n));
  for (int d = 0; d < n; ++d) {
    const rec_hd_status_t st = status_of(d);
    rec_hd_status_encode(st, body.data() + 4 + kRecHdStatusSize * size_t(d));
    con_printf("phy_pos=%d, capacit=%d, unused %dMB\n", st.position, int(st.capacity_mb), int(st.free_mb));
  }
  mod().reply(m, 0, body.data(), uint32_t(body.size()));
}

void rec_hd_damage_proc(const ModuleMsg& m) {
  const int n = hd_count();
  std::vector<uint8_t> body(4 + kRecHdDamageSize * size_t(n));
  put_le32(body.data(), uint32_t(n));
  for (int d = 0; d < n; ++d) {
    rec_hd_damage_t e;
    e.position = uint8_t(d);
    if (hd_info_t* hd = disk_rec(d)) {
      e.answers = disk_answers(hd) ? 1 : 0;
      e.damaged = e.answers && hd->valid ? rec_damaged_partitions(hd) : 0;
    }
    rec_hd_damage_encode(e, body.data() + 4 + kRecHdDamageSize * size_t(d));
  }
  mod().reply(m, 0, body.data(), uint32_t(body.size()));
}

void rec_hd_standby(int disk) {
  rec_state_t& s = S();
  if (disk < 0 || disk >= rec_disk_count()) return;
  if (s.hd_users[disk].load() > 0 || disk == s.curr_hd) return;
  con_printf("---hd standby --- %d\n", disk);
  hd_info_t* hd = disk_rec(disk);
  if (hd && !hd->part[0].mounted) hd_partition_mount(disk, 0, 1, 0);
  mark_not_current(disk);
  fs_sync_all();
  hd_sleep(disk);
}

namespace {

struct ProgressTarget {
  uint16_t module;
  uint32_t seq;
  uint32_t param;
  uint16_t channel;
};

void format_progress(int percent, void* user) {
  const ProgressTarget* t = static_cast<const ProgressTarget*>(user);
  uint8_t body[4];
  put_le32(body, uint32_t(percent));
  mod().send(t->module, t->seq, REC_CMD_HD_FORMAT_PROGRESS, t->param, OP_START, t->channel, 0, body, sizeof body);
}

// Repartitions, formats and prepares a disk's index files. 0 / -1.
int prepare_disk(int d, hd_progress_fn progress, void* user) {
  if (hd_repartition(d) != 0) {
    con_printf("hd_repartition fail\n");
    return -1;
  }
  if (hd_format(progress, user, d, 0) != 0) {
    con_printf("hd_format fail\n");
    return -1;
  }
  if (partition_init(d) != 0) {
    con_printf("partition_init error\n");
    return -1;
  }
  const int r = hd_partition_mount(d, 0, 1, 0);
  if (r != 0) {
    con_printf("mount partition sda1 fail, ret=%d\n", r);
    return -1;
  }
  return rec_log_create(d) == 0 ? 0 : -1;
}

void pause_encoder() {
  S().deleting = true;
  rec_writer_enc_cmd(ENC_CMD_DEV_STOP, 0);
}

void resume_encoder() {
  S().deleting = false;
  rec_writer_enc_cmd(ENC_CMD_DEV_START, 0);
}

void mount_disk(int d) { mount_all(d); }

// A disk with the recorder's partitions, some of them damaged: only those
// are made again, so that what the sound ones hold stays. A disk the index
// did not take before gets its index files loaded (a new index partition's
// rec.log is rebuilt from the recordings); the slots of a recording
// partition made again are freed. 0 / -1.
int remake_damaged_partitions(int d) {
  hd_info_t* hd = disk_rec(d);
  if (hd == nullptr || !hd->valid) return -1;
  const bool loaded = rec_disk_usable(hd);
  const uint8_t damaged = rec_damaged_partitions(hd);
  for (int p = 0; p < kHdPartitions; ++p) {
    if (!(damaged & 1u << p)) continue;
    con_printf("hd[%d]: partition %d (%s) is damaged: its file system is made again, the others are kept\n", d,
               p + 1, hd->part[p].mount_dir);
    hd_partition_mount(d, p, 0, 0);
    const int made = hd_make_fs(d, p);
    // A recording partition made afresh holds nothing from here on: its
    // slots go at once, whatever becomes of the partitions after it.
    if (made == 0 && loaded && p >= 1) rec_partition_forget(d, p);
    if (made != 0 || hd_check_fs_status(hd, p) != 0 || rec_partition_damaged(hd, p)) {
      con_printf("hd[%d]: partition %d cannot be made again\n", d, p + 1);
      return -1;
    }
    hd_space_refresh(d, p);
  }
  if (loaded) return 0;
  if (rec_log_load_and_reconcile(d) != 0) return -1;
  for (int p = 1; p < kHdPartitions; ++p)
    if (damaged & 1u << p) rec_partition_forget(d, p);
  return 0;
}

// After disks were made afresh: the index and where recordings go.
// 0, or REC_ERROR_HD_FULL.
uint32_t choose_after_prepare() {
  rec_state_t& s = S();
  rec_index_rebuild();
  if (s.index.empty()) {
    con_printf("--- first use this hd---\n");
    int d = 0;
    for (int i = 0; i < rec_disk_count(); ++i) {
      hd_info_t* hd = disk_rec(i);
      if (rec_disk_usable(hd) && s.disk_log[i].read_only == 0) {
        d = i;
        break;
      }
    }
    s.curr_hd = d;
    s.curr_partition = std::max(1, rec_first_sound_partition(disk_rec(d)));
  } else if (rec_choose_disk() != 0) {
    con_printf("harddisk is full \n");
    return REC_ERROR_HD_FULL;
  }
  s.next_hd = s.next_partition = -1;
  publish_location();
  mark_current_disk();
  return 0;
}

bool any_mode_on() {
  for (const Channel& ch : M().ch)
    if (ch.mode != RecMode::Off) return true;
  return false;
}

}  // namespace

void rec_hd_format_proc(const ModuleMsg& m) {
  Manager& g = M();
  rec_state_t& s = S();
  const uint32_t asked = m.size == 4 ? get_le32(m.body) : 0xFFFFFFFFu;
  con_printf("hd_format %d\n", int(asked));
  const int d = disk_of(m);
  if (d < 0) {
    con_printf("hd number is wrong, hd_cnt=%d, i=%d\n", hd_count(), int(asked));
    mod().reply(m, REC_ERROR_HD_NUMBER);
    return;
  }
  // A disk that does not answer takes no table and no file system: said
  // before anything else (stopping the recording would not help).
  if (hd_info_t* hd = disk_rec(d); hd == nullptr || !disk_answers(hd)) {
    con_printf("hd[%d] does not answer: it cannot be formatted\n", d);
    mod().reply(m, REC_ERROR_FORMAT);
    return;
  }
  if (any_mode_on()) {
    con_printf("hd[%d] is used\n", d);
    mod().reply(m, REC_ERROR_HD_IN_USE);
    return;
  }
  pause_encoder();
  // A recording stopped just before is still being closed by the writer:
  // its file and its slot are done before the disk is made afresh.
  writer_catch_up();
  for (int o = 0; o < rec_disk_count(); ++o) {
    hd_info_t* hd = disk_rec(o);
    if (o != d && hd && hd->valid) hd_sleep(o);
  }
  ProgressTarget target{m.head.srcModule, m.head.seq, m.head.cmd.param, m.head.cmd.channel};
  uint32_t code = 0;
  if (prepare_disk(d, format_progress, &target) != 0) code = REC_ERROR_FORMAT;
  if (code == 0) code = choose_after_prepare();
  if (code != 0) {
    mount_disk(d);
    resume_encoder();
    mod().reply(m, code);
    return;
  }
  if (d == s.curr_hd) mount_disk(d);
  else hd_sleep(d);
  const bool started_now = !g.started;
  if (started_now) {
    start_like_init();
    g.standby_timer[d] = -1;
  } else {
    tick_period(kRecTickMs);
  }
  format_progress(100, &target);
  uint8_t body[kRecHdStatusSize];
  rec_hd_status_encode(status_of(d), body);
  mod().reply(m, 0, body, sizeof body);
  log_event(REC_CMD_HD_FORMAT, OP_START, uint16_t(d));
  s.hd_users[d] = 0;
  resume_encoder();
  if (started_now) report_no_answer(false);
}

// Initialises what cannot be used: a disk without the recorder's
// partitions is partitioned and formatted whole; on a disk with them only
// the damaged partitions are made again, so that no sound recording is
// erased. A disk that does not answer is passed over.
void rec_hd_init_proc(const ModuleMsg& m) {
  Manager& g = M();
  bool any = false, failed = false;
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    if (hd == nullptr || !disk_answers(hd)) continue;  // nothing to write to
    if (hd->valid && rec_damaged_partitions(hd) == 0) continue;
    if (!any) {
      pause_encoder();
      writer_catch_up();
    }
    any = true;
    if (hd->valid) {
      if (remake_damaged_partitions(d) != 0) failed = true;
      if (d != S().curr_hd) hd_sleep(d);
      continue;
    }
    if (prepare_disk(d, nullptr, nullptr) != 0) {
      failed = true;
      mount_disk(d);
      continue;
    }
    hd_sleep(d);
  }
  uint32_t code = failed ? uint32_t(REC_ERROR_FORMAT) : 0u;
  bool usable = false;
  for (int d = 0; d < rec_disk_count(); ++d) {
    hd_info_t* hd = disk_rec(d);
    usable = usable || rec_disk_usable(hd);
  }
  if (code == 0 && !usable) code = REC_ERROR_FORMAT;
  if (code == 0) code = choose_after_prepare();
  bool started_now = false;
  if (code == 0) {
    mount_disk(S().curr_hd);
    started_now = !g.started;
    if (started_now) start_like_init();
    else tick_period(kRecTickMs);
  }
  if (any) resume_encoder();
  mod().reply(m, code);
  // Recording goes on now: a disk that does not answer is named again as
  // one that recording goes on without.
  if (started_now) report_no_answer(false);
}

void rec_hd_writable_proc(const ModuleMsg& m) {
  Manager& g = M();
  const int d = disk_of(m);
  hd_info_t* hd = d >= 0 ? disk_rec(d) : nullptr;
  if (hd == nullptr || !hd->valid) {
    con_printf("hd number is wrong\n");
    mod().reply(m, REC_ERROR_HD_NUMBER);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    S().disk_log[d].read_only = 0;
  }
  hd->record_flag = 0;
  disk_log_write(d);
  if (!g.started) {
    {
      std::lock_guard<std::mutex> lk(rec_mutex());
      DL().not_current = 0;
    }
    start_like_init();
  } else {
    tick_period(kRecTickMs);
  }
  log_event(REC_CMD_HD_WRITABLE, OP_START, uint16_t(d));
  mod().reply(m, 0);
}

void rec_hd_readonly_proc(const ModuleMsg& m) {
  const int d = disk_of(m);
  hd_info_t* hd = d >= 0 ? disk_rec(d) : nullptr;
  if (hd == nullptr || !hd->valid) {
    con_printf("hd number is wrong\n");
    mod().reply(m, REC_ERROR_HD_NUMBER);
    return;
  }
  if (S().hd_users[d].load() > 0) {
    mod().reply(m, REC_ERROR_HD_IN_USE);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    S().disk_log[d].read_only = 1;
  }
  hd->record_flag = 1;
  disk_log_write(d);
  log_event(REC_CMD_HD_READONLY, OP_START, uint16_t(d));
  mod().reply(m, 0);
}

// ---- open files ----------------------------------------------------------------------------

void rec_open_file_note_proc(const ModuleMsg& m) {
  if (m.size != kRecSlotUsed) return;
  rec_slot_t body;
  rec_slot_decode(m.body, body);
  const int c = body.channel, t = body.type & 0x0f;
  if (c >= kChannels || t >= kRecTypes) return;
  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    disk_log_t& dl = DL();
    dl.open[c][t] = 1;
    rec_slot_t& copy = dl.slot[c][t];
    copy.start = body.start;
    copy.channel = body.channel;
    copy.type = body.type;
    copy.location = body.location;
    copy.name_time = body.name_time;
  }
  M().flags_dirty = false;
  if (disk_log_write(S().curr_hd) != 0) con_printf("=5= record : fwrite\n");
}

void rec_open_file_clear_proc(const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  if (c >= kChannels || m.size != 4) return;
  const uint32_t t = get_le32(m.body);
  if (t >= uint32_t(kRecTypes)) return;
  {
    std::lock_guard<std::mutex> lk(rec_mutex());
    DL().open[c][t] = 0;
  }
  M().flags_dirty = false;
  if (disk_log_write(S().curr_hd) != 0) con_printf("=5= record : fwrite\n");
}

// The factory test's recordings (dated in the year 2000), the index file
// and the event log. Only the main module asks for it (its factory-default
// restore, itself behind the highest right); the files are removed here,
// never through a shell.
void remove_test_record_file(const ModuleMsg& m) {
  if (m.head.srcModule != MAIN_MANAGE_MODULE && m.head.srcModule != REC_MANAGE_MODULE) {
    con_printf("remove_test_record_file refused from module %d\n", int(m.head.srcModule));
    mod().reply(m, REC_ERROR_FAILED);
    return;
  }
  rec_state_t& s = S();
  bool ok = true;
  auto remove = [&](const std::string& target) {
    con_printf("rm %s\n", target.c_str());
    if (::unlink(root_path(target).c_str()) != 0 && errno != ENOENT) {
      con_printf("remove_test_record_file fail\n");
      ok = false;
    }
  };
  hd_info_t* hd = disk_rec(s.curr_hd);
  if (hd != nullptr) remove(std::string(hd->part[0].mount_dir) + "/rec.log");
  remove("/mnt/mtd/log.txt");
  if (hd != nullptr && s.curr_partition >= 1 && s.curr_partition < kHdPartitions) {
    const std::string dir = hd->part[s.curr_partition].mount_dir;
    for (int c = 0; c < kChannels; ++c) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%02d2000", c);
      con_printf("rm %s/%s*\n", dir.c_str(), prefix);
      DIR* dp = ::opendir(root_path(dir).c_str());
      if (dp == nullptr) continue;
      std::vector<std::string> names;
      while (dirent* e = ::readdir(dp))
        if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) names.push_back(e->d_name);
      ::closedir(dp);
      for (const std::string& n : names) remove(dir + "/" + n);
    }
  }
  mod().reply(m, ok ? uint32_t(0) : uint32_t(REC_ERROR_FAILED));
}

// ---- the record search ------------------------------------------------------------------------

namespace {

SearchList& list_for(uint32_t requester) {
  Manager& g = M();
  ++g.search_clock;
  for (auto it = g.searches.begin(); it != g.searches.end(); ++it)
    if (it->requester == requester) {
      it->used = g.search_clock;
      return *it;
    }
  if (g.searches.size() >= size_t(kSearchUsers)) {
    auto oldest = std::min_element(g.searches.begin(), g.searches.end(),
                                   [](const SearchList& a, const SearchList& b) { return a.used < b.used; });
    g.searches.erase(oldest);
  }
  g.searches.push_back(SearchList{});
  SearchList& l = g.searches.back();
  l.requester = requester;
  l.used = g.search_clock;
  return l;
}

// A slot leaves the index (its valid bit cleared in one step: what other
// threads changed meanwhile stays).
void clear_valid(int disk, uint32_t id) {
  rec_index_change(disk, id, [](rec_slot_t& x) {
    x.flags = uint8_t(x.flags & ~REC_FLAG_VALID);
    return true;
  });
}

bool type_matches(uint8_t filter, uint8_t slot_type) {
  const int t = slot_type & 0x0f;
  return filter == kRecSearchTypeAny ? t <= REC_TYPE_ALARM : t == filter;
}

// A finished slot whose size is 0 names an empty file only when the file
// says so: a close that failed, or a size that could not be read, leaves one
// too. Its file is asked (rec_file_measure): one that holds a picture is
// completed if need be and the slot takes its size; one that holds none (or
// is no recording) is removed, and its slot leaves the index; one that
// cannot be read stays as it is. The size known now (0: none), or -1 when
// the recording left the index.
int64_t unsized_recording(int disk, uint32_t id, const rec_slot_t& slot) {
  uint32_t size = 0;
  const int r = rec_file_measure(disk, slot, &size);
  if (r < 0) {
    con_printf("remove file = %s\n",
               rec_file_path(disk, rec_loc_partition(slot.location), slot.channel, slot.name_time).c_str());
    clear_valid(disk, id);
    file_dropped(disk, rec_loc_partition(slot.location));
    return -1;
  }
  if (r == 0 || size == 0) return 0;
  rec_index_change(disk, id, [&](rec_slot_t& x) {
    // The writer entered the final size meanwhile, or the slot names another file now.
    if (x.size != 0 || x.name_time != slot.name_time || !(x.flags & REC_FLAG_VALID)) return false;
    x.size = size;
    return true;
  });
  return size;
}

void build_list(SearchList& l, const rec_search_req_t& req, int mode) {
  rec_state_t& s = S();
  const bool all = req.type == kRecSearchTypeAny && req.start == 0 && req.end == 0;
  l.entries.clear();
  l.first = l.last = -1;
  l.cursor = 0;
  for (size_t i = s.index.size(); i-- > 0;) {
    const rec_index_t e = s.index[i];
    const int d = rec_loc_disk(e.location);
    rec_slot_t slot;
    if (rec_index_get(d, e.id, &slot) != 0) continue;
    if (!(slot.flags & REC_FLAG_VALID) || (slot.flags & REC_FLAG_HIDDEN)) continue;
    if (slot.channel >= kChannels || !(req.channel_mask & (1u << slot.channel))) continue;
    if (mode == 2 && !(slot.flags & REC_FLAG_FINISHED)) continue;
    if (!all && (!type_matches(req.type, slot.type) || slot.end < req.start || slot.start > req.end)) continue;
    // (A recording whose close is on its way is the writer's: listed as it is.)
    if ((slot.flags & REC_FLAG_FINISHED) && slot.size == 0 && !rec_close_pending(d, e.id) &&
        unsized_recording(d, e.id, slot) < 0)
      continue;
    l.entries.push_back(e);
    if (l.entries.size() >= size_t(kRecSearchListMax)) break;
  }
  std::stable_sort(l.entries.begin(), l.entries.end(), rec_index_cmp_start_desc);
}

// An entry of the list as it stands now: false when it is to be skipped.
bool entry_record(const rec_index_t& e, int mode, rec_slot_t* out) {
  const int d = rec_loc_disk(e.location);
  rec_slot_t slot;
  if (rec_index_get(d, e.id, &slot) != 0) return false;
  if (!(slot.flags & REC_FLAG_VALID) || (slot.flags & REC_FLAG_HIDDEN)) return false;
  if (mode == 2 && !(slot.flags & REC_FLAG_FINISHED)) return false;
  const int p = rec_loc_partition(slot.location);
  const std::string path = rec_file_path(d, p, slot.channel, slot.name_time);
  if (slot.flags & REC_FLAG_FINISHED) {
    if (slot.size == 0) {
      // A close on its way: the file as it is now (its finisher enters
      // the final size); else the file is asked.
      const int64_t size =
          rec_close_pending(d, e.id) ? size_on_disk(path, "get file info fail-5-") : unsized_recording(d, e.id, slot);
      if (size <= 0) {
        if (size == 0) con_printf("record search: no size for %s now, left as it is\n", path.c_str());
        return false;
      }
      slot.size = uint32_t(size);
    }
  } else if (rec_close_pending(d, e.id)) {
    // Ended, its size left to the writer's finisher, which is closing it.
    slot.size = size_on_disk(path, "get file info fail-5-");
    if (slot.size == 0) return false;
  } else {
    const int c = slot.channel;
    const int t = cur_type(c);
    bool open = false;
    if (c < kChannels && t >= 0) {
      std::lock_guard<std::mutex> lk(rec_mutex());
      const rec_slot_t& copy = DL().slot[c][t];
      open = copy.id == e.id && rec_loc_disk(copy.location) == d;
    }
    if (!open) {
      con_printf("ch=%d, type=%d, pos = %d, xxpos = %d\n", c, slot.type & 0x0f, int(e.id), t);
      rec_index_change(d, e.id, [](rec_slot_t& x) {
        x.flags = uint8_t(x.flags | REC_FLAG_FINISHED);
        return true;
      });
      return false;
    }
    slot.size = size_on_disk(path, "get file info fail-5-");
    slot.end = uint32_t(clk::now());
  }
  *out = slot;
  return true;
}

}  // namespace

void rec_search(const ModuleMsg& m, int mode) {
  rec_state_t& s = S();
  for (int waits = 0; !s.index_ready.load(); ++waits) {
    if (waits >= 31) {
      mod().reply(m, REC_ERROR_FAILED);
      return;
    }
    con_printf("wait rec index finished\n");
    clk::sleep_ms(100);
  }
  if (m.size != kRecSearchHeadSize) return;
  rec_search_req_t req = rec_search_req_decode(m.body);
  const uint32_t requester = uint32_t(m.head.srcModule) << 16 | (m.head.seq >> 16);
  SearchList& l = list_for(requester);
  if (req.new_search == 1) build_list(l, req, mode);

  // Page arithmetic in 64 bits: any i32 the request carries is safe.
  const int64_t asked = req.page;
  const int64_t want = std::min<int64_t>(asked < 0 ? -asked : asked, kRecSearchPageMax);
  const int64_t size = int64_t(l.entries.size());
  std::vector<rec_slot_t> got;
  int64_t lo = 0, hi = -1;
  bool beyond = want == 0;
  if (asked > 0) {
    const int64_t from = int64_t(l.last) + 1;
    if (from >= size) {
      beyond = true;
    } else {
      int64_t i = from;
      for (; i < size && int64_t(got.size()) < want; ++i) {
        rec_slot_t r;
        if (entry_record(l.entries[size_t(i)], mode, &r)) got.push_back(r);
      }
      lo = from;
      hi = i - 1;
    }
  } else if (asked < 0) {
    const int64_t from = int64_t(l.first) - 1;
    if (l.first < 0 || from < 0 || from >= size) {
      beyond = true;
    } else {
      int64_t i = from;
      for (; i >= 0 && int64_t(got.size()) < want; --i) {
        rec_slot_t r;
        if (entry_record(l.entries[size_t(i)], mode, &r)) got.push_back(r);
      }
      // Collected backwards: the page is put in list order, newest first.
      std::reverse(got.begin(), got.end());
      lo = i + 1;
      hi = from;
    }
  }
  if (beyond) con_printf("lllllllleft < 0,searchPos=%d\n", int(l.cursor));
  if (beyond || got.empty()) {
    if (!beyond) {
      l.first = int(lo);
      l.last = int(hi);
    }
    con_printf("Failed to read batch recs!\n");
    mod().reply(m, REC_ERROR_SEARCH_EMPTY);
    return;
  }
  l.first = int(lo);
  l.last = int(hi);
  l.cursor = uint32_t(hi + 1);
  req.first_pos = uint32_t(lo);
  req.last_pos = uint32_t(hi);
  req.page = int32_t(got.size());
  req.record_size = uint8_t(kRecSearchRecordSize);
  req.zero = 0;
  req.total = uint32_t(size);
  req.position = l.cursor;
  req.word36 = 0;
  std::vector<uint8_t> body(kRecSearchHeadSize + kRecSearchRecordSize * got.size());
  rec_search_req_encode(req, body.data());
  for (size_t i = 0; i < got.size(); ++i)
    rec_slot_encode(got[i], body.data() + kRecSearchHeadSize + kRecSearchRecordSize * i);
  mod().reply(m, 0, body.data(), uint32_t(body.size()));
}

}  // namespace kiv::media::rec
