// The video playback engine `dec_thr_proc`: executes the video commands the
// playback manager writes on "/tmp/cap_dec", reads recorded samples and
// hands them to the decoder slots, paced by the display ring and each
// slot's display rate, with the audio leading at normal speed. Time
// playback (several slots in step) is in dec_sync.cpp.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "core/sysvars.h"
#include "local/dec_drv.h"
#include "local/dec_engine_internal.h"
#include "local/dec_manage.h"
#include "local/dec_sync.h"
#include "local/pb_source.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/dec_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"

namespace kiv::local {

using namespace proto;

namespace eng {

// One thread does all the work: it takes 8-byte heads off the command socket, lets a handler
// change the state of a slot, and while the decoder plays runs one pass over the slots before it
// advances the display ring. The slots, the play mode and a head read ahead live in the singleton
// behind E(), and the next sample of a slot is kept in vpak_num, which the manager also reads for
// its progress reports. A handler must consume the whole body of its command, or the next head is
// read from the wrong byte. Starting and stopping come from outside that thread, and stopping
// joins it before touching the slots.
constexpr const char* kDecMsgReq = "/tmp/dec_msg_req";
constexpr int kTries = 25;        // per slot and pass
constexpr int kRunLimit = 25;     // equal commands read ahead before acting
constexpr size_t kBodyMax = 64;   // longer bodies are read away
constexpr int kRecordRestMs = 500;

// The engine is allocated once and never deleted, so no destructor runs at process exit;
// destroying a std::thread that is still joinable would terminate the process.
Engine& E() {
  static Engine* e = new Engine;
  return *e;
}

// ---- reading the command socket ----

ssize_t read_rest(int fd, uint8_t* buf, size_t n) {
  // Returns n when all bytes came, a smaller count when the time ran out, and -1 on end of stream
  // or a hard error, even if some bytes had already arrived. The deadline is fixed once for the
  // whole rest, so a peer that sends one byte at a time does not renew it.
  size_t got = 0;
  const int64_t deadline = clk::monotonic_us() + int64_t(kRecordRestMs) * 1000;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += size_t(r);
      continue;
    }
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int64_t left = deadline - clk::monotonic_us();
    if (left <= 0) break;
    // The extra millisecond rounds the wait up: when less than one is left the division gives 0,
    // and a poll of 0 would spin until the deadline.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, int(clk::host_span_us(left) / 1000) + 1);
  }
  return ssize_t(got);
}

// The next head if one is waiting (without waiting for one).
std::optional<Head> try_head(int fd) {
  // The first byte is tried alone, so an empty socket returns at once; after it the other seven
  // are waited for. The bytes 05 00 02 00 04 00 00 00 give cmd 5, channel 2, length 4. No data, a
  // closed socket and a head cut short all come back as nullopt.
  uint8_t h[8];
  const ssize_t r = ::read(fd, h, 1);
  if (r != 1) return std::nullopt;
  if (read_rest(fd, h + 1, 7) != 7) return std::nullopt;
  Head d;
  d.cmd = proto::get_le16(h);
  d.channel = proto::get_le16(h + 2);
  d.length = proto::get_le32(h + 4);
  return d;
}

// Reads the body of a head: exactly `want` bytes when it has them (a longer
// body's rest is read away, so the stream stays in step). false after a
// short body (printed with `err`).
bool read_body(const Head& h, uint8_t* out, size_t want, const char* err) {
  // With want = 8, a length of 12 stores 8 bytes and sends 4 to the sink. A length of 4 stores
  // those 4 and then fails in the last check, after the body was consumed, so the stream is still
  // in step.
  Engine& e = E();
  const int fd = e.conn.get();
  size_t left = h.length;
  const size_t take = std::min<size_t>(left, want);
  if (take && read_rest(fd, out, take) != ssize_t(take)) {
    con_printf("%s\n", err);
    return false;
  }
  left -= take;
  uint8_t sink[256];
  while (left) {
    const size_t n = std::min(left, sizeof sink);
    if (read_rest(fd, sink, n) != ssize_t(n)) return false;
    left -= n;
  }
  if (take < want) {
    con_printf("%s\n", err);
    return false;
  }
  return true;
}

// With want = 0 nothing is written to dummy and the whole body goes through the sink; a length of
// 0 reads nothing.
void skip_body(const Head& h) {
  uint8_t dummy[1];
  read_body(h, dummy, 0, "");
}

// ---- messages ----

void to_manager(uint32_t tag, uint16_t op, uint16_t ch) { dec_msg_send(proto::DEC_MANAGE_MODULE, tag, 0, op, ch, 0); }
void to_comm(uint32_t tag, uint16_t op, uint16_t ch) { dec_msg_send(proto::COMMUNI_MANAGE_MODULE, tag, 0, op, ch, 0); }
// The disk number travels in the channel field. Each increment sent by channel_open needs one
// matching decrement, which channel_close sends once the recording is open.
void disk_user(uint32_t tag, int disk) { dec_msg_send(proto::REC_MANAGE_MODULE, tag, 0, 4, uint16_t(disk), 0); }

// ---- slots ----

int speed_rate(const Slot& s) {
  // Slow speeds divide as integers, so 25 fps gives 3, 6 and 12 for speeds 1, 2 and 3. Speeds
  // above 4 keep the full rate, since there the time jumps between samples make the speed.
  switch (s.speed) {
    case 0: return 1;
    case 1: return s.fps / 8;
    case 2: return s.fps / 4;
    case 3: return s.fps / 2;
    default: return s.fps;
  }
}

void set_rate(int k) {
  Slot& s = E().slot[k];
  FrameDue& d = frame_due_state(k);
  s.rate = std::clamp(speed_rate(s), 0, dec_mode() == 1 ? 30 : 25);
  const int per = dec_mode() == 1 ? 240 : 200;
  d.frac_period = 0;
  d.frac_incr = 0;
  d.frac_counter = 0;
  // What the integer division in speed_rate lost is passed to the pacing state. At 25 fps, speed 3
  // and a base of 200, the rate is 12, the remainder 1 and the period 1 * 200 / 4 = 50; without a
  // remainder, as at 24 fps, the increment stays 0.
  if (s.speed >= 1 && s.speed <= 3 && s.fps > 0) {
    const int div = s.speed == 1 ? 8 : s.speed == 2 ? 4 : 2;
    d.frac_period = (s.fps % div) * per / (8 / div);
    d.frac_incr = d.frac_period > 0 ? 1 : 0;
  }
  d.phase = 0;
}

void channel_close(int k) {
  Engine& e = E();
  Slot& s = e.slot[k];
  // This guard makes a second close harmless: stop, replay, a failed open and engine shutdown may
  // all call it, yet the disk user and the channel count go down once per opened recording.
  if (!s.rec) return;
  disk_user(proto::REC_CMD_HD_USER_DEC, s.disk);
  s.rec.reset();
  if (s.counted) {
    --e.channel_cnt;
    s.counted = false;
  }
  vpak_num[k] = 0;
  s.info = PbStreamInfo{};
  if (pb_source().mark_playing) pb_source().mark_playing(s.disk, s.slot_id, false);
}

// Ends a slot's recording in file playback: the manager stops it.
void slot_end(int k) { to_manager(DEC_PLAYBACK_STOP, 4, uint16_t(k)); }

// Returns 0, or -1 with the slot closed again. Byte 0 of the body holds the disk in its high half
// and the partition in its low half, so 0x21 is disk 2, partition 1. When the open itself fails
// the disk decrement is sent here, because channel_close does nothing without a recording; later
// failures leave all the undoing to channel_close.
int channel_open(int k, const uint8_t body[8]) {
  Engine& e = E();
  Slot& s = e.slot[k];
  const PbSource& src = pb_source();
  s.disk = body[0] >> 4;
  s.partition = body[0] & 0x0f;
  s.slot_id = proto::get_le32(body + 4);
  std::memcpy(s.play_body, body, 8);
  disk_user(proto::REC_CMD_HD_USER_INC, s.disk);
  vpak_num[k] = 0;
  s.t_count = 0;
  s.begin = s.end = 0;
  std::string name;
  s.rec = src.open ? src.open(s.disk, s.partition, s.slot_id, &name) : nullptr;
  if (!s.rec) {
    disk_user(proto::REC_CMD_HD_USER_DEC, s.disk);
    return -1;
  }
  con_printf("info2name : name=%s\n", name.c_str());
  if (src.mark_playing) src.mark_playing(s.disk, s.slot_id, true);
  s.info = s.rec->info();
  PbSampleHead h1, h0;
  // The video standard is taken from the head of sample 1, not 0. If that head can't be read the
  // recording counts as not NTSC and passes the check below only when sysVideoFormat is 0.
  const bool ntsc = s.rec->read_head(1, h1) == 0 ? h1.ntsc : false;
  // Counted before the next step that can fail, so that channel_close takes back exactly what was
  // added.
  s.counted = true;
  ++e.channel_cnt;
  if (s.rec->read_head(0, h0) != 0) {
    con_printf("kif_stream_read first sample error\n");
    channel_close(k);
    return -1;
  }
  con_printf("sysVideoFormat=%d, t=%d\n", core::sysVideoFormat.load(), ntsc ? 1 : 0);
  if ((ntsc ? 1 : 0) != core::sysVideoFormat) {
    con_printf("can not dec video format\n");
    channel_close(k);
    return -1;
  }
  s.ts0 = h0.timestamp_ms;
  s.frame_ts = h0.timestamp_ms;
  con_printf("video start ts = %u\n", s.ts0);
  con_printf("total_samples=%d\n", s.rec->sample_count());
  uint8_t fmt[1024];
  s.rec->format(fmt, sizeof fmt);
  // A rate, scale or fps of 0 makes the recording unplayable, never a division.
  if (s.info.rate == 0 || s.info.scale == 0 || s.info.rate / s.info.scale == 0) {
    con_printf("video stream get failure.\n");
    channel_close(k);
    return -1;
  }
  s.fps = int(s.info.rate / s.info.scale);
  s.size_code = int(s.info.format);
  // A jump in fast play always spans more than 20 pictures: 25 fps gives 20 / 25 + 1 = 1 second, 5
  // fps gives 5 seconds. The division relies on the zero check above.
  s.step_s = 20 / s.fps + 1;
  s.speed = 4;
  set_rate(k);
  const int b = s.rec->time_to_index(s.info.start_time, true);
  s.begin = b < 0 ? 0 : b;
  s.end = s.rec->sample_count();
  s.speed_elapse_time = s.info.start_time;
  if (dec_drv_start(k, 1, s.size_code, std::min(s.fps, 60)) != 0) con_printf("Init Decoder Configure Failed!\n");
  dec_chn_configure(k, s.size_code);
  if (!s.rec->has_audio()) {
    con_printf("audio stream get failure.\n");
  } else {
    dec_write_audio(DEC_AUDIO_PLAY, uint16_t(k), s.play_body, 8);
  }
  return 0;
}

// The sample shown at a time of the stream (seconds since 1970), keyed.
int index_at(Slot& s, int64_t t) {
  // The clamp comes before the narrowing: a time of -5 would otherwise turn into 4294967291 and
  // point far past the recording.
  const int i = s.rec->time_to_index(uint32_t(std::clamp<int64_t>(t, 0, UINT32_MAX)), true);
  return i < 0 ? 0 : i;
}

int64_t stream_time(const Slot& s) {
  // The unsigned difference read as signed survives a wrap of the millisecond stamp: ts0 =
  // 4294967000 and frame_ts = 1704 differ by 2000, which adds 2 seconds.
  return int64_t(s.info.start_time) + (int64_t(int32_t(s.frame_ts - s.ts0))) / 1000;
}

// The key sample before the current one (fast and reverse play, step back).
void key_before(int k, int limit) {
  // Walks back in time by step_s until the sample found lies below limit. It also ends at sample
  // 0, after 1000 steps, or when a step finds the same sample again. The time reached stays in
  // speed_elapse_time, from which fast_jump goes on.
  Slot& s = E().slot[k];
  s.speed_elapse_time = stream_time(s);
  int v = index_at(s, s.speed_elapse_time);
  for (int i = 0; i < 1000 && v >= limit && v > 0; ++i) {
    s.speed_elapse_time -= s.step_s;
    const int t = index_at(s, s.speed_elapse_time);
    if (t == v) {
      con_printf("xxxxxx3xxxxxxxx vpak_num_tmp == vpak_num[ch], break\n");
      break;
    }
    v = t;
  }
  vpak_num[k] = v;
  con_printf("vpak_num_old=%ld, vpak_num=%ld, speed_elapse_time=%ld\n", long(s.old), long(v),
             long(s.speed_elapse_time));
}

// ---- feeding ----

// The audio's timestamp that leads the slot (0: none).
uint32_t audio_reference(int k) {
  if (E().play_mode == 2) return sync_audio_reference(k);
  const PbSource& src = pb_source();
  // In file playback the audio leads one slot at most, that of the selected audio channel; the
  // others get 0 and are paced by their display rate alone.
  if (E().play_mode != 1 || k != pb_audio_ch || !src.aframe_ts) return 0;
  return src.aframe_ts(k);
}

void fast_jump(int k) {
  Slot& s = E().slot[k];
  // The position is taken from the time before that time moves, so the first jump after key_before
  // uses the time it found. Speeds 5 to 7 move forward and 8 to 12 backward.
  vpak_num[k] = index_at(s, s.speed_elapse_time);
  s.speed_elapse_time += s.speed >= 8 ? -s.step_s : s.step_s;
  s.pending = false;
}

// The slot's recording ended: the manager stops it in file playback; in
// time playback the next file takes over.
void stream_finished(int k, int n) {
  Slot& s = E().slot[k];
  con_printf("video stream finished, ch=%d, vpak_num=%ld, vpak_num_end=%ld\n", k, long(n), long(s.end));
  if (E().play_mode == 2) {
    sync_channel_end(k);
    return;
  }
  // The slot keeps its recording for now. The manager answers the message with DEC_VIDEO_STOP, and
  // cmd_stop closes it; until then the ended flag keeps decode_pass from feeding the slot and
  // reporting the end again.
  s.running = false;
  s.ended = true;
  slot_end(k);
}

// Late pictures of each slot in a row. A slot late three times drops the
// rest of its group; the count outlives a feeding, since a slow decoder that
// has no free buffer ends the feeding before a third try could be made.
int g_late_run[kPbSlots] = {};

// Feeds one slot: at most 25 tries.
void channel_feed(int k) {
  Engine& e = E();
  Slot& s = e.slot[k];
  for (int tries = 0; tries < kTries && s.rec; ++tries) {
    const int n = vpak_num[k];
    // Forward play ends at the exclusive end index, where an end of 0 means no limit. Reverse play
    // ends when the position falls to 0, but not while a picture is pending or before a first key
    // picture was seen, so a start at 0 is not mistaken for the end.
    if ((s.end != 0 && n >= s.end && s.speed < 8) || (n < 1 && s.speed >= 8 && !s.pending && s.key_seen)) {
      stream_finished(k, n);
      return;
    }
    // A picture that was held back or found no buffer stays pending, and its head is not read
    // again on the next try. Code that moves vpak_num must therefore clear pending, or the old
    // timestamp and key flag would be applied to a different sample.
    if (!s.pending) {
      PbSampleHead h;
      if (s.rec->read_head(n, h) != 0) {
        stream_finished(k, n);
        return;
      }
      s.frame_ts = h.timestamp_ms;
      s.is_key = h.key;
      // A picture that depends on earlier ones can't be decoded without them, so after a start, a
      // seek or a lost sample everything up to the next key picture is passed over, within the
      // tries of this call.
      if ((!s.key_seen || s.need_key) && !h.key) {
        if (s.speed > 4) {
          fast_jump(k);
        } else {
          vpak_num[k] = n + 1;
        }
        continue;
      }
      if (h.key) {
        s.need_key = false;
        s.key_seen = true;
        s.key_found = true;
      }
      s.pending = true;
    }
    // Fast and reverse: key pictures only, some held for turns.
    if (s.speed > 4) {
      if (!s.is_key) {
        fast_jump(k);
        continue;
      }
      const int every = (s.speed == 5 || s.speed == 10) ? 10 : (s.speed == 6 || s.speed == 11) ? 5
                        : (s.speed == 7 || s.speed == 12)                                 ? 2
                                                                                          : 1;
      // At speed 6 the counts 0, 5 and 10 go out and those between are held. cmd_speed zeroes the
      // counter, so the first key picture after a change of speed isn't delayed by it.
      const int c = s.fast_counter++;
      if (c % every != 0) {
        s.held_back = true;
        return;
      }
    }
    // Time playback: the common clock holds a slot whose picture lies ahead.
    if (e.play_mode == 2 && sync_holds(k)) {
      s.held_back = true;
      return;
    }
    // Normal speed: the audio leads.
    const uint32_t ref = (s.speed == 4 && !s.stepping) ? audio_reference(k) : 0;
    // With the audio at 5000 a picture stamped 5040 gives -40 and waits, while one stamped 5000 or
    // earlier goes out. The signed difference also holds across a wrap of the stamps.
    if (ref != 0 && int32_t(ref - s.frame_ts) < 0) {
      s.held_back = true;
      return;
    }
    const int size = s.rec->sample_size(n);
    if (size < 0) {
      vpak_num[k] = n + 1;
      s.pending = false;
      s.need_key = true;
      return;
    }
    uint8_t rec[kDecInputRecordSize];
    uint32_t cap = 0;
    uint8_t* buf = dec_input_get(k, rec, &cap);
    // The picture stays pending and is tried again in a later feeding. The time of the first
    // failure in a row is kept, so that a wait of over a second can be reported once a buffer is
    // free.
    if (!buf) {
      if (s.t_count++ == 0) s.fail_start_ms = clk::monotonic_ms();
      clk::sleep_us(11111);
      return;
    }
    if (s.t_count > 1 && clk::monotonic_ms() - s.fail_start_ms > 1000)
      con_printf("++++++++++ ch = %d, t_count = %d, diff = %ldms +++++++++\n", k, s.t_count,
                 long(clk::monotonic_ms() - s.fail_start_ms));
    s.t_count = 0;
    // A sample over the slot's limit or the buffer is skipped, never read past them.
    const int limit = std::min<int>(dec_max_sample(k), int(cap));
    // An oversized or unreadable sample leaves len negative. The buffer already taken is still put
    // back, with length 0, and decoding resumes at the next key picture.
    int len = -1;
    if (size <= limit) len = s.rec->read_sample(n, buf, limit);
    if (len < 0) {
      con_printf("xxx kif_sample_header error xxx\n");
      len = 0;
      s.need_key = true;
    }
    // After a failed put the picture is still pending, so the next try takes a new buffer for the
    // same sample.
    if (dec_input_put(k, rec, uint32_t(len)) != 0) continue;
    if (pb_source().set_frame_ts) pb_source().set_frame_ts(k, s.frame_ts);
    if (!s.first_reported && (e.play_mode == 1 || (e.play_mode == 2 && sync_may_report_first()))) {
      to_comm(DEC_PLAYBACK_CHANNEL_STATE, 4, uint16_t(k));
      s.first_reported = true;
    }
    s.key_found = false;
    s.pending = false;
    if (e.play_mode == 2 && (s.speed != 4 || s.stepping)) sync_picture_shown(k);
    if (s.speed > 4) {
      fast_jump(k);
      return;
    }
    vpak_num[k] = n + 1;
    if (s.speed != 4 || s.stepping) return;
    // Late video against the audio: catch up, or drop the group.
    const uint32_t r2 = audio_reference(k);
    // At 25 fps the allowance is 40 + 800 = 840 ms: a picture stamped 10000 is late once the audio
    // has passed 10840. With size_code 1 the first two late pictures just let the loop feed the
    // next one at once, and the third skips to a key picture; with other codes the first late one
    // already does.
    if (r2 != 0 && int32_t(r2 - (s.frame_ts + uint32_t(1000 / std::max(1, s.fps)) + 800)) > 0) {
      if (++g_late_run[k] >= 3 || s.size_code != 1) {
        con_printf("xxxx dec drop gop frames, ch=%d, vpak_num=%ld, frame_ts=%u, aframe_ts=%u, sync_audio_ts=%u\n", k,
                   long(vpak_num[k]), s.frame_ts, r2, 0u);
        s.need_key = true;
        g_late_run[k] = 0;
        return;
      }
      continue;
    }
    g_late_run[k] = 0;
    return;
  }
}

int decode_pass() {
  Engine& e = E();
  const int mode = dec_mode();
  bool held = false;
  for (int k = 0; k < kPbSlots; ++k) {
    Slot& s = e.slot[k];
    bool due = false;
    if (s.running && !s.hold) due = s.stepping || frame_due(mode, s.rate, k) != 0;
    // A key picture that was found but not yet sent gets a turn even when the display rate grants
    // none, which shortens the gap after a skip. hold blocks both ways, so a slot being sought
    // keeps its picture.
    if (s.rec && !s.ended && (due || (s.key_found && s.running && !s.hold))) {
      s.held_back = false;
      channel_feed(k);
      held = held || s.held_back;
    }
  }
  if (e.play_mode == 2) sync_pass_done(held);
  return 0;
}

// One pass for one slot right now (seek, steps).
void pass_for(int k, uint32_t speed) {
  Slot& s = E().slot[k];
  // Borrows the slot for one feeding: stepping makes channel_feed ignore the audio and stop after
  // one picture, and the speed given keeps a fast slot from jumping. The saved flags come back
  // afterwards, except hold, which a caller that needs it must set again.
  const uint32_t keep_speed = s.speed;
  const bool keep_paused = s.paused, keep_running = s.running, keep_stepping = s.stepping;
  s.speed = speed;
  s.running = true;
  s.paused = false;
  s.stepping = true;
  s.hold = false;
  channel_feed(k);
  s.speed = keep_speed;
  s.paused = keep_paused;
  s.running = keep_running && !keep_paused;
  s.stepping = keep_stepping;
  dec_ring_advance();
}

// ---- commands ----

void stop_decoder_if_idle() {
  Engine& e = E();
  for (const Slot& s : e.slot)
    if (s.rec) return;
  if (video_dec_play) video_dec_play_stop();
  con_printf("$$ video_dec_play=false, dp->channel_cnt=%d\n", e.channel_cnt);
  e.play_mode = 0;
}

void cmd_play(const Head& h) {
  Engine& e = E();
  uint8_t body[8];
  // The body is read before any check, so a refused play still leaves the stream at the next head.
  if (!read_body(h, body, 8, "DEC_VIDEO_PLAY cmd recv err")) return;
  const int k = h.channel;
  if (e.play_mode == 2) {
    con_printf("pb in sync mode\n");
    return;
  }
  if (k >= kPbSlots) return;
  if (!video_dec_play) video_dec_play_start();
  dec_drv_window(k, 1);
  Slot& s = e.slot[k];
  // The old recording must be closed before the slot is overwritten; assigning a fresh Slot would
  // destroy it without the disk decrement and the playing mark being taken back.
  if (s.rec) channel_close(k);
  const int fps_keep = s.fps;
  s = Slot{};
  g_late_run[k] = 0;
  s.fps = fps_keep;
  e.play_mode = 1;
  if (channel_open(k, body) != 0) {
    // The manager marked the channel as playing before it sent this command, so it has to be told
    // to stop it.
    slot_end(k);
    return;
  }
  s.running = true;
  vpak_num[k] = s.begin;
}

void cmd_stop(int k) {
  Engine& e = E();
  Slot& s = e.slot[k];
  to_comm(DEC_PLAYBACK_CHANNEL_STATE, 8, uint16_t(k));
  s.running = s.paused = s.stepping = s.hold = false;
  s.speed = 4;
  if (s.rec) {
    dec_drv_stop(k, 1);
    channel_close(k);
  }
  s.pending = false;
  s.key_seen = false;
  s.first_reported = false;
  stop_decoder_if_idle();
}

void cmd_pause(int k) {
  Slot& s = E().slot[k];
  if (!s.rec) return;
  // paused and running exclude each other. A slot with neither set, such as one whose recording
  // has ended, isn't changed by the command.
  if (s.paused) {
    s.paused = false;
    s.running = true;
  } else if (s.running) {
    s.paused = true;
    s.running = false;
  }
}

void cmd_speed(const Head& h) {
  uint8_t b[4];
  if (!read_body(h, b, 4, "DEC_VIDEO_SPEED cmd recv err")) return;
  const int k = h.channel;
  if (k >= kPbSlots) return;
  Slot& s = E().slot[k];
  const uint32_t speed = proto::get_le32(b);
  con_printf("DEC_VIDEO_SPEED = %d\n", int(speed));
  if (speed > 12 || !s.rec) return;  // an unknown speed changes nothing
  s.speed = speed;
  uint8_t ab[8];
  proto::put_le32(ab, speed);
  if (speed == 4) {
    // The position goes to the audio in seconds: sample 500 at rate 25, scale 1 gives 20. The
    // 64-bit product keeps long recordings from overflowing. Other speeds send the speed alone, in
    // 4 bytes.
    const uint32_t pos = s.info.rate ? uint32_t(int64_t(vpak_num[k]) * s.info.scale / s.info.rate) : 0;
    proto::put_le32(ab + 4, pos);
    dec_write_audio(DEC_AUDIO_SPEED, uint16_t(k), ab, 8);
  } else {
    dec_write_audio(DEC_AUDIO_SPEED, uint16_t(k), ab, 4);
  }
  // Fast and reverse play start from a key sample found before the current position, which also
  // sets the time that fast_jump moves from.
  if (speed >= 5) {
    s.fast_counter = 0;
    s.need_key = true;
    s.pending = false;
    s.old = vpak_num[k];
    key_before(k, s.old);
  }
  set_rate(k);
}

// Reads ahead a run of equal commands; the last one's body counts. Returns
// false when a body read failed.
template <class F>
void read_run(const Head& first, F take) {
  // When seeks to 10, 12 and 15 wait in a row, take runs for all three and the caller acts once,
  // on 15. A different command, or the same one for another channel, ends the run and is left in
  // e.next for the main loop.
  Engine& e = E();
  Head h = first;
  for (int count = 0;; ++count) {
    if (!take(h)) return;
    if (count + 1 >= kRunLimit) {
      con_printf(first.cmd == DEC_VIDEO_GOTO ? "goto_cnt++ >= 25\n" : "frame_play_cnt++ >= 25\n");
      return;
    }
    auto n = try_head(e.conn.get());
    if (!n) return;
    if (n->cmd != first.cmd || n->channel != first.channel) {
      e.next = n;
      return;
    }
    h = *n;
  }
}

void cmd_goto(const Head& first) {
  const int k = first.channel;
  uint32_t pos = 0;
  bool got = false;
  read_run(first, [&](const Head& h) {
    uint8_t b[4];
    if (!read_body(h, b, 4, "DEC_VIDEO_PLAY cmd recv err, cbsize=4")) return false;
    pos = proto::get_le32(b);
    got = true;
    return true;
  });
  if (!got || k >= kPbSlots) return;
  Slot& s = E().slot[k];
  if (!s.rec) return;
  s.stepping = true;
  s.hold = true;
  s.old = vpak_num[k];
  // The wanted position is a sample number, but the search works in whole seconds: at 25 fps both
  // 250 and 260 become second 10 and so reach the same sample.
  const int64_t secs = s.info.rate ? int64_t(pos) * s.info.scale / s.info.rate : 0;
  vpak_num[k] = index_at(s, int64_t(s.info.start_time) + secs);
  // A seek past the end goes to the last key picture.
  const int count = s.rec->sample_count();
  if (count > 0 && vpak_num[k] >= count)
    vpak_num[k] = index_at(s, int64_t(s.info.start_time) + int64_t(count - 1) * s.info.scale / s.info.rate);
  PbSampleHead h;
  if (s.rec->read_head(vpak_num[k], h) != 0)
    con_printf("kif_stream_read first sample error\n");
  else
    s.frame_ts = h.timestamp_ms;
  s.speed_elapse_time = int64_t(s.info.start_time) + secs;
  s.pending = false;
  s.need_key = true;
  pass_for(k, 4);
  // pass_for cleared hold. Setting it again keeps the sought picture on display until cmd_goto_end
  // releases the slot; a paused slot stays still even then, because its running flag is off.
  s.hold = true;
}

void cmd_goto_end(int k) {
  Slot& s = E().slot[k];
  if (!s.rec) return;
  s.stepping = false;
  s.hold = false;
  con_printf("-video recv goto end \n");
  uint8_t z[4] = {};
  dec_write_audio(DEC_AUDIO_GOTO_END, uint16_t(k), z, 4);
}

// Up to 24 equal steps that wait together lead to a single pass, and only a paused slot with room
// in the ring is fed. The bodies are consumed before the channel is checked.
void cmd_step(const Head& first, bool forward) {
  const int k = first.channel;
  int count = 0;
  read_run(first, [&](const Head& h) {
    skip_body(h);
    ++count;
    return true;
  });
  if (k >= kPbSlots) return;
  Slot& s = E().slot[k];
  if (!s.rec || count >= kRunLimit) return;
  if (forward) {
    s.stepping = true;
    if (s.paused && dec_ring_room()) pass_for(k, 4);
    s.stepping = false;
    return;
  }
  if (!s.paused) return;
  // vpak_num names the next sample, so the one on display is one lower. With sample 100 shown, the
  // limit is 100 and the search ends on a sample before it, not on the same picture again.
  s.old = vpak_num[k] - 1;
  s.need_key = true;
  s.pending = false;
  key_before(k, s.old);
  if (dec_ring_room()) pass_for(k, 4);
}

void cmd_output_reset(const Head& h) {
  uint8_t b[dec_output_reset_t::kSize];
  if (!read_body(h, b, sizeof b, "DEC_VIDEO_OUTPUT_RESET cmd recv err")) return;
  const dec_output_reset_t o = dec_output_reset_decode(b);
  dec_drv_output_reset(int(o.resolution), int(o.vga));
  con_printf("xxxxxxxx use_vga = %d, res = %d\n", int(o.vga), int(o.resolution));
  dec_msg_send(COMMUNI_MANAGE_MODULE, REINITIALIZE_OSD, 0, OP_REPLY, 0, 0);
}

// The channel is checked only after the body is consumed, so a bad channel number can't upset the
// stream. Commands without a case, such as DEC_VIDEO_4 and DEC_VIDEO_5 from the manager, are
// skipped by their length.
void dispatch(const Head& h) {
  const int k = h.channel;
  switch (h.cmd) {
    case DEC_VIDEO_PLAY: cmd_play(h); return;
    case DEC_VIDEO_STOP:
      skip_body(h);
      if (k < kPbSlots) cmd_stop(k);
      return;
    case DEC_VIDEO_PAUSE:
      skip_body(h);
      if (k < kPbSlots) cmd_pause(k);
      return;
    case DEC_VIDEO_SPEED: cmd_speed(h); return;
    case DEC_VIDEO_GOTO: cmd_goto(h); return;
    case DEC_VIDEO_GOTO_END:
      skip_body(h);
      if (k < kPbSlots) cmd_goto_end(k);
      return;
    case DEC_VIDEO_STEP_FORWARD: cmd_step(h, true); return;
    case DEC_VIDEO_STEP_BACK: cmd_step(h, false); return;
    case DEC_VIDEO_OUTPUT_RESET: cmd_output_reset(h); return;
    case DEC_AUDIO_LV_START:
    case DEC_AUDIO_LV_STOP:
      skip_body(h);
      con_printf(h.cmd == DEC_AUDIO_LV_START ? "in video DEC_AUDIO_LV_START \n" : "in video DEC_AUDIO_LV_STOP \n");
      dec_write_audio(h.cmd, h.channel);
      return;
    case DEC_SYNC_PLAYBACK_SEARCH:
    case DEC_VIDEO_SYN_STOP:
    case DEC_VIDEO_SYN_PAUSE:
    case DEC_VIDEO_SYN_GOTO:
    case DEC_VIDEO_SYN_SPEED:
    case DEC_VIDEO_SYN_TICK:
    case DEC_VIDEO_SYN_RESEARCH: sync_command(h); return;
    default: skip_body(h); return;  // not acted on
  }
}

void connect_and_register(Engine& e) {
  for (;;) {
    if (e.stop) return;
    const int fd = net::cli_conn(kCapDecPath, kDecMsgReq);
    con_printf("fd_dec_msg=%d\n", fd);
    if (fd >= 0) {
      e.conn.reset(fd);
      break;
    }
    con_printf("fd_dec_msg connect fail\n");
    clk::sleep_ms(100);
  }
  uint8_t reg[dec_cmd_t::kSize];
  dec_cmd_encode({DEC_CMD_VIDEO_REG, 0, 0}, reg);
  while (!e.stop && net::writen(e.conn.get(), reg, sizeof reg) != ssize_t(sizeof reg)) clk::sleep_ms(1);
  // read_run calls try_head without polling first; on a blocking socket that read would stop the
  // whole engine until another command came.
  net::tcp_set_nonblock(1, e.conn.get());
  con_printf("dec registe to fd_dec_msg succ\n");
}

void dec_thr_proc() {
  Engine& e = E();
  set_thread_name("dec_thr_proc");
  con_printf("kiv-pid : dec_thr_proc=%d\n", int(::getpid()));
  connect_and_register(e);
  e.play_mode = 0;
  for (int k = 0; k < kPbSlots; ++k) dec_pb_mmap(k);
  dec_init();
  while (!e.stop && e.conn) {
    if (++e.passes % 500 == 0) con_printf("dec select\n");
    if (!e.next) {
      pollfd p{e.conn.get(), POLLIN, 0};
      // While decoding the poll returns at once, so commands are taken between passes without
      // slowing them. When idle it waits up to about a second, after which the stop flag is looked
      // at again.
      const int r = ::poll(&p, 1, video_dec_play ? 0 : int(clk::host_span_us(1000000) / 1000));
      if (r < 0 && errno != EINTR) con_perror("video dec select fail");
      if (r > 0) {
        // A hang-up with data still waiting isn't the end yet: the heads left are taken first, and
        // the loop ends when none can be read.
        if (p.revents & (POLLHUP | POLLERR)) {
          if (!(p.revents & POLLIN)) break;
        }
        e.next = try_head(e.conn.get());
        if (!e.next && (p.revents & POLLHUP)) break;
      }
    }
    while (e.next) {
      const Head h = *e.next;
      // Cleared before the dispatch, because the handler may put the head it read ahead into the
      // same place; this loop then runs it next.
      e.next.reset();
      dispatch(h);
    }
    if (video_dec_play) {
      dec_display_on(true);
      // A full ring puts off decoding, not commands: after 10 ms the loop starts again at the
      // socket.
      if (!dec_ring_room()) {
        clk::sleep_ms(10);
        continue;
      }
      if (decode_pass() < 0) con_printf("gm8180_decoder failed!\n");
      dec_ring_advance();
      if (e.play_mode == 2) sync_step_done();
    }
  }
}

}  // namespace eng

using namespace eng;

int dec_engine_start() {
  Engine& e = E();
  // A second start while the thread exists succeeds without making another. The stop flag is
  // cleared before the thread is created, since its connect loop reads it first.
  if (e.thread.joinable()) return 0;
  e.stop = false;
  try {
    e.thread = std::thread(dec_thr_proc);
  } catch (...) {
    return -1;
  }
  return 0;
}

void dec_engine_stop() {
  Engine& e = E();
  e.stop = true;
  // The shutdown wakes a thread waiting in poll, while the descriptor itself is closed after the
  // join, so its number can't be reused under the running thread.
  if (e.conn) ::shutdown(e.conn.get(), SHUT_RDWR);
  if (e.thread.joinable()) e.thread.join();
  // The slots belong to the engine thread, so they are touched after it has ended. Closing comes
  // before the reset to fresh slots, or the disk users would never be given back.
  for (int k = 0; k < kPbSlots; ++k) channel_close(k);
  sync_reset();
  for (Slot& s : e.slot) s = Slot{};
  e.conn.reset();
  e.next.reset();
  e.play_mode = 0;
  e.channel_cnt = 0;
}

}  // namespace kiv::local
