/*
 * Runs one thread that turns sound from the capture device into ADPCM blocks in the audio frame
 * store. It registers with the command broker, then polls a wake pipe, the broker connection and,
 * once opened, the device. Start and stop commands raise and lower a count per channel, and a
 * device read yields a block for the channels whose count is above zero. The broker also sends the
 * reference count that new blocks are given. Starting and stopping the thread are serialised by
 * one mutex, while the statistics are read from atomics.
 */
#include "media/audio_cap.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "board/oss.h"
#include "media/adpcm.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "media/kif.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::media {

namespace {

constexpr int kConnectTries = 10;
constexpr int kConnectPauseMs = 100;
constexpr int kSetupAttempts = 5;
constexpr int kSetupPauseMs = 40;
// Opening pauses 29 times 200 ms before it gives up, and device_open() repeats that up to five
// times: about 29 s in the worst case, during which the thread takes no command.
constexpr int kOpenTries = 30;
constexpr int kOpenPauseMs = 200;
constexpr int kSelectMs = 30;
// Byte of each 8-byte frame that holds channel c's sample.
constexpr int kChannelByte[kAudioGroupChannels] = {3, 2, 1, 0, 7, 6, 5, 4};

struct AudioCap {
  // Held by start and stop for their whole length, so two threads cannot exist at once.
  std::mutex life;
  std::thread thread;
  std::atomic<bool> stop{false};
  UniqueFd wake_rd, wake_wr;
  // Owned by the thread; the counters are read by tests.
  board::DevFd dev;  // open from the first audio start on
  // Counts consumers rather than being a flag: a channel is coded until as many stops as starts
  // have come.
  std::atomic<int> open_count[kAudioGroupChannels] = {};
  adpcm_state_t coder[kAudioGroupChannels];
  bool first_block[kAudioGroupChannels] = {};
  uint32_t block_counter = 0;
  uint32_t ts_ms = 0;
  std::atomic<int> ref_count{0};
  std::atomic<uint64_t> blocks{0}, reads{0};
  std::atomic<bool> device_open{false};
};

// Made once and never destroyed: the thread may run until the process ends.
AudioCap& A() {
  static AudioCap* a = new AudioCap;
  return *a;
}

// The data area of the audio store: allocated by the first start and kept,
// since the store's records point into it.
uint8_t* data_area() {
  // Needs no lock, as the capture thread is its one caller and a new thread starts only after the
  // old one was joined.
  static uint8_t* area = nullptr;
  if (!area) {
    const size_t size = size_t(kAudioFrames) * kAudioDataSlotSize;
    area = new uint8_t[size]();
    con_printf("audio_data malloc:%lx %d\n", (unsigned long)(uintptr_t)area, int(size));
  }
  return area;
}

// The driver may write the value it settled on back through the pointer; the local copy receives
// it and is dropped.
int dsp_ioctl(int fd, unsigned long req, int value) {
  int v = value;
  return board::dev_ioctl(fd, req, &v, sizeof v);
}

// One set-up attempt: open (up to 30 tries) and the four requests.
bool device_setup_once(board::DevFd& dev) {
  int fd = -1;
  for (int i = 0; i < kOpenTries; ++i) {
    fd = board::dev_open(kAudioDevPath, O_RDONLY);
    if (fd >= 0) break;
    con_printf("open audio input device fail\n");
    if (i == kOpenTries - 1) {
      con_perror(kAudioDevPath);
      return false;
    }
    clk::sleep_ms(kOpenPauseMs);
  }
  // Ownership passes to dev before the requests, so the reset below closes the descriptor if one
  // of them fails.
  dev.reset(fd);
  bool ok = true;
  int blk = 0;
  if (board::dev_ioctl(fd, board::SNDCTL_DSP_GETBLKSIZE, &blk, sizeof blk) < 0) {
    con_printf("SNDCTL_DSP_GETBLKSIZE err\n");
    ok = false;
  } else if (dsp_ioctl(fd, board::SNDCTL_DSP_SAMPLESIZE, board::AFMT_S16_LE) < 0) {
    con_perror("SNDCTL_DSP_SAMPLESIZE");
    ok = false;
  } else if (dsp_ioctl(fd, board::SNDCTL_DSP_STEREO, 1) < 0) {
    con_perror("SNDCTL_DSP_STEREO");
    ok = false;
  } else if (dsp_ioctl(fd, board::SNDCTL_DSP_SPEED, 8000) < 0) {
    con_printf("set speed error\n");
    ok = false;
  }
  if (!ok) {
    dev.reset();
    con_printf("init %s input fail\n", kAudioDevPath);
  }
  return ok;
}

void device_open(AudioCap& a) {
  for (int i = 0; i < kSetupAttempts && !a.dev; ++i) {
    if (device_setup_once(a.dev)) break;
    clk::sleep_ms(kSetupPauseMs);
  }
  a.device_open = bool(a.dev);
}

void on_broker_cmd(AudioCap& a, const enc_cmd_t& cmd) {
  const int c = enc_cmd_channel(cmd.chn);
  switch (cmd.cmd) {
    case ENC_CMD_AUDIO_START: {
      if (c >= kAudioGroupChannels) {
        con_printf("audio start for ch %d ignored\n", c);
        return;
      }
      con_printf("audio rec start ch = %d\n", c);
      const int n = ++a.open_count[c];
      con_printf("start acap[%d].audioEncOpen_cnt[%d] = %d\n", 0, c, n);
      // Tried on any start while the device is closed, so a later command gets another chance
      // after a failed opening.
      if (!a.dev) device_open(a);
      // Only the first consumer restarts the step index; one that joins later shares the running
      // coder.
      if (n == 1) a.first_block[c] = true;
      return;
    }
    case ENC_CMD_AUDIO_STOP:
      if (c >= kAudioGroupChannels) return;
      // A surplus stop is ignored, since a negative count would swallow the next start.
      if (a.open_count[c] > 0) {
        con_printf("stop encode ch[%d] audio\n", c);
        const int n = --a.open_count[c];
        con_printf("stop acap[%d].audioEncOpen_cnt[%d] = %d\n", 0, c, n);
      }
      return;
    case ENC_CMD_AUDIO_STATE:
      // The reference count travels in the channel field.
      a.ref_count = int(cmd.chn);
      return;
    default:
      return;
  }
}

// One read of the device coded into a block per switched-on channel.
void on_device(AudioCap& a, uint8_t* area) {
  // The clock is read for one block in sixteen and the others add 62 ms. A block really lasts 505
  // / 8000 s, about 63.1 ms, so the estimate falls slightly behind the sound, by some 80 ms at the
  // next reading, instead of running ahead of it.
  if ((a.block_counter & 0x0F) == 0) {
    timeval tv;
    clk::gettime(&tv);
    // Multiplied in 64 bits and then cut to 32, so the timestamp wraps after about 49.7 days.
    a.ts_ms = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
    a.block_counter = 0;
  } else {
    a.ts_ms += kAudioBlockMs;
  }
  ++a.block_counter;
  uint8_t in[kAudioReadBytes];
  size_t got = 0;
  // The device may hand over less than asked, so reads go on until the block is full. End of data
  // or an error keeps what has arrived.
  while (got < sizeof in) {
    ssize_t r = board::dev_read(a.dev.get(), in + got, sizeof in - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ++a.reads;
  // Whole frames only; a read that brought none leaves the rest out.
  const int count = int(got / kAudioFrameBytes);
  if (count < 1) return;
  // Taken once, so that the blocks of one pass carry the same number of references even for
  // different channels.
  const int ref = a.ref_count;
  for (int c = 0; c < kAudioGroupChannels; ++c) {
    if (a.open_count[c] <= 0) continue;
    const int slot = audio_frame_alloc();
    // Without a slot this channel's block is dropped, and first_block stays set so that the
    // restart still happens with the next one.
    if (slot < 0) continue;
    uint8_t* p = area + size_t(slot) * kAudioDataSlotSize;
    const int len = adpcm_encode(&a.coder[c], a.first_block[c] ? 1 : 0, in + kChannelByte[c],
                                 p + kKifSampleHeaderSize, count, kAudioFrameBytes);
    a.first_block[c] = false;
    kif_sample_header_encode(kif_sample_header::make(a.ts_ms, c, false, FRAME_TYPE_AUDIO, 0, kAudioBlocksPerSecond),
                             p);
    frame_desc_t tmpl;
    tmpl.frame_type = FRAME_TYPE_AUDIO;
    tmpl.channel = uint16_t(c);
    tmpl.timestamp_ms = a.ts_ms;
    tmpl.length = uint32_t(len + int(kKifSampleHeaderSize));
    tmpl.data = p;
    // References are counted before the record is added, so it does not enter the store without
    // them. A count of 3 makes three calls, 0 makes none.
    for (int i = 0; i < ref; ++i) audio_frame_ref_inc(&tmpl);
    if (audio_frame_add(slot, &tmpl) == 0) ++a.blocks;
  }
}

void audio_cap_enc_proc(AudioCap& a) {
  con_printf("kiv-pid : audio_cap_enc_proc=%d\n", int(::getpid()));
  set_thread_name("audio_cap_enc_proc");
  // The list and the data area are set up before registering, so the store is ready when the first
  // start command arrives.
  frame_list_init(audio_frame_list());
  uint8_t* area = data_area();
  audio_frame_set_data_area(area);

  UniqueFd broker;
  for (int i = 0; i < kConnectTries && !a.stop; ++i) {
    int fd = net::cli_conn(kCapEncPath, kAudioEncReqPath);
    if (fd >= 0) {
      broker.reset(fd);
      break;
    }
    clk::sleep_ms(kConnectPauseMs);
  }
  if (!broker) {
    con_printf("connect to fd_enc_req fail\n");
    // The finished thread stays joinable, so audio_cap_enc_start() returns 0 without a new one
    // until audio_cap_enc_stop() has joined it.
    return;
  }
  if (enc_cmd_send(broker.get(), ENC_CMD_AUDIO_REG, 0) != 0) con_printf("reg to cap_enc fail\n");

  while (!a.stop) {
    pollfd p[3] = {{a.wake_rd.get(), POLLIN, 0}, {broker.get(), POLLIN, 0}, {a.dev.get(), POLLIN, 0}};
    const nfds_t n = a.dev ? 3 : 2;
    const int r = board::dev_poll(p, n, int(clk::host_span_us(kSelectMs * 1000) / 1000));
    if (r < 0) {
      if (errno != EINTR) con_perror("audio cap enc select fail");
      continue;
    }
    if (p[0].revents) break;
    // Hang-up and error count as readable too: the short read that follows is what drops the
    // connection.
    if (broker && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t b[enc_cmd_t::kSize];
      const ssize_t got = net::readn(broker.get(), b, sizeof b);
      if (got == ssize_t(sizeof b)) {
        on_broker_cmd(a, enc_cmd_decode(b));
      } else {
        // The broker has gone: go on coding what is switched on.
        con_printf("audio cap enc: broker connection closed\n");
        broker.reset();
      }
    }
    // If a command has just opened the device, its entry was not polled and revents is still 0, so
    // reading waits for the next pass.
    if (a.dev && (p[2].revents & POLLIN)) on_device(a, area);
    if (!broker && !a.dev) clk::sleep_ms(kSelectMs);
  }
}

}  // namespace

int audio_cap_enc_start() {
  AudioCap& a = A();
  std::lock_guard<std::mutex> lk(a.life);
  if (a.thread.joinable()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  a.wake_rd.reset(p[0]);
  a.wake_wr.reset(p[1]);
  // Cleared before the thread is made, or a restarted thread would see the old request and end at
  // once.
  a.stop = false;
  try {
    a.thread = std::thread([&a] { audio_cap_enc_proc(a); });
  } catch (...) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", -1);
    return -1;
  }
  return 0;
}

void audio_cap_enc_stop() {
  AudioCap& a = A();
  std::lock_guard<std::mutex> lk(a.life);
  if (!a.thread.joinable()) return;
  // The flag ends the connect loop and the byte wakes the poll, so both places where the thread
  // may wait are covered.
  a.stop = true;
  (void)!::write(a.wake_wr.get(), "x", 1);
  // The fields below belong to the thread and may be reset only once it has ended.
  a.thread.join();
  a.wake_rd.reset();
  a.wake_wr.reset();
  a.dev.reset();
  a.device_open = false;
  // With the counts at 0, the next start command sees n == 1 and restarts the channel's coder.
  for (auto& c : a.open_count) c = 0;
  a.ref_count = 0;
  a.block_counter = 0;
  a.blocks = 0;
  a.reads = 0;
}

// Each value is read on its own, so the result need not show a single moment of a running thread.
AudioCapStats audio_cap_stats() {
  AudioCap& a = A();
  AudioCapStats s;
  for (int c = 0; c < kAudioGroupChannels; ++c) s.open_count[c] = a.open_count[c];
  s.device_open = a.device_open;
  s.ref_count = a.ref_count;
  s.blocks = a.blocks;
  s.reads = a.reads;
  return s;
}

}  // namespace kiv::media
