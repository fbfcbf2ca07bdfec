#include "media/audio_dec.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "board/oss.h"
#include "core/config_sections.h"
#include "media/adpcm.h"
#include "media/audio_cap.h"
#include "media/kif.h"
#include "media/rec_index.h"
#include "media/ts_index.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/dec_cmd.h"

namespace kiv::media {

namespace {

using namespace proto;

constexpr int kConnectPauseMs = 100;
constexpr int kOpenTries = 30;
constexpr int kOpenPauseMs = 200;
constexpr int kSelectMs = 2;
// Commands that wait are taken before the next block for at most this long,
// about half a block: the device still holds several blocks, so a flood of
// commands leaves the sound going.
constexpr int kTakeMs = 30;
// The rest of a record that has begun to arrive comes within this time.
constexpr int kRecordRestMs = 200;
constexpr int kSampleBytes = int(kKifSampleHeaderSize) + kAdpcmBlockBytes;  // 264
constexpr uint32_t kSyncAheadMs = 800;
constexpr uint32_t kSyncLagMs = 200;
constexpr int kSyncCatchUp = 3;

struct Slot {
  bool playing = false;
  bool paused = false;
  uint32_t speed = kAudioNormalSpeed;
  kif_file* file = nullptr;
  kif_stream* stream = nullptr;
  kif_stream_info info;
  uint8_t location = 0;
  uint32_t slot_id = 0;
  int sample_num = 0;
  int sample_count = 0;
  uint32_t first_ts = 0;
  uint8_t sample[kSampleBytes] = {};
};

struct Cmd {
  dec_cmd_t head;
  std::vector<uint8_t> body;
};

struct AudioDec {
  std::mutex life;
  std::thread thread;
  std::atomic<bool> stop{false};
  UniqueFd wake_rd, wake_wr;

  // The thread's state; `lock` is held while a command or the output step
  // changes it (never across the device write), so tests may look at it.
  std::mutex lock;
  UniqueFd conn;
  board::DevFd dev;
  Slot slot[kAudioDecSlots];
  int mode = 0;
  bool started = false;
  bool muted = false;
  std::atomic<bool> registered{false};
  std::atomic<bool> device_ready{false};
  int volume = -1;
  int slot_count = 0;
  uint8_t out[kAudioOutBlockBytes] = {};
  uint64_t decoded_blocks = 0, silence_blocks = 0, commands = 0, dropped = 0;
  std::optional<Cmd> next;  // a command read ahead (15 and 33 collapse repeats)
};

AudioDec& D() {
  static AudioDec* d = new AudioDec;
  return *d;
}

audio_chip_ops g_chip;
std::mutex g_chip_lock;
std::atomic<uint32_t> g_aframe_ts[kAudioDecSlots] = {};
std::atomic<uint32_t> g_sync_ts{0};

audio_chip_ops chip() {
  std::lock_guard<std::mutex> lk(g_chip_lock);
  return g_chip;
}
void chip_live(int c) {
  if (auto f = chip().live_select) f(c);
}
void chip_volume(int v) {
  if (auto f = chip().volume_set) f(v);
}
void chip_output(int on) {
  if (auto f = chip().output_enable) f(on);
}
void chip_playback(int on) {
  if (auto f = chip().playback_enable) f(on);
}

int heard_slot() { return audio_pb_links().pb_audio_ch.load(); }

// ---- the decoder channel ------------------------------------------------------

// Reads n bytes from the non-blocking connection, waiting at most
// kRecordRestMs for bytes still on their way. The count read; -1 at end of
// file or on an error before anything came.
ssize_t read_rest(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  const int64_t deadline = clk::monotonic_us() + int64_t(kRecordRestMs) * 1000;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += size_t(r);
      continue;
    }
    if (r == 0) return got ? ssize_t(got) : -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return got ? ssize_t(got) : -1;
    const int64_t left_us = deadline - clk::monotonic_us();
    if (left_us <= 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, int(clk::host_span_us(left_us) / 1000) + 1);
  }
  return ssize_t(got);
}

enum class Read { Nothing, Got, Dropped, Closed };

const char* recv_err_text(uint16_t cmd) {
  return cmd == DEC_AUDIO_SYN_GOTO ? "DEC_AUDIO_SYN_GOTO cmd recv err" : "DEC_audio_PLAY cmd recv err";
}

// One command from the connection, if one has come.
Read read_cmd(AudioDec& d, Cmd& c) {
  const int fd = d.conn.get();
  uint8_t h[dec_cmd_t::kSize];
  ssize_t r = ::read(fd, h, 1);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Nothing;
  if (r <= 0) return Read::Closed;
  if (read_rest(fd, h + 1, sizeof h - 1) != ssize_t(sizeof h - 1)) {
    // A head cut short leaves the stream out of step: connect again.
    con_printf("audio dec: command head cut short\n");
    return Read::Closed;
  }
  c.head = dec_cmd_decode(h);
  c.body.clear();
  if (c.head.length > kAudioBodyMax) {
    // Longer than any command's body: read away and refused.
    std::vector<uint8_t> sink(c.head.length < 65536 ? c.head.length : 65536);
    uint32_t left = c.head.length;
    while (left > 0) {
      const size_t n = left < sink.size() ? left : sink.size();
      if (read_rest(fd, sink.data(), n) != ssize_t(n)) return Read::Closed;
      left -= uint32_t(n);
    }
    con_printf("audio dec: cmd %u body of %u bytes refused\n", c.head.cmd, c.head.length);
    ++d.dropped;
    return Read::Dropped;
  }
  c.body.resize(c.head.length);
  if (c.head.length > 0 && read_rest(fd, c.body.data(), c.body.size()) != ssize_t(c.body.size())) {
    con_printf("%s\n", recv_err_text(c.head.cmd));
    ++d.dropped;
    return Read::Closed;
  }
  return Read::Got;
}

// Connects to the decoder channel and registers, retrying every 100 ms.
bool dec_connect(AudioDec& d) {
  d.registered = false;
  // The attempts go on every 100 ms; the console hears of the first one and
  // of every 600th (a minute), so a missing playback manager does not flood it.
  for (unsigned attempt = 0; !d.stop; ++attempt) {
    int fd = net::cli_conn(kCapDecPath, kAuDecReqPath);
    const bool say = fd >= 0 || attempt % 600 == 0;
    if (say) con_printf("fd_au_dec_msg=%d\n", fd);
    if (fd >= 0) {
      d.conn.reset(fd);
      break;
    }
    if (say) con_printf("fd_au_dec_msg connect fail\n");
    clk::sleep_ms(kConnectPauseMs);
  }
  if (d.stop) return false;
  net::tcp_set_nonblock(1, d.conn.get());
  uint8_t reg[dec_cmd_t::kSize];
  dec_cmd_encode({DEC_CMD_AUDIO_REG, 0, 0}, reg);
  while (!d.stop) {
    ssize_t w = ::send(d.conn.get(), reg, sizeof reg, MSG_NOSIGNAL);
    if (w == ssize_t(sizeof reg)) break;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    clk::sleep_ms(kSelectMs);
  }
  d.registered = true;
  con_printf("dec registe to fd_dec_msg succ\n");
  return true;
}

// ---- the output device ---------------------------------------------------------

int dsp_set(int fd, unsigned long req, int value) {
  int v = value;
  return board::dev_ioctl(fd, req, &v, sizeof v);
}

bool device_open(AudioDec& d) {
  int fd = -1;
  for (int i = 0; i < kOpenTries && !d.stop; ++i) {
    fd = board::dev_open(kAudioDevPath, O_WRONLY);
    if (fd >= 0) break;
    con_printf("open audio output device fail\n");
    if (i == kOpenTries - 1) con_perror(kAudioDevPath);
    else clk::sleep_ms(kOpenPauseMs);
  }
  if (fd < 0) return false;
  d.dev.reset(fd);
  int blk = 0;
  if (dsp_set(fd, board::SNDCTL_DSP_SETFRAGMENT, 0) < 0) return false;
  if (board::dev_ioctl(fd, board::SNDCTL_DSP_GETBLKSIZE, &blk, sizeof blk) < 0) {
    con_printf("SNDCTL_DSP_GETBLKSIZE err\n");
    return false;
  }
  if (dsp_set(fd, board::SNDCTL_DSP_SAMPLESIZE, board::AFMT_S16_LE) < 0) {
    con_perror("SNDCTL_DSP_SAMPLESIZE");
    return false;
  }
  if (dsp_set(fd, board::SNDCTL_DSP_STEREO, 1) < 0) {
    con_perror("SNDCTL_DSP_STEREO");
    return false;
  }
  if (dsp_set(fd, board::SNDCTL_DSP_SPEED, 8000) < 0) {
    con_printf("set speed error\n");
    return false;
  }
  return true;
}

// Bytes the device still has to play.
int device_delay(AudioDec& d) {
  int v = 0;
  if (!d.dev || board::dev_ioctl(d.dev.get(), board::SNDCTL_DSP_GETODELAY, &v, sizeof v) < 0) return 0;
  return v < 0 ? 0 : v;
}

// Lets the device's output go on, or holds it where it is.
void device_trigger(AudioDec& d, bool on) {
  int v = on ? board::PCM_ENABLE_OUTPUT : 0;
  if (d.dev && board::dev_ioctl(d.dev.get(), board::SNDCTL_DSP_SETTRIGGER, &v, sizeof v) < 0)
    con_perror("SNDCTL_DSP_SETTRIGGER");
}

// ---- a slot's recording ---------------------------------------------------------

void slot_close(Slot& s) {
  if (s.stream) kif_stream_close(s.stream);
  if (s.file) kif_close(s.file);
  s.stream = nullptr;
  s.file = nullptr;
}

// Stops a slot and clears its values.
void slot_clear(Slot& s, int j) {
  slot_close(s);
  s = Slot{};
  g_aframe_ts[j] = 0;
}

// The recording of rec.log slot `id` at `location`, opened for reading with
// its audio stream and first sample. false on failure (what was opened is
// closed again).
bool slot_open_file(Slot& s, uint8_t location, uint32_t id) {
  slot_close(s);
  s.location = location;
  s.slot_id = id;
  const int disk = location >> 4, part = location & 0x0F;
  rec_slot_t rs;
  if (rec_index_get(disk, id, &rs) != 0) return false;
  const std::string path = rec_file_path(disk, part, rs.channel, rs.name_time);
  if (path.empty()) return false;
  con_printf("audio info2name : name=%s\n", path.c_str() + path.rfind('/') + 1);
  s.file = kif_open(root_path(path).c_str(), KIF_MODE_READ);
  if (!s.file) {
    con_printf("audio file open failure.\n");
    return false;
  }
  s.stream = kif_stream_open(s.file, KIF_STREAM_AUDIO, &s.info);
  if (!s.stream) {
    con_printf("audio stream get failure.\n");
    slot_close(s);
    return false;
  }
  const int count = kif_stream_sample_count(s.stream);
  con_printf("audio total samples:%d\n", count);
  uint8_t format[64];
  int format_len = int(sizeof format);
  kif_get_format(s.stream, format, &format_len);
  kif_sample_header h;
  uint8_t block[kAdpcmBlockBytes];
  int size = int(sizeof block);
  if (count < 1 || kif_stream_read(s.stream, 0, &h, block, &size) != 0) {
    con_printf("kif_stream_read first sample error\n");
    slot_close(s);
    return false;
  }
  s.first_ts = h.timestamp_ms;
  s.sample_count = count - 1;
  return true;
}

// DEC_AUDIO_PLAY: positioned at the start of the recording's video stream.
bool audio_file_open(Slot& s, uint8_t location, uint32_t id) {
  if (!slot_open_file(s, location, id)) return false;
  // The video stream's description, as the playback manager read it from
  // the same recording.
  kif_stream_info video;
  uint32_t video_start = s.info.start_time;
  if (kif_stream* v = kif_stream_open(s.file, KIF_STREAM_VIDEO, &video)) {
    video_start = video.start_time;
    kif_stream_close(v);
  }
  int idx = 0;
  if (kif_time_to_index(s.stream, int(video_start), &idx, nullptr, 0) != 0) idx = 0;
  s.sample_num = idx;
  con_printf("audio start ts = %u\n", s.first_ts);
  return true;
}

// DEC_AUDIO_SYN_PLAY and _GOTO: positioned at the sample of `pb_ts_start`.
bool audio_file_open_sync(Slot& s, uint8_t location, uint32_t id, uint32_t pb_ts_start) {
  if (!slot_open_file(s, location, id)) return false;
  s.sample_num = ts_index_search(s.stream, pb_ts_start, 0, s.sample_count);
  con_printf("vvvvvvaudio beginvvvvvv = %u, begin_ts = %u, file_start_ts=%u\n", unsigned(s.sample_num), pb_ts_start,
             s.first_ts);
  return true;
}

// Puts a slot at the video's current frame.
void audio_resync(Slot& s, int j) {
  const uint32_t vts = audio_pb_links().frame_ts[j].load();
  if (vts == 0 || !s.stream) return;
  s.sample_num = ts_index_search(s.stream, vts, 0, s.sample_count);
  kif_sample_header h;
  if (kif_stream_read(s.stream, s.sample_num, &h, nullptr, nullptr) == 0) g_aframe_ts[j] = h.timestamp_ms;
  con_printf("apak_num=%d, vframe_ts=%u, aframe_ts=%u\n", s.sample_num, vts, g_aframe_ts[j].load());
}

bool any_file(AudioDec& d) {
  for (const Slot& s : d.slot)
    if (s.file) return true;
  return false;
}

// The time-playback reference: the earliest block taken among the slots
// that play (the latest when they run fast), at most 800 ms ahead of the
// time-playback clock.
void sync_update(AudioDec& d) {
  bool fast = false, any = false;
  uint32_t lo = 0, hi = 0;
  for (int j = 0; j < kAudioDecSlots; ++j) {
    const Slot& s = d.slot[j];
    if (!s.playing || !s.stream) continue;
    if (s.speed > 7) fast = true;
    const uint32_t ts = g_aframe_ts[j];
    if (ts == 0) continue;
    if (!any || ts < lo) lo = ts;
    if (!any || ts > hi) hi = ts;
    any = true;
  }
  if (!any) return;
  uint32_t v = fast ? hi : lo;
  const uint32_t clock = audio_pb_links().timepb_clock_ms.load();
  if (clock != 0 && v > clock + kSyncAheadMs) v = clock + kSyncAheadMs;
  g_sync_ts = v;
}

// The smallest non-zero first timestamp of the slots with a file.
uint32_t first_ts_min(AudioDec& d) {
  uint32_t m = 0;
  for (const Slot& s : d.slot)
    if (s.file && s.first_ts != 0 && (m == 0 || s.first_ts < m)) m = s.first_ts;
  return m;
}

// ---- the output step ---------------------------------------------------------------

enum class Out { None, Silence, Block };

// Decides what one pass writes (under the lock); the write itself follows
// without it.
Out output_step_locked(AudioDec& d) {
  if (d.mode == 0) return Out::Silence;
  if (d.mode == 2 && d.slot[0].playing) sync_update(d);
  const int heard = heard_slot();
  Out out = Out::None;
  for (int j = 0; j < kAudioDecSlots; ++j) {
    Slot& s = d.slot[j];
    if (!s.playing || !s.stream) continue;
    const bool is_heard = j == heard;
    if (s.speed != kAudioNormalSpeed) {
      if (s.sample_num > s.sample_count) g_aframe_ts[j] = 0;
      if (is_heard) out = Out::Silence;
      continue;
    }
    if (s.sample_num > s.sample_count) {
      g_aframe_ts[j] = 0;
      if (is_heard) out = Out::Silence;
      continue;
    }
    if (s.paused) continue;
    int size = kSampleBytes;
    if (kif_stream_read_chunk(s.stream, s.sample_num, s.sample, &size) != 0 || size != kSampleBytes) {
      // A sample that cannot be read, or is not one block, is skipped.
      ++s.sample_num;
      continue;
    }
    g_aframe_ts[j] = proto::get_le32(s.sample);
    ++s.sample_num;
    if (d.mode == 2 && is_heard && g_aframe_ts[j] + kSyncLagMs < g_sync_ts) s.sample_num += kSyncCatchUp;
    if (is_heard) {
      adpcm_decode(s.sample + kKifSampleHeaderSize, d.out, kAdpcmSamplesPerBlock, 2);
      out = Out::Block;
    }
  }
  return out;
}

void output_step(AudioDec& d) {
  uint8_t buf[kAudioOutBlockBytes];
  Out out;
  {
    std::lock_guard<std::mutex> lk(d.lock);
    out = output_step_locked(d);
    if (out == Out::Block) {
      std::memcpy(buf, d.out, sizeof buf);
      ++d.decoded_blocks;
    } else if (out == Out::Silence) {
      std::memset(buf, 0, sizeof buf);
      ++d.silence_blocks;
    }
  }
  if (out == Out::None) return;
  size_t done = 0;
  while (done < sizeof buf && !d.stop) {
    ssize_t w = board::dev_write(d.dev.get(), buf + done, sizeof buf - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
}

// ---- commands -------------------------------------------------------------------------

uint32_t body_u32(const Cmd& c, size_t off = 0) {
  return c.body.size() >= off + 4 ? proto::get_le32(c.body.data() + off) : 0;
}

// A command that names a playback slot must name one of the eight, and one
// with a body must bring at least the bytes it reads.
bool cmd_ok(const Cmd& c, size_t min_body, bool per_slot) {
  if (per_slot && c.head.channel >= kAudioDecSlots) {
    con_printf("audio dec: cmd %u for slot %u ignored\n", c.head.cmd, c.head.channel);
    return false;
  }
  if (c.body.size() < min_body) {
    con_printf("%s\n", recv_err_text(c.head.cmd));
    return false;
  }
  return true;
}

void pause_toggle(AudioDec& d, int j, const char* mute_text) {
  Slot& s = d.slot[j];
  s.paused = !s.paused;
  if (!s.paused) {
    con_printf(" 41audio AOUT_TYPE_PB \n");
    if (!d.muted) chip_playback(1);
    audio_resync(s, j);
    return;
  }
  con_printf("%s\n", mute_text);
  // What the device still holds is not heard once the output is off; the
  // slot goes back by that many whole blocks, so that resuming neither
  // repeats nor skips. The device holds still from switching the output
  // off until its queue is read: a block that began in between would be
  // neither heard nor counted.
  device_trigger(d, false);
  if (j == heard_slot()) chip_output(0);
  const int back = device_delay(d) / kAudioOutBlockBytes;
  device_trigger(d, true);
  s.sample_num = s.sample_num > back ? s.sample_num - back : 0;
}

void cmd_play(AudioDec& d, const Cmd& c) {
  con_printf("recv dc DEC_PLAYBACK_PLAY\n");
  if (!cmd_ok(c, 8, true)) return;
  const int j = c.head.channel;
  Slot& s = d.slot[j];
  if (!audio_file_open(s, c.body[0], body_u32(c, 4))) {
    slot_close(s);
    return;
  }
  s.speed = kAudioNormalSpeed;
  s.playing = true;
  if (!d.started) {
    d.mode = 1;
    d.started = true;
  }
  if (!d.muted) {
    chip_playback(1);
    con_printf(" 1audio AOUT_TYPE_PB \n");
  }
}

void all_stopped(AudioDec& d) {
  d.started = false;
  d.mode = 0;
  g_sync_ts = 0;
  con_printf("$$ audio_dec_play=false\n");
}

void cmd_stop(AudioDec& d, const Cmd& c) {
  con_printf("recv dc DEC_AUDIO_STOP\n");
  if (!cmd_ok(c, 0, true)) return;
  slot_clear(d.slot[c.head.channel], c.head.channel);
  if (!any_file(d)) {
    chip_output(0);
    con_printf(" 3audio AOUT_TYPE_MUTE \n");
    all_stopped(d);
  }
}

void cmd_speed(AudioDec& d, const Cmd& c) {
  if (!cmd_ok(c, 4, true)) return;
  const int j = c.head.channel;
  d.slot[j].speed = body_u32(c);
  if (d.slot[j].speed == kAudioNormalSpeed) {
    con_printf(" 555audio AOUT_TYPE_MUTE \n");
    audio_resync(d.slot[j], j);
    if (!d.muted) chip_output(1);
  } else {
    con_printf(" 5audio AOUT_TYPE_MUTE \n");
  }
}

void cmd_volume(AudioDec& d, const Cmd& c) {
  if (!cmd_ok(c, 4, false)) return;
  uint32_t v = body_u32(c);
  // Volume commands queued behind this one: only the last counts.
  Cmd n;
  for (;;) {
    Read r = read_cmd(d, n);
    if (r == Read::Dropped) continue;
    if (r != Read::Got) break;
    if (n.head.cmd != DEC_AUDIO_VOLUME || n.body.size() < 4) {
      d.next = std::move(n);
      break;
    }
    v = body_u32(n);
  }
  d.volume = int(v);
  chip_volume(int(v));
  con_printf("1volume = %d\n", int(v));
}

bool slot_syn_open(AudioDec& d, const dec_audio_sync_t& e, int j) {
  Slot& s = d.slot[j];
  if (!audio_file_open_sync(s, e.location, e.slot_id, e.pb_ts_start)) {
    slot_close(s);
    return false;
  }
  return true;
}

// true when it started time playback: its first block is taken at once.
bool cmd_syn_play(AudioDec& d, const Cmd& c) {
  if (!cmd_ok(c, dec_audio_sync_t::kSize, true)) return false;
  const int j = c.head.channel;
  slot_close(d.slot[j]);
  const dec_audio_sync_t e = dec_audio_sync_decode(c.body.data());
  if (slot_syn_open(d, e, j)) {
    d.slot[j].playing = true;
    d.slot[j].speed = kAudioNormalSpeed;
  }
  const uint32_t m = first_ts_min(d);
  if (m > g_sync_ts) g_sync_ts = m;
  if (d.started) return false;
  d.mode = 2;
  d.started = true;
  return true;
}

void cmd_syn_stop(AudioDec& d) {
  con_printf("recv DEC_AUDIO_SYN_STOP  audio_dec_start=%d\n", d.started ? 1 : 0);
  for (int j = 0; j < kAudioDecSlots; ++j) slot_clear(d.slot[j], j);
  chip_output(0);
  con_printf(" 7audio AOUT_TYPE_MUTE \n");
  d.slot_count = 0;
  all_stopped(d);
}

void cmd_syn_pause(AudioDec& d) {
  for (int j = 0; j < kAudioDecSlots; ++j) {
    Slot& s = d.slot[j];
    if (s.stream) pause_toggle(d, j, " 8audio AOUT_TYPE_MUTE ");
    else s.paused = !s.paused;
  }
  if (d.slot[0].playing) sync_update(d);
}

void cmd_syn_speed(AudioDec& d, const Cmd& c) {
  if (!cmd_ok(c, 4, false)) return;
  const uint32_t speed = body_u32(c);
  if (speed != kAudioNormalSpeed) {
    con_printf("16audio AOUT_TYPE_MUTE \n");
    for (int j = 0; j < d.slot_count && j < kAudioDecSlots; ++j) d.slot[j].speed = speed;
    return;
  }
  for (int j = 0; j < kAudioDecSlots; ++j) {
    audio_resync(d.slot[j], j);
    d.slot[j].speed = kAudioNormalSpeed;
  }
  if (!d.muted) {
    chip_output(1);
    con_printf("116audio AOUT_TYPE_MUTE \n");
  }
}

void cmd_syn_goto(AudioDec& d, const Cmd& first) {
  con_printf("recv dc DEC_AUDIO_SYN_GOTO\n");
  Cmd c = first;
  // Later goto commands already queued replace this one.
  Cmd n;
  for (;;) {
    Read r = read_cmd(d, n);
    if (r == Read::Dropped) continue;
    if (r != Read::Got) break;
    if (n.head.cmd != DEC_AUDIO_SYN_GOTO) {
      d.next = std::move(n);
      break;
    }
    con_printf("----- still audio goto cmd\n");
    c = std::move(n);
  }
  if (!cmd_ok(c, 4, false)) return;
  const uint32_t count = body_u32(c);
  if (count > uint32_t(kAudioDecSlots) || c.body.size() < 4 + size_t(count) * dec_audio_sync_t::kSize) {
    con_printf("DEC_AUDIO_SYN_GOTO cmd recv err\n");
    return;
  }
  for (int j = 0; j < kAudioDecSlots; ++j) slot_close(d.slot[j]);
  g_sync_ts = 0;
  con_printf(" 9audio AOUT_TYPE_MUTE \n");
  d.slot_count = int(count);
  bool opened[kAudioDecSlots] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const dec_audio_sync_t e = dec_audio_sync_decode(c.body.data() + 4 + i * dec_audio_sync_t::kSize);
    if (e.slot >= kAudioDecSlots) {
      con_printf("audio dec: goto slot %u ignored\n", e.slot);
      continue;
    }
    opened[e.slot] = slot_syn_open(d, e, e.slot);
  }
  const uint32_t m = first_ts_min(d);
  if (m != 0 && (g_sync_ts == 0 || m < g_sync_ts)) g_sync_ts = m;
  if (!d.started) {
    for (int j = 0; j < kAudioDecSlots; ++j)
      if (opened[j]) {
        d.slot[j].playing = true;
        d.slot[j].speed = kAudioNormalSpeed;
      }
    d.mode = 2;
    d.started = true;
  }
  if (!d.muted) {
    chip_playback(1);
    con_printf(" 3audio- AOUT_TYPE_PB \n");
  }
}

// Carries out one command. true when the output step must follow at once.
bool handle(AudioDec& d, const Cmd& c) {
  ++d.commands;
  const int j = c.head.channel;
  switch (c.head.cmd) {
    case DEC_AUDIO_PLAY:
      cmd_play(d, c);
      break;
    case DEC_AUDIO_STOP:
      cmd_stop(d, c);
      break;
    case DEC_AUDIO_PAUSE:
      if (cmd_ok(c, 0, true)) pause_toggle(d, j, " 4audio AOUT_TYPE_MUTE ");
      break;
    case DEC_AUDIO_SPEED:
      cmd_speed(d, c);
      break;
    case DEC_AUDIO_GOTO_END:
    case DEC_AUDIO_CHANNEL:
      if (!cmd_ok(c, 0, true)) break;
      if (j == heard_slot() || c.head.cmd == DEC_AUDIO_CHANNEL)
        con_printf(c.head.cmd == DEC_AUDIO_CHANNEL ? " 2audio AOUT_TYPE_MUTE \n" : " 1audio AOUT_TYPE_MUTE \n");
      if (d.slot[j].stream) audio_resync(d.slot[j], j);
      break;
    case DEC_AUDIO_VOLUME:
      cmd_volume(d, c);
      break;
    case DEC_AUDIO_MUTE:
      if (!d.muted) {
        chip_output(0);
        d.muted = true;
      }
      con_printf(" 6audio AOUT_TYPE_MUTE \n");
      break;
    case DEC_AUDIO_MUTE_CANCEL:
      if (d.muted) {
        chip_playback(1);
        con_printf(" 2audio AOUT_TYPE_PB \n");
        d.muted = false;
      }
      break;
    case DEC_AUDIO_SYN_PLAY:
      return cmd_syn_play(d, c);
    case DEC_AUDIO_SYN_STOP:
      cmd_syn_stop(d);
      break;
    case DEC_AUDIO_SYN_PAUSE:
      cmd_syn_pause(d);
      break;
    case DEC_AUDIO_SYN_SPEED:
      cmd_syn_speed(d, c);
      break;
    case DEC_AUDIO_SYN_GOTO:
      cmd_syn_goto(d, c);
      break;
    case DEC_AUDIO_LV_START: {
      if (!cmd_ok(c, 0, true)) break;
      proto::cfg_output_t o;
      core::cfg_get_output(&o);
      con_printf("1DEC_AUDIO_LV_START \n");
      chip_live(j);
      chip_volume(o.volume);
      d.volume = o.volume;
      break;
    }
    case DEC_AUDIO_LV_STOP:
      con_printf("1DEC_AUDIO_LV_STOP \n");
      chip_output(0);
      break;
    default:
      break;
  }
  return false;
}

// Takes the commands waiting on the decoder channel, in their order, until
// none waits: every command that came during a block is carried out before
// the next one, so that a run of them (mutes poured in from the network,
// say) is not taken one per block while the playback manager waits to
// write more. After kTakeMs the block comes first and the rest waits for
// the next pass. false when the channel closed.
bool take_commands(AudioDec& d) {
  const int64_t until = clk::monotonic_us() + int64_t(kTakeMs) * 1000;
  do {
    Cmd c;
    std::lock_guard<std::mutex> lk(d.lock);
    const Read got = read_cmd(d, c);
    if (got == Read::Closed) return false;
    if (got == Read::Nothing) return true;
    if (got != Read::Got) continue;
    bool step_now = handle(d, c);
    // A command read ahead is carried out at once.
    while (d.next) {
      Cmd n = std::move(*d.next);
      d.next.reset();
      step_now = handle(d, n) || step_now;
    }
    if (step_now) return true;
  } while (clk::monotonic_us() < until);
  return true;
}

void set_io_priority() {
  // Best-effort class, one level below the thread's current one.
  constexpr int kWhoProcess = 1, kClassShift = 13, kClassBestEffort = 2;
  long cur = ::syscall(SYS_ioprio_get, kWhoProcess, 0);
  int level = cur < 0 || (cur >> kClassShift) == 0 ? 4 : int(cur & ((1 << kClassShift) - 1));
  if (level < 7) ++level;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | level);
}

void audio_dec_thr_proc(AudioDec& d) {
  con_printf("kiv-pid : audio_dec_thr_proc=%d\n", int(::getpid()));
  set_thread_name("audio_dec_thr_proc");
  set_io_priority();
  if (!dec_connect(d)) return;
  proto::cfg_output_t o;
  core::cfg_get_output(&o);
  chip_volume(o.volume);
  chip_output(0);
  {
    std::lock_guard<std::mutex> lk(d.lock);
    d.volume = o.volume;
  }
  con_printf("2volume = %d\n", o.volume);
  if (!device_open(d)) {
    d.dev.reset();
    con_printf("init audio output fail\n");
    // Nobody reads the decoder channel any more: it is closed, so that the
    // playback manager forgets this thread and drops its commands instead
    // of filling the connection until its writes wait for ever.
    std::lock_guard<std::mutex> lk(d.lock);
    d.conn.reset();
    d.registered = false;
    con_printf("audio dec: no output device, decoder channel closed\n");
    return;
  }
  d.device_ready = true;
  {
    std::lock_guard<std::mutex> lk(d.lock);
    for (Slot& s : d.slot) s.speed = kAudioNormalSpeed;
  }
  while (!d.stop) {
    pollfd p[2] = {{d.wake_rd.get(), POLLIN, 0}, {d.conn.get(), POLLIN, 0}};
    const int r = ::poll(p, 2, int(clk::host_span_us(kSelectMs * 1000) / 1000) + 1);
    if (r < 0 && errno != EINTR) con_perror("audio dec select fail");
    if (r > 0 && p[0].revents) break;
    if (r > 0 && p[1].revents && !take_commands(d)) {
      con_printf("audio dec: decoder channel closed, connecting again\n");
      d.conn.reset();
      if (!dec_connect(d)) break;
      continue;
    }
    output_step(d);
  }
}

}  // namespace

void audio_dec_set_chip(const audio_chip_ops& ops) {
  std::lock_guard<std::mutex> lk(g_chip_lock);
  g_chip = ops;
}

AudioPbLinks& audio_pb_links() {
  static AudioPbLinks links;
  return links;
}

uint32_t audio_aframe_ts(int slot) {
  return slot >= 0 && slot < kAudioDecSlots ? g_aframe_ts[slot].load() : 0;
}
uint32_t audio_sync_ts() { return g_sync_ts.load(); }

int audio_dec_start() {
  AudioDec& d = D();
  std::lock_guard<std::mutex> lk(d.life);
  if (d.thread.joinable()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  d.wake_rd.reset(p[0]);
  d.wake_wr.reset(p[1]);
  d.stop = false;
  try {
    d.thread = std::thread([&d] { audio_dec_thr_proc(d); });
  } catch (...) {
    con_printf("create thread audio_dec_thr_proc error!\n");
    return -1;
  }
  return 0;
}

void audio_dec_stop() {
  AudioDec& d = D();
  std::lock_guard<std::mutex> lk(d.life);
  if (!d.thread.joinable()) return;
  d.stop = true;
  (void)!::write(d.wake_wr.get(), "x", 1);
  d.thread.join();
  std::lock_guard<std::mutex> st(d.lock);
  for (int j = 0; j < kAudioDecSlots; ++j) slot_clear(d.slot[j], j);
  d.conn.reset();
  d.dev.reset();
  d.wake_rd.reset();
  d.wake_wr.reset();
  d.mode = 0;
  d.started = d.muted = false;
  d.registered = false;
  d.device_ready = false;
  d.volume = -1;
  d.slot_count = 0;
  d.decoded_blocks = d.silence_blocks = d.commands = d.dropped = 0;
  d.next.reset();
  g_sync_ts = 0;
}

AudioDecStats audio_dec_stats() {
  AudioDec& d = D();
  std::lock_guard<std::mutex> lk(d.lock);
  AudioDecStats s;
  s.mode = d.mode;
  s.started = d.started;
  s.muted = d.muted;
  s.device_open = d.device_ready;
  s.registered = d.registered;
  s.volume = d.volume;
  s.slot_count = d.slot_count;
  for (int j = 0; j < kAudioDecSlots; ++j) {
    const Slot& x = d.slot[j];
    s.playing[j] = x.playing;
    s.paused[j] = x.paused;
    s.open[j] = x.stream != nullptr;
    s.speed[j] = x.speed;
    s.sample_num[j] = x.sample_num;
    s.sample_count[j] = x.sample_count;
    s.first_ts[j] = x.first_ts;
  }
  s.decoded_blocks = d.decoded_blocks;
  s.silence_blocks = d.silence_blocks;
  s.commands = d.commands;
  s.dropped = d.dropped;
  return s;
}

}  // namespace kiv::media
