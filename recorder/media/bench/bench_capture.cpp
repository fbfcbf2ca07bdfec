// Benchmark (run by hand, not a test): the streams of the simulated encoder
// at their default settings flowing through the video frame store to three
// consumers, driven by the recorder's own capture thread and broker (a
// consumer starts the streams on "/tmp/cap_enc"). Reports the CPU time the
// encoder costs per stream and what one frame costs on its way through the
// store.
//
//   kiv_bench_capture [seconds] [--live] [--main] [--osd] [--windows N]
//
// --live encodes every picture as it is drawn instead of replaying loops;
// --main starts only the eight main streams, as the recorder does while
// nobody watches a sub stream (default: all sixteen); --osd puts on every
// channel both overlays: its overlay device's title and time, the time
// written again every second as the menu program does, and a record
// overlay bitmap on its main stream, as a PC client's 0x3001E gives it.
//
// With --live the peer is libx264 alone, with the streams' own settings, on
// the same pictures drawn beforehand (with --osd, with the same overlays
// drawn in): threads of the benchmark, as many as the model's and given the
// same channels, encode them at the streams' rates while the model runs, so
// that both meet the same load. A peer thread runs as a producer of the
// model does: it encodes the pictures that are due, then sleeps until the
// next one falls due (one wake-up per due picture or group of pictures,
// never a poll). The model's figure is its producer threads' whole CPU
// time (drawing, encoding, its own bookkeeping and waits): what live
// encoding costs. The peer's is its threads' CPU time in libx264's calls:
// what libx264 alone costs on those pictures (its threads' whole time, its
// copies and sleeps with it, is printed beside it). In each of N windows
// (default 5 over the 20 s measured) both give their CPU time per frame
// encoded in that window, a pair; the ratio model / peer of every window,
// its minimum, median and maximum, against the goal that live encoding
// cost at most 1.3 times libx264 alone (judged on the median).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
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
#include "board/encoder/overlay.h"
#include "board/models.h"
#include "board/screen.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "base/bench_stats.h"
#include "media/cap_enc.h"
#include "media/enc_capture.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "protocol/bytes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

using namespace kiv;
using namespace kiv::board::dvr;
using proto::get_le32;
using proto::put_le32;

using bench::mono_ns;
using bench::process_cpu_us;
using bench::thread_cpu_us;

namespace {

struct Counters {
  std::atomic<uint64_t> foreign_data{0};  // records whose data is not inside the driver's buffer
  std::atomic<int64_t> consumer_cpu_us{0};
  std::atomic<uint64_t> visited{0};
};

// A record's data is the driver's buffer when it lies at the buffer's offset
// (from the bitstream record) in one fixed mapping per channel and stream:
// the base it implies is the same for every frame of the stream.
const uint8_t* implied_base(const media::frame_desc_t* p) { return p->data - get_le32(p->drv_buf + 4 + 4 * BS_OFFSET); }

// The overlays of --osd: device n's title ("CH 0n" and a few cells more)
// and its time, 19 characters, at their default places in a CIF main
// picture, in glyphs of a pattern of their own; the record overlay bitmap
// of every main stream.
constexpr int kTitleCells = 10;
constexpr uint32_t kBitmapX = 16, kBitmapY = 200;
constexpr int kBitmapW = 64, kBitmapH = 32;

board::screen::OverlayState bench_overlay(int ch, int64_t wall_us) {
  board::screen::OverlayState s;
  char title[32];
  std::snprintf(title, sizeof title, "CH %02d CAM", (ch + 1) % 100);
  char time[32];
  const std::string hms = board::enc::clock_text(wall_us);
  std::snprintf(time, sizeof time, "2024-05-06 %s", hms.c_str());
  const size_t time_len = std::strlen(time);
  s.win[0] = {true, true, 227, 625, uint16_t(kTitleCells), 0};
  s.win[1] = {true, true, 5568, 625, uint16_t(time_len), uint16_t(kTitleCells)};
  std::memcpy(&s.cells[0], title, kTitleCells);
  std::memcpy(&s.cells[kTitleCells], time, time_len);
  for (int c = 0x20; c < 0x7F; ++c) {
    s.loaded[size_t(c)] = true;
    for (int r = 2; r < 14; ++r) s.glyphs[size_t(c)][size_t(r)] = uint8_t((c * 37 + r * 11) & 0x7E);
  }
  s.colour[0] = {true, 224, 128, 128};
  s.colour[1] = {true, 16, 128, 128};
  return s;
}

std::shared_ptr<const board::enc::OverlayBitmap> bench_bitmap() {
  auto b = std::make_shared<board::enc::OverlayBitmap>();
  b->x = kBitmapX;
  b->y = kBitmapY;
  b->w = kBitmapW;
  b->h = kBitmapH;
  b->pixels.resize(size_t(kBitmapW) * kBitmapH);
  for (size_t i = 0; i < b->pixels.size(); ++i) b->pixels[i] = (i / 4 + i / kBitmapW) % 3 ? 0 : 220;
  return b;
}

// libx264 alone: one stream's settings, its pictures drawn beforehand (the
// camera's scene with its clock and strip over two seconds, with --osd the
// overlays drawn in), encoded at the stream's rate.
//
// The model encodes each picture where it draws it, in a buffer of the
// stream's own that is still in the processor's caches; pictures drawn
// beforehand (two seconds of them for every stream, tens of megabytes) lie
// in memory instead. So, that libx264 meet its pictures as the model's does,
// each is first copied into one of two buffers of the stream (as the model
// keeps them) before libx264's calls; the copy stands for the drawing, which
// libx264 alone does not do.
struct PeerStream {
  board::enc::EncParams params;
  AVCodecContext* ctx = nullptr;
  std::vector<AVFrame*> pics;
  AVFrame* own[2] = {nullptr, nullptr};
  AVPacket* pkt = nullptr;
  int64_t next_ns = 0;
  int64_t encode_ns = 0;  // this thread's CPU time in libx264's calls
  size_t pos = 0;

  bool open(const board::enc::EncParams& p, int channel, bool osd, bool main_stream, int ref_w, int ref_h) {
    params = p;
    ctx = board::enc::open_x264(p);
    pkt = av_packet_alloc();
    if (ctx == nullptr || pkt == nullptr) return false;
    board::enc::SceneRenderer renderer;
    board::enc::SceneState scene;
    scene.live = true;
    board::enc::Picture pic;
    pic.resize(p.width, p.height);
    board::enc::OverlayStamp stamp;
    const auto bitmap = osd && main_stream ? bench_bitmap() : nullptr;
    const int n = 2 * p.fps;
    for (int i = 0; i < n; ++i) {
      board::enc::SceneTime at;
      at.t_us = int64_t(i) * 1000000 / p.fps;
      at.ticker_px = double(at.t_us) * double(std::max(1, p.width / 176)) * p.fps / 1e6;
      const int64_t wall_us = at.t_us + int64_t(1700000000) * 1000000;
      at.clock = board::enc::clock_text(wall_us);
      renderer.draw(scene, channel, true, board::enc::PictureAdjust{}, at, pic);
      if (osd) {
        if (i % p.fps == 0 || !stamp.makes())
          stamp.update(board::enc::overlay_text(bench_overlay(channel, wall_us)), bitmap, p.width, p.height, ref_w,
                       ref_h);
        stamp.draw(pic);
      }
      AVFrame* f = av_frame_alloc();
      f->format = AV_PIX_FMT_YUV420P;
      f->width = p.width;
      f->height = p.height;
      if (av_frame_get_buffer(f, 0) < 0) return false;
      const int cw = (p.width + 1) / 2;
      for (int y = 0; y < p.height; ++y)
        std::memcpy(f->data[0] + size_t(y) * size_t(f->linesize[0]), &pic.y[size_t(y) * size_t(p.width)],
                    size_t(p.width));
      for (int y = 0; y < (p.height + 1) / 2; ++y) {
        std::memcpy(f->data[1] + size_t(y) * size_t(f->linesize[1]), &pic.u[size_t(y) * size_t(cw)], size_t(cw));
        std::memcpy(f->data[2] + size_t(y) * size_t(f->linesize[2]), &pic.v[size_t(y) * size_t(cw)], size_t(cw));
      }
      pics.push_back(f);
    }
    for (AVFrame*& f : own) {
      f = av_frame_alloc();
      if (f == nullptr) return false;
      f->format = AV_PIX_FMT_YUV420P;
      f->width = p.width;
      f->height = p.height;
      if (av_frame_get_buffer(f, 0) < 0) return false;
    }
    return true;
  }
  // One picture when it is due. True when one was encoded.
  bool step(int64_t now_ns) {
    if (next_ns == 0) next_ns = now_ns;
    if (now_ns < next_ns) return false;
    next_ns += 1000000000 / params.fps;
    if (next_ns < now_ns - 1000000000) next_ns = now_ns + 1000000000 / params.fps;  // fell far behind, as the model
    AVFrame* f = own[pos % 2];
    if (av_frame_make_writable(f) < 0 || av_frame_copy(f, pics[pos % pics.size()]) < 0) return false;
    f->pts = int64_t(pos);
    f->pict_type = pos % size_t(params.key_interval) == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ++pos;
    const int64_t e0 = bench::thread_cpu_ns();
    if (avcodec_send_frame(ctx, f) < 0) return false;
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    encode_ns += bench::thread_cpu_ns() - e0;
    return true;
  }
  ~PeerStream() {
    for (AVFrame*& f : pics) av_frame_free(&f);
    for (AVFrame*& f : own) av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

// The peer's threads are laid out as the model's: as many, each encoding the
// streams of the channels n with n % threads == its index, so that both
// meet the same contention between parallel encoders. Each thread encodes
// what is due, then sleeps until its next picture is due, as the model's
// producers do.
struct Peer {
  std::vector<std::vector<std::unique_ptr<PeerStream>>> threads;
  std::atomic<bool> run{true};
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> encode_ns{0};  // all threads' CPU time in libx264's calls
  std::vector<pthread_t> handles;
  std::vector<std::thread> workers;
  void start() {
    for (size_t w = 0; w < threads.size(); ++w) {
      workers.emplace_back([this, w] {
        while (run) {
          const int64_t now = mono_ns();
          int64_t next = now + 1000000000;
          for (auto& s : threads[w]) {
            const int64_t encoded = s->encode_ns;
            if (s->step(now)) frames.fetch_add(1);
            encode_ns.fetch_add(s->encode_ns - encoded);
            next = std::min(next, s->next_ns);
          }
          if (next <= mono_ns()) continue;
          const timespec due{time_t(next / 1000000000), long(next % 1000000000)};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        }
      });
      handles.push_back(workers.back().native_handle());
    }
  }
  // The peer's figure: its threads' CPU time in libx264's calls.
  int64_t cpu_us() const { return encode_ns.load() / 1000; }
  // The threads' whole CPU time (each thread's own clock, read from
  // outside, as the model's producers are read): what the process spends
  // on the peer.
  int64_t whole_cpu_us() const {
    int64_t sum = 0;
    for (pthread_t h : handles) sum += bench::thread_cpu_us(h);
    return sum;
  }
  void stop() {
    run = false;
    for (std::thread& t : workers)
      if (t.joinable()) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;  // measured, in the windows: 4 s each hold still on a busy machine
  bool live = false, main_only = false, osd = false;
  int windows = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--live") == 0)
      live = true;
    else if (std::strcmp(argv[i], "--main") == 0)
      main_only = true;
    else if (std::strcmp(argv[i], "--osd") == 0)
      osd = true;
    else if (std::strcmp(argv[i], "--windows") == 0 && i + 1 < argc)
      windows = std::max(1, std::atoi(argv[++i]));
    else
      seconds = std::max(2, std::atoi(argv[i]));
  }
  const int streams = main_only ? 1 : 2;
  if (live) setenv("KIV_ENC_LIVE", "1", 1);
  TempRoot root;
  if (!root.ok()) return 1;
  con_set_sink([](std::string_view) {});  // the threads' lines are not part of the figures
  board::set_power_handler([](board::Power, const char*) {});
  if (board::board_start() != 0) return 1;
  // A fresh configuration with the sub-stream values every start writes.
  if (core::config_init("config8.txt") != 0 || core::cfg_sub_enc_param_default() != 0) return 1;
  core::sysVideoFormat = 0;
  core::sysEncodeFormat = 1;
  media::frame_pool_init();
  const int64_t t_start = mono_ns();
  if (media::cap_enc_start() != 0) return 1;

  // The record writer's side of the broker: every channel and stream.
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = media::cap_enc_connect(media::kRecReqPath, media::ENC_CMD_REC_REG);
    if (fd < 0) usleep(10 * 1000);
  }
  if (fd < 0) return 1;
  for (int ch = 0; ch < kChannels; ++ch)
    for (int k = 0; k < streams; ++k) media::enc_cmd_send(fd, media::ENC_CMD_START, media::enc_chn_stream(ch, k));
  // --osd: the overlay devices as the menu program keeps them (the time
  // written again every second), a record overlay on every main stream.
  std::atomic<bool> osd_run{osd};
  std::thread osd_writer;
  if (osd) {
    const auto bm = bench_bitmap();
    for (int ch = 0; ch < kChannels; ++ch) {
      std::vector<uint8_t> b(media::enc_cmd_t::kSize + media::kRecOsdHeadSize + bm->pixels.size());
      media::enc_cmd_encode({media::ENC_CMD_REC_OSD, media::enc_chn_stream(ch, 0), 0}, b.data());
      uint8_t* head = b.data() + media::enc_cmd_t::kSize;
      put_le32(head, bm->x);
      put_le32(head + 4, bm->y);
      put_le32(head + 8, uint32_t(bm->w));
      put_le32(head + 12, uint32_t(bm->h));
      std::memcpy(head + media::kRecOsdHeadSize, bm->pixels.data(), bm->pixels.size());
      if (::write(fd, b.data(), b.size()) != ssize_t(b.size())) return 1;
    }
    osd_writer = std::thread([&osd_run] {
      while (osd_run) {
        const int64_t now = clk::realtime_us();
        for (int ch = 0; ch < kChannels; ++ch) board::screen::write_overlay_state(ch, bench_overlay(ch, now));
        usleep(useconds_t(1000000 - now % 1000000));
      }
    });
  }

  Counters n;
  std::atomic<bool> run{true}, measuring{false};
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
      const uint8_t* base[16] = {};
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
          const uint8_t*& b = base[p->stream * 8 + p->channel];
          if (b == nullptr) b = implied_base(p);
          if (implied_base(p) != b) ++foreign;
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

  // Start-up: until every stream sends frames at its configured rate.
  auto all_flowing = [streams] {
    for (int ch = 0; ch < kChannels; ++ch)
      for (int k = 0; k < streams; ++k) {
        board::EncStreamStats s = board::encoder()->stats(ch, k);
        if (s.frames == 0 || s.fps != (k == 0 ? 25 : 3)) return false;
      }
    return true;
  };
  while (!all_flowing() && mono_ns() - t_start < int64_t(60) * 1000000000) usleep(10 * 1000);
  const double startup_s = double(mono_ns() - t_start) / 1e9;
  usleep(1500 * 1000);  // settle

  // The peer: libx264 alone with every started stream's settings, at its rate.
  Peer peer;
  if (live) {
    peer.threads.resize(size_t(std::max(1, board::encoder()->live_threads())));
    for (int ch = 0; ch < kChannels; ++ch)
      for (int k = 0; k < streams; ++k) {
        auto ps = std::make_unique<PeerStream>();
        const board::EncStreamStats main_stream = board::encoder()->stats(ch, 0);
        if (!ps->open(board::encoder()->stats(ch, k).params, ch, osd, k == 0, main_stream.width, main_stream.height)) {
          std::fprintf(stderr, "libx264 could not be opened\n");
          return 1;
        }
        peer.threads[size_t(ch) % peer.threads.size()].push_back(std::move(ps));
      }
    peer.start();
    usleep(500 * 1000);
  }
  // The totals of the measured span, all read at its start and its end.
  struct Totals {
    uint64_t frames = 0, dropped = 0, bad = 0;
  };
  auto totals = [&] {
    Totals t;
    for (int ch = 0; ch < kChannels; ++ch)
      for (int k = 0; k < streams; ++k) {
        const board::EncStreamStats s = board::encoder()->stats(ch, k);
        t.frames += s.frames;
        t.dropped += s.dropped;
        t.bad += s.bad_releases;
      }
    return t;
  };
  const Totals enc0 = totals();
  const media::EncCaptureStats cap0 = media::enc_capture_stats();
  const int64_t peer_cpu0 = peer.whole_cpu_us();
  measuring = true;
  const int64_t cpu0 = process_cpu_us();
  const int64_t wall0 = mono_ns();
  bench::Pairs per_frame;         // ms of CPU per frame: the model's, libx264's
  std::vector<double> peer_whole;  // ms per frame of the peer's threads in all
  for (int w = 0; w < windows; ++w) {
    const int64_t live0 = board::encoder()->live_cpu_us(), peer0 = peer.cpu_us(), whole0 = peer.whole_cpu_us();
    const uint64_t mf0 = totals().frames, pf0 = peer.frames;
    usleep(useconds_t(seconds) * 1000000 / useconds_t(windows));
    if (!live) continue;
    const int64_t live1 = board::encoder()->live_cpu_us(), peer1 = peer.cpu_us(), whole1 = peer.whole_cpu_us();
    const uint64_t mf1 = totals().frames, pf1 = peer.frames;
    const double peer_frames = double(std::max<uint64_t>(1, pf1 - pf0));
    per_frame.add(double(live1 - live0) / 1000.0 / double(std::max<uint64_t>(1, mf1 - mf0)),
                  double(peer1 - peer0) / 1000.0 / peer_frames);
    peer_whole.push_back(double(whole1 - whole0) / 1000.0 / peer_frames);
  }
  measuring = false;
  const int64_t peer_cpu_us = peer.whole_cpu_us() - peer_cpu0;
  const int64_t cpu1 = process_cpu_us();
  const int64_t wall1 = mono_ns();
  const media::EncCaptureStats cap1 = media::enc_capture_stats();
  const Totals enc1 = totals();
  peer.stop();
  const uint64_t enc_frames = enc1.frames - enc0.frames, dropped = enc1.dropped - enc0.dropped,
                 bad = enc1.bad - enc0.bad;
  usleep(300 * 1000);  // the threads close their own accounts
  run = false;
  for (auto& t : consumers) t.join();
  osd_run = false;
  if (osd_writer.joinable()) osd_writer.join();
  uint64_t with_osd = 0;
  for (int ch = 0; ch < kChannels; ++ch)
    for (int k = 0; k < streams; ++k) with_osd += board::encoder()->stats(ch, k).overlays ? 1 : 0;
  const double wall_s = double(wall1 - wall0) / 1e9;
  const double capture_us = double(cap1.cpu_us - cap0.cpu_us);
  const double consumers_us = double(n.consumer_cpu_us);
  // The rest of the process but the peer's threads: the encoder model's
  // threads, frameTimer, the broker and the apply thread (both idle while
  // nothing changes).
  const double encoder_us = double(cpu1 - cpu0) - capture_us - consumers_us - double(peer_cpu_us);
  const uint64_t frames = cap1.frames_added - cap0.frames_added;

  std::printf("simulated encoder, %d streams at default settings (%s%s), real capture thread, %.1f s measured\n",
              kChannels * streams, live ? "live encoding" : "replayed loops",
              osd ? ", title, time and record overlay on every channel" : "", wall_s);
  if (osd) std::printf("  streams whose pictures carry overlays: %llu\n", (unsigned long long)with_osd);
  std::printf("  start-up until all streams flow at their rates: %.2f s\n", startup_s);
  std::printf(
      "  frames encoded: %llu (%.1f/s), into the store: %llu, dropped by the driver: %llu, refused by the store: "
      "%llu, bad releases: %llu\n",
      (unsigned long long)enc_frames, double(enc_frames) / wall_s, (unsigned long long)frames,
      (unsigned long long)dropped, (unsigned long long)(cap1.add_failed - cap0.add_failed), (unsigned long long)bad);
  std::printf("  whole process%s: %.1f%% of one core\n", live ? " less the peer's threads" : "",
              100.0 * double(cpu1 - cpu0 - peer_cpu_us) / (wall_s * 1e6));
  std::printf("  encoder model and other threads: %.2f%% of one core in all, %.3f%% per stream, %.1f us per frame\n",
              100.0 * encoder_us / (wall_s * 1e6), 100.0 * encoder_us / (wall_s * 1e6) / (kChannels * streams),
              enc_frames ? encoder_us / double(enc_frames) : 0.0);
  std::printf("  capture thread (poll, take, motion, frame_add): %.2f%% of one core, %.2f us CPU per frame\n",
              100.0 * capture_us / (wall_s * 1e6), frames ? capture_us / double(frames) : 0.0);
  std::printf("  consumers (walk, advance, drop): %.2f us CPU per frame and consumer\n",
              n.visited ? consumers_us / double(n.visited) : 0.0);
  std::printf("  records whose data lies outside the driver's buffer (a copy): %llu\n",
              (unsigned long long)n.foreign_data.load());
  if (live) {
    const std::vector<double> ratios = per_frame.ratios();
    for (size_t w = 0; w < ratios.size(); ++w)
      std::printf("  window %zu: live encoding %.3f ms CPU per frame, libx264 alone on the same pictures %.3f ms, "
                  "ratio %.2f (the peer's threads in all, copies and sleeps too: %.3f ms)\n",
                  w + 1, per_frame.ours[w], per_frame.peer[w], ratios[w], peer_whole[w]);
    std::printf("live encoding against libx264 alone, CPU time per frame of the encoding threads, window by window:\n");
    bench::verdict("  ", "live encoding (the drawing and encoding threads in all)",
                   "libx264 alone on the same pictures (its calls, in as many threads, same channels and rates)",
                   per_frame, 1.3, "ms");
  }
  ::close(fd);
  media::cap_enc_stop();
  media::frame_pool_init();
  board::board_stop();
  return 0;
}
