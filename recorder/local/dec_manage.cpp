#include "local/dec_manage.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "core/config_sections.h"
#include "core/module.h"
#include "core/systimer.h"
#include "local/fchip_audio.h"
#include "local/pb_source.h"
#include "local/sync_source.h"
#include "net/net_src/net_tcp.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "protocol/dec_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/playback_cmd.h"

namespace kiv::local {

std::atomic<int> pb_audio_ch{0};
std::atomic<int> vpak_num[8] = {};

using namespace proto;

namespace {

using core::ModuleMsg;
constexpr int kChannels = 8;

// What may wait for a decoder thread beyond what its connection holds: a
// dozen of the largest records, hundreds of the usual 8-byte ones.
constexpr size_t kOutboxBytes = 4096;

// A connection of "/tmp/cap_dec" as the writers see it. The manager, its
// timers' commands and the video engine all write to the decoder threads,
// and none of them ever waits for a thread to read: a record goes out at
// once as far as the connection takes it, the rest waits in the
// connection's outbox, which the manager's receive thread flushes when the
// connection has room again. A thread whose connection and outbox are both
// full is stalled: its records are dropped until it takes again, so a
// thread that stops reading holds up nothing but the records meant for it.
// Shared with the writers: one that closes while a record is being written
// closes after it.
struct DecConn {
  explicit DecConn(int fd) : fd(fd) {}
  UniqueFd fd;
  std::mutex send;           // the outbox and the two words below
  std::vector<uint8_t> out;  // whole records, but the first may be begun
  bool flushing = false;     // the receive thread waits for room
  bool stalled = false;      // a record found the outbox full
  unsigned dropped = 0;      // records dropped since
};

struct Manager {
  std::unique_ptr<core::Module> mod;
  std::mutex lock;  // guards the state for views and which connection is whose
  uint8_t mode = PB_MODE_NULL;
  uint32_t chn_state[kChannels] = {};
  int play_count = 0;
  int counted[kChannels] = {};
  int first_sample[kChannels] = {}, sample_count[kChannels] = {};
  uint8_t disk[kChannels] = {};
  bool audio_ch_changed = false;
  PbStreamInfo info[kChannels];
  int progress_timer = -1;
  int tick_timer = -1;
  UniqueFd listen;
  // The two connections of "/tmp/cap_dec"; shared with the writers, so that
  // one that closes while a record is being written closes after it.
  std::shared_ptr<DecConn> client[2];
  std::shared_ptr<DecConn> video, audio;  // which client registered as what
  // Who asked for the time playback under way: the engine answers it once
  // it has searched the record index.
  uint16_t time_play_src = COMMUNI_MANAGE_MODULE;
  uint32_t time_play_seq = 0, time_play_param = 0;
};

Manager& G() {
  static Manager* m = new Manager;
  return *m;
}

void set_audio_channel(int ch) {
  pb_audio_ch = ch;
  if (pb_source().set_audio_channel) pb_source().set_audio_channel(ch);
}

void flush_outbox(const std::weak_ptr<DecConn>& weak, const char* name);

enum class Sent { Nothing, Some, Failed };

// Sends what the connection takes of the outbox. Under `c.send`. A
// connection that fails (its thread no longer reads it) loses what waits,
// so that nobody waits for room on it; its end is seen by the receive loop.
Sent send_outbox(DecConn& c) {
  size_t done = 0;
  while (done < c.out.size()) {
    const ssize_t w = ::send(c.fd.get(), c.out.data() + done, c.out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      done += size_t(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.out.clear();
      return Sent::Failed;
    } else {
      break;
    }
  }
  c.out.erase(c.out.begin(), c.out.begin() + ptrdiff_t(done));
  return done > 0 ? Sent::Some : Sent::Nothing;
}

// After a send: a stalled thread that took something takes again, and the
// receive thread waits for room exactly while the outbox holds something.
// Under `c.send`.
void after_send(const std::shared_ptr<DecConn>& c, const char* name, bool took) {
  if (took && c->stalled) {
    con_printf("playback: the %s thread takes its commands again (%u dropped)\n", name, c->dropped);
    c->stalled = false;
    c->dropped = 0;
  }
  const bool wait = !c->out.empty();
  if (wait == c->flushing || !G().mod) return;
  c->flushing = wait;
  if (!wait) {
    G().mod->on_writable(c->fd.get(), nullptr);
    return;
  }
  std::weak_ptr<DecConn> weak = c;
  G().mod->on_writable(c->fd.get(), [weak, name](int) { flush_outbox(weak, name); });
}

// The receive thread: the connection has room for what waits.
void flush_outbox(const std::weak_ptr<DecConn>& weak, const char* name) {
  const std::shared_ptr<DecConn> c = weak.lock();
  if (!c) return;
  std::lock_guard<std::mutex> lk(c->send);
  after_send(c, name, send_outbox(*c) == Sent::Some);
}

// Queues one whole record behind what waits and sends what the connection
// takes; never waits. A record that finds the outbox full is dropped, and
// so is every next one until the thread takes again. A record begun is
// always finished (the stream never leaves step) while the connection
// works.
bool put_record(const std::shared_ptr<DecConn>& c, const char* name, const uint8_t* buf, size_t n, uint16_t cmd) {
  std::lock_guard<std::mutex> lk(c->send);
  if (c->stalled || c->out.size() + n > kOutboxBytes) {
    if (!c->stalled) {
      con_printf("playback: the %s thread takes no commands, cmd %u and the next ones dropped\n", name, cmd);
      c->stalled = true;
    }
    if (++c->dropped % 100 == 0) con_printf("playback: %u commands for the %s thread dropped\n", c->dropped, name);
    return false;
  }
  c->out.insert(c->out.end(), buf, buf + n);
  const Sent sent = send_outbox(*c);
  after_send(c, name, sent == Sent::Some);
  return sent != Sent::Failed;
}

int write_cmd(bool video, uint16_t cmd, uint16_t channel, const void* body, uint32_t len) {
  Manager& g = G();
  if (len > 256) return -1;
  uint8_t buf[8 + 256];
  proto::put_le16(buf, cmd);
  proto::put_le16(buf + 2, channel);
  proto::put_le32(buf + 4, len);
  if (len) std::memcpy(buf + 8, body, len);
  std::shared_ptr<DecConn> conn;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    conn = video ? g.video : g.audio;
  }
  // A command for a thread that has not registered is dropped.
  if (!conn) return -1;
  return put_record(conn, video ? "video" : "audio", buf, 8 + len, cmd) ? 0 : -1;
}

// Answers go back with the request's sequence: the network server finds
// the user who asked by it.
int reply_u32(const ModuleMsg& m, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  return G().mod->reply(m, 0, b, 4);
}

int answer(const ModuleMsg& m) { return G().mod->reply(m, 0); }

void refuse_play(const ModuleMsg& m, uint16_t ch, uint32_t code) {
  G().mod->send(COMMUNI_MANAGE_MODULE, m.head.seq, DEC_PLAYBACK_PLAY, 0, OP_REPLY, ch, code);
}

bool file_playing(int ch) {
  Manager& g = G();
  return ch >= 0 && ch < kChannels && (g.chn_state[ch] & PB_CHN_PLAYING) && g.mode == PB_MODE_FILE;
}

int progress_timer_fn(intptr_t) {
  dec_msg_send(proto::DEC_MANAGE_MODULE, DEC_PLAYBACK_PROGRESS, 0, 4, 0, 0);
  return 1;
}

// A timer of the manager that runs every second: allocated on first use,
// reloaded after.
void every_second(int& timer, core::SysTimerFn fn) {
  if (timer < 0) {
    timer = core::trSysTimerAlloc(fn, 0, 1000);
    if (timer >= 0) core::trSysTimerStart(timer, 1, 0);
    else con_printf("playback: no timer for the second's report, none is sent\n");
  } else {
    core::trSysTimerSetPeriod(timer, 1000);
  }
}

uint32_t u32_at(const ModuleMsg& m, size_t off) { return m.size >= off + 4 ? proto::get_le32(m.body + off) : 0; }

// ---- file playback ----

void on_play(const ModuleMsg& m) {
  Manager& g = G();
  con_printf("DEC_PLAYBACK_PLAY\n");
  // A body too short to name the recording is refused.
  if (m.size < kDecPlayReqMin) {
    refuse_play(m, m.head.cmd.channel, DEC_ERROR_REFUSED);
    return;
  }
  const uint8_t location = m.body[0];
  const int ch = m.body[1];
  const uint32_t slot_id = proto::get_le32(m.body + 4);
  if (ch >= kChannels || (g.chn_state[ch] & PB_CHN_PLAYING) || g.mode == PB_MODE_TIME) {
    refuse_play(m, uint16_t(ch), DEC_ERROR_REFUSED);
    return;
  }
  const int disk = location >> 4, part = location & 0x0f;
  const PbSource& src = pb_source();
  if (!src.partition_prepare || src.partition_prepare(disk, part) == -1) {
    refuse_play(m, uint16_t(ch), DEC_ERROR_REFUSED);
    return;
  }
  g.disk[ch] = uint8_t(disk);
  std::string name;
  std::unique_ptr<PbRecording> rec = src.open ? src.open(disk, part, slot_id, &name) : nullptr;
  if (!rec) {
    refuse_play(m, uint16_t(ch), DEC_ERROR_REFUSED);
    return;
  }
  const bool first = g.play_count == 0;
  ++g.play_count;
  g.counted[ch] = 1;
  if (g.play_count > kChannels) {
    refuse_play(m, uint16_t(ch), DEC_ERROR_TOO_MANY);
    g.play_count -= g.counted[ch];
    g.counted[ch] = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g.lock);
    g.chn_state[ch] |= PB_CHN_PLAYING;
    g.info[ch] = rec->info();
    const int f = rec->time_to_index(g.info[ch].start_time, true);
    g.first_sample[ch] = f < 0 ? 0 : f;
    g.sample_count[ch] = rec->sample_count();
  }
  uint8_t count[4];
  proto::put_le32(count, uint32_t(g.sample_count[ch] - g.first_sample[ch] + 1));
  g.mod->send(m.head.srcModule, m.head.seq, DEC_PLAYBACK_PLAY, m.head.cmd.param, OP_REPLY, uint16_t(ch), 0, count, 4);
  g.chn_state[ch] &= ~(PB_CHN_PAUSED | PB_CHN_SEEKING);
  if (first) every_second(g.progress_timer, progress_timer_fn);
  g.mode = PB_MODE_FILE;
  uint8_t body[8] = {location, 0, uint8_t(ch), m.body[8], 0, 0, 0, 0};
  proto::put_le32(body + 4, slot_id);
  dec_write_video(DEC_VIDEO_PLAY, uint16_t(ch), body, 8);
  set_audio_channel(ch);
}

void stop_channel(int ch) {
  Manager& g = G();
  {
    std::lock_guard<std::mutex> lk(g.lock);
    g.chn_state[ch] = 0;
  }
  dec_write_video(DEC_VIDEO_STOP, uint16_t(ch));
  dec_write_audio(DEC_AUDIO_STOP, uint16_t(ch));
}

void on_stop(const ModuleMsg& m) {
  Manager& g = G();
  const int ch = m.head.cmd.channel;
  if (!file_playing(ch)) return;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    g.chn_state[ch] = 0;
  }
  if (m.head.srcModule == proto::DEC_MANAGE_MODULE) {
    uint8_t b[4];
    proto::put_le32(b, uint32_t(g.sample_count[ch] - g.first_sample[ch]));
    g.mod->send(proto::COMMUNI_MANAGE_MODULE, 0, DEC_PLAYBACK_PROGRESS, m.head.cmd.param, proto::OP_REPLY,
                uint16_t(ch), 0, b, 4);
    g.mod->send(proto::COMMUNI_MANAGE_MODULE, 0, DEC_PLAYBACK_END, 0, proto::OP_START, uint16_t(ch), 0);
  }
  dec_write_video(DEC_VIDEO_STOP, uint16_t(ch));
  dec_write_audio(DEC_AUDIO_STOP, uint16_t(ch));
  g.play_count -= g.counted[ch];
  g.counted[ch] = 0;
  if (g.play_count <= 0) {
    g.play_count = 0;
    g.mode = PB_MODE_NULL;
  }
}

void on_pause(const ModuleMsg& m) {
  Manager& g = G();
  const int ch = m.head.cmd.channel;
  if (g.mode != PB_MODE_FILE || ch >= kChannels) return;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    g.chn_state[ch] ^= PB_CHN_PAUSED;
  }
  dec_write_video(DEC_VIDEO_PAUSE, uint16_t(ch));
  dec_write_audio(DEC_AUDIO_PAUSE, uint16_t(ch));
}

void on_4_5(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (!file_playing(ch)) return;
  dec_write_video(m.head.cmd.cmdTag == DEC_PLAYBACK_4 ? DEC_VIDEO_4 : DEC_VIDEO_5, uint16_t(ch));
  answer(m);
}

void on_speed(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (!file_playing(ch) || m.size < 4) return;
  answer(m);
  uint8_t b[4];
  proto::put_le32(b, u32_at(m, 0));
  dec_write_video(DEC_VIDEO_SPEED, uint16_t(ch), b, 4);
}

void on_goto(const ModuleMsg& m) {
  Manager& g = G();
  const int ch = m.head.cmd.channel;
  if (!file_playing(ch)) return;
  if (m.head.cmd.operateType == proto::OP_START) {
    if (m.size < 4) return;
    {
      std::lock_guard<std::mutex> lk(g.lock);
      g.chn_state[ch] |= PB_CHN_SEEKING;
    }
    uint8_t b[4];
    proto::put_le32(b, u32_at(m, 0));
    dec_write_video(DEC_VIDEO_GOTO, uint16_t(ch), b, 4);
  } else if (m.head.cmd.operateType == proto::OP_STOP && (g.chn_state[ch] & PB_CHN_SEEKING)) {
    dec_write_video(DEC_VIDEO_GOTO_END, uint16_t(ch));
    std::lock_guard<std::mutex> lk(g.lock);
    g.chn_state[ch] &= ~PB_CHN_SEEKING;
  }
}

void on_progress(const ModuleMsg& m) {
  Manager& g = G();
  if (g.mode != PB_MODE_FILE) return;
  const int ch = pb_audio_ch;
  if (ch < 0 || ch >= kChannels) return;
  const bool plays = g.chn_state[ch] & PB_CHN_PLAYING;
  if (!plays && !g.audio_ch_changed) return;
  const int diff = vpak_num[ch] - g.first_sample[ch];
  uint8_t b[4];
  proto::put_le32(b, uint32_t(diff));
  g.mod->send(proto::COMMUNI_MANAGE_MODULE, 0, DEC_PLAYBACK_PROGRESS, m.head.cmd.param, proto::OP_REPLY,
              uint16_t(ch), 0, b, 4);
  if (plays) {
    const PbStreamInfo& i = g.info[ch];
    if (i.rate != 0)
      con_printf("ch=%d, sample_diff=%d, time_diff=%d\n", ch, diff,
                 int(int64_t(i.scale) * diff * 1000 / int64_t(i.rate)));
    else
      con_printf("ch=%d, sample_diff=%d, stream rate 0\n", ch, diff);
  }
  g.audio_ch_changed = false;
}

void on_volume(const ModuleMsg& m) {
  const uint16_t op = m.head.cmd.operateType;
  if (op == proto::OP_SET) {
    answer(m);
    const int v = int(u32_at(m, 0));
    con_printf("3volume=%d\n", v);
    fchip_audio_volume_set(v);
  } else if (op == proto::OP_GET) {
    proto::cfg_output_t o;
    core::cfg_get_output(&o);
    fchip_audio_playback_enable(1);
    reply_u32(m, o.volume);
  }
}

void on_mute(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (m.head.cmd.operateType == proto::OP_START) {
    con_printf("audio mute------\n");
    dec_write_audio(DEC_AUDIO_MUTE, uint16_t(ch));
  } else if (m.head.cmd.operateType == proto::OP_STOP) {
    con_printf("audio mute cancel\n");
    dec_write_audio(DEC_AUDIO_MUTE_CANCEL, uint16_t(ch));
  }
}

void on_audio_channel(const ModuleMsg& m) {
  Manager& g = G();
  const int ch = m.head.cmd.channel;
  // Only a channel that exists is taken (it indexes the slots elsewhere).
  if (ch >= kChannels) return;
  set_audio_channel(ch);
  if (g.mode != PB_MODE_FILE && g.mode != PB_MODE_TIME) return;
  g.audio_ch_changed = true;
  dec_write_audio(DEC_AUDIO_CHANNEL, uint16_t(ch));
}

void on_step(const ModuleMsg& m) {
  const int ch = pb_audio_ch;
  if (!file_playing(ch)) return;
  dec_write_video(m.head.cmd.cmdTag == DEC_PLAYBACK_STEP_FORWARD ? DEC_VIDEO_STEP_FORWARD : DEC_VIDEO_STEP_BACK,
                  uint16_t(ch));
}

void on_audio_preview(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (ch >= kChannels) return;
  con_printf("+++++++ AUDIO_PREVIEW_CONTRL\n");
  dec_write_video(m.head.cmd.operateType == OP_START ? DEC_AUDIO_LV_START : DEC_AUDIO_LV_STOP, uint16_t(ch));
}

void stop_everything() {
  Manager& g = G();
  if (g.mode == PB_MODE_FILE) {
    for (int ch = 0; ch < kChannels; ++ch) {
      if (!(g.chn_state[ch] & PB_CHN_PLAYING)) continue;
      stop_channel(ch);
      --g.play_count;
      g.counted[ch] = 0;
    }
    g.play_count = std::max(g.play_count, 0);
  } else if (g.mode == PB_MODE_TIME) {
    {
      std::lock_guard<std::mutex> lk(g.lock);
      for (uint32_t& s : g.chn_state) s = 0;
    }
    con_printf("stop all: DEC_TIME_PLAYBACK_STOP\n");
    dec_write_video(DEC_VIDEO_SYN_STOP, 0);
    con_printf("send DEC_VIDEO_SYN_STOP\n");
  }
  g.mode = PB_MODE_NULL;
}

// ---- time playback ----

constexpr size_t kTimeReqSize = timepb_req_t::kSize;

int timepb_timer_fn(intptr_t) {
  dec_msg_send(proto::DEC_MANAGE_MODULE, DEC_TIME_PLAYBACK_TICK, 0, 4, 0, 0);
  return 1;
}

void refuse_time_play(const ModuleMsg& m) {
  G().mod->send(COMMUNI_MANAGE_MODULE, m.head.seq, DEC_TIME_PLAYBACK_PLAY, 0, OP_REPLY, 0, DEC_ERROR_REFUSED);
}

// A channel mask of 0 asks for the default request: up to now, channels
// 0-3, every record type. false when the record index is empty.
bool default_request(uint8_t* req, bool with_start) {
  if (proto::get_le32(req + 8) != 0) return true;
  const uint32_t now = uint32_t(clk::now());
  proto::put_le32(req + 4, now);
  proto::put_le32(req + 8, 15);
  req[12] = 0xff;
  if (!with_start) return true;
  const std::vector<SyncEntry> index = sync_source().index ? sync_source().index() : std::vector<SyncEntry>{};
  if (index.empty()) {
    con_printf("time playback: the record index is empty\n");
    return false;
  }
  uint32_t start = index.back().start;
  con_printf("rec_index[%d].startTime = %d\n", int(index.size()) - 1, int(start));
  if (start >= now) start = now - 60;
  proto::put_le32(req, start);
  return true;
}

void on_time_play(const ModuleMsg& m) {
  Manager& g = G();
  con_printf("DEC_TIME_PLAYBACK_PLAY\n");
  const PbSource& src = pb_source();
  uint8_t req[kTimeReqSize] = {};
  // A body too short for a request, or a default request with nothing
  // recorded, is refused as while busy.
  if (g.mode != PB_MODE_NULL || !src.rec_ready || !src.rec_ready() || m.size < kTimeReqSize) {
    refuse_time_play(m);
    return;
  }
  std::memcpy(req, m.body, kTimeReqSize);
  if (!default_request(req, true)) {
    refuse_time_play(m);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g.lock);
    for (uint32_t& s : g.chn_state) s = PB_CHN_PLAYING;
    g.time_play_src = m.head.srcModule;
    g.time_play_seq = m.head.seq;
    g.time_play_param = m.head.cmd.param;
  }
  con_printf("audio mute\n");
  every_second(g.tick_timer, timepb_timer_fn);
  g.mode = PB_MODE_TIME;
  dec_write_video(DEC_SYNC_PLAYBACK_SEARCH, 0, req, kTimeReqSize);
}

void on_time_stop(const ModuleMsg& m) {
  Manager& g = G();
  if (g.mode != PB_MODE_TIME) return;
  con_printf("DEC_TIME_PLAYBACK_STOP\n");
  {
    std::lock_guard<std::mutex> lk(g.lock);
    g.mode = PB_MODE_NULL;
    for (uint32_t& s : g.chn_state) s = 0;
  }
  if (m.head.srcModule != proto::DEC_MANAGE_MODULE) {
    dec_write_video(DEC_VIDEO_SYN_STOP, 0);
    con_printf("send DEC_VIDEO_SYN_STOP\n");
  } else {
    g.mod->send(proto::COMMUNI_MANAGE_MODULE, 0, DEC_TIME_PLAYBACK_END, 0, proto::OP_START, 0, 0);
  }
}

void on_time_pause(const ModuleMsg&) {
  Manager& g = G();
  if (g.mode != PB_MODE_TIME) return;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    for (uint32_t& s : g.chn_state) s ^= PB_CHN_PAUSED;
  }
  con_printf("send DEC_VIDEO_SYN_PAUSE\n");
  dec_write_video(DEC_VIDEO_SYN_PAUSE, 0);
  dec_write_audio(DEC_AUDIO_SYN_PAUSE, 0);
}

void on_time_speed(const ModuleMsg& m) {
  Manager& g = G();
  if (g.mode != PB_MODE_TIME || m.size < 4) return;
  for (uint32_t s : g.chn_state)
    if (!(s & PB_CHN_PLAYING)) return;
  g.mod->send(m.head.srcModule, m.head.seq, DEC_PLAYBACK_SPEED, m.head.cmd.param, OP_REPLY, 0, 0);
  uint8_t b[4];
  proto::put_le32(b, u32_at(m, 0));
  dec_write_video(DEC_VIDEO_SYN_SPEED, 0, b, 4);
}

void on_time_goto(const ModuleMsg& m) {
  Manager& g = G();
  if (g.mode != PB_MODE_TIME || m.size < kTimeReqSize) return;
  uint8_t req[kTimeReqSize];
  std::memcpy(req, m.body, kTimeReqSize);
  default_request(req, false);
  dec_write_video(DEC_VIDEO_SYN_GOTO, 0, req, kTimeReqSize);
}

void on_output_reset(const ModuleMsg& m) {
  stop_everything();
  // A short body is not an output description: the display stays as it is.
  if (m.size < dec_output_reset_t::kSize) return;
  uint8_t b[dec_output_reset_t::kSize];
  dec_output_reset_encode(dec_output_reset_decode(m.body), b);
  dec_write_video(DEC_VIDEO_OUTPUT_RESET, 0, b, sizeof b);
}

// ---- the decoder channel ----

void on_client(int fd);

void on_listen(int fd) {
  Manager& g = G();
  const int c = net::serv_accept(fd, nullptr);
  // A failed accept or a third connection closes that connection only.
  if (c < 0) {
    con_printf("accept cap_enc fail\n");
    return;
  }
  for (int i = 0; i < 2; ++i) {
    if (g.client[i]) continue;
    g.client[i] = std::make_shared<DecConn>(c);
    con_printf("dec[%d] connected,fd=%d\n", i, c);
    g.mod->watch(c, on_client);
    return;
  }
  con_printf("CAN NOT CONNECT DEC!\n");
  ::close(c);
}

void on_client(int fd) {
  Manager& g = G();
  uint8_t h[8];
  // One read of the 8 bytes; a part of a record is dropped (a client that
  // sends half a record and goes quiet never holds the module's thread).
  const ssize_t r = ::recv(fd, h, sizeof h, MSG_DONTWAIT);
  if (r > 0 && r < ssize_t(sizeof h)) return;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (r != ssize_t(sizeof h)) {
    // The thread's connection closed: its slot is free again.
    g.mod->unwatch(fd);
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.video && g.video->fd.get() == fd) g.video.reset();
    if (g.audio && g.audio->fd.get() == fd) g.audio.reset();
    for (std::shared_ptr<DecConn>& c : g.client)
      if (c && c->fd.get() == fd) c.reset();
    return;
  }
  const uint16_t cmd = proto::get_le16(h);
  std::lock_guard<std::mutex> lk(g.lock);
  std::shared_ptr<DecConn> conn;
  for (const std::shared_ptr<DecConn>& c : g.client)
    if (c && c->fd.get() == fd) conn = c;
  if (cmd == DEC_CMD_VIDEO_REG) {
    con_printf("recv DEC_CMD_VIDEO_REG\n");
    g.video = conn;
  } else if (cmd == DEC_CMD_AUDIO_REG) {
    con_printf("recv DEC_CMD_AUDIO_REG\n");
    g.audio = conn;
  }
}

}  // namespace

int dec_msg_send(uint16_t dst, uint32_t cmdTag, uint32_t param, uint16_t op, uint16_t channel, uint32_t code,
                 const void* body, uint32_t len) {
  Manager& g = G();
  if (!g.mod) return -1;
  return g.mod->send(dst, 0, cmdTag, param, op, channel, code, body, len);
}

int dec_answer_time_play(uint32_t code, const void* body, uint32_t len) {
  Manager& g = G();
  if (!g.mod) return -1;
  uint16_t dst;
  uint32_t seq, param;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    dst = g.time_play_src;
    seq = g.time_play_seq;
    param = g.time_play_param;
  }
  return g.mod->send(dst, seq, DEC_TIME_PLAYBACK_PLAY, code == 0 ? param : 0, OP_REPLY, 0, code, body, len);
}

void dec_send_buzzer() {
  uint8_t body[8];
  proto::put_le32(body, 1);
  proto::put_le32(body + 4, 7);
  dec_msg_send(proto::ALARM_MODULE, proto::ALARM_CMD_BUZZER, 0, 4, 0, 0, body, sizeof body);
}

int dec_write_video(uint16_t cmd, uint16_t channel, const void* body, uint32_t len) {
  return write_cmd(true, cmd, channel, body, len);
}

int dec_write_audio(uint16_t cmd, uint16_t channel, const void* body, uint32_t len) {
  return write_cmd(false, cmd, channel, body, len);
}

int dec_manage_module_init() {
  Manager& g = G();
  g.mode = PB_MODE_NULL;
  for (uint32_t& s : g.chn_state) s = 0;
  set_audio_channel(0);
  core::ModuleConfig cfg;
  cfg.id = proto::DEC_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_gm8180dec";
  cfg.buffer_size = kDecRecvBuffer;
  cfg.thread_name = "dec_msg_recv";
  cfg.register_ack = "DEC_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to playback, module id %d!\n";
  cfg.bad_body = "pb Invalid msg body len %d, cbSize = %d!\n";
  g.mod = std::make_unique<core::Module>(cfg);
  core::Module& m = *g.mod;
  m.on(DEC_PLAYBACK_PLAY, on_play);
  m.on(DEC_PLAYBACK_STOP, on_stop);
  m.on(DEC_PLAYBACK_PAUSE, on_pause);
  m.on(DEC_PLAYBACK_4, on_4_5);
  m.on(DEC_PLAYBACK_5, on_4_5);
  m.on(DEC_PLAYBACK_SPEED, on_speed);
  m.on(DEC_PLAYBACK_GOTO, on_goto);
  m.on(DEC_PLAYBACK_PROGRESS, on_progress);
  m.on(DEC_PLAYBACK_VOLUME, on_volume);
  m.on(DEC_PLAYBACK_MUTE, on_mute);
  m.on(DEC_PLAYBACK_AUDIO_CHANNEL, on_audio_channel);
  m.on(DEC_PLAYBACK_STEP_FORWARD, on_step);
  m.on(DEC_PLAYBACK_STEP_BACK, on_step);
  m.on(AUDIO_PREVIEW_CONTRL, on_audio_preview);
  m.on(DEC_PLAYBACK_OUTPUT_RESET, on_output_reset);
  m.on(DEC_PLAYBACK_STOP_ALL, [](const ModuleMsg&) { stop_everything(); });
  m.on(DEC_TIME_PLAYBACK_PLAY, on_time_play);
  m.on(DEC_TIME_PLAYBACK_STOP, on_time_stop);
  m.on(DEC_TIME_PLAYBACK_PAUSE, on_time_pause);
  m.on(DEC_TIME_PLAYBACK_SPEED, on_time_speed);
  m.on(DEC_TIME_PLAYBACK_GOTO, on_time_goto);
  m.on(DEC_TIME_PLAYBACK_TICK, [](const ModuleMsg&) {
    if (G().mode == PB_MODE_TIME) dec_write_video(DEC_VIDEO_SYN_TICK, 0);
  });
  m.on(DEC_PLAYBACK_INDEX_UPDATE, [](const ModuleMsg&) {
    if (G().mode == PB_MODE_TIME) dec_write_video(DEC_VIDEO_SYN_RESEARCH, 0);
  });
  const int lfd = net::serv_listen(kCapDecPath);
  if (lfd < 0) {
    con_printf("DEC server listen fail\n");
  } else {
    g.listen.reset(lfd);
    con_printf("dec server listen fd=%d\n", lfd);
    m.watch(lfd, on_listen);
  }
  if (m.connect() != 0) return -1;
  if (m.start() != 0) {
    con_printf("create thread pthrPtzModule error!\n");
    return -1;
  }
  return 0;
}

void dec_manage_module_stop() {
  Manager& g = G();
  if (g.mod) g.mod->stop();
  std::lock_guard<std::mutex> lk(g.lock);
  g.video.reset();
  g.audio.reset();
  for (std::shared_ptr<DecConn>& c : g.client) c.reset();
  g.listen.reset();
}

DecManageView dec_manage_view() {
  Manager& g = G();
  std::lock_guard<std::mutex> lk(g.lock);
  DecManageView v;
  v.mode = g.mode;
  for (int i = 0; i < kChannels; ++i) {
    v.chn_state[i] = g.chn_state[i];
    v.first_sample[i] = g.first_sample[i];
    v.sample_count[i] = g.sample_count[i];
  }
  v.play_count = g.play_count;
  v.audio_ch = pb_audio_ch;
  v.video_registered = g.video != nullptr;
  v.audio_registered = g.audio != nullptr;
  return v;
}

namespace {
PbSource g_source;
}
void pb_source_set(const PbSource& s) { g_source = s; }
const PbSource& pb_source() { return g_source; }

}  // namespace kiv::local
