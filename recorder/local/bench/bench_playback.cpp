// Benchmark (run by hand, not a test): what playing recordings costs on the
// board's decoder model, and how steady the frame clock ticks meanwhile.
//
//   kiv_bench_playback [stream.h264] [seconds] [phases] [--rounds R]
//
// The stream (Annex B H.264, CIF at 25 pictures a second as the recorder
// records it; made with ffmpeg and libx264 when none is given) is fed at the
// real pace, one picture per slot every 40 ms, through the decoder slots'
// input buffers (get, fill in the slot's window, put) to their decoders:
// one slot decoded only (for twice the seconds: it decodes the fewest
// pictures), 4 and 8 slots whose windows are painted into a 1024 x 768
// picture four times a second as the monitor does, and 16 slots decoded
// only (default 20 s each; `phases`, say "1,16", picks some of them by
// their slots). The figure is the whole process's CPU time per
// decoded picture.
//
// The peer of each phase is a bare libavcodec loop in this process doing
// the same work with nothing around it: the same pictures of the same
// stream, at the same pace (one per slot every 40 ms, sleeping until the
// next is due), one single-threaded decoder per slot with the slots'
// options, all in one thread, and for the shown phases the same paints
// (each slot's latest picture scaled by libswscale into its window four
// times a second). Each phase is R rounds (default 5) of seconds / R each,
// the system's and the peer's alternating, both measured by the process's
// CPU time per decoded picture; every round pair gives a ratio. The goals,
// on the median ratio: decode-only at most 1.5 times the peer for one slot
// and 1.2 times for 16, shown at most 2 times.
// The frame clock runs meanwhile as in the recorder (it has no thread: the
// ticks that fell due are applied when someone looks at the ring, here the
// benchmark, once a picture period); what it costs alone comes first.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bench_stats.h"
#include "base/console.h"
#include "board/dec_decoder.h"
#include "board/dvr_disp.h"
#include "local/dec_drv.h"
#include "protocol/bytes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

using namespace kiv;

namespace {

using bench::mono_us;
using bench::process_cpu_us;

int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The pictures of an Annex B stream: a new picture starts at a parameter
// set or a slice that follows a slice.
std::vector<std::vector<uint8_t>> pictures_of(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  bool has_slice = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t a = starts[n], b = n + 1 < starts.size() ? starts[n + 1] : s.size();
    size_t h = a;
    while (s[h] == 0) ++h;
    const int type = s[h + 1] & 0x1f;
    const bool slice = type == 1 || type == 5;
    if ((slice || type == 7 || type == 9) && has_slice) {
      out.push_back(std::move(cur));
      cur.clear();
      has_slice = false;
    }
    cur.insert(cur.end(), s.begin() + long(a), s.begin() + long(b));
    has_slice = has_slice || slice;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct Result {
  uint64_t decoded = 0, refused = 0;
  int64_t cpu_us = 0, wall_us = 0;
  int paints = 0;
  int width = 0, height = 0;  // of the pictures

  double per_picture_us() const { return decoded ? double(cpu_us) / double(decoded) : 0.0; }
};

// The pace both sides keep: `seconds` of pictures to `n` slots, one per
// slot every 40 ms (`put(k, picture)`), the windows (cols x rows on 1024 x
// 768) painted four times a second when `cols` > 0 (`paint(k, dst, w, h)`),
// sleeping until the next picture is due; then `finish()` until every
// picture is decoded. The process's CPU time from the first put to the end.
template <typename Put, typename Paint, typename Finish>
Result paced(const std::vector<std::vector<uint8_t>>& pics, int n, int cols, double seconds, Put put, Paint paint,
             Finish finish) {
  std::vector<uint8_t> screen(size_t(1024) * 768 * 3);
  Result r;
  const int total = int(seconds * 25);
  const int64_t cpu0 = process_cpu_us(), t0 = mono_us();
  int64_t next_paint = t0 + 250000;
  for (int i = 0; i < total; ++i) {
    const std::vector<uint8_t>& p = pics[size_t(i) % pics.size()];
    for (int k = 0; k < n; ++k) put(k, p, r);
    if (cols > 0 && mono_us() >= next_paint) {
      next_paint += 250000;
      const int rows = (n + cols - 1) / cols, w = 1024 / cols, h = 768 / rows;
      for (int k = 0; k < n; ++k) {
        const int x = (k % cols) * w, y = (k / cols) * h;
        paint(k, screen.data() + (size_t(y) * 1024 + size_t(x)) * 3, w - 2, h - 2);
      }
      ++r.paints;
    }
    local::dec_ring_count();  // the engine looks at the ring once a pass
    const int64_t due = t0 + int64_t(i + 1) * 40000;
    const int64_t left = due - mono_us();
    if (left > 0) ::usleep(useconds_t(left));
  }
  finish(r);
  r.cpu_us = process_cpu_us() - cpu0;
  r.wall_us = mono_us() - t0;
  return r;
}

struct Slot {
  int fd = -1;
  uint8_t* window = nullptr;
  std::unique_ptr<board::SlotDecoder> dec;
};

// The system: the decoder slots fed through their input buffers.
Result play(const std::vector<std::vector<uint8_t>>& pics, int n, int cols, double seconds) {
  using namespace board::disp;
  std::vector<Slot> slot(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    Slot& s = slot[size_t(k)];
    s.fd = ::memfd_create("bench_window", 0);
    if (s.fd < 0 || ::ftruncate(s.fd, kDecWindowBytes) != 0) std::exit(1);
    void* a = ::mmap(nullptr, kDecWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
    if (a == MAP_FAILED) std::exit(1);
    s.window = static_cast<uint8_t*>(a);
    s.dec = std::make_unique<board::SlotDecoder>(k, s.fd);
  }
  Result r = paced(
      pics, n, cols, seconds,
      [&](int k, const std::vector<uint8_t>& p, Result& res) {
        Slot& s = slot[size_t(k)];
        uint8_t rec[kInputBufferRecordSize];
        while (s.dec->get_buffer(rec) != 0) {
          ++res.refused;
          ::usleep(2000);
        }
        const uint32_t off = proto::get_le32(rec + IB_OFFSET), cap = proto::get_le32(rec + IB_CAPACITY);
        const uint32_t len = uint32_t(std::min<size_t>(p.size(), cap));
        std::memcpy(s.window + off, p.data(), len);
        proto::put_le32(rec + IB_LENGTH, len);
        s.dec->put_buffer(rec);
      },
      [&](int k, uint8_t* dst, int w, int h) { slot[size_t(k)].dec->paint(dst, 1024 * 3, w, h); },
      [&](Result&) {
        for (Slot& s : slot)  // every buffer decoded
          while (s.dec->stats().free_buffers < 3) ::usleep(1000);
      });
  for (Slot& s : slot) {
    const board::SlotDecodeStats st = s.dec->stats();
    r.decoded += st.decoded;
    r.width = st.width;
    r.height = st.height;
    s.dec.reset();
    ::munmap(s.window, kDecWindowBytes);
    ::close(s.fd);
  }
  return r;
}

// The peer: one libavcodec decoder per slot with the slots' options, each
// picture decoded as it is put, in this one thread; a paint scales the
// slot's latest picture as the slot's painter does.
struct BareSlot {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* latest = nullptr;
  AVFrame* out = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> buf;
  uint64_t decoded = 0;

  BareSlot() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) != 0) std::exit(1);
    pkt = av_packet_alloc();
    latest = av_frame_alloc();
    out = av_frame_alloc();
  }
  ~BareSlot() {
    sws_freeContext(sws);
    av_frame_free(&out);
    av_frame_free(&latest);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  void put(const std::vector<uint8_t>& p) {
    buf.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(buf.data(), p.data(), p.size());
    std::memset(buf.data() + p.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = buf.data();
    pkt->size = int(p.size());
    if (avcodec_send_packet(ctx, pkt) < 0) return;
    while (avcodec_receive_frame(ctx, out) == 0) {
      ++decoded;
      av_frame_unref(latest);
      av_frame_move_ref(latest, out);
    }
  }
  void paint(uint8_t* dst, int w, int h) {
    if (!latest->buf[0] || w <= 0 || h <= 0) return;
    sws = sws_getCachedContext(sws, latest->width, latest->height, AVPixelFormat(latest->format), w, h,
                               AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return;
    uint8_t* d[1] = {dst};
    const int ds[1] = {1024 * 3};
    sws_scale(sws, latest->data, latest->linesize, 0, latest->height, d, ds);
  }
};

Result bare(const std::vector<std::vector<uint8_t>>& pics, int n, int cols, double seconds) {
  std::vector<std::unique_ptr<BareSlot>> slot;
  for (int k = 0; k < n; ++k) slot.push_back(std::make_unique<BareSlot>());
  Result r = paced(
      pics, n, cols, seconds, [&](int k, const std::vector<uint8_t>& p, Result&) { slot[size_t(k)]->put(p); },
      [&](int k, uint8_t* dst, int w, int h) { slot[size_t(k)]->paint(dst, w, h); }, [](Result&) {});
  for (const auto& s : slot) r.decoded += s->decoded;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      args.push_back(argv[i]);
  }
  const int seconds = args.size() > 1 ? std::max(4, std::atoi(args[1].c_str())) : 20;
  std::string path = !args.empty() && args[0] != "-" ? args[0] : "";
  char dir[] = "/tmp/kv.bench.XXXXXX";
  if (path.empty()) {
    if (!::mkdtemp(dir)) return 1;
    path = std::string(dir) + "/cif.h264";
    // A camera-like picture: moving content, a key picture every second.
    if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25", "-t", "20",
             "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "0", "-b:v", "512k", "-pix_fmt", "yuv420p",
             "-bsf:v", "h264_mp4toannexb", "-f", "h264", path}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the stream\n");
      return 1;
    }
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::vector<uint8_t>> pics = pictures_of(data);
  if (pics.empty()) return 1;
  ConsoleCapture quiet;
  std::printf("playback benchmark (load average %s): stream %s, %zu pictures, fed at 25 a second per slot, %d "
              "rounds a phase\n",
              kiv::bench::load_average().c_str(), path.c_str(), pics.size(), rounds);

  if (local::dec_clock_start() != 0) return 1;
  local::video_dec_play = 1;
  struct Phase {
    int slots, cols, seconds;
    double goal;
  };
  const Phase phases[] = {{1, 0, 2 * seconds, 1.5}, {4, 2, seconds, 2.0}, {8, 3, seconds, 2.0}, {16, 0, seconds, 1.2}};
  {
    // The clock alone, nothing playing through it: what it costs a second.
    const int64_t c0 = process_cpu_us(), t0 = mono_us();
    ::sleep(5);
    std::printf("frame clock alone: %.0f us CPU a second\n",
                double(process_cpu_us() - c0) * 1e6 / double(mono_us() - t0));
  }
  // The phases picked by their slots ("1,16"): all when none are given.
  std::vector<int> only;
  if (args.size() > 2)
    for (const char* p = args[2].c_str(); *p != '\0'; p += std::strcspn(p, ",") + (std::strchr(p, ',') ? 1 : 0))
      only.push_back(std::atoi(p));
  bool all = true;
  for (const Phase& ph : phases) {
    if (!only.empty() && std::find(only.begin(), only.end(), ph.slots) == only.end()) continue;
    const double round_s = double(ph.seconds) / rounds;
    Result sum;
    uint64_t ticks = 0;
    const bench::Pairs pairs = bench::paired_rounds(
        rounds,
        [&] {
          const uint64_t ticks0 = local::frame_clock_view().ticks;
          const Result r = play(pics, ph.slots, ph.cols, round_s);
          ticks += local::frame_clock_view().ticks - ticks0;
          sum.decoded += r.decoded;
          sum.cpu_us += r.cpu_us;
          sum.wall_us += r.wall_us;
          sum.paints += r.paints;
          sum.refused += r.refused;
          return r.per_picture_us() / 1000.0;
        },
        [&] { return bare(pics, ph.slots, ph.cols, round_s).per_picture_us() / 1000.0; });
    const char* plural = ph.slots > 1 ? "s" : "";
    std::printf("%d slot%s %s: %llu pictures decoded in %.0f s (%d rounds of %.1f s), %.0f%% of a core, %d paints, "
                "%llu waits for a buffer; %.1f clock ticks a second\n",
                ph.slots, plural, ph.cols ? "shown" : "decoded only", (unsigned long long)sum.decoded,
                double(sum.wall_us) / 1e6, rounds, round_s,
                100.0 * double(sum.cpu_us) / double(std::max<int64_t>(sum.wall_us, 1)), sum.paints,
                (unsigned long long)sum.refused, double(ticks) * 1e6 / double(std::max<int64_t>(sum.wall_us, 1)));
    char peer[160];
    std::snprintf(peer, sizeof peer, "bare libavcodec loop, %d decoder%s in one thread at the same pace%s", ph.slots,
                  plural, ph.cols ? ", the same paints by libswscale" : "");
    all = bench::verdict("  ", "the slots, process CPU per picture", peer, pairs, ph.goal, "ms") && all;
  }
  local::video_dec_play = 0;
  local::dec_clock_stop();
  std::printf("goals %s\n", all ? "met" : "missed");
  if (dir[15] != 'X') run({"rm", "-rf", dir});
  return 0;
}
