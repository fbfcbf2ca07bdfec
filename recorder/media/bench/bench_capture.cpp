// Benchmark (run by hand, not a test): all sixteen streams of the simulated
// encoder at their default settings flowing through the video frame store to
// three consumers. Reports the CPU time the encoder costs per stream and what
// one frame costs on its way through the store.
//
//   kiv_bench_capture [seconds] [--live]
//
// --live encodes every picture as it is drawn instead of replaying loops.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "board/encoder/encoder.h"
#include "board/models.h"
#include "media/enc_drv.h"
#include "media/frame_store.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::board::dvr;
using proto::get_le32;
using proto::put_le32;

namespace {

int64_t thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t process_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The default encode parameters of a fresh configuration, as the capture
// thread turns them into driver words: main stream CIF at 25 pictures a
// second, key interval 20, quality index 2 (quantiser 24), variable bit rate
// capped at 512 kbit/s; sub stream CIF at 3 a second, key interval 20,
// constant 131072 bit/s (byte 144).
struct Cfg {
  int w, h, fps, key, init_q, max_q, min_q;
  uint32_t bit_rate;
};
constexpr Cfg kMain{352, 288, 25, 20, 24, 44, 24, 0};
constexpr Cfg kSub{352, 288, 3, 20, 24, 50, 20, 131072};

void put_block(uint8_t* b, const Cfg& c, uint32_t rc) {
  auto w = [&](int i, uint32_t v) { put_le32(b + 4 * i, v); };
  w(PB_MARKER, kParamMarker);
  w(PB_1, 1);
  w(PB_WIDTH, uint32_t(c.w));
  w(PB_HEIGHT, uint32_t(c.h));
  w(PB_7, 3);
  w(PB_FRAME_RATE, uint32_t(c.fps));
  w(PB_BIT_RATE, c.bit_rate);
  w(PB_KEY_INTERVAL, uint32_t(c.key));
  w(PB_INIT_Q, tag(uint32_t(c.init_q)));
  w(PB_MAX_Q, tag(uint32_t(c.max_q)));
  w(PB_MIN_Q, tag(uint32_t(c.min_q)));
  w(PB_WIDTH2, uint32_t(c.w));
  w(PB_HEIGHT2, uint32_t(c.h));
  w(PB_19, tag(12));
  w(PB_RATE_CONTROL, rc);
}

struct Channel {
  int fd = -1;
  uint8_t* area = nullptr;
  size_t len = 0;
  uint8_t* base[2] = {};
  uint8_t rc[2][kRateControlSize] = {};
  uint16_t seq[2] = {};
};

int open_channel(int ch, Channel& c) {
  for (int k = 0; k < 2; ++k) {
    put_le32(c.rc[k] + 0, k == 0 ? 1 : 0);
    put_le32(c.rc[k] + 4, k == 0 ? 512000 : 0x180000);
    put_le32(c.rc[k] + 8, k == 0 ? 0 : 10);
    put_le32(c.rc[k] + 12, kRateControlMarker);
    put_le32(c.rc[k] + 16, kRateControlMarker);
  }
  c.fd = board::dev_open("/dev/dvr_enc", O_RDWR);
  if (c.fd < 0) return -1;
  std::vector<uint8_t> cr(kCreateRecordSize, 0);
  put_le32(cr.data() + 4 * CR_CHANNEL, uint32_t(ch));
  put_le32(cr.data() + 4 * CR_IN_WIDTH, 352);
  put_le32(cr.data() + 4 * CR_IN_HEIGHT, 288);
  put_le32(cr.data() + 4 * CR_VIDEO_SYSTEM, 1);
  put_block(cr.data() + 4 * CR_BLOCK, kMain, board::dev_user_handle(c.rc[0], kRateControlSize));
  if (board::dev_ioctl(c.fd, ENC_CREATE, cr.data(), cr.size()) != 0) return -1;
  uint32_t len = 0, sub = 0;
  board::dev_ioctl(c.fd, ENC_QUERY_LENGTH, &len, 4);
  board::dev_ioctl(c.fd, ENC_QUERY_SUB_OFFSET, &sub, 4);
  void* a = board::dev_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0);
  if (a == MAP_FAILED) return -1;
  c.area = static_cast<uint8_t*>(a);
  c.len = len;
  c.base[0] = c.area;
  c.base[1] = c.area + sub;
  uint8_t block[kParamBlockSize] = {};
  put_block(block, kSub, board::dev_user_handle(c.rc[1], kRateControlSize));
  if (board::dev_ioctl(c.fd, ENC_CREATE_SUB, block, sizeof block) != 0) return -1;
  for (uint32_t k = 0; k < 2; ++k) {
    uint8_t u[kUpdateBlockSize] = {};
    put_le32(u + 4 * UB_STREAM, k);
    if (board::dev_ioctl(c.fd, ENC_UPDATE, u, sizeof u) != 0) return -1;
  }
  return 0;
}

struct Counters {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> add_fail{0};
  std::atomic<uint64_t> add_ns{0};
  std::atomic<uint64_t> foreign_data{0};  // records whose data is not inside the driver's buffer
  std::atomic<int64_t> capture_cpu_us{0};
  std::atomic<int64_t> consumer_cpu_us{0};
  std::atomic<uint64_t> visited{0};
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--live") == 0)
      live = true;
    else
      seconds = std::max(2, std::atoi(argv[i]));
  }
  if (live) setenv("KIV_ENC_LIVE", "1", 1);
  TempRoot root;
  if (!root.ok()) return 1;
  con_set_sink([](std::string_view) {});  // the store's bit-rate lines are not part of the figures
  board::set_power_handler([](board::Power, const char*) {});
  if (board::board_start() != 0) return 1;
  media::frame_pool_init();
  media::frame_timer_start();

  Channel chans[kChannels];
  for (int ch = 0; ch < kChannels; ++ch) {
    if (open_channel(ch, chans[ch]) != 0) {
      std::fprintf(stderr, "channel %d: %s\n", ch, std::strerror(errno));
      return 1;
    }
  }
  int common = board::dev_open("/dev/dvr_common", O_RDWR);
  uint8_t ap[kApplyRecordSize] = {};
  put_le32(ap + 4 * AP_FLAGS, APPLY_ALL_STREAMS);
  put_le32(ap + 4 * AP_CHANNEL_MASK, 0xFF);
  const int64_t t_start = mono_ns();
  board::dev_ioctl(common, DVR_COMMON_APPLY, ap, sizeof ap);

  Counters n;
  std::atomic<bool> run{true}, measuring{false};
  std::thread capture([&] {
    int64_t cpu0 = 0;
    bool was = false;
    while (run) {
      if (measuring != was) {
        was = !was;
        if (was)
          cpu0 = thread_cpu_us();
        else
          n.capture_cpu_us += thread_cpu_us() - cpu0;
      }
      pollfd p[kChannels];
      for (int ch = 0; ch < kChannels; ++ch) p[ch] = {chans[ch].fd, kEvMain | kEvSub, 0};
      if (board::dev_poll(p, kChannels, 200) <= 0) continue;
      for (int ch = 0; ch < kChannels; ++ch) {
        for (int k = 0; k < 2; ++k) {
          if (!(p[ch].revents & (k == 0 ? kEvMain : kEvSub))) continue;
          uint8_t drv[media::kDrvBufSize];
          put_le32(drv, uint32_t(chans[ch].fd));
          if (board::dev_ioctl(chans[ch].fd, k == 0 ? ENC_GET_MAIN : ENC_GET_SUB, drv + 4, kBitstreamRecordSize) != 0)
            continue;
          const uint8_t* rec = drv + 4;
          const uint8_t* data = chans[ch].base[k] + get_le32(rec + 4 * BS_OFFSET);
          uint32_t ts = get_le32(rec + 4 * BS_SEC) * 1000 + get_le32(rec + 4 * BS_USEC) / 1000;
          int64_t a = mono_ns();
          int rc = media::frame_add(get_le32(rec + 4 * BS_LENGTH), data,
                                    get_le32(rec + 4 * BS_KEY) ? media::FRAME_TYPE_KEY : media::FRAME_TYPE_OTHER,
                                    uint8_t(k), uint16_t(ch), 1, 0, chans[ch].seq[k]++, ts, 3, 0,
                                    uint8_t(k == 0 ? kMain.fps : kSub.fps), nullptr, drv, sizeof drv);
          int64_t b = mono_ns();
          if (rc != 0) {
            ++n.add_fail;
            media::enc_bs_release(drv);
          } else if (measuring) {
            n.add_ns += uint64_t(b - a);
            ++n.frames;
          }
        }
      }
    }
  });

  struct Walker {
    int (*cursor)(media::frame_desc_t**);
    int (*advance)(media::frame_desc_t*);
  };
  const Walker walkers[3] = {{media::frame_list_rec_cursor, media::frame_list_rec_advance},
                             {media::frame_list_net_cursor, media::frame_list_net_advance},
                             {media::frame_list_rtsp_cursor, media::frame_list_rtsp_advance}};
  std::vector<std::thread> consumers;
  for (const Walker& w : walkers) {
    consumers.emplace_back([&, w] {
      int64_t cpu0 = 0;
      bool was = false;
      std::vector<media::frame_desc_t*> seen;
      seen.reserve(512);
      while (run) {
        if (measuring != was) {
          was = !was;
          if (was)
            cpu0 = thread_cpu_us();
          else
            n.consumer_cpu_us += thread_cpu_us() - cpu0;
        }
        seen.clear();
        media::frame_desc_t* p = nullptr;
        w.cursor(&p);
        uint64_t foreign = 0;
        while (p && seen.size() < 512) {
          seen.push_back(p);
          const Channel& c = chans[p->channel];
          if (p->data < c.area || p->data + p->length > c.area + c.len) ++foreign;
          p = p->next.load(std::memory_order_acquire);
        }
        if (!seen.empty()) {
          w.advance(seen.back());
          media::frame_del_batch(seen.data(), int(seen.size()));
          if (measuring) n.visited += seen.size();
        }
        n.foreign_data += foreign;
        usleep(20 * 1000);
      }
    });
  }

  // Start-up: until every stream has its loop and sends frames.
  auto all_flowing = [] {
    for (int ch = 0; ch < kChannels; ++ch)
      for (int k = 0; k < 2; ++k)
        if (board::encoder()->stats(ch, k).frames == 0) return false;
    return true;
  };
  while (!all_flowing() && mono_ns() - t_start < int64_t(30) * 1000000000) usleep(10 * 1000);
  const double startup_s = double(mono_ns() - t_start) / 1e9;
  usleep(1000 * 1000);  // settle

  uint64_t enc_frames0 = 0;
  for (int ch = 0; ch < kChannels; ++ch)
    for (int k = 0; k < 2; ++k) enc_frames0 += board::encoder()->stats(ch, k).frames;
  measuring = true;
  const int64_t cpu0 = process_cpu_us();
  const int64_t wall0 = mono_ns();
  usleep(useconds_t(seconds) * 1000000);
  measuring = false;
  const int64_t cpu1 = process_cpu_us();
  const int64_t wall1 = mono_ns();
  uint64_t enc_frames = 0, dropped = 0, bad = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int k = 0; k < 2; ++k) {
      board::EncStreamStats s = board::encoder()->stats(ch, k);
      enc_frames += s.frames;
      dropped += s.dropped;
      bad += s.bad_releases;
    }
  }
  enc_frames -= enc_frames0;
  usleep(300 * 1000);  // the threads close their own accounts
  run = false;
  capture.join();
  for (auto& t : consumers) t.join();
  const double wall_s = double(wall1 - wall0) / 1e9;
  const double harness_us = double(n.capture_cpu_us + n.consumer_cpu_us);
  const double encoder_us = double(cpu1 - cpu0) - harness_us;  // encoder model threads and frameTimer
  const uint64_t frames = n.frames.load();

  std::printf("simulated encoder, 16 streams at default settings (%s), %.1f s measured\n",
              live ? "live encoding" : "replayed loops", wall_s);
  std::printf("  start-up until all streams flow: %.2f s\n", startup_s);
  std::printf(
      "  frames encoded: %llu (%.1f/s), into the store: %llu, dropped by the driver: %llu, refused by the store: %llu, "
      "bad releases: %llu\n",
      (unsigned long long)enc_frames, double(enc_frames) / wall_s, (unsigned long long)frames,
      (unsigned long long)dropped, (unsigned long long)n.add_fail.load(), (unsigned long long)bad);
  std::printf("  whole process: %.1f%% of one core\n", 100.0 * double(cpu1 - cpu0) / (wall_s * 1e6));
  std::printf("  encoder model: %.2f%% of one core in all, %.3f%% per stream, %.1f us per frame\n",
              100.0 * encoder_us / (wall_s * 1e6), 100.0 * encoder_us / (wall_s * 1e6) / 16,
              enc_frames ? encoder_us / double(enc_frames) : 0.0);
  std::printf("  capture loop (poll, take, frame_add): %.2f us CPU per frame; frame_add alone %.2f us\n",
              frames ? double(n.capture_cpu_us) / double(frames) : 0.0,
              frames ? double(n.add_ns) / 1000.0 / double(frames) : 0.0);
  std::printf("  consumers (walk, advance, drop): %.2f us CPU per frame and consumer\n",
              n.visited ? double(n.consumer_cpu_us) / double(n.visited) : 0.0);
  std::printf("  records whose data lies outside the driver's buffer (a copy): %llu\n",
              (unsigned long long)n.foreign_data.load());
  media::frame_timer_stop();
  board::board_stop();
  return 0;
}
