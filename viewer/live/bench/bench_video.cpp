// Benchmark (run by hand, not a test) of the viewer's live picture.
//
//   kiv_bench_video [--file STREAM.h264] [--frames N] [--rate FPS] [--rounds R]
//
// A recorder stream (Annex B, as `pvprobe --frames` saves it; without
// --file, N frames (default 1500) of channel 3's test card made by the
// board's encoder as the recorder's sub stream: 352 x 288, 5 fps, 64
// kbit/s, a key frame every 20) goes, for the QVGA and then the VGA phone,
// through the whole picture path: pushed into the StreamManager, popped by
// the decoder thread, decoded, scaled into the video window's surface and
// converted onto the phone's screen by the user-interface thread. In the
// same run the same frames go through two peers: a plain libavcodec decode
// (one thread, as the decoder thread uses it), and a bare loop doing the
// same work as the picture path with nothing around it (decode; a
// libswscale scale of each picture to the video window's size with the
// path's filter, bilinear; its conversion to 32-bit RGB).
//
// 1. CPU, in R rounds (default 7): in each, the frames go once through the
//    picture path, pushed as fast as it takes them (up to half the queue's
//    byte limit waits, so that the feeder rarely has to wake up: its waits
//    count as the path's), measured by the process's CPU time until the
//    last picture is on the screen; and once through the bare loop and the
//    plain decode, measured by the CPU time of the one thread that runs
//    them (the path's threads idle meanwhile, and their idle cost is the
//    path's, not the loop's). The path and the bare loop alternate which
//    goes first; each round gives the ratio path / bare loop. Goal: at most
//    1.1 times the bare loop (the median ratio).
// 2. Delay: frames pushed at FPS (default 25); for each, the time from its
//    arrival in the queue to the screen showing its picture. Median and
//    99th percentile, and the process's CPU time per frame at that pace
//    (it includes the decoder's 2 ms idle poll).
//
// Each screen size runs in a child process of its own (the phone has one
// screen).
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bench_stats.h"
#include "base/clock.h"
#include "base/temp_root.h"
#include "board/encoder/codec.h"
#include "board/encoder/scene.h"
#include "client/stream_manager.h"
#include "live/live_screen.h"
#include "live/video_decode_thread.h"
#include "mobile/phone.h"
#include "mobile/ui/window.h"
#include "net/byte_buffer.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::viewer;
using namespace kiv::mobile;

namespace {

using bench::mono_ns;
using bench::process_cpu_us;
using bench::thread_cpu_us;

using Frames = std::vector<std::vector<uint8_t>>;

// The picture path may cost at most this many times the bare loop.
constexpr double kGoal = 1.1;

// Access units of an Annex B stream: a new one starts at an SPS, an access
// unit delimiter, or a slice when the current one already has a slice.
Frames SplitAnnexB(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;  // offsets of start codes
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  Frames out;
  std::vector<uint8_t> cur;
  bool has_slice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
    size_t h = b + (s[b + 2] == 1 ? 3 : 4);
    if (h >= e) continue;
    int type = s[h] & 0x1F;
    bool slice = type == 1 || type == 5;
    if (!cur.empty() && (type == 7 || type == 9 || (slice && has_slice))) {
      out.push_back(std::move(cur));
      cur.clear();
      has_slice = false;
    }
    cur.insert(cur.end(), s.begin() + long(b), s.begin() + long(e));
    has_slice = has_slice || slice;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Frames MakeFrames(int n) {
  board::enc::H264Encoder enc;
  board::enc::EncParams p;
  p.width = 352;
  p.height = 288;
  p.fps = 5;
  p.key_interval = 20;
  p.bit_rate = 65536;
  Frames out;
  if (enc.open(p) != 0) return out;
  board::enc::SceneState scene;
  board::enc::Picture pic;
  pic.resize(352, 288);
  for (int i = 0; i < n; ++i) {
    board::enc::SceneTime at;
    at.t_us = int64_t(i) * 200000;
    at.ticker_px = i * 3.0;
    char clock[16];
    std::snprintf(clock, sizeof clock, "00:%02d:%02d", (i / 5) / 60, (i / 5) % 60);
    at.clock = clock;
    board::enc::render(scene, 3, true, at, pic);
    std::vector<uint8_t> f;
    bool key = false;
    if (enc.encode(pic, i % 20 == 0, f, key) != 0) break;
    out.push_back(std::move(f));
  }
  return out;
}

// The plain decode: this thread's CPU microseconds for all frames, and
// pictures out.
int64_t PlainDecode(const Frames& frames, int* pictures) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(ctx, codec, nullptr);
  AVFrame* pic = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> buf(kDecodeBufferSize + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  *pictures = 0;
  int64_t t0 = thread_cpu_us();
  for (const auto& f : frames) {
    std::memcpy(buf.data(), f.data(), f.size());
    std::memset(buf.data() + f.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = buf.data();
    pkt->size = int(f.size());
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, pic) == 0) {
      ++*pictures;
      av_frame_unref(pic);
    }
  }
  int64_t cpu = thread_cpu_us() - t0;
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&ctx);
  return cpu;
}

// The bare loop: decode, scale each picture to w x h (YUV 4:2:0, bilinear
// as the path) and convert it to 32-bit RGB, nothing else. This thread's
// CPU microseconds for all frames.
int64_t BareLoop(const Frames& frames, int w, int h, int* pictures) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(ctx, codec, nullptr);
  AVFrame* pic = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  SwsContext* scale = nullptr;
  SwsContext* convert = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                       nullptr);
  std::vector<uint8_t> buf(kDecodeBufferSize + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> yuv(size_t(w) * size_t(h) + 2 * size_t(cw) * size_t(ch));
  uint8_t* planes[4] = {yuv.data(), yuv.data() + size_t(w) * size_t(h),
                        yuv.data() + size_t(w) * size_t(h) + size_t(cw) * size_t(ch), nullptr};
  int pitches[4] = {w, cw, cw, 0};
  std::vector<uint32_t> rgb(size_t(w) * size_t(h));
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(rgb.data()), nullptr, nullptr, nullptr};
  int dst_pitch[4] = {w * 4, 0, 0, 0};
  *pictures = 0;
  int64_t t0 = thread_cpu_us();
  for (const auto& f : frames) {
    std::memcpy(buf.data(), f.data(), f.size());
    std::memset(buf.data() + f.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = buf.data();
    pkt->size = int(f.size());
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, pic) == 0) {
      scale = sws_getCachedContext(scale, pic->width, pic->height, AVPixelFormat(pic->format), w, h,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (scale != nullptr && convert != nullptr) {
        sws_scale(scale, pic->data, pic->linesize, 0, pic->height, planes, pitches);
        sws_scale(convert, planes, pitches, 0, h, dst, dst_pitch);
      }
      ++*pictures;
      av_frame_unref(pic);
    }
  }
  int64_t cpu = thread_cpu_us() - t0;
  sws_freeContext(convert);
  sws_freeContext(scale);
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&ctx);
  return cpu;
}

void Push(const std::vector<uint8_t>& f) {
  ByteBuffer b;
  b.FromBytes(f.data(), int(f.size()));
  StreamManager::Instance().PushFrame(int(f.size()), b);
}

std::vector<uint8_t> Format() {
  std::vector<uint8_t> r(40, 0);
  std::memcpy(r.data() + 4, "H264", 4);
  proto::put_le32(r.data() + 8, 65536);
  proto::put_le16(r.data() + 12, 352);
  proto::put_le16(r.data() + 14, 288);
  r[16] = 5;
  return r;
}

constexpr int kMaxRounds = 64;

// What a child gives back through its pipe, byte for byte (one process
// image on both ends).
struct Result {
  int screen_w = 0, screen_h = 0, video_w = 0, video_h = 0;
  int frames = 0, plain_pictures = 0, bare_pictures = 0, shown = 0;
  int rounds = 0;
  // Microseconds of CPU time per round: the picture path's (process), the
  // bare loop's and the plain decode's (their thread).
  int64_t pipe_cpu_us[kMaxRounds] = {}, bare_cpu_us[kMaxRounds] = {}, plain_cpu_us[kMaxRounds] = {};
  int64_t paced_cpu_us = 0;
  uint64_t paints = 0, video_paints = 0;
  double median_ms = 0, p99_ms = 0, max_ms = 0;
};

// One screen size, in this (child) process.
int RunScreen(bool vga, const Frames& frames, int rate, int rounds, Result* out) {
  TempRoot root;
  if (!root.ok()) return -1;
  clk::init_from_env();
  SetPhoneSetting("screen", vga ? "480x640" : "240x320");
  UiInit();
  LiveScreen screen = MakeLiveScreen(u"pocketview", nullptr);
  HWND main = screen.main, video = screen.video;
  RECT vr = screen.video_rect;
  int W = GetSystemMetrics(SM_CXSCREEN);
  out->screen_w = W;
  out->screen_h = GetSystemMetrics(SM_CYSCREEN);
  out->video_w = vr.width();
  out->video_h = vr.height();
  out->frames = int(frames.size());

  VideoDecodeThread dec(video, main);
  dec.SetNormalRect(vr);
  dec.Start();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    StreamManager& sm = StreamManager::Instance();
    // Warm-up: the decoder opens, the surface is made.
    sm.SetStreamFormat(Format().data());
    Push(frames[0]);
    while (dec.PicturesShown() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    UpdateWindow(main);

    // 1. CPU: the path and the bare loop, round by round.
    auto path_round = [&] {
      // Each round starts at a key frame with the decoder as it is.
      uint64_t base = dec.PicturesShown(), dropped = dec.FramesDropped();
      int64_t c0 = process_cpu_us();
      for (const auto& f : frames) {
        while (sm.QueuedBytes() + f.size() > sm.QueueLimitBytes() / 2)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Push(f);
      }
      while (dec.PicturesShown() + dec.FramesDropped() < base + dropped + frames.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      UpdateWindow(main);  // the last picture composed
      out->shown = int(dec.PicturesShown() - base);
      return double(process_cpu_us() - c0);
    };
    int peer_rounds = 0;
    const bench::Pairs pairs = bench::paired_rounds(rounds, path_round, [&] {
      const double bare = double(BareLoop(frames, out->video_w, out->video_h, &out->bare_pictures));
      out->plain_cpu_us[peer_rounds++] = PlainDecode(frames, &out->plain_pictures);
      return bare;
    });
    for (size_t r = 0; r < pairs.ours.size(); ++r) {
      out->pipe_cpu_us[r] = int64_t(pairs.ours[r]);
      out->bare_cpu_us[r] = int64_t(pairs.peer[r]);
    }
    out->rounds = int(pairs.ours.size());

    // 2. Delay at the given pace.
    std::vector<double> delays;
    int64_t period = 1000000000 / rate;
    int64_t next = mono_ns();
    int64_t c1 = process_cpu_us();
    for (const auto& f : frames) {
      int64_t wait = next - mono_ns();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      next += period;
      uint64_t v = ScreenVersion();
      int64_t t = mono_ns();
      Push(f);
      uint64_t seen = WaitScreenChange(v, 2000);
      if (seen != v) delays.push_back(double(mono_ns() - t) / 1e6);
    }
    out->paced_cpu_us = process_cpu_us() - c1;
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
      out->median_ms = delays[delays.size() / 2];
      out->p99_ms = delays[std::min(delays.size() - 1, size_t(double(delays.size()) * 0.99))];
      out->max_ms = delays.back();
    }
    done.store(true);
    PostUiCall([] {});
  });
  PumpUntil([&] { return done.load(); });
  feeder.join();
  PaintCounts(&out->paints, &out->video_paints);
  dec.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int n = 1500, rate = 25, rounds = 7;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--frames" && i + 1 < argc) n = std::atoi(argv[++i]);
    else if (a == "--rate" && i + 1 < argc) rate = std::max(1, std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::clamp(std::atoi(argv[++i]), 1, kMaxRounds);
    else {
      std::fprintf(stderr, "usage: kiv_bench_video [--file STREAM.h264] [--frames N] [--rate FPS] [--rounds R]\n");
      return 2;
    }
  }
  Frames frames;
  if (!file.empty()) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    frames = SplitAnnexB(bytes);
    if (n > 0 && int(frames.size()) > n) frames.resize(size_t(n));
  } else {
    frames = MakeFrames(n);
  }
  if (frames.empty()) {
    std::fprintf(stderr, "kiv_bench_video: no frames\n");
    return 1;
  }
  size_t bytes = 0;
  for (auto& f : frames) bytes += f.size();
  std::printf("stream: %zu frames, %zu bytes (%s)\n", frames.size(), bytes, file.empty() ? "made here" : file.c_str());
  std::fflush(stdout);

  for (bool vga : {false, true}) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Result r;
      int rc = RunScreen(vga, frames, rate, rounds, &r);
      if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) rc = -1;
      close(fds[1]);
      _exit(rc == 0 ? 0 : 1);
    }
    close(fds[1]);
    Result r;
    bool ok = read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s: failed\n", vga ? "VGA" : "QVGA");
      continue;
    }
    bench::Pairs pairs;  // us a frame
    std::vector<double> plain;
    for (int k = 0; k < r.rounds; ++k) {
      pairs.add(double(r.pipe_cpu_us[k]) / r.frames, double(r.bare_cpu_us[k]) / r.frames);
      plain.push_back(double(r.plain_cpu_us[k]) / r.frames);
    }
    const bench::Stats ps = bench::stats(plain);
    std::printf("%s screen %dx%d, video window %dx%d, %d frames a round (%d shown by the path, %d by the bare loop, "
                "%d decoded plain):\n",
                vga ? "VGA" : "QVGA", r.screen_w, r.screen_h, r.video_w, r.video_h, r.frames, r.shown, r.bare_pictures,
                r.plain_pictures);
    bench::verdict("  ", "picture path, process CPU a frame",
                   "bare loop (decode, bilinear scale, RGB) in one thread, its CPU a frame", pairs, kGoal, "us");
    std::printf("  for scale, a plain decode: min %.1f  median %.1f  max %.1f us a frame; the path's median is %.2f x "
                "that\n",
                ps.min, ps.median, ps.max, ps.median > 0 ? bench::stats(pairs.ours).median / ps.median : 0.0);
    std::printf("  screen: %llu pictures composed alone, %llu paints of the windows\n",
                (unsigned long long)r.video_paints, (unsigned long long)r.paints);
    std::printf("  at %d fps: arrival to picture median %.2f ms, p99 %.2f ms, max %.2f ms; %.1f us CPU a frame\n",
                rate, r.median_ms, r.p99_ms, r.max_ms, double(r.paced_cpu_us) / r.frames);
    std::fflush(stdout);
  }
  return 0;
}
