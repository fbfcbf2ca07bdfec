#include "media/rec_writer.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "core/config_sections.h"
#include "core/systimer.h"
#include "core/sysvars.h"
#include "media/enc_capture.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "media/rec_index.h"
#include "media/rec_internal.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"
#include "protocol/rec_cmd.h"

namespace kiv::media {

using proto::get_le16;
using proto::get_le32;
using proto::put_le16;
using proto::put_le32;

// ---- the command record -----------------------------------------------------------

void rec_proc_cmd_encode(const rec_proc_cmd_t& c, uint8_t out[kRecProcCmdSize]) {
  rec_proc_cmd_t w = c;
  w.length = kRecProcBodySize;
  // The path ends within its field; what follows its end is zero.
  const size_t n = strnlen(w.path, kRecProcPathSize - 1);
  std::memset(w.path + n, 0, kRecProcPathSize - n);
  proto::cfg_encode(w, std::span<uint8_t>(out, kRecProcCmdSize));
}

uint32_t rec_proc_cmd_length(const uint8_t head[kRecProcHeadSize]) {
  return get_le32(head + proto::cfg_offset_of(&rec_proc_cmd_t::length));
}

bool rec_proc_cmd_decode(const uint8_t head[kRecProcHeadSize], const uint8_t* body, size_t body_len,
                         rec_proc_cmd_t* out) {
  if (out == nullptr || head == nullptr || body == nullptr || body_len != kRecProcBodySize) return false;
  uint8_t whole[kRecProcCmdSize];
  std::memcpy(whole, head, kRecProcHeadSize);
  std::memcpy(whole + kRecProcHeadSize, body, kRecProcBodySize);
  rec_proc_cmd_t c;
  if (!proto::cfg_decode(std::span<const uint8_t>(whole, sizeof whole), c)) return false;
  if (c.length != kRecProcBodySize || c.cmd < REC_PROC_OPEN || c.cmd > REC_PROC_SWITCH || c.channel >= kRecChannels ||
      c.type >= kRecTypes)
    return false;
  if (std::memchr(c.path, 0, kRecProcPathSize) == nullptr) return false;
  *out = c;
  return true;
}

// ---- kif files ----------------------------------------------------------------------

namespace {

constexpr char kVideoName[] = "kif video stream.";
constexpr char kAudioName[] = "kif audio stream.";
constexpr size_t kVideoFormatSize = 40;
constexpr size_t kAudioFormatSize = 20;

std::string host_of(const char* target) { return root_path(target); }

}  // namespace

int rec_kif_open(int channel, const char* path, rec_file_ctx* ctx) {
  if (ctx == nullptr || path == nullptr || channel < 0 || channel >= kRecChannels) return -1;
  proto::cfg_enc_param_t e;
  if (core::cfg_get_enc_param(channel, &e) != 0) e = core::cfg_enc_param_creation();
  kif_file* f = kif_open(host_of(path).c_str(), KIF_MODE_WRITE);
  if (f == nullptr) {
    con_printf("file open failure.\n");
    return -1;
  }
  const uint32_t now = uint32_t(clk::now());
  kif_stream_info vi;
  vi.type = KIF_STREAM_VIDEO;
  vi.format = e.encodeSize;
  vi.rate = e.frameRate;
  vi.scale = 1;
  vi.start_time = now;
  std::memcpy(vi.name, kVideoName, sizeof kVideoName);
  kif_stream* v = kif_add_stream(f, &vi);
  if (v == nullptr) {
    con_printf("111stream create failure.\n");
    kif_close(f);
    return -1;
  }
  const EncSize sz = enc_size(core::sysVideoFormat.load() != 0, e.encodeSize);
  uint8_t vf[kVideoFormatSize] = {};
  put_le32(vf + 0, uint32_t(kVideoFormatSize));
  put_le32(vf + 4, uint32_t(sz.width));
  put_le32(vf + 8, uint32_t(sz.height));
  put_le16(vf + 12, 0);
  put_le16(vf + 14, 12);
  std::memcpy(vf + 16, "x264", 4);
  kif_set_format(v, vf, int(sizeof vf));
  kif_stream* a = nullptr;
  if (e.encodeType == 1) {
    kif_stream_info ai;
    ai.type = KIF_STREAM_AUDIO;
    ai.rate = 8000;
    ai.scale = 505;
    ai.start_time = now;
    std::memcpy(ai.name, kAudioName, sizeof kAudioName);
    a = kif_add_stream(f, &ai);
    if (a == nullptr) {
      con_printf("stream create failure.\n");
      kif_stream_close(v);
      kif_close(f);
      ctx->file = nullptr;
      ctx->video = ctx->audio = nullptr;
      return -1;
    }
    uint8_t af[kAudioFormatSize] = {};
    put_le16(af + 0, 17);  // IMA ADPCM
    put_le16(af + 2, 1);
    put_le32(af + 4, 8000);
    put_le32(af + 8, 4055);
    put_le16(af + 12, 256);
    put_le16(af + 14, 4);
    kif_set_format(a, af, int(sizeof af));
  }
  ctx->file = f;
  ctx->video = v;
  ctx->audio = a;
  ctx->res = e.encodeSize;
  return 0;
}

int rec_kif_close(int /*channel*/, rec_file_ctx* ctx) {
  if (ctx == nullptr) return 0;
  if (ctx->video) kif_stream_close(ctx->video);
  if (ctx->audio) kif_stream_close(ctx->audio);
  if (ctx->file) kif_close(ctx->file);
  ctx->video = ctx->audio = nullptr;
  ctx->file = nullptr;
  ctx->res = -1;
  return 0;
}

int rec_sps_check(const uint8_t* data, uint32_t len, unsigned* count, int mode) {
  static constexpr uint8_t kSps[5] = {0, 0, 0, 1, 0x67};
  static constexpr uint8_t kIdr[5] = {0, 0, 0, 1, 0x65};
  if (data == nullptr || len < sizeof kSps || std::memcmp(data, kSps, sizeof kSps) != 0) return 0;
  if (mode == 1 && count != nullptr) {
    *count = len;
    for (uint32_t i = 0; i + sizeof kIdr <= len; ++i)
      if (std::memcmp(data + i, kIdr, sizeof kIdr) == 0) {
        *count = i;
        break;
      }
  }
  return 1;
}

// ---- the writer thread ------------------------------------------------------------------

namespace {

struct WriterChn {
  rec_file_ctx ctx;
  bool prerecording = false;   // the open file is a prerecord file
  bool prerec_wanted = false;  // a prerecord file is kept for the channel
  bool adopted = false;        // the open file was adopted from a prerecord file
  bool dropping = false;       // frames are dropped until the next key frame
  bool seq_known = false;      // `last_seq` holds the main stream's last frame number
  uint16_t last_seq = 0;
  bool video_started = false;
  bool audio_started = false;
  bool restart_requested = false;
  uint64_t bytes = 0;
  int audio_blocks = 0;
  int frames = 0;  // video frames written into the open file
  int rate = 0;    // the frame rate its frames carry
  // Video frames of this round waiting to go into the file in one batch.
  std::vector<frame_desc_t*> queued;
  // A switch waiting for the new file's first key frame: until it comes
  // the old file (ctx) takes the frames, the new one is open in `next`.
  bool switching = false;
  rec_file_ctx next;
  rec_proc_cmd_t switch_cmd;       // names the old file's slot (type 4: a prerecord rotation)
  uint64_t switch_connection = 0;  // the manager connection the switch came on
  bool key_asked = false;          // the encoder was asked for the new file's key frame
  int64_t switch_deadline_ms = 0;  // until the key frame is asked for at the latest, then until it must come
  // A recording that adopted the new file of a prerecord rotation under
  // way: the old file joins the index once it is closed (record type 0-3,
  // -1: none).
  int prerec_add_type = -1;
};

// A closed-off recording whose file the finisher closes, syncs and enters
// into its slot, off the frame path.
struct FinishJob {
  rec_file_ctx ctx;
  rec_proc_cmd_t cmd;
  const char* size_msg = "";
  bool switched = false;
  uint64_t connection = 0;  // its command counts as taken on this connection once done (0: none)
  // No file: the slot the command names was changed in the image (a
  // prerecord file adopted), to be written through and rec.log synced.
  bool slot_only = false;
};

struct Writer {
  WriterChn ch[kRecChannels];
  std::atomic<bool> prerec_on[kRecChannels];
  std::atomic<int> prerec_timer[kRecChannels];
  std::atomic<bool> no_recording{true};
  UniqueFd mgr;
  std::atomic<uint64_t> taken{0};  // whole commands read on mgr
  std::atomic<uint64_t> connection{0};  // mgr's number: counted up at each connect
  std::atomic<int> enc_fd{-1};
  std::mutex enc_lock;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<frame_desc_t*> visited;
  std::vector<frame_desc_t*> pinned;  // frames of the write in progress
  // A batch's sample headers and pieces.
  std::vector<uint8_t> heads;
  std::vector<kif_part> parts;
  std::vector<kif_frame> frames;
  std::atomic<uint64_t> video_frames{0}, audio_blocks{0}, bytes{0}, rounds{0};
  std::atomic<int64_t> cpu_us{0};
  std::atomic<int64_t> busy_us{0};
  std::atomic<int64_t> failure_told_ms{-1};  // the last failed write told to the manager
  // The finisher thread and its jobs.
  std::thread finisher;
  std::mutex finish_lock;
  std::condition_variable finish_cv;
  std::deque<FinishJob> finish_jobs;
  bool finishing = false;  // a job taken and not yet done
  bool finish_stop = false;

  Writer() {
    for (auto& p : prerec_on) p = false;
    for (auto& t : prerec_timer) t = -1;
  }
};

Writer& W() {
  static Writer* w = new Writer;  // never destroyed: the timer thread may still call in
  return *w;
}

const char* base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Where new prerecord files go: the partition recordings go to now.
std::string path_now(int channel, uint32_t t) {
  const int loc = rec::M().location.load();
  return rec_file_path(rec_loc_disk(uint8_t(loc)), rec_loc_partition(uint8_t(loc)), channel, t);
}

std::string path_at(uint8_t location, int channel, uint32_t t) {
  return rec_file_path(rec_loc_disk(location), rec_loc_partition(location), channel, t);
}

void remove_file(const std::string& target) {
  if (!target.empty()) rec_remove_recording(target);
}

void enc_send(uint16_t cmd, int channel) { rec_writer_enc_cmd(cmd, enc_chn_stream(channel, 0)); }

void send_self(uint32_t tag, uint32_t param, int channel, const void* body, uint32_t len) {
  rec::send(proto::REC_MANAGE_MODULE, tag, param, proto::OP_START, uint16_t(channel), body, len);
}

void rec_open_file_note(int channel, int type, uint32_t name_time, uint32_t start) {
  rec_slot_t s;
  s.channel = uint8_t(channel);
  s.type = uint8_t(type);
  s.location = uint8_t(rec::M().location.load());
  s.name_time = name_time;
  s.start = start;
  uint8_t body[kRecSlotUsed];
  rec_slot_encode(s, body);
  send_self(proto::REC_CMD_OPEN_FILE_NOTE, 0, channel, body, sizeof body);
}

void rec_open_file_clear(int channel, int type) {
  uint8_t body[4];
  put_le32(body, uint32_t(type));
  send_self(proto::REC_CMD_OPEN_FILE_CLEAR, 0, channel, body, sizeof body);
}

bool any_recording_open() {
  for (const WriterChn& c : W().ch)
    if (c.ctx.file && !c.prerecording) return true;
  return false;
}

bool any_open() {
  for (const WriterChn& c : W().ch)
    if (c.ctx.file) return true;
  return false;
}

void clear_file_flags(WriterChn& c) {
  c.bytes = 0;
  c.video_started = c.audio_started = false;
  c.audio_blocks = 0;
  c.frames = 0;
}

void write_failed();
void flush_video(WriterChn& c, int ch);
void switch_over(int ch, const char* why);
void end_switch(int ch, const char* why);

// A closed recording that could not be made to reach the disk (its file
// could not be closed, measured or synced, or its folder not synced): a
// disk error. It is told on the console and in the event log, and the
// manager looks at the disk at once. Its slot keeps what the manager
// entered when it finished it, without the file's final size: it claims
// nothing the disk may not hold, and the next start, finding a size that is
// not the file's, checks the file as one left open.
void disk_error(uint8_t loc, const char* subject, const std::string& path, const char* what, int err) {
  // Each disk and kind of failure is a place of its own on the console.
  const std::string place = "hd[" + std::to_string(rec_loc_disk(loc)) + "]: " + subject + what;
  con_printf_at(nullptr, place, "hd[%d]: %s%s could not be %s (%s): disk error, its slot keeps no final size\n",
                rec_loc_disk(loc), subject, path.c_str(), what, std::strerror(err));
  rec::log_event(proto::REC_HD_ALARM_DISK_ERROR, proto::OP_START, uint16_t(rec_loc_disk(loc)));
  write_failed();
}

// What the close of a recording's file came to.
struct Closed {
  int write_err = 0;  // a write of the close failed (its end chunks, index or info block)
  int sync_err = 0;   // the file did not reach the disk
  int64_t size = -1;  // its size once closed; -1 when it could not be read
  int size_err = 0;
};

// Ends the file a finish job holds: its streams, then the file itself,
// synced on the descriptor it was written through (a file too small to
// keep is not synced: it goes). Without a file (it could not be made) the
// size is the file system's: none when there is no file.
Closed close_file(rec_file_ctx& ctx, const std::string& path) {
  Closed r;
  if (ctx.file == nullptr) {
    struct stat st;
    if (path.empty()) r.size = 0;
    else if (::stat(root_path(path).c_str(), &st) == 0) r.size = int64_t(st.st_size);
    else if (errno == ENOENT) r.size = 0;
    else r.size_err = errno;
    rec_kif_close(0, &ctx);
    return r;
  }
  for (kif_stream* s : {ctx.video, ctx.audio})
    if (s && kif_stream_close(s) != 0 && r.write_err == 0) r.write_err = errno != 0 ? errno : EIO;
  ctx.video = ctx.audio = nullptr;
  const int64_t before = kif_file_size(ctx.file);
  const bool keep = before < 0 || before >= int64_t(kRecFileMinSize);
  kif_close_result c;
  kif_close(ctx.file, keep ? KIF_CLOSE_SYNC : 0, &c);
  ctx.file = nullptr;
  ctx.res = -1;
  if (r.write_err == 0) r.write_err = c.write_err;
  r.sync_err = c.sync_err;
  r.size = c.size;
  r.size_err = c.size_err;
  return r;
}

// Whether a slot still names the recording a job closed (it was neither
// deleted nor taken for another meanwhile).
bool same_recording(const rec_slot_t& now, const rec_slot_t& then) {
  return (now.flags & REC_FLAG_VALID) && now.channel == then.channel && now.name_time == then.name_time &&
         rec_loc_partition(now.location) == rec_loc_partition(then.location);
}

// The close of a recording's file: its size into its slot. A file too
// small to keep is removed and then loses its slot, and the manager lowers
// its counts, so that no file is left that no deletion could reclaim. What the
// slot says of a kept file is true on the disk first: the file's data (synced
// as it was closed) and its folder (its name, its companion files gone) are
// synced before the slot takes the size, and rec.log after it. A close, a
// measurement or a sync that fails leaves the slot as the manager finished
// it (disk_error): a size that could not be read is a failure, never a
// small file, and nothing is dropped on it. The slot changes in one step
// (rec_index_change): what playback marked meanwhile stays.
void finish_slot(FinishJob& job) {
  const rec_proc_cmd_t& cmd = job.cmd;
  rec_slot_t slot;
  const uint8_t cmd_loc = uint8_t(cmd.location);
  if (cmd.slot_id >= MAX_REC_MSG_NUM || rec_index_get(rec_loc_disk(cmd_loc), cmd.slot_id, &slot) != 0) {
    con_printf("close: bad slot %u at 0x%02x\n", cmd.slot_id, cmd.location);
    rec_kif_close(cmd.channel, &job.ctx);
    return;
  }
  const uint8_t loc = rec_loc_partition(slot.location) >= 1 ? slot.location : cmd_loc;
  const int disk = rec_loc_disk(loc);
  const std::string path = path_at(loc, slot.channel, slot.name_time);
  const Closed closed = close_file(job.ctx, path);
  if (closed.size < 0) con_printf("%s\n", job.size_msg);
  const uint32_t size = closed.size < 0 ? 0 : closed.size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(closed.size);
  if (job.switched)
    con_printf("--2-- close file info2name : name=%s, size=%d, type=%d\n", base_name(path),
               closed.size < 0 ? -1 : int(size), int(slot.type));
  else
    con_printf("--3-- close file info2name : name=%s, size=%d\n", base_name(path), closed.size < 0 ? -1 : int(size));
  if (closed.write_err != 0) return disk_error(loc, "recording ", path, "closed", closed.write_err);
  if (closed.size < 0) return disk_error(loc, "the size of ", path, "read", closed.size_err);
  if (closed.sync_err != 0) return disk_error(loc, "recording ", path, "synced", closed.sync_err);
  const bool drop = size < kRecFileMinSize && (slot.flags & REC_FLAG_VALID);
  if (drop) {
    // A dropped file goes before its slot is freed: a power cut between
    // leaves a slot without file, which the next start frees.
    if (!path.empty() && rec_remove_recording(path) == 0 && fs_sync_folder_of(root_path(path)) != 0)
      disk_error(loc, "the folder of ", path, "synced", errno);
  } else if (!path.empty() && fs_sync_folder_of(root_path(path)) != 0) {
    return disk_error(loc, "the folder of ", path, "synced", errno);
  }
  const int changed = rec_index_change(disk, cmd.slot_id, [&](rec_slot_t& x) {
    if (!same_recording(x, slot)) return false;
    x.size = size;
    // (The manager leaves a slot whose size it could not read unfinished.)
    x.flags = uint8_t((x.flags | REC_FLAG_FINISHED) & ~REC_FLAG_KEEP);
    if (drop) x.flags = uint8_t(x.flags & ~REC_FLAG_VALID);
    return true;
  });
  if (changed == 1) {
    con_printf("close: slot %u no longer names %s\n", cmd.slot_id, path.c_str());
    return;
  }
  // A failed sync of rec.log is told by the index as the disk error it is.
  rec_log_sync(disk);
  if (drop) {
    uint8_t body[8];
    put_le32(body, loc);
    put_le32(body + 4, cmd.slot_id);
    send_self(proto::REC_CMD_FILE_DROPPED, 0, slot.channel, body, sizeof body);
  }
}

// A prerecord file's adoption: its slot, changed in the image on the
// writer's thread, is written through and rec.log synced here, so that the
// writer never waits for the index files.
void finish_adoption(const FinishJob& job) {
  const int disk = rec_loc_disk(uint8_t(job.cmd.location));
  if (rec_index_write(disk, job.cmd.slot_id) == 0) rec_log_sync(disk);
}

// A finish job done: its command counts as taken, on the connection it
// came on only (a new one counts afresh).
void count_done(const FinishJob& job) {
  Writer& w = W();
  if (job.connection != 0 && job.connection == w.connection.load()) w.taken.fetch_add(1);
}

// ---- the finisher ---------------------------------------------------------------------

// The finisher thread is the one place where a recording is finished: it
// closes the files that switches and closes hand it, in the order they came,
// syncs them and enters them into their slots (finish_slot), so that the
// writer's rounds never wait for a disk's sync.
void finisher_loop() {
  set_thread_name("rec_finish");
  Writer& w = W();
  std::unique_lock<std::mutex> lk(w.finish_lock);
  for (;;) {
    w.finish_cv.wait(lk, [&] { return w.finish_stop || !w.finish_jobs.empty(); });
    if (w.finish_jobs.empty()) return;  // stopped, and nothing left to finish
    FinishJob job = w.finish_jobs.front();
    w.finish_jobs.pop_front();
    w.finishing = true;
    lk.unlock();
    if (job.slot_only) {
      finish_adoption(job);
    } else {
      finish_slot(job);
      rec_close_done(rec_loc_disk(uint8_t(job.cmd.location)), job.cmd.slot_id);
    }
    count_done(job);
    lk.lock();
    w.finishing = false;
    w.finish_cv.notify_all();
  }
}

// A recording the finisher cannot take (kRecFinishJobsMax wait already:
// the disk's syncs hang) is closed here, on the writer's thread, without a
// sync (the close writes a few kilobytes; its frames are all in the file),
// and left to the next start as a failed sync is: its slot keeps what the
// manager entered. No frame waits for the disk, and no recording is lost.
void finish_unsynced(FinishJob& job, size_t waiting) {
  const rec_proc_cmd_t& cmd = job.cmd;
  const uint8_t loc = uint8_t(cmd.location);
  rec_slot_t slot;
  std::string path = "of slot " + std::to_string(cmd.slot_id);
  if (cmd.slot_id < MAX_REC_MSG_NUM && rec_index_get(rec_loc_disk(loc), cmd.slot_id, &slot) == 0)
    path = path_at(rec_loc_partition(slot.location) >= 1 ? slot.location : loc, slot.channel, slot.name_time);
  bool failed = false;
  for (kif_stream* s : {job.ctx.video, job.ctx.audio})
    if (s && kif_stream_close(s) != 0) failed = true;
  job.ctx.video = job.ctx.audio = nullptr;
  if (job.ctx.file && kif_close(job.ctx.file) != 0) failed = true;
  job.ctx.file = nullptr;
  con_printf("hd[%d]: %zu recordings wait for their sync: recording %s closed without one%s: disk error, its slot "
             "keeps no final size\n",
             rec_loc_disk(loc), waiting, path.c_str(), failed ? ", and its close failed" : "");
  rec::log_event(proto::REC_HD_ALARM_DISK_ERROR, proto::OP_START, uint16_t(rec_loc_disk(loc)));
  write_failed();
  rec_close_done(rec_loc_disk(loc), cmd.slot_id);
  count_done(job);
}

// Hands a closed-off recording to the finisher, which counts its command
// as taken once it is finished; at the bound it is finished at once
// (finish_unsynced). An adoption's slot waits whatever the number: it
// holds no file.
void finish_later(FinishJob job) {
  Writer& w = W();
  size_t waiting = 0;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lk(w.finish_lock);
    waiting = w.finish_jobs.size();
    if (waiting < kRecFinishJobsMax || job.slot_only) {
      w.finish_jobs.push_back(job);
      queued = true;
    }
  }
  if (queued) w.finish_cv.notify_all();
  else finish_unsynced(job, waiting);
}

void prerec_timer_arm(int channel, const char* tag) {
  Writer& w = W();
  int t = w.prerec_timer[channel].load();
  if (t >= 0 && core::trSysTimerSetPeriod(t, kPrerecPeriodMs) == 1) {
    con_printf("%sreset prerec_TimerId=%d, ch=%d\n", tag, t, channel);
    return;
  }
  t = core::trSysTimerAlloc(rec_prerec_timeout, channel, kPrerecPeriodMs);
  if (t >= 0) core::trSysTimerStart(t, 1, 0);
  else con_printf("%sno prerec timer, ch=%d: the prerecord file is not renewed\n", tag, channel);
  w.prerec_timer[channel] = t;
  con_printf("%screate prerec_TimerId=%d, ch=%d\n", tag, t, channel);
}

// Opens a new prerecord file ("-1-" when prerecording is switched on, "-2-"
// after a recording closed).
void prerec_open(int channel, const char* tag) {
  WriterChn& c = W().ch[channel];
  const uint32_t now = uint32_t(clk::now());
  c.ctx.prerec_start = now;
  c.ctx.prerec_prev = 0;
  const std::string path = path_now(channel, now);
  con_printf("%sopen prerec start file %s\n", tag, path.c_str());
  rec_open_file_note(channel, kRecTypePrerecord, now, 0);
  if (path.empty() || rec_kif_open(channel, path.c_str(), &c.ctx) != 0) con_printf("prerec file not opened\n");
  prerec_timer_arm(channel, tag);
  c.prerec_wanted = true;
  c.adopted = false;
  c.prerecording = true;
}

// The previous prerecord file (started at `prev`, ended at `start`) joins
// the index with its size, as a recording of `type` adopted the next one.
// One whose size cannot be read is not entered as an empty one (which the
// search would remove): it stays out of the index, and the next start
// takes back a whole recording that no slot names.
void prerec_file_add(int ch, uint32_t type, uint32_t prev, uint32_t start) {
  const std::string path = path_now(ch, prev);
  struct stat st;
  if (!path.empty() && ::stat(root_path(path).c_str(), &st) == 0) {
    uint8_t body[16];
    put_le32(body, type);
    put_le32(body + 4, st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size));
    put_le32(body + 8, prev);
    put_le32(body + 12, start);
    send_self(proto::REC_PREREC_FILE_ADD, 0, ch, body, sizeof body);
    con_printf("xxxxx REC_PREREC_FILE_ADD ch=%d xxxx\n", ch);
  } else {
    const int err = path.empty() ? ENOENT : errno;
    con_printf("get file info fail-3-\n");
    con_printf("record ch=%d: prerecord file %s left out of the index (%s)\n", ch, path.c_str(), std::strerror(err));
  }
}

void led(uint16_t op) { rec::send(proto::PANEL_MODULE, proto::PANEL_REC_LED, 0, op, 0); }

void after_close() {
  if (!any_recording_open()) led(proto::OP_STOP);
  if (!any_open()) W().no_recording = true;
}

void proc_open(const rec_proc_cmd_t& cmd) {
  Writer& w = W();
  const int ch = cmd.channel;
  WriterChn& c = w.ch[ch];
  if (cmd.type != uint32_t(kRecTypePrerecord)) {
    if (c.switching && c.switch_cmd.type != uint32_t(kRecTypePrerecord)) switch_over(ch, "the recording's start");
    if (!any_recording_open()) {
      led(proto::OP_START);
      w.no_recording = false;
    }
    if (!c.ctx.file) {
      con_printf("yyyyyyyyy info2name : name=%s, type=%d\n", base_name(cmd.path), int(cmd.type));
      rec_kif_open(ch, cmd.path, &c.ctx);
      c.prerecording = false;
      clear_file_flags(c);
      c.dropping = false;
    } else if (c.prerecording) {
      // The recording continues in the prerecord file and keeps its name:
      // the newest, also while a rotation waits for its key frame (the file
      // before it then joins the index once it is closed).
      c.prerecording = false;
      rec_open_file_clear(ch, kRecTypePrerecord);
      const bool rotating = c.switching && c.switch_cmd.type == uint32_t(kRecTypePrerecord);
      rec_file_ctx& cur = rotating ? c.next : c.ctx;
      if (cur.prerec_prev != 0) {
        if (rotating) c.prerec_add_type = int(cmd.type);
        else prerec_file_add(ch, cmd.type, cur.prerec_prev, cur.prerec_start);
      }
      const uint8_t loc = uint8_t(cmd.location);
      const uint32_t start = cur.prerec_start;
      // Start and name change in one step (the slot is the manager's too),
      // in the image: the finisher writes the slot through and syncs
      // rec.log, after what it was given before.
      if (cmd.slot_id < MAX_REC_MSG_NUM && rec_index_change(
                                               rec_loc_disk(loc), cmd.slot_id,
                                               [start](rec_slot_t& x) {
                                                 x.start = start;
                                                 x.name_time = start;
                                                 return true;
                                               },
                                               false) >= 0) {
        con_printf("yyyyy333yyyy info2name : name=%s, type=%d\n", base_name(path_at(loc, ch, start)), int(cmd.type));
        FinishJob job;
        job.cmd = cmd;
        job.slot_only = true;
        finish_later(job);
      }
      rec_open_file_note(ch, int(cmd.type), start, start);
      c.adopted = true;
      if (!rotating) c.ctx.prerec_prev = 0;
    }
    enc_send(ENC_CMD_START, ch);
    return;
  }
  // Prerecording switched on.
  if (w.prerec_on[ch]) return;
  w.prerec_on[ch] = true;
  if (!c.prerec_wanted) enc_send(ENC_CMD_START, ch);
  if (!c.ctx.file && !c.prerec_wanted) {
    w.no_recording = false;
    prerec_open(ch, "-1-");
  }
}

// False: the command counts as taken once the finisher has finished its
// file (and before it, the file of a switch the close ended).
bool proc_close(const rec_proc_cmd_t& cmd) {
  Writer& w = W();
  const int ch = cmd.channel;
  WriterChn& c = w.ch[ch];
  if (cmd.type != uint32_t(kRecTypePrerecord)) {
    // A switch still waiting for its key frame ends here: the file it left
    // behind is finished before the one named here.
    end_switch(ch, "close");
    enc_send(ENC_CMD_STOP, ch);
    con_printf("ssssssssss hd_id = %x, pos = %d\n", cmd.location, int(cmd.slot_id));
    finish_later({c.ctx, cmd, "get file info fail-3-", false, w.connection.load()});
    c.ctx.file = nullptr;
    c.ctx.video = c.ctx.audio = nullptr;
    c.ctx.res = -1;
    c.prerecording = c.adopted = false;
    clear_file_flags(c);
    if (w.prerec_on[ch] && cmd.restart == 0) prerec_open(ch, "-2-");
    after_close();
    return false;
  }
  // Prerecording switched off.
  if (!w.prerec_on[ch]) return true;
  w.prerec_on[ch] = false;
  enc_send(ENC_CMD_STOP, ch);
  c.prerec_wanted = false;
  if (c.prerecording) {
    end_switch(ch, "close");
    if (c.ctx.prerec_prev != 0) {
      const std::string prev = path_now(ch, c.ctx.prerec_prev);
      if (c.adopted) {
        con_printf("close prerec start file prev %s\n", prev.c_str());
      } else {
        con_printf("remove prerec file prev %s\n", prev.c_str());
        remove_file(prev);
      }
    }
    rec_kif_close(ch, &c.ctx);
    clear_file_flags(c);
    const std::string cur = path_now(ch, c.ctx.prerec_start);
    if (c.adopted) {
      con_printf("close prerec start file %s\n", cur.c_str());
    } else {
      con_printf("remove prerec file %s\n", cur.c_str());
      remove_file(cur);
    }
    rec_open_file_clear(ch, kRecTypePrerecord);
  }
  c.prerecording = false;
  c.ctx.prerec_start = c.ctx.prerec_prev = 0;
  after_close();
  return true;
}

// A switch's new file takes over from the old one, which the finisher
// closes and finishes (a prerecord file, which has no slot, is closed
// here); `why` says what ended the wait when it was not the new file's key
// frame.
void switch_over(int ch, const char* why) {
  WriterChn& c = W().ch[ch];
  if (!c.switching) return;
  if (why != nullptr) con_printf("record ch=%d: switch ended by %s before the new file's key frame\n", ch, why);
  flush_video(c, ch);  // what the round queued for the old file goes into it first
  if (c.switch_cmd.type == uint32_t(kRecTypePrerecord)) {
    rec_kif_close(ch, &c.ctx);
    if (c.prerec_add_type >= 0) {
      prerec_file_add(ch, uint32_t(c.prerec_add_type), c.next.prerec_prev, c.next.prerec_start);
      c.next.prerec_prev = 0;
      c.prerec_add_type = -1;
    }
  } else {
    finish_later({c.ctx, c.switch_cmd, "get file info fail-1-", true, c.switch_connection});
  }
  c.ctx = c.next;
  c.next = rec_file_ctx{};
  c.switching = false;
  // The new file takes the channel's sound from here on: the old one took
  // every block up to this round, the new one takes every block from it,
  // all written after its first key frame (a round writes its video
  // first). Audio that runs on is not started again, which would lose the
  // first block (63 ms) at every file change.
  const bool audio_on = c.audio_started;
  clear_file_flags(c);
  c.audio_started = audio_on;
  c.restart_requested = false;
}

// A prerecord rotation under way is taken back (the prerecording is
// switched off): the file that holds the prerecording is the current one
// again, the new file, which holds nothing yet, goes. The previous file was
// renamed to the new one: there is none.
void prerec_switch_cancel(int ch) {
  WriterChn& c = W().ch[ch];
  c.prerec_add_type = -1;
  const std::string path = path_now(ch, c.next.prerec_start);
  rec_kif_close(ch, &c.next);
  remove_file(path);
  c.next = rec_file_ctx{};
  c.switching = false;
  c.ctx.prerec_prev = 0;
  con_printf("record ch=%d: prerecord file %s taken back, the prerecording goes on in the one before\n", ch,
             path.c_str());
}

// A switch still waiting ends before another command of its channel: it
// goes over to the new file, but a prerecord rotation while the channel
// still prerecords is taken back.
void end_switch(int ch, const char* why) {
  WriterChn& c = W().ch[ch];
  if (!c.switching) return;
  if (c.switch_cmd.type == uint32_t(kRecTypePrerecord) && c.prerecording) prerec_switch_cancel(ch);
  else switch_over(ch, why);
}

// Whether a file is too young to end: it holds less than a second of
// video. Two changes in a row (a file change, then at once a move to the
// next partition) would otherwise leave a recording of a frame or two.
bool young(const WriterChn& c) { return c.frames < std::max(1, c.rate); }

// The encoder is asked for the key frame that begins the switch's new
// file; it must come within kRecSwitchWaitMs.
void ask_key_frame(int ch) {
  WriterChn& c = W().ch[ch];
  enc_send(ENC_CMD_RESTART, ch);
  c.key_asked = true;
  c.switch_deadline_ms = clk::monotonic_ms() + kRecSwitchWaitMs;
}

// The switch waits for the new file's key frame, the old file taking the
// frames meanwhile. A young old file first grows to a second of video (at
// most kRecSwitchWaitMs) before the key frame is asked for.
void start_switch(int ch, const rec_proc_cmd_t& cmd, const rec_file_ctx& next, uint64_t connection) {
  WriterChn& c = W().ch[ch];
  c.switching = true;
  c.next = next;
  c.switch_cmd = cmd;
  c.switch_connection = connection;
  c.key_asked = false;
  c.switch_deadline_ms = clk::monotonic_ms() + kRecSwitchWaitMs;
  if (!young(c)) ask_key_frame(ch);
}

// Each round: a switch whose old file has grown, or waited long enough,
// asks for its key frame; one whose key frame has not come in time goes
// on without it.
void switch_deadlines() {
  const int64_t now_ms = clk::monotonic_ms();
  for (int ch = 0; ch < kRecChannels; ++ch) {
    WriterChn& c = W().ch[ch];
    if (!c.switching) continue;
    if (!c.key_asked) {
      if (!young(c) || now_ms >= c.switch_deadline_ms) ask_key_frame(ch);
    } else if (now_ms >= c.switch_deadline_ms) {
      switch_over(ch, "the wait for its key frame");
    }
  }
}

// The key frame that starts a new file: of the format the channel records
// now (`res` when its settings cannot be read), carrying its parameter sets.
bool starts_file(const frame_desc_t* p, int ch, int res) {
  if (p->frame_type != FRAME_TYPE_KEY) return false;
  proto::cfg_enc_param_t e;
  const int want = core::cfg_get_enc_param(ch, &e) == 0 ? e.encodeSize : res;
  unsigned count = 0;
  return p->encode_format == want && p->data && rec_sps_check(p->data, p->length, &count, 0) == 1;
}

// A new file replaces the open one. The new file is opened first, and the
// old file takes every frame until the new file's first key frame comes
// (start_switch), so that a file change loses no frame; the old file is
// closed and its slot finished by the finisher, off the frame path. True
// when the command is done now; else the finisher counts it as taken once
// the old file is finished.
bool proc_switch(const rec_proc_cmd_t& cmd) {
  Writer& w = W();
  const int ch = cmd.channel;
  WriterChn& c = w.ch[ch];
  if (cmd.type != uint32_t(kRecTypePrerecord)) {
    if (c.switching && c.switch_cmd.type == uint32_t(kRecTypePrerecord)) end_switch(ch, "the next switch");
    c.adopted = false;
    c.prerecording = false;
    con_printf("yyyyyyyyy info2name : name=%s, type=%d\n", base_name(cmd.path), int(cmd.type));
    rec_file_ctx next;
    const bool opened = rec_kif_open(ch, cmd.path, &next) == 0;
    if (c.switching && opened) {
      // Another change while one waits for its key frame (a file's time
      // up, and at once a move to the next partition): the waiting new
      // file, which holds nothing, gives way to this one (too small to
      // keep, it is dropped), and the old file goes on taking the frames
      // and the sound until the key frame.
      finish_later({c.next, cmd, "get file info fail-1-", true, w.connection.load()});
      c.next = next;
      return false;
    }
    end_switch(ch, "the next switch");
    if (c.ctx.file && c.video_started && opened) {
      start_switch(ch, cmd, next, w.connection.load());
      return false;
    }
    // Nothing written into the old file that a wait would keep going, or
    // no new file to go on in: the change is made at once.
    enc_send(ENC_CMD_RESTART, ch);
    const bool had_file = c.ctx.file != nullptr;
    if (had_file) finish_later({c.ctx, cmd, "get file info fail-1-", true, w.connection.load()});
    else rec_close_done(rec_loc_disk(uint8_t(cmd.location)), cmd.slot_id);
    c.ctx = next;
    clear_file_flags(c);
    c.restart_requested = false;
    return !had_file;
  }
  // Prerecord rotation: a switch as a recording's, the old file closed here.
  if (!c.ctx.file || !w.prerec_on[ch] || !c.prerecording || c.switching) return true;
  const uint32_t now = uint32_t(clk::now());
  // A rotation within the second the file began would reuse its name.
  if (now <= c.ctx.prerec_start) return true;
  const std::string path = path_now(ch, now);
  if (c.ctx.prerec_prev == 0) {
    con_printf("-3-open prerec start file %s\n", path.c_str());
  } else {
    const std::string prev = path_now(ch, c.ctx.prerec_prev);
    if (c.adopted) {
      con_printf("xxx close prerec start file prev %s\n", prev.c_str());
    } else {
      con_printf("recover prerec file prev %s to %s\n", prev.c_str(), path.c_str());
      if (!prev.empty() && !path.empty()) ::rename(root_path(prev).c_str(), root_path(path).c_str());
    }
  }
  rec_file_ctx next;
  next.prerec_prev = c.ctx.prerec_start;
  next.prerec_start = now;
  rec_open_file_note(ch, kRecTypePrerecord, now, next.prerec_prev);
  prerec_timer_arm(ch, "-3-");
  if (path.empty() || rec_kif_open(ch, path.c_str(), &next) != 0) {
    // The prerecording goes on in the file it has.
    con_printf("prerec file not opened\n");
    enc_send(ENC_CMD_RESTART, ch);
    return true;
  }
  if (c.video_started) {
    start_switch(ch, cmd, next, 0);
    return true;
  }
  enc_send(ENC_CMD_RESTART, ch);
  rec_kif_close(ch, &c.ctx);
  c.ctx = next;
  clear_file_flags(c);
  return true;
}

// True when the command is done (else it is counted once it is).
bool handle(const rec_proc_cmd_t& cmd) {
  switch (cmd.cmd) {
    case REC_PROC_OPEN: proc_open(cmd); break;
    case REC_PROC_CLOSE: return proc_close(cmd);
    case REC_PROC_SWITCH: return proc_switch(cmd);
    default: break;
  }
  return true;
}

// Reads one command from the manager. False when the connection ended.
bool read_command() {
  Writer& w = W();
  uint8_t head[kRecProcHeadSize];
  ssize_t n = net::readn(w.mgr.get(), head, sizeof head);
  if (n != ssize_t(sizeof head)) return n > 0;
  const uint32_t len = rec_proc_cmd_length(head);
  if (len != kRecProcBodySize) {
    // A command of another length is read and thrown away, so the stream
    // keeps step.
    con_printf("record proc: command length %u refused\n", len);
    if (!net::discard_exactly(w.mgr.get(), len)) return false;
    w.taken.fetch_add(1);
    return true;
  }
  uint8_t body[kRecProcBodySize];
  if (net::readn(w.mgr.get(), body, sizeof body) != ssize_t(sizeof body)) return false;
  rec_proc_cmd_t cmd;
  bool done = true;
  if (!rec_proc_cmd_decode(head, body, sizeof body, &cmd)) {
    con_printf("record proc: malformed command %u refused\n", unsigned(get_le16(head)));
  } else {
    done = handle(cmd);
  }
  if (done) w.taken.fetch_add(1);
  return true;
}

// One video frame of the round.
void write_video(frame_desc_t* p, int* written) {
  if (p->stream != 0 || p->channel >= kRecChannels) return;
  const int ch = p->channel;
  WriterChn& c = W().ch[ch];
  // A stale frame's buffer is back with the driver: never written. A frame
  // the encoder thread numbered but could not store leaves a gap in the
  // numbers: the frames after it are predicted from it. Either way the
  // stream is taken up again at the next key frame.
  const bool gap = c.seq_known && p->frame_seq != uint16_t(c.last_seq + 1);
  c.seq_known = true;
  c.last_seq = p->frame_seq;
  if (p->stale.load() || (gap && p->frame_type != FRAME_TYPE_KEY)) c.dropping = true;
  else if (p->frame_type == FRAME_TYPE_KEY) c.dropping = false;
  if (c.dropping) {
    con_printf("$$$$$$ record drop free frame type = %d\n", int(p->frame_type));
    return;
  }
  // The key frame a switch waits for begins the new file; an old file too
  // young to end takes a key frame that comes meanwhile (one of its own
  // format: it cannot take another).
  if (c.switching && starts_file(p, ch, c.next.res) &&
      (c.key_asked || !young(c) || p->encode_format != uint16_t(c.ctx.res)))
    switch_over(ch, nullptr);
  if (c.ctx.video && !c.video_started && p->frame_type == FRAME_TYPE_KEY) {
    proto::cfg_enc_param_t e;
    const int want = core::cfg_get_enc_param(ch, &e) == 0 ? e.encodeSize : c.ctx.res;
    if (p->encode_format == want) {
      unsigned count = 0;
      if (p->data && rec_sps_check(p->data, p->length, &count, 0) == 1) c.video_started = true;
      else con_printf("this is not para frame\n");
    } else {
      con_printf("record ch=%d key frame of format %d, file wants %d\n", ch, int(p->encode_format), want);
    }
  }
  if (!c.ctx.video || !c.video_started) return;
  if (p->encode_format == uint16_t(c.ctx.res)) {
    // Written with the round's other frames of the channel (flush_video).
    if (p->data && p->length <= 0x7fffffffu) {
      c.queued.push_back(p);
      c.rate = p->frame_rate;
      c.bytes += p->length;
      ++*written;
    }
  } else {
    con_printf("rrrrrrrrrrrrrrrrrrrrr frame ch=%d, et=%d, now need=%d\n", ch, int(p->encode_format), c.ctx.res);
  }
  if (c.bytes > kRecFileSizeLimit && !c.restart_requested) {
    con_printf("max rec file size, restart rec file, rec_size=%d\n", int(c.bytes));
    send_self(proto::REC_CMD_FILE_RESTART, 0, ch, nullptr, 0);
    c.restart_requested = true;
  }
}

// A write to a recording failed: the manager looks at its disks now rather
// than at its next status tick, so that a disk that is gone (every write
// fails at once) is taken out of use at once. Told at most once a second.
void write_failed() {
  Writer& w = W();
  const int64_t now = clk::monotonic_ms();
  if (w.failure_told_ms >= 0 && now - w.failure_told_ms < 1000) return;
  w.failure_told_ms = now;
  send_self(proto::REC_CMD_STATUS_TICK, rec::kRecTickDisksNow, 0, nullptr, 0);
}

// The channel's queued frames into its file, in one batch, each payload
// straight from the encoder's buffer. The frames written are pinned until the
// write is done, so that the stale release leaves their buffers alone; a
// frame that went stale before is left out with the frames after it up to
// the next key frame.
void flush_video(WriterChn& c, int ch) {
  if (c.queued.empty()) return;
  Writer& w = W();
  const size_t n = c.queued.size();
  w.heads.resize(n * kKifSampleHeaderSize);
  w.parts.resize(n * 2);
  w.frames.clear();
  w.pinned.clear();
  bool drop = false;
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    frame_desc_t* p = c.queued[i];
    const bool pinned = frame_pin(p);
    if (!pinned) drop = true;
    else if (p->frame_type == FRAME_TYPE_KEY) drop = false;
    if (drop) {
      if (pinned) frame_unpin_batch(&p, 1);
      con_printf("$$$$$$ record drop free frame type = %d\n", int(p->frame_type));
      c.bytes -= p->length;
      continue;
    }
    w.pinned.push_back(p);
    uint8_t* head = &w.heads[i * kKifSampleHeaderSize];
    kif_sample_header_encode(kif_sample_header::make(p->timestamp_ms, ch, (p->video_system & 1) != 0, p->frame_type,
                                                     p->encode_format & 0x0f, p->frame_rate),
                             head);
    w.parts[2 * i] = {head, int(kKifSampleHeaderSize)};
    w.parts[2 * i + 1] = {p->data, int(p->length)};
    w.frames.push_back({&w.parts[2 * i], 2, p->frame_type == FRAME_TYPE_KEY ? 1 : 0});
    bytes += p->length;
  }
  if (drop) c.dropping = true;
  c.queued.clear();
  if (w.frames.empty()) return;
  const int rc = kif_write_frames(c.ctx.video, w.frames.data(), int(w.frames.size()));
  frame_unpin_batch(w.pinned.data(), int(w.pinned.size()));
  if (rc == 0) {
    c.frames += int(w.frames.size());
    w.video_frames.fetch_add(w.frames.size(), std::memory_order_relaxed);
    w.bytes.fetch_add(bytes + w.frames.size() * kKifSampleHeaderSize, std::memory_order_relaxed);
  } else {
    c.bytes -= bytes;
    write_failed();
  }
}

void write_audio(frame_desc_t* p) {
  if (p->channel >= kRecChannels) return;
  WriterChn& c = W().ch[p->channel];
  if (!c.ctx.audio) return;
  if (!c.audio_started) {
    c.audio_started = true;
    c.audio_blocks = 0;
    return;
  }
  if (!c.video_started || p->data == nullptr || p->length > kAudioDataSlotSize) return;
  int key = 0;
  if (++c.audio_blocks >= kRecAudioKeyEvery) {
    key = 1;
    c.audio_blocks = 0;
  }
  if (kif_write_frame(c.ctx.audio, p->data, int(p->length), key) == 0) {
    c.bytes += p->length;
    W().audio_blocks.fetch_add(1, std::memory_order_relaxed);
    W().bytes.fetch_add(p->length, std::memory_order_relaxed);
  } else {
    write_failed();
  }
}

// One round over a store. True when frames were left for the next round;
// `visited` receives the number of frames the round passed.
bool round_video(int* visited) {
  Writer& w = W();
  frame_desc_t* p = nullptr;
  if (frame_list_rec_cursor(&p) != 0 || p == nullptr) return false;
  w.visited.clear();
  int written = 0;
  bool pending = false;
  for (;;) {
    w.visited.push_back(p);
    write_video(p, &written);
    frame_desc_t* n = p->next.load(std::memory_order_acquire);
    if (written >= kRecRoundFrames && n) {
      con_printf("read fast, video fr_cnt=%d\n", int(frame_store_video_stats().list_count));
      pending = true;
      break;
    }
    if (n == nullptr) break;
    p = n;
  }
  for (int ch = 0; ch < kRecChannels; ++ch) flush_video(w.ch[ch], ch);
  frame_list_rec_advance(w.visited.back());
  frame_del_batch(w.visited.data(), int(w.visited.size()));
  *visited = int(w.visited.size());
  return pending;
}

bool round_audio(int* visited) {
  Writer& w = W();
  frame_desc_t* p = nullptr;
  if (audio_frame_rec_cursor(&p) != 0 || p == nullptr) return false;
  w.visited.clear();
  bool pending = false;
  for (;;) {
    w.visited.push_back(p);
    write_audio(p);
    frame_desc_t* n = p->next.load(std::memory_order_acquire);
    if (int(w.visited.size()) >= kRecRoundFrames && n) {
      con_printf("read fast, audio fr_cnt=%d\n", int(frame_store_audio_stats().list_count));
      pending = true;
      break;
    }
    if (n == nullptr) break;
    p = n;
  }
  audio_frame_rec_advance(w.visited.back());
  audio_frame_del_batch(w.visited.data(), int(w.visited.size()));
  *visited = int(w.visited.size());
  return pending;
}

bool connect_manager() {
  Writer& w = W();
  while (!w.stop) {
    const int fd = net::cli_conn(kRecSvrPath, kRecProcClientPath);
    con_printf(" fd_rec_msg = %d\n", fd);
    if (fd >= 0) {
      w.mgr.reset(fd);
      break;
    }
    clk::sleep_ms(10);
  }
  if (w.stop) return false;
  con_printf("rec connect to fd_rec_msg succ, fd=%d\n", w.mgr.get());
  w.taken = 0;
  w.connection.fetch_add(1);
  uint8_t reg[kRecClientRegSize] = {};
  put_le16(reg, REC_CLIENT_WRITER);
  while (!w.stop && net::writen(w.mgr.get(), reg, sizeof reg) != ssize_t(sizeof reg)) clk::sleep_ms(10);
  con_printf("rec registe to fd_rec_msg succ\n");
  return !w.stop;
}

void connect_broker() {
  Writer& w = W();
  while (!w.stop) {
    const int fd = cap_enc_connect(kRecReqPath, ENC_CMD_REC_REG, 0);
    con_printf(" fd_rec = %d\n", fd);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lk(w.enc_lock);
      w.enc_fd = fd;
      con_printf("rec connect to fd_enc_req succ, fd=%d\n", fd);
      con_printf("rec registe to fd_enc_req succ\n");
      return;
    }
    clk::sleep_ms(100);
  }
}

void record_process() {
  Writer& w = W();
  const pid_t tid = pid_t(::syscall(SYS_gettid));
  errno = 0;
  const int old_prio = ::getpriority(PRIO_PROCESS, id_t(tid));
  con_printf("record proc old prio = %d\n", old_prio);
  if (::setpriority(PRIO_PROCESS, id_t(tid), old_prio - 5) != 0) con_perror("record proc setpriority");
  con_printf("record proc new prio = %d\n", ::getpriority(PRIO_PROCESS, id_t(tid)));
  con_printf("kiv-pid : record_process=%d\n", int(::getpid()));
  set_thread_name("record_process");
  for (WriterChn& c : w.ch) c = WriterChn{};
  if (!connect_manager()) return;
  connect_broker();
  for (auto& t : w.prerec_timer) t = -1;
  int64_t wait_ms = 60;
  bool pending = false;
  while (!w.stop) {
    pollfd pf{w.mgr.get(), POLLIN, 0};
    const int timeout = pending ? 0 : int(std::max<int64_t>(1, clk::host_span_us(wait_ms * 1000) / 1000));
    const int r = ::poll(&pf, 1, timeout);
    if (r < 0 && errno != EINTR) con_perror("record select fail");
    const int64_t t0 = clk::monotonic_us();
    const uint64_t done0 = w.video_frames.load() + w.audio_blocks.load();
    if (r > 0 && (pf.revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!read_command()) {
        // The manager went away: its connection is made again.
        w.mgr.reset();
        if (!connect_manager()) break;
      }
    }
    int nv = 0, na = 0;
    const bool v = round_video(&nv);
    const bool a = round_audio(&na);
    switch_deadlines();
    pending = v || a;
    // A round that found a backlog (a third of a store or more) is followed
    // after a short pause, so that the writer keeps up with a burst instead
    // of leaving the producers a full store for a whole idle wait.
    wait_ms = nv >= kRecBacklogFrames || na >= kRecBacklogFrames ? kRecBacklogWaitMs : kRecIdleWaitMs;
    if (w.video_frames.load() + w.audio_blocks.load() != done0) w.busy_us += clk::monotonic_us() - t0;
    w.rounds.fetch_add(1, std::memory_order_relaxed);
    w.cpu_us = clk::thread_cpu_us();
  }
}

}  // namespace

int record_process_start() {
  Writer& w = W();
  if (w.thread.joinable()) return 0;
  w.stop = false;
  w.no_recording = true;
  {
    std::lock_guard<std::mutex> lk(w.finish_lock);
    w.finish_stop = false;
  }
  try {
    if (!w.finisher.joinable()) w.finisher = std::thread(finisher_loop);
    w.thread = std::thread(record_process);
  } catch (...) {
    return -1;
  }
  return 0;
}

void record_process_stop() {
  Writer& w = W();
  w.stop = true;
  if (w.mgr) ::shutdown(w.mgr.get(), SHUT_RDWR);
  if (w.thread.joinable()) w.thread.join();
  {
    std::lock_guard<std::mutex> lk(w.finish_lock);
    w.finish_stop = true;
  }
  w.finish_cv.notify_all();
  if (w.finisher.joinable()) w.finisher.join();
  for (int ch = 0; ch < kRecChannels; ++ch) {
    rec_kif_close(ch, &w.ch[ch].next);
    rec_kif_close(ch, &w.ch[ch].ctx);
    w.ch[ch] = WriterChn{};
    w.prerec_on[ch] = false;
    const int t = w.prerec_timer[ch].exchange(-1);
    if (t >= 0) core::trSysTimerFree(t);
  }
  w.mgr.reset();
  {
    std::lock_guard<std::mutex> lk(w.enc_lock);
    const int fd = w.enc_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  w.no_recording = true;
  w.video_frames = w.audio_blocks = w.bytes = w.rounds = 0;
  w.cpu_us = 0;
  w.busy_us = 0;
}

bool rec_writer_idle() {
  Writer& w = W();
  if (!w.no_recording.load()) return false;
  std::lock_guard<std::mutex> lk(w.finish_lock);
  return w.finish_jobs.empty() && !w.finishing;
}

uint64_t rec_writer_commands_taken() { return W().taken.load(); }

uint64_t rec_writer_connection() { return W().connection.load(); }

int rec_writer_enc_cmd(uint16_t cmd, uint16_t chn) {
  Writer& w = W();
  std::lock_guard<std::mutex> lk(w.enc_lock);
  const int fd = w.enc_fd.load();
  if (fd < 0) return -1;
  return enc_cmd_send(fd, cmd, chn);
}

RecWriterStats rec_writer_stats() {
  Writer& w = W();
  RecWriterStats s;
  s.video_frames = w.video_frames;
  s.audio_blocks = w.audio_blocks;
  s.bytes = w.bytes;
  s.rounds = w.rounds;
  s.cpu_us = w.cpu_us;
  s.busy_us = w.busy_us;
  return s;
}

// ---- timer callbacks -------------------------------------------------------------------

int rec_prerec_timeout(intptr_t channel) {
  if (channel < 0 || channel >= kRecChannels) return 1;
  rec_proc_cmd_t cmd;
  cmd.cmd = REC_PROC_SWITCH;
  cmd.channel = uint16_t(channel);
  cmd.type = uint32_t(kRecTypePrerecord);
  rec::writer_send(cmd);
  return 1;
}

int restart_rec(intptr_t arg) {
  const int ch = int((arg >> 16) & 0xffff);
  if (ch >= kRecChannels) return 1;
  rec::M().timers[ch].file = -1;
  const int type = rec::cur_type(ch);
  if (type < 0) return 1;
  con_printf("===== restart_rec ch=%d =====\n", ch);
  send_self(proto::REC_CMD_FILE_RESTART, uint32_t(type), ch, nullptr, 0);
  return 1;
}

int stop_alarm_rec(intptr_t arg) {
  const int ch = int((arg >> 16) & 0xffff);
  if (ch >= kRecChannels) return 1;
  rec::M().timers[ch].alarm = -1;
  if (rec::cur_type(ch) != proto::REC_TYPE_ALARM) return 1;
  con_printf("===== stop_alarm_rec ch=%d =====\n", ch);
  rec::send(proto::REC_MANAGE_MODULE, proto::REC_CMD_ALARM_RECORD, uint32_t(proto::REC_TYPE_ALARM), proto::OP_STOP,
            uint16_t(ch));
  return 1;
}

}  // namespace kiv::media
