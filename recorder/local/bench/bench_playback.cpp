// Benchmark (run by hand, not a test): what playing recordings costs on the
// board's decoder model, and how steady the frame clock ticks meanwhile.
//
//   kiv_bench_playback [stream.h264] [seconds]
//
// The stream (Annex B H.264, CIF at 25 pictures a second as the recorder
// records it; made with ffmpeg and libx264 when none is given) is fed at the
// real pace, one picture per slot every 40 ms, through the decoder slots'
// input buffers (get, fill in the slot's window, put) to their decode
// workers, for 4 and 8 slots whose windows are painted into a 1024 x 768
// picture four times a second as the monitor does, and for 16 slots decoded
// only. The figure is the whole process's CPU time per decoded picture.
//
// The peers, from the same run: ffmpeg decoding the same pictures to
// nothing, one decoder (`-threads 1`) per stream and as many streams side by
// side in its one thread as the phase has slots, at its steady pace: as many
// pictures per stream as one slot gets and twice as many (the stream written
// out that many times over: a raw stream cannot be looped by ffmpeg; each
// the least of two runs), the difference taken; for the shown phases, that
// plus what libswscale alone takes for the same paints (the same pictures
// scaled to the same windows as often). The goals: decode-only at most 1.3
// times the peer's per picture, shown at most 2 times.
// While the 8 slots play, the frame clock's thread runs at the PAL period
// and the spread of its ticks around 40 ms is measured.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "board/dec_decoder.h"
#include "board/dvr_disp.h"
#include "local/dec_drv.h"
#include "protocol/bytes.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

using namespace kiv;

namespace {

int64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t mono_us() { return clock_ns(CLOCK_MONOTONIC) / 1000; }
int64_t process_cpu_us() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID) / 1000; }

int64_t children_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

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

struct Slot {
  int fd = -1;
  uint8_t* window = nullptr;
  std::unique_ptr<board::SlotDecoder> dec;
};

struct Result {
  int slots = 0;
  uint64_t decoded = 0, refused = 0;
  int64_t cpu_us = 0, wall_us = 0;
  int paints = 0;
  int width = 0, height = 0;  // of the pictures
};

// Feeds `seconds` of pictures to `n` slots at 25 a second; paints their
// windows (cols x rows on 1024 x 768) four times a second when `cols` > 0.
Result play(const std::vector<std::vector<uint8_t>>& pics, int n, int cols, int seconds) {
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
  std::vector<uint8_t> screen(size_t(1024) * 768 * 3);
  Result r;
  r.slots = n;
  const int total = seconds * 25;
  const int64_t cpu0 = process_cpu_us(), t0 = mono_us();
  int64_t next_paint = t0 + 250000;
  for (int i = 0; i < total; ++i) {
    const std::vector<uint8_t>& p = pics[size_t(i) % pics.size()];
    for (int k = 0; k < n; ++k) {
      Slot& s = slot[size_t(k)];
      uint8_t rec[kInputBufferRecordSize];
      while (s.dec->get_buffer(rec) != 0) {
        ++r.refused;
        ::usleep(2000);
      }
      const uint32_t off = proto::get_le32(rec + IB_OFFSET), cap = proto::get_le32(rec + IB_CAPACITY);
      const uint32_t len = uint32_t(std::min<size_t>(p.size(), cap));
      std::memcpy(s.window + off, p.data(), len);
      proto::put_le32(rec + IB_LENGTH, len);
      s.dec->put_buffer(rec);
    }
    if (cols > 0 && mono_us() >= next_paint) {
      next_paint += 250000;
      const int rows = (n + cols - 1) / cols, w = 1024 / cols, h = 768 / rows;
      for (int k = 0; k < n; ++k) {
        const int x = (k % cols) * w, y = (k / cols) * h;
        slot[size_t(k)].dec->paint(screen.data() + (size_t(y) * 1024 + size_t(x)) * 3, 1024 * 3, w - 2, h - 2);
      }
      ++r.paints;
    }
    const int64_t due = t0 + int64_t(i + 1) * 40000;
    const int64_t left = due - mono_us();
    if (left > 0) ::usleep(useconds_t(left));
  }
  // Every buffer decoded.
  for (Slot& s : slot)
    while (s.dec->stats().free_buffers < 3) ::usleep(1000);
  r.cpu_us = process_cpu_us() - cpu0;
  r.wall_us = mono_us() - t0;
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

int64_t thread_cpu_us() { return clock_ns(CLOCK_THREAD_CPUTIME_ID) / 1000; }

// What libswscale alone takes for one paint of the phase: every slot's
// picture (the stream's size) scaled into its window, as the painter does.
double paint_cost_us(int w0, int h0, int n, int cols) {
  const int rows = (n + cols - 1) / cols, w = 1024 / cols - 2, h = 768 / rows - 2;
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w0;
  f->height = h0;
  if (av_frame_get_buffer(f, 0) < 0) return 0;
  for (int p = 0; p < 3; ++p) std::memset(f->data[p], 90 + 40 * p, size_t(f->linesize[p]) * size_t(p ? h0 / 2 : h0));
  SwsContext* sws =
      sws_getContext(w0, h0, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> screen(size_t(1024) * 768 * 3);
  constexpr int kPaints = 20;
  const int64_t t0 = thread_cpu_us();
  for (int i = 0; i < kPaints * n; ++i) {
    uint8_t* d[1] = {screen.data()};
    const int ds[1] = {1024 * 3};
    sws_scale(sws, f->data, f->linesize, 0, h0, d, ds);
  }
  const double per = double(thread_cpu_us() - t0) / kPaints;
  sws_freeContext(sws);
  av_frame_free(&f);
  return per;
}

std::mutex g_tick_lock;
std::vector<int64_t> g_ticks;
bool g_record = false;
void on_tick(int64_t now_us) {
  std::lock_guard<std::mutex> lk(g_tick_lock);
  if (g_record) g_ticks.push_back(now_us);
}
void record_ticks(bool on) {
  std::lock_guard<std::mutex> lk(g_tick_lock);
  g_record = on;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 2 ? std::max(4, std::atoi(argv[2])) : 20;
  std::string path = argc > 1 ? argv[1] : "";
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

  // ffmpeg decoding the same pictures, single-threaded, as many as one slot
  // gets and twice as many: the stream written out that many times over (it
  // starts with its parameter sets and a key picture, so every copy
  // decodes). The difference is its steady pace, without its start-up. For
  // a phase of n slots, one ffmpeg decodes n such streams side by side (n
  // inputs, one decoder each, in one thread), as the slots' decoders take
  // their turns.
  const int loops = std::max(1, int(seconds * 25 / int(pics.size())));
  char long_dir[] = "/tmp/kv.bench.XXXXXX";
  if (!::mkdtemp(long_dir)) return 1;
  // Each length is decoded twice and the least CPU time taken: a busy
  // machine only ever adds to it.
  auto ffmpeg_cpu_us = [&](int copies, int streams) -> int64_t {
    const std::string long_path = std::string(long_dir) + "/long.h264";
    {
      std::ofstream out(long_path, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < copies; ++i)
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    std::vector<std::string> args{"ffmpeg", "-v", "error"};
    for (int i = 0; i < streams; ++i) args.insert(args.end(), {"-threads", "1", "-i", long_path});
    for (int i = 0; i < streams; ++i) args.insert(args.end(), {"-map", std::to_string(i) + ":v"});
    args.insert(args.end(), {"-f", "null", "-"});
    int64_t least = -1;
    for (int k = 0; k < 2; ++k) {
      const int64_t f0 = children_cpu_us();
      if (run(args) != 0) return -1;
      const int64_t used = children_cpu_us() - f0;
      least = least < 0 ? used : std::min(least, used);
    }
    return least;
  };
  // Per picture at the steady pace, and with the start-up spread over one slot's pictures.
  auto ffmpeg_pace = [&](int streams, double* with_start) -> double {
    const int64_t once = ffmpeg_cpu_us(loops, streams), twice = ffmpeg_cpu_us(2 * loops, streams);
    if (once < 0 || twice < 0) return -1;
    const double n = double(streams) * loops * int(pics.size());
    if (with_start) *with_start = double(once) / n;
    return double(twice - once) / n;
  };
  double ffmpeg_with_start_us = 0;
  const double ffmpeg_us = ffmpeg_pace(1, &ffmpeg_with_start_us);
  const int phase_slots[3] = {4, 8, 16};
  double ffmpeg_side_by_side_us[3];
  for (int k = 0; k < 3; ++k) ffmpeg_side_by_side_us[k] = ffmpeg_pace(phase_slots[k], nullptr);
  run({"rm", "-rf", long_dir});
  if (ffmpeg_us < 0 || *std::min_element(ffmpeg_side_by_side_us, ffmpeg_side_by_side_us + 3) < 0) return 1;

  // The frame clock at the PAL period while eight slots play.
  local::dec_frame_tick_observer(on_tick);
  if (local::dec_clock_start() != 0) return 1;
  local::video_dec_play = 1;
  std::vector<Result> results;
  results.push_back(play(pics, phase_slots[0], 2, seconds));
  record_ticks(true);
  results.push_back(play(pics, phase_slots[1], 3, seconds));
  record_ticks(false);
  const std::vector<int64_t> ticks = g_ticks;
  results.push_back(play(pics, phase_slots[2], 0, seconds));
  local::video_dec_play = 0;
  local::dec_clock_stop();
  local::dec_frame_tick_observer(nullptr);

  std::vector<double> dev;
  for (size_t i = 1; i < ticks.size(); ++i) dev.push_back(std::fabs(double(ticks[i] - ticks[i - 1]) - 39999.0));
  std::sort(dev.begin(), dev.end());
  auto pct = [&](double q) { return dev.empty() ? 0.0 : dev[std::min(dev.size() - 1, size_t(q * double(dev.size())))]; };

  std::fprintf(stderr, "stream: %s, %zu pictures of %d s, fed at 25 a second per slot for %d s\n", path.c_str(),
               pics.size(), int(pics.size() / 25), seconds);
  std::fprintf(stderr,
               "ffmpeg -threads 1 decoding the same pictures, one stream: %.3f ms CPU per picture at its steady pace "
               "(%d more pictures), %.3f ms with its start-up spread over %d\n",
               ffmpeg_us / 1000.0, loops * int(pics.size()), ffmpeg_with_start_us / 1000.0, loops * int(pics.size()));
  const int cols[3] = {2, 3, 0};
  for (size_t k = 0; k < results.size(); ++k) {
    const Result& r = results[k];
    const double per = r.decoded ? double(r.cpu_us) / double(r.decoded) : 0.0;
    // The peer of a shown phase: ffmpeg's decoding and libswscale's paints.
    const double paints_us = r.paints ? paint_cost_us(r.width, r.height, r.slots, cols[k]) * r.paints : 0.0;
    const double peer = ffmpeg_side_by_side_us[k] + (r.decoded ? paints_us / double(r.decoded) : 0.0);
    const double goal = r.paints ? 2.0 : 1.3;
    std::fprintf(stderr,
                 "%2d slots%s: %llu pictures decoded, %.3f ms CPU per picture; peer (ffmpeg, %d streams side by "
                 "side%s) %.3f ms: ratio %.2f, goal at most %.1f: %s; %.0f%% of a core, %d paints, %llu waits for a "
                 "buffer\n",
                 r.slots, r.paints ? " shown" : " decoded only", (unsigned long long)r.decoded, per / 1000.0, r.slots,
                 r.paints ? ", + libswscale's paints" : "", peer / 1000.0, per / peer, goal,
                 per / peer <= goal ? "met" : "NOT met", 100.0 * double(r.cpu_us) / double(std::max<int64_t>(r.wall_us, 1)),
                 r.paints, (unsigned long long)r.refused);
  }
  std::fprintf(stderr, "frame clock (8 slots playing): %zu ticks, deviation from 40 ms: median %.0f us, p99 %.0f us, "
               "max %.0f us\n", ticks.size(), pct(0.5), pct(0.99), dev.empty() ? 0.0 : dev.back());
  if (dir[15] != 'X') run({"rm", "-rf", dir});
  return 0;
}
