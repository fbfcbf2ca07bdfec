// Benchmark (run by hand, not a test): what playing recordings costs on the
// board's decoder model, and how steady the frame clock ticks meanwhile.
//
//   kiv_bench_playback [stream.h264] [seconds] [phases]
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
// The peers, each measured right before its phase: ffmpeg decoding the
// same pictures to nothing, one decoder (`-threads 1`) per stream and as
// many streams side by side in its one thread as the phase has slots, at
// its steady pace: the stream written out L times over and 2L times (a raw
// stream cannot be looped by ffmpeg), the least CPU time of three runs of
// each, the difference taken (ffmpeg's start-up and probing are no part of
// a picture's cost); L is chosen so that the difference holds at least
// 4000 pictures, for a figure that holds still from run to run. For the
// shown phases, that plus what libswscale alone takes for the same paints
// (the same pictures scaled to the same windows as often). The goals:
// decode-only at most 1.5 times the peer's per picture for one slot and 1.2
// times for 16, shown at most 2 times.
// The frame clock runs meanwhile as in the recorder (it has no thread: the
// ticks that fell due are applied when someone looks at the ring, here the
// benchmark, once a picture period); what it costs alone comes first.
#include <sys/mman.h>
#include <sys/resource.h>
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
    local::dec_ring_count();  // the engine looks at the ring once a pass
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 2 ? std::max(4, std::atoi(argv[2])) : 20;
  std::string path = argc > 1 && std::strcmp(argv[1], "-") != 0 ? argv[1] : "";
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
  std::fprintf(stderr, "playback benchmark (load average %s): stream %s, %zu pictures, fed at 25 a second per slot\n",
               kiv::bench::load_average().c_str(), path.c_str(), pics.size());

  // ffmpeg decoding the same pictures, single-threaded: the stream written
  // out L times over and 2L times (it starts with its parameter sets and a
  // key picture, so every copy decodes), n such streams side by side (n
  // inputs, one decoder each, in one thread), as the slots' decoders take
  // their turns. The difference is its steady pace, without its start-up.
  char long_dir[] = "/tmp/kv.bench.XXXXXX";
  if (!::mkdtemp(long_dir)) return 1;
  // The least CPU time of three runs: a busy machine only ever adds to it.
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
    for (int k = 0; k < 3; ++k) {
      const int64_t f0 = children_cpu_us();
      if (run(args) != 0) return -1;
      const int64_t used = children_cpu_us() - f0;
      least = least < 0 ? used : std::min(least, used);
    }
    return least;
  };
  // Per picture at the steady pace of n streams side by side.
  auto ffmpeg_pace = [&](int streams) -> double {
    const int copies = std::max(1, (4000 + streams * int(pics.size()) - 1) / (streams * int(pics.size())));
    const int64_t once = ffmpeg_cpu_us(copies, streams), twice = ffmpeg_cpu_us(2 * copies, streams);
    if (once < 0 || twice < 0) return -1;
    return double(twice - once) / (double(streams) * copies * double(pics.size()));
  };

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
    std::fprintf(stderr, "frame clock alone: %.0f us CPU a second\n",
                 double(process_cpu_us() - c0) * 1e6 / double(mono_us() - t0));
  }
  const std::string only = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  bool all = true;
  for (const Phase& ph : phases) {
    if (!only.empty() && only.find("," + std::to_string(ph.slots) + ",") == std::string::npos) continue;
    const double ffmpeg_us = ffmpeg_pace(ph.slots);
    if (ffmpeg_us <= 0) {
      std::fprintf(stderr, "ffmpeg could not decode the stream\n");
      return 1;
    }
    const uint64_t ticks0 = local::frame_clock_view().ticks;
    const Result r = play(pics, ph.slots, ph.cols, ph.seconds);
    const uint64_t ticks1 = local::frame_clock_view().ticks;
    const double per = r.decoded ? double(r.cpu_us) / double(r.decoded) : 0.0;
    // The peer of a shown phase: ffmpeg's decoding and libswscale's paints.
    const double paints_us = r.paints ? paint_cost_us(r.width, r.height, r.slots, ph.cols) * r.paints : 0.0;
    const double peer = ffmpeg_us + (r.decoded ? paints_us / double(r.decoded) : 0.0);
    const double ratio = per / peer;
    all = all && ratio <= ph.goal;
    std::fprintf(stderr,
                 "%2d slot%s %s: %llu pictures decoded in %d s, %.3f ms CPU per picture; peer (ffmpeg, %d stream%s side "
                 "by side%s) %.3f ms: ratio %.2f, goal at most %.1f: %s; %.0f%% of a core, %d paints, %llu waits for "
                 "a buffer; %.1f clock ticks a second\n",
                 r.slots, r.slots > 1 ? "s" : " ", r.paints ? "shown       " : "decoded only", (unsigned long long)r.decoded,
                 ph.seconds, per / 1000.0, r.slots, r.slots > 1 ? "s" : "", r.paints ? ", + libswscale's paints" : "",
                 peer / 1000.0, ratio, ph.goal, ratio <= ph.goal ? "met" : "NOT met",
                 100.0 * double(r.cpu_us) / double(std::max<int64_t>(r.wall_us, 1)), r.paints,
                 (unsigned long long)r.refused, double(ticks1 - ticks0) * 1e6 / double(std::max<int64_t>(r.wall_us, 1)));
  }
  run({"rm", "-rf", long_dir});
  local::video_dec_play = 0;
  local::dec_clock_stop();
  std::fprintf(stderr, "goals %s\n", all ? "met" : "NOT met");
  if (dir[15] != 'X') run({"rm", "-rf", dir});
  return 0;
}
