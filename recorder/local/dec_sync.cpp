// Synchronised time playback: the engine searches the sorted record index
// for the recordings of each selected channel that overlap the requested
// time range, opens one file per slot at a time (the next one already open
// beside it), positions each at the sample of the start time and feeds all
// slots against one common clock `pb_sync_ts`: a slot whose pictures lie
// ahead of the clock waits, and after a pass in which one waited the clock
// follows the slot that lags most. See docs/playback.md.
#include "local/dec_sync.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "core/systimer.h"
#include "core/sysvars.h"
#include "local/dec_manage.h"
#include "local/sync_source.h"
#include "protocol/bytes.h"
#include "protocol/dec_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"

namespace kiv::local {

using namespace proto;

namespace {
SyncSource g_sync_source;
}
void sync_source_set(const SyncSource& s) { g_sync_source = s; }
const SyncSource& sync_source() { return g_sync_source; }

namespace eng {

namespace {

constexpr uint32_t kHoldMs = 200, kStepHoldMs = 3000, kDiffLimit = 0x10000000;
constexpr int kGotoRunLimit = 100;
constexpr int kStartDelayMs = 1000, kGotoDelayMs = 2000;
constexpr uint32_t kMinFileBytes = 1000;
constexpr uint8_t kFlagValid = 0x01, kFlagFinished = 0x10, kFlagHidden = 0x40;
constexpr int kNoDisk = 0xff;
constexpr uint32_t kNoSlotId = 0xffffffff;
constexpr size_t kReqSize = timepb_req_t::kSize;

using Req = timepb_req_t;

Req req_decode(const uint8_t* b) {
  Req r = timepb_req_decode(b);
  r.mask &= 0xff;  // channels 0-7 only
  return r;
}

// A file found for a slot and opened beside the one it plays (`sync_file_t`).
struct Ahead {
  int disk = kNoDisk, partition = 0;
  uint32_t slot_id = kNoSlotId;
  std::unique_ptr<PbRecording> rec;
  PbStreamInfo info;
  int fps = 0, size_code = 1;
  uint32_t ts0 = 0;  // timestamp of sample 0
  uint32_t pb_ts_start = 0, pb_ts_end = 0;
  int begin = 0, end = 0;
  uint32_t req_start = 0;
  uint32_t rec_end = 0;  // its end time (now while it is written)
  int pos = 0;           // its place in the index copy
  bool counted = false;
};

struct SlotSync {
  uint32_t pb_ts_start = 0, pb_ts_end = 0;  // of the file it plays
  uint32_t req_start = 0;                   // the start time its file was searched with
  uint32_t rec_end = 0;                     // end time of the file it plays (now while written)
  int pos = 0;                              // place of that file in the index copy
  int search_pos = 0;
  Ahead next;
};

struct Sync {
  int count = 0;  // `syn_ch_count`
  int chan[kPbSlots] = {};
  uint32_t mask = 0;
  uint8_t type = 0xff;
  uint32_t search_end_time = 0, start_time = 0, end_time = 0;
  int start_index = 0, end_index = 0;
  std::vector<SyncEntry> index;  // the copy the positions refer to
  uint32_t pb_sync_ts = 0, base = 0, elapsed = 0, file_start_ts = 0, time_now = 0;
  bool advancing = false;
  bool ending = false;  // the stop at the end time is on its way
  int ntsc_pictures = 0;
  unsigned ticks = 0;
  std::atomic<int> start_delay{0};
  std::atomic<intptr_t> delay_gen{0};
  int delay_timer = -1;
  SlotSync s[kPbSlots];
};

Sync& Y() {
  static Sync* y = new Sync;
  return *y;
}

bool reverse(uint32_t speed) { return speed >= 8; }

// a - b when a lies after b by less than the limit; 0 otherwise.
uint32_t ahead_by(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  return d < kDiffLimit ? d : 0;
}

void set_clock(uint32_t ts) {
  Sync& y = Y();
  y.pb_sync_ts = ts;
  if (sync_source().set_clock) sync_source().set_clock(ts);
}

void send_comm(uint32_t tag, uint16_t op, uint16_t ch, uint32_t code, const void* body = nullptr, uint32_t len = 0) {
  dec_msg_send(proto::COMMUNI_MANAGE_MODULE, tag, 0, op, ch, code, body, len);
}

// Time playback ends by itself: the engine stops and the manager is told.
void stop_self() {
  dec_write_video(DEC_VIDEO_SYN_STOP, 0);
  to_manager(DEC_TIME_PLAYBACK_STOP, proto::OP_START, 0);
}

bool manager_idle() { return dec_manage_view().mode == PB_MODE_NULL; }

// ---- the record index ----

// The rec.log slot of an index entry when its recording qualifies for a
// channel of `mask`: valid and not hidden, finished with at least 1000
// bytes or the file being written for its channel, of the filtered type.
// `end` gets its end time (now for one still written).
bool qualifies(const SyncEntry& e, uint32_t mask, uint8_t filter, SyncSlot& out, uint32_t& end) {
  const SyncSource& src = sync_source();
  if (!src.slot || src.slot(e.location >> 4, e.id, &out) != 0) return false;
  if (out.channel >= kPbSlots || !((mask >> out.channel) & 1)) return false;
  if (!(out.flags & kFlagValid) || (out.flags & kFlagHidden)) return false;
  if (out.flags & kFlagFinished) {
    if (out.size < kMinFileBytes) return false;
    end = out.end;
  } else {
    if (!out.writing) return false;
    end = uint32_t(clk::now());
  }
  return filter == 0xff || (out.type & 0x0f) == filter;
}

// `sync_play_range`: the part of the request the record index can serve.
// Answers module 2 when `answer`. false when nothing can be played.
bool sync_play_range(const Req& r, bool answer) {
  Sync& y = Y();
  y.index = sync_source().index ? sync_source().index() : std::vector<SyncEntry>{};
  const int n = int(y.index.size());
  int start_index = n, end_index = 0;
  uint32_t start_time = r.end, end_time = 0;
  uint32_t mask = r.mask;
  for (int i = n - 1; i >= 0 && mask; --i) {
    SyncSlot sl;
    uint32_t end = 0;
    if (!qualifies(y.index[size_t(i)], mask, r.type, sl, end)) continue;
    const bool overlap = int32_t(r.end) > 0 ? (r.start < end && sl.start < r.end) : end > r.start;
    if (!overlap) continue;
    // A recording that holds the start: older ones of its channel are not needed.
    if (sl.start <= r.start && r.start <= end) mask &= ~(1u << sl.channel);
    start_time = std::min(start_time, sl.start);
    end_time = std::max(end_time, end);
    start_index = std::min(start_index, i);
    end_index = std::max(end_index, i);
  }
  start_time = std::max(start_time, r.start);
  end_time = std::min(end_time, r.end);
  y.start_time = start_time;
  y.end_time = end_time;
  y.start_index = start_index;
  y.end_index = end_index;
  for (SlotSync& s : y.s) s.search_pos = start_index;
  con_printf("mmmmmmmmmmm sync_start_time=%d, sync_end_time=%d, sync_start_index=%d, sync_end_index=%d\n",
             int(start_time), int(end_time), start_index, end_index);
  if (start_time >= end_time) {
    if (answer) {
      dec_answer_time_play(DEC_ERROR_REFUSED);
      to_manager(DEC_TIME_PLAYBACK_STOP, proto::OP_START, 0);
    }
    return false;
  }
  if (answer) {
    uint8_t b[kReqSize];
    timepb_req_encode({start_time, end_time, y.mask, y.type}, b);
    dec_answer_time_play(0, b, sizeof b);
  }
  return true;
}

// The place of a file in the index copy, else `otherwise`.
int index_pos(int disk, uint32_t slot_id, int otherwise) {
  const Sync& y = Y();
  for (size_t i = 0; i < y.index.size(); ++i)
    if (y.index[i].id == slot_id && (y.index[i].location >> 4) == disk) return int(i);
  return otherwise;
}

// A fresh copy of the record index for the whole range asked for (up to
// the request's end, not only as far as the old copy reached): files begun
// since the last copy come in. The range's start stays where it was, so
// the reported time does not move; the slots' files and the files found
// ahead keep their places in the new copy.
void refresh_index() {
  Engine& e = E();
  Sync& y = Y();
  Req r;
  r.start = y.start_time;
  r.end = y.search_end_time;
  r.mask = y.mask;
  r.type = y.type;
  sync_play_range(r, false);
  y.start_time = r.start;
  for (int k = 0; k < y.count; ++k) {
    const Slot& s = e.slot[k];
    SlotSync& ss = y.s[k];
    ss.pos = s.rec ? index_pos(s.disk, s.slot_id, y.start_index) : y.start_index;
    if (ss.next.rec) ss.next.pos = index_pos(ss.next.disk, ss.next.slot_id, ss.pos);
  }
}

// ---- files ----

void ahead_close(int k) {
  Engine& e = E();
  Ahead& a = Y().s[k].next;
  if (a.rec) {
    a.rec.reset();
    if (pb_source().mark_playing) pb_source().mark_playing(a.disk, a.slot_id, false);
  }
  if (a.counted) --e.channel_cnt;
  a = Ahead{};
}

// `sync_file_open`: opens a found recording into the slot's look-ahead
// record, positioned at `start` and ending at `end` (0: its end). The
// timestamp of its first sample to play, or 0 when it cannot be played.
uint32_t sync_file_open(uint8_t location, uint32_t id, int k, uint32_t start, uint32_t end, uint32_t rec_end) {
  Engine& e = E();
  Sync& y = Y();
  const PbSource& src = pb_source();
  ahead_close(k);
  Ahead& a = y.s[k].next;
  a.disk = location >> 4;
  a.partition = location & 0x0f;
  if (src.partition_prepare) src.partition_prepare(a.disk, a.partition);
  // rec.log bit 3 while the file is in use (nothing deletes it meanwhile).
  if (src.mark_playing) src.mark_playing(a.disk, id, true);
  a.slot_id = id;
  std::string name;
  a.rec = src.open ? src.open(a.disk, a.partition, id, &name) : nullptr;
  if (!a.rec) {
    ahead_close(k);
    return 0;
  }
  a.counted = true;
  ++e.channel_cnt;
  PbSampleHead h0;
  if (a.rec->read_head(0, h0) != 0) {
    con_printf("kif_stream_read first sample error\n");
    ahead_close(k);
    return 0;
  }
  if ((h0.ntsc ? 1 : 0) != core::sysVideoFormat) {
    con_printf("can not dec video format\n");
    ahead_close(k);
    return 0;
  }
  con_printf("info2name : name=%s\n", name.c_str());
  a.info = a.rec->info();
  // A rate, scale or fps of 0 makes the recording unplayable.
  if (a.info.rate == 0 || a.info.scale == 0 || a.info.rate / a.info.scale == 0) {
    con_printf("time playback: %s has no picture rate, skipped\n", name.c_str());
    ahead_close(k);
    return 0;
  }
  a.fps = int(a.info.rate / a.info.scale);
  a.size_code = int(a.info.format);
  a.ts0 = h0.timestamp_ms;
  const uint32_t t0 = h0.timestamp_ms, rec_start = a.info.start_time;
  const int count = a.rec->sample_count();
  PbSampleHead h;
  auto sample_at = [&](uint32_t t) {
    return a.rec->ts_search(t0 + uint32_t(int64_t(t) - int64_t(rec_start)) * 1000u, 0, count - 1);
  };
  if (end == 0) {
    a.end = count;
    a.pb_ts_end = a.rec->read_head(count - 1, h) == 0 ? h.timestamp_ms : t0;
  } else if (end < rec_end) {
    a.end = sample_at(end);
    a.pb_ts_end = a.rec->read_head(std::min(a.end, count - 1), h) == 0 ? h.timestamp_ms : t0;
    con_printf("vpak_num_end = %d, pb_ts_end = %u\n", a.end, a.pb_ts_end);
  } else {
    a.end = count - 1;
    a.pb_ts_end = a.rec->read_head(count - 1, h) == 0 ? h.timestamp_ms : t0;
  }
  a.rec_end = rec_end;
  if (rec_start < start) {
    a.begin = sample_at(start);
    a.pb_ts_start = a.rec->read_head(a.begin, h) == 0 ? h.timestamp_ms : 0;
    con_printf("vpak_num_begin = %d, pb_ts_start = %u\n", a.begin, a.pb_ts_start);
  } else {
    a.begin = 0;
    a.pb_ts_start = t0;
  }
  // A file whose end lies before its begin (or with nothing after the
  // start) has nothing to play.
  if (count <= 0 || a.pb_ts_start == 0 || a.begin >= count || a.end < a.begin ||
      int32_t(a.pb_ts_end - a.pb_ts_start) < 0) {
    con_printf("time playback: %s has nothing to play from %u, skipped\n", name.c_str(), start);
    ahead_close(k);
    return 0;
  }
  a.req_start = start;
  return a.pb_ts_start;
}

// `sync_play_search` variant 1 (forward from the slot's search position up
// to the range's end) or 2 (backward down to its start): opens the next
// file of channel c that lies in r into the slot's look-ahead record. The
// timestamp of its first sample to play, or 0.
uint32_t sync_play_search(int k, int c, const Req& r, int variant) {
  Sync& y = Y();
  Slot& s = E().slot[k];
  SlotSync& ss = y.s[k];
  const int n = int(y.index.size());
  const int step = variant == 1 ? 1 : -1;
  int pos = std::clamp(ss.search_pos, 0, std::max(n - 1, 0));
  uint32_t found = 0;
  for (; n > 0 && (variant == 1 ? pos <= std::min(y.end_index, n - 1) : pos >= y.start_index && pos >= 0);
       pos += step) {
    if (manager_idle()) {
      con_printf(variant == 1 ? "sync_play_search-1-, dec_pb_mode == PB_MODE_NULL\n"
                              : "sync_play_search-2-, dec_pb_mode == PB_MODE_NULL\n");
      ss.search_pos = pos;
      return 0;
    }
    const SyncEntry& e = y.index[size_t(pos)];
    SyncSlot sl;
    uint32_t end = 0;
    if (!qualifies(e, 1u << c, y.type, sl, end)) continue;
    if (e.id == s.slot_id && (e.location >> 4) == s.disk) continue;  // the file it plays
    const bool in_time = int32_t(r.end) >= 1 ? (r.start <= end && sl.name_time <= r.end) : r.start < end;
    if (!in_time) continue;
    found = sync_file_open(e.location, e.id, k, r.start, r.end, end);
    if (found != 0) {
      ss.next.pos = pos;
      break;
    }
  }
  ss.search_pos = std::clamp(pos, 0, std::max(n - 1, 0));
  return found;
}

// `sync_chn_start`: the slot takes its look-ahead record over (mode 2 at a
// start and a goto, mode 1 when a file follows another).
void sync_chn_start(int k, int mode) {
  Engine& e = E();
  Slot& s = e.slot[k];
  SlotSync& ss = Y().s[k];
  Ahead& a = ss.next;
  s.disk = a.disk;
  s.partition = a.partition;
  s.slot_id = a.slot_id;
  s.rec = std::move(a.rec);
  s.info = a.info;
  ss.req_start = a.req_start;
  ss.rec_end = a.rec_end;
  ss.pos = a.pos;
  ss.pb_ts_start = a.pb_ts_start;
  ss.pb_ts_end = a.pb_ts_end;
  s.begin = a.begin;
  s.end = a.end;
  s.ts0 = a.ts0;
  s.counted = a.counted;
  a.counted = false;
  s.t_count = 0;
  const uint8_t location = uint8_t((a.disk << 4) | (a.partition & 0x0f));
  a = Ahead{};
  if (!s.rec) return;
  s.fps = std::max(1, int(s.info.rate / std::max<uint32_t>(1, s.info.scale)));
  s.size_code = int(s.info.format);
  s.step_s = 20 / s.fps + 1;
  set_rate(k);
  // Where it begins, by speed: slow and normal at the start sample; fast
  // at the key picture at or before it; reverse entering a following file
  // at its end.
  s.pending = false;
  s.key_found = false;
  s.fast_counter = 0;
  s.frame_ts = ss.pb_ts_start;
  if (s.speed < 5) {
    vpak_num[k] = s.begin;
  } else {
    const bool at_end = reverse(s.speed) && mode == 1;
    const uint32_t ts = at_end ? ss.pb_ts_end : ss.pb_ts_start;
    const int limit = at_end ? s.end : s.begin;
    int64_t t = int64_t(s.info.start_time) + int64_t(int32_t(ts - s.ts0)) / 1000;
    int v = index_at(s, t);
    for (int i = 0; i < 1000 && v > limit && v > 0; ++i) {
      t -= s.step_s;
      const int w = index_at(s, t);
      if (w == v) break;
      v = w;
    }
    vpak_num[k] = v;
    s.frame_ts = ts;
    s.speed_elapse_time = t + (reverse(s.speed) ? -s.step_s : s.step_s);
  }
  s.need_key = true;
  con_printf("time playback: slot %d takes slot_id=%u over at sample %d of %d, %s\n", k, s.slot_id, int(vpak_num[k]),
             s.rec->sample_count(), reverse(s.speed) ? "reverse" : "forward");
  disk_user(proto::REC_CMD_HD_USER_INC, s.disk);
  if (mode == 1) {
    uint8_t b[12] = {location, uint8_t(k), 0, 0};
    proto::put_le32(b + 4, s.slot_id);
    proto::put_le32(b + 8, ss.pb_ts_start);
    dec_write_audio(DEC_AUDIO_SYN_PLAY, uint16_t(k), b, sizeof b);
  }
  dec_chn_configure(k, s.size_code);
  if (dec_drv_start(k, mode == 1 ? 1 : 0, s.size_code, std::min(s.fps, 60)) != 0)
    con_printf("Init Decoder Configure Failed!\n");
}

void slot_reset_ids(Slot& s) {
  s.slot_id = kNoSlotId;
  s.disk = kNoDisk;
}

// Closes a slot's file and its look-ahead file (stop, goto).
void slot_release(int k, int stop_value) {
  Slot& s = E().slot[k];
  if (s.rec) {
    dec_drv_stop(k, stop_value);
    channel_close(k);
  }
  ahead_close(k);
  slot_reset_ids(s);
}

// Audio command 33: per slot its file's location, slot id and first timestamp.
void audio_goto() {
  Sync& y = Y();
  uint8_t b[4 + kPbSlots * 12] = {};
  proto::put_le32(b, uint32_t(y.count));
  for (int k = 0; k < y.count; ++k) {
    const Slot& s = E().slot[k];
    uint8_t* p = b + 4 + k * 12;
    const bool has = bool(s.rec);
    p[0] = has ? uint8_t((s.disk << 4) | (s.partition & 0x0f)) : 0xff;
    p[1] = uint8_t(k);
    proto::put_le32(p + 4, has ? s.slot_id : kNoSlotId);
    proto::put_le32(p + 8, has ? y.s[k].pb_ts_start : 0);
  }
  dec_write_audio(DEC_AUDIO_SYN_GOTO, 0, b, uint32_t(4 + y.count * 12));
}

// The next file of a slot, searched in advance after it took one over.
void search_ahead(int k, uint32_t forward_end) {
  Sync& y = Y();
  Slot& s = E().slot[k];
  if (!s.rec) return;
  // From the file it plays, in either direction.
  y.s[k].search_pos = y.s[k].pos;
  Req r;
  r.mask = 1u << y.chan[k];
  if (reverse(s.speed)) {
    r.start = y.start_time;
    r.end = y.s[k].req_start ? y.s[k].req_start : y.end_time;
    sync_play_search(k, y.chan[k], r, 2);
  } else {
    r.start = y.s[k].rec_end ? y.s[k].rec_end : uint32_t(clk::now());
    r.end = forward_end;
    sync_play_search(k, y.chan[k], r, 1);
  }
}

int delay_timer_fn(intptr_t gen) {
  Sync& y = Y();
  if (gen == y.delay_gen.load()) y.start_delay = 1;
  return 0;
}

// First-picture reports wait `ms` from now.
void start_delay(int ms) {
  Sync& y = Y();
  y.start_delay = 0;
  const intptr_t gen = ++y.delay_gen;
  if (y.delay_timer >= 0 && core::systimer_alive(y.delay_timer)) core::trSysTimerFree(y.delay_timer);
  if (core::systimer_start_once(y.delay_timer, delay_timer_fn, gen, ms) < 0) y.start_delay = 1;
}

void build_channel_list(uint32_t mask) {
  Sync& y = Y();
  y.count = 0;
  for (int c = 0; c < kPbSlots; ++c)
    if ((mask >> c) & 1) y.chan[y.count++] = c;
}

// The smallest first timestamp of the slots' look-ahead files found by a
// search for r (slot ids and first-picture flags cleared first).
uint32_t search_all(const Req& r) {
  Sync& y = Y();
  uint32_t first = 0;
  for (int k = 0; k < y.count; ++k) {
    Slot& s = E().slot[k];
    s.first_reported = false;
    const uint32_t ts = sync_play_search(k, y.chan[k], r, 1);
    if (ts != 0 && (first == 0 || int32_t(ts - first) < 0)) first = ts;
  }
  return first;
}

// The picture of the slot that lags most: the earliest next picture of the
// slots with a file (the latest in reverse). false when no slot has one.
bool lagging_picture(uint32_t& v, bool& rev, bool print) {
  Sync& y = Y();
  bool any = false;
  for (int k = 0; k < y.count; ++k) {
    const Slot& s = E().slot[k];
    if (!s.rec || s.frame_ts == 0) continue;
    if (print) con_printf("ts_start[%d]=%u\n", k, s.frame_ts);
    rev = reverse(s.speed);
    if (!any || (rev ? int32_t(s.frame_ts - v) > 0 : int32_t(s.frame_ts - v) < 0)) v = s.frame_ts;
    any = true;
  }
  return any;
}

void update_time_now() {
  Sync& y = Y();
  if (y.pb_sync_ts == 0) return;
  // A signed difference: a clock before the start (reverse play) reads as a
  // time before it, not as one 49 days later.
  y.time_now = uint32_t(int64_t(y.start_time) + int64_t(int32_t(y.pb_sync_ts - y.file_start_ts)) / 1000);
  if (y.ending || y.time_now < y.search_end_time) return;
  y.ending = true;
  dec_write_video(DEC_VIDEO_SYN_STOP, 0);
  con_printf("pb_sync_ts=%u, sync_dec_file_start_ts=%u, diff_sec=%u\n", y.pb_sync_ts, y.file_start_ts,
             (y.pb_sync_ts - y.file_start_ts) / 1000);
  con_printf("3333333333DEC_VIDEO_SYN_STOP, timepb_time_now=%u, search_end_time=%u\n", y.time_now,
             y.search_end_time);
  to_manager(DEC_TIME_PLAYBACK_STOP, proto::OP_START, 0);
}

// ---- commands ----

void cmd_search(const Head& h) {
  Engine& e = E();
  Sync& y = Y();
  uint8_t b[kReqSize];
  if (!read_body(h, b, kReqSize, "DEC_SYNC_PLAYBACK_SEARCH cmd recv err")) return;
  const Req r = req_decode(b);
  if (e.play_mode == 2) {
    // Already playing: only the range is answered; the running one stays.
    const uint32_t mask = y.mask, start_time = y.start_time, end_time = y.end_time;
    const uint8_t type = y.type;
    const int start_index = y.start_index, end_index = y.end_index;
    std::vector<SyncEntry> index = std::move(y.index);
    int pos[kPbSlots];
    for (int k = 0; k < kPbSlots; ++k) pos[k] = y.s[k].search_pos;
    y.mask = r.mask;
    y.type = r.type;
    sync_play_range(r, true);
    y.mask = mask;
    y.type = type;
    y.start_time = start_time;
    y.end_time = end_time;
    y.start_index = start_index;
    y.end_index = end_index;
    y.index = std::move(index);
    for (int k = 0; k < kPbSlots; ++k) y.s[k].search_pos = pos[k];
    con_printf("pb in sync mode\n");
    return;
  }
  y.mask = r.mask;
  y.type = r.type;
  y.search_end_time = r.end;
  if (!sync_play_range(r, true)) {
    dec_write_video(DEC_VIDEO_SYN_STOP, 0);
    con_printf("time playback: nothing recorded from %u to %u\n", r.start, r.end);
    return;
  }
  // Every slot starts afresh; files of a file playback are closed.
  for (int k = 0; k < kPbSlots; ++k) {
    if (e.slot[k].rec) {
      dec_drv_stop(k, 1);
      channel_close(k);
    }
    ahead_close(k);
  }
  if (!video_dec_play) video_dec_play_start();
  e.play_mode = 2;
  build_channel_list(y.mask);
  for (Slot& s : e.slot) {
    s = Slot{};
    slot_reset_ids(s);
  }
  y.ending = false;
  y.ntsc_pictures = 0;
  y.elapsed = 0;
  const uint32_t first = search_all(r);
  set_clock(first);
  y.base = y.file_start_ts = first;
  con_printf("start pb_sync_ts=%u, first_file_start_ts=%u\n", y.pb_sync_ts, y.file_start_ts);
  if (first == 0) {
    con_printf("time playback: no recording of the channels could be opened\n");
    stop_self();
    return;
  }
  for (int k = 0; k < y.count; ++k) {
    sync_chn_start(k, 2);
    if (e.slot[k].rec) e.slot[k].running = true;
  }
  audio_goto();
  for (int k = 0; k < y.count; ++k) search_ahead(k, y.search_end_time);
  for (int k = 0; k < kPbSlots; ++k) dec_drv_window(k, 0);
  dec_drv_apply();
  clk::sleep_ms(100);
  start_delay(kStartDelayMs);
  y.elapsed = 0;
  update_time_now();
}

void cmd_stop() {
  Engine& e = E();
  Sync& y = Y();
  if (e.play_mode != 2) return;
  dec_write_audio(DEC_AUDIO_SYN_STOP, 0);
  for (int k = 0; k < kPbSlots; ++k) {
    Slot& s = e.slot[k];
    s.running = s.paused = s.hold = s.stepping = false;
    slot_release(k, 0);
    s.first_reported = false;
    to_comm(DEC_PLAYBACK_CHANNEL_STATE, 8, uint16_t(k));
  }
  dec_drv_apply();
  y.time_now = 0;
  set_clock(0);
  y.count = 0;
  y.ending = false;
  stop_decoder_if_idle();
}

void cmd_pause() {
  Engine& e = E();
  Sync& y = Y();
  if (e.play_mode != 2) return;
  if (e.slot[0].paused) {
    y.elapsed = 0;
    y.base = y.pb_sync_ts;
  }
  for (Slot& s : e.slot) {
    if (s.paused) {
      s.paused = false;
      s.running = true;
    } else {
      s.paused = true;
      s.running = false;
    }
  }
}

// Reads a run of gotos (ticks between them are swallowed): the last body
// counts. false when a body could not be read.
bool read_goto_run(const Head& first, uint8_t body[kReqSize]) {
  Engine& e = E();
  if (!read_body(first, body, kReqSize, "DEC_VIDEO_PLAY cmd recv err, cbsize=16")) return false;
  bool after_goto = true;
  for (int count = 1;; ++count) {
    if (count >= kGotoRunLimit) {
      con_printf("sync_goto_cnt++ >= 100\n");
      return true;
    }
    std::optional<Head> n = try_head(e.conn.get());
    if (!n && after_goto) {
      // A client moving the time sends gotos in a row: one more look.
      pollfd p{e.conn.get(), POLLIN, 0};
      ::poll(&p, 1, int(clk::host_span_us(1000000) / 1000));
      n = try_head(e.conn.get());
    }
    if (!n) return true;
    if (n->cmd != DEC_VIDEO_SYN_GOTO && n->cmd != DEC_VIDEO_SYN_TICK) {
      e.next = n;
      return true;
    }
    con_printf("----- still goto cmd\n");
    after_goto = n->cmd == DEC_VIDEO_SYN_GOTO;
    if (!after_goto) {
      skip_body(*n);
      continue;
    }
    uint8_t b[kReqSize];
    if (!read_body(*n, b, kReqSize, "DEC_VIDEO_PLAY cmd recv err, cbsize=16")) return true;
    std::memcpy(body, b, kReqSize);
  }
}

void cmd_goto(const Head& h) {
  Engine& e = E();
  Sync& y = Y();
  uint8_t b[kReqSize];
  if (!read_goto_run(h, b)) return;
  if (e.play_mode != 2) return;
  const Req r = req_decode(b);
  for (int k = 0; k < kPbSlots; ++k) slot_release(k, 0);
  dec_drv_apply();
  for (int k = 0; k < kPbSlots; ++k) {
    dec_drv_window(k, 1);
    to_comm(DEC_PLAYBACK_CHANNEL_STATE, 8, uint16_t(k));
  }
  y.search_end_time = r.end;
  set_clock(0);
  y.type = r.type;
  y.mask = r.mask;
  y.ending = false;
  build_channel_list(r.mask);
  for (int k = 0; k < kPbSlots; ++k) y.s[k].search_pos = y.start_index;
  const uint32_t first = search_all(r);
  set_clock(first);
  y.base = first;
  y.elapsed = 0;
  con_printf("start pb_ts=%u, first_file_start_ts=%u\n", y.pb_sync_ts, y.file_start_ts);
  if (first == 0) {
    con_printf("time playback: nothing recorded from %u to %u\n", r.start, r.end);
    stop_self();
    return;
  }
  for (int k = 0; k < y.count; ++k) {
    sync_chn_start(k, 2);
    Slot& s = e.slot[k];
    if (s.rec && !s.paused) s.running = true;
  }
  dec_drv_apply();
  audio_goto();
  con_printf("### DEC_AUDIO_SYN_GOTO start : syn_ch_count=%d\n", y.count);
  for (int k = 0; k < y.count; ++k) search_ahead(k, y.search_end_time);
  // A paused slot shows one picture of the new time.
  for (int k = 0; k < y.count; ++k) {
    Slot& s = e.slot[k];
    if (!s.rec || !s.paused) continue;
    if (!dec_ring_room()) break;
    pass_for(k, s.speed);
    s.paused = true;
    s.running = false;
  }
  start_delay(kGotoDelayMs);
  clk::sleep_ms(100);
  update_time_now();
}

void cmd_speed(const Head& h) {
  Engine& e = E();
  Sync& y = Y();
  uint8_t b[4];
  if (!read_body(h, b, 4, "DEC_VIDEO_PLAY cmd recv err")) return;
  if (e.play_mode != 2) return;
  const uint32_t speed = proto::get_le32(b);
  if (speed > 12) return;  // an unknown speed changes nothing
  if (speed == 4) {
    con_printf("-6-pb_sync_diff_ts, pb_sync_ts=%u\n", y.pb_sync_ts);
    y.base = y.pb_sync_ts;
    y.elapsed = 0;
  }
  for (int k = 0; k < y.count; ++k) {
    Slot& s = e.slot[k];
    SlotSync& ss = y.s[k];
    const uint32_t old = s.speed;
    s.speed = speed;
    bool turned = false;
    if (reverse(old) != reverse(speed)) {
      // Turning round: a file the clock has left is closed, and the file
      // found ahead lies in the other direction.
      if (s.rec && (int32_t(y.pb_sync_ts - ss.pb_ts_start) < 0 || int32_t(y.pb_sync_ts - ss.pb_ts_end) > 0)) {
        dec_drv_stop(k, 1);
        channel_close(k);
      }
      ahead_close(k);
      if (!s.rec) {
        Req r;
        r.mask = 1u << y.chan[k];
        uint32_t ts;
        if (reverse(speed)) {
          r.start = y.start_time;
          r.end = ss.req_start ? ss.req_start : y.end_time;
          ts = sync_play_search(k, y.chan[k], r, 2);
        } else {
          r.start = ss.rec_end ? ss.rec_end : uint32_t(clk::now());
          r.end = y.search_end_time;
          ts = sync_play_search(k, y.chan[k], r, 1);
        }
        if (ts != 0) {
          sync_chn_start(k, 1);
          search_ahead(k, y.end_time);
        }
        set_rate(k);
        s.fast_counter = 0;
        continue;
      }
      turned = true;
    }
    if (!s.rec) continue;
    s.pending = false;
    if (speed >= 5) {
      // To the key picture before the slot's current time.
      s.fast_counter = 0;
      s.need_key = true;
      s.old = vpak_num[k];
      int64_t t = stream_time(s) + 1;
      int v = index_at(s, t);
      for (int i = 0; i < 1000 && v >= s.old && v > 0; ++i) {
        t -= s.step_s;
        const int w = index_at(s, t);
        if (w == v) break;
        v = w;
      }
      vpak_num[k] = v;
      s.speed_elapse_time = t + (reverse(speed) ? -s.step_s : 2 * s.step_s);
    } else if (speed == 4) {
      PbSampleHead hd;
      if (s.rec->read_head(vpak_num[k], hd) == 0) s.frame_ts = hd.timestamp_ms;
    }
    set_rate(k);
    s.fast_counter = 0;
    // The file that follows in the new direction.
    if (turned) search_ahead(k, reverse(speed) ? y.end_time : y.search_end_time);
  }
  uint8_t a[4];
  proto::put_le32(a, speed);
  dec_write_audio(DEC_AUDIO_SYN_SPEED, 0, a, 4);
}

void cmd_tick() {
  Sync& y = Y();
  if (++y.ticks % 20 == 0) {
    const time_t t = time_t(y.time_now);
    tm parts{};
    localtime_r(&t, &parts);
    con_printf("timepb_time_now=%d, ", int(y.time_now));
    con_printf("t=%04d%02d%02d%02d%02d%02d\n", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
               parts.tm_min, parts.tm_sec);
  }
  uint8_t b[4];
  proto::put_le32(b, y.time_now);
  send_comm(DEC_TIME_PLAYBACK_TICK, proto::OP_REPLY, 0, 0, b, 4);
}

void cmd_research() {
  if (E().play_mode != 2) return;
  refresh_index();
}

}  // namespace

void sync_command(const Head& h) {
  switch (h.cmd) {
    case DEC_SYNC_PLAYBACK_SEARCH: cmd_search(h); return;
    case DEC_VIDEO_SYN_GOTO: cmd_goto(h); return;
    case DEC_VIDEO_SYN_SPEED: cmd_speed(h); return;
    default: break;
  }
  skip_body(h);
  if (h.cmd == DEC_VIDEO_SYN_STOP) cmd_stop();
  else if (h.cmd == DEC_VIDEO_SYN_PAUSE) cmd_pause();
  else if (h.cmd == DEC_VIDEO_SYN_TICK) cmd_tick();
  else if (h.cmd == DEC_VIDEO_SYN_RESEARCH) cmd_research();
}

bool sync_holds(int k) {
  Sync& y = Y();
  const Slot& s = E().slot[k];
  bool wait;
  if (s.stepping)
    wait = ahead_by(s.frame_ts, y.pb_sync_ts) > kStepHoldMs;
  else if (reverse(s.speed))
    wait = ahead_by(y.pb_sync_ts, s.frame_ts) > kHoldMs;
  else
    wait = ahead_by(s.frame_ts, y.pb_sync_ts) > kHoldMs;
  if (!wait) y.advancing = true;
  return wait;
}

uint32_t sync_audio_reference(int k) {
  (void)k;
  Sync& y = Y();
  const int heard = pb_audio_ch;
  if (heard < 0 || heard >= kPbSlots || !pb_source().aframe_ts) return 0;
  const Slot& h = E().slot[heard];
  if (!h.rec || !h.first_reported) return 0;
  const uint32_t ts = pb_source().aframe_ts(heard);
  if (ts != 0) y.advancing = true;
  return ts;
}

bool sync_may_report_first() { return Y().start_delay.load() != 0; }

void sync_picture_shown(int k) { set_clock(E().slot[k].frame_ts); }

void sync_pass_done(bool held) {
  Sync& y = Y();
  if (!held) return;
  // `sync_clock_update`: the clock follows the slot that lags most.
  bool rev = false;
  uint32_t v = 0;
  if (!lagging_picture(v, rev, false)) return;
  set_clock(v);
  y.base = v;
  y.elapsed = 0;
}

void sync_step_done() {
  Sync& y = Y();
  const Slot& s0 = E().slot[0];
  if (!s0.paused && y.advancing) {
    uint32_t pic = 40;
    if (dec_mode() == 1) pic = ++y.ntsc_pictures % 30 == 0 ? 34 : 33;
    y.elapsed += pic;
    if (s0.speed == 4 && !s0.stepping) set_clock(y.base + y.elapsed);
  }
  y.advancing = false;
  update_time_now();
}

void sync_channel_end(int k) {
  Engine& e = E();
  Sync& y = Y();
  Slot& s = e.slot[k];
  // Nothing found ahead while the range asked for goes on past what the
  // copy of the index holds (playing up to now): files begun since it was
  // taken are looked for in a fresh copy.
  if (!y.s[k].next.rec && !reverse(s.speed) && int32_t(y.search_end_time - y.end_time) > 0) {
    con_printf("time playback: slot %d at the end of the index copy, taken again\n", k);
    refresh_index();
    search_ahead(k, y.end_time);
  }
  dec_drv_stop(k, 1);
  channel_close(k);
  s.first_reported = false;
  dec_drv_window(k, 1);
  to_comm(DEC_PLAYBACK_CHANNEL_STATE, 8, uint16_t(k));
  sync_chn_start(k, 1);
  if (s.rec) {
    search_ahead(k, y.end_time);
    s.key_found = true;
  }
  // All slots beyond a gap in the recordings: the clock jumps to the
  // earliest picture that comes next.
  bool rev = false;
  uint32_t g = 0;
  if (lagging_picture(g, rev, true) && (rev ? int32_t(y.pb_sync_ts - g) > 0 : int32_t(y.pb_sync_ts - g) < 0)) {
    set_clock(g);
    y.base = g;
    y.elapsed = 0;
  }
  bool open = false;
  for (const Slot& o : e.slot) open = open || bool(o.rec);
  if (!open && !y.ending) {
    y.ending = true;
    stop_self();
  }
}

void sync_reset() {
  Sync& y = Y();
  for (int k = 0; k < kPbSlots; ++k) ahead_close(k);
  y.count = 0;
  set_clock(0);
}

}  // namespace eng

}  // namespace kiv::local
