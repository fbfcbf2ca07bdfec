// Benchmark (run by hand, not a test) of the RTSP server.
//
//   kiv_bench_rtsp [--seconds N]
//
// The server runs as in the recorder (its thread, its broker link, the video
// store); the benchmark feeds the video store with frames of channel 1's sub
// stream whose capture time it knows (a key frame with SPS and PPS every 25
// frames), and plays the clients itself: TCP interleaved clients and one UDP
// client, each reading its stream and taking, for every frame, the time
// from its capture to its last packet's arrival (the capture instant is
// carried in the frame's last bytes). For each phase it reports the server
// thread's CPU time per client stream (and what a stream adds over the idle
// loop), the whole process's CPU time and the delay added (median, 99th
// percentile, maximum):
//   0. the server thread with nobody watching (the loop's own cost);
//   1. 3 frames a second: one TCP client, then 19 TCP clients and the UDP
//      client (20, the server's limit);
//   2. the same at 25 frames a second;
//   3. 25 frames a second with 20 clients, one TCP client of them stalled
//      (it stops reading): the other clients' figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "board/netif.h"
#include "core/config_store.h"
#include "media/bench/bench_clock.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "net/net_src/net_tcp.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"
#include "net/rtsp_communi/tests/rtsp_test_util.h"
#include "protocol/bytes.h"

using namespace kiv;
using bench::mono_ns;

namespace {

constexpr int kKeyEvery = 25;
constexpr size_t kKeySize = 6000;
constexpr size_t kOtherSize = 1200;
constexpr int kBuffers = 512;

// The encoder's side of the buffers: they come back through the release call.
class Driver : public board::Device {
 public:
  int open(int) override { return board::make_event_fd(); }
  int ioctl(int, unsigned long, void*, size_t) override { return 0; }
};

// A start or a restart of the stream brings a key frame, as from the encoder.
std::atomic<bool> g_force_key{false};

// The broker: takes the server's registration and commands, answers nothing;
// the encoder's part of a start or restart is the feeder's next key frame.
void fake_broker(int listen_fd, std::atomic<bool>* stop) {
  std::vector<int> conns;
  while (!stop->load()) {
    std::vector<pollfd> p{{listen_fd, POLLIN, 0}};
    for (int c : conns) p.push_back({c, POLLIN, 0});
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    if (p[0].revents & POLLIN) {
      const int c = ::accept(listen_fd, nullptr, nullptr);
      if (c >= 0) conns.push_back(c);
    }
    for (size_t i = 1; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      uint8_t b[media::enc_cmd_t::kSize];
      if (net::readn(p[i].fd, b, sizeof b) != ssize_t(sizeof b)) {
        ::close(p[i].fd);
        conns.erase(std::find(conns.begin(), conns.end(), p[i].fd));
        continue;
      }
      const media::enc_cmd_t cmd = media::enc_cmd_decode(b);
      if (cmd.cmd == media::ENC_CMD_START || cmd.cmd == media::ENC_CMD_RESTART) g_force_key = true;
    }
  }
  for (int c : conns) ::close(c);
}

// Frames of channel 1's sub stream at `fps`, the capture instant (host
// monotonic ns) in the last 8 bytes.
struct Feeder {
  std::vector<std::vector<uint8_t>> bufs;
  int enc_fd = -1;
  std::atomic<int> fps{3};
  std::atomic<bool> stop{false};
  uint64_t added = 0;
  std::thread thread;

  void start() {
    bufs.resize(kBuffers);
    thread = std::thread([this] { run(); });
  }
  void run() {
    uint32_t seq = 0;
    int64_t next = mono_ns();
    while (!stop.load()) {
      const int64_t now = mono_ns();
      if (now < next) {
        // One sleep to the next frame: the feeder's own wake-ups stay out
        // of the process's CPU figures.
        std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        continue;
      }
      next += 1000000000 / fps.load();
      if (g_force_key.exchange(false)) seq = uint32_t((seq + kKeyEvery - 1) / kKeyEvery * kKeyEvery);
      const bool key = seq % kKeyEvery == 0;
      std::vector<uint8_t>& d = bufs[seq % kBuffers];
      d.assign(key ? kKeySize : kOtherSize, 0x5a);
      size_t off = 0;
      auto nal = [&](uint8_t h, size_t n) {
        d[off] = d[off + 1] = d[off + 2] = 0;
        d[off + 3] = 1;
        d[off + 4] = h;
        off += 4 + n;
      };
      if (key) {
        nal(0x67, 10);
        nal(0x68, 4);
      }
      nal(key ? 0x65 : 0x41, d.size() - off - 4);
      const int64_t t = mono_ns();
      std::memcpy(d.data() + d.size() - 8, &t, 8);
      uint8_t drv[media::kDrvBufSize] = {};
      proto::put_le32(drv, uint32_t(enc_fd));
      // The list consumers that run here: the RTSP server and the drain.
      if (media::frame_add(uint32_t(d.size()), d.data(), key ? media::FRAME_TYPE_KEY : media::FRAME_TYPE_OTHER, 1, 0,
                           1, 0, uint16_t(seq), uint32_t(clk::realtime_ms()), 2, 0, uint8_t(fps.load()), nullptr,
                           drv, sizeof drv) == 0)
        ++added;
      ++seq;
    }
  }
};

struct Client {
  int fd = -1;
  bool udp = false;
  bool stalled = false;
  int udp_rtp = -1, udp_rtcp = -1;
  std::vector<uint8_t> buf;
  std::vector<double> delays_ms;  // of the current phase
  uint64_t frames = 0;
};

bool request(int fd, const std::string& text) {
  if (!net::send_whole(fd, text.data(), text.size())) return false;
  std::string got;
  char b[4096];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    got.append(b, size_t(n));
  }
  const size_t cl = got.find("Content-Length: ");
  if (cl != std::string::npos) {
    const size_t want = got.find("\r\n\r\n") + 4 + size_t(std::atoi(got.c_str() + cl + 16));
    while (got.size() < want) {
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      got.append(b, size_t(n));
    }
  }
  return got.rfind("RTSP/1.0 200", 0) == 0;
}

bool connect_client(Client& c, uint16_t port, bool udp, bool stall) {
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (stall) {
    const int small = 4096;
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/1";
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp) {
    for (uint16_t p = uint16_t(42000 + (::getpid() % 1000) * 2); p < 64000; p = uint16_t(p + 2)) {
      c.udp_rtp = rtsptest::udp_bound(p);
      if (c.udp_rtp < 0) continue;
      c.udp_rtcp = rtsptest::udp_bound(uint16_t(p + 1));
      if (c.udp_rtcp >= 0) {
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
        break;
      }
      ::close(c.udp_rtp);
    }
  }
  c.udp = udp;
  c.stalled = false;
  return request(c.fd, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") &&
         request(c.fd, "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n") &&
         request(c.fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1234567890\r\n\r\n");
}

// One RTP packet at the client: a frame's last packet gives a delay sample.
void on_rtp(Client& c, const uint8_t* p, size_t n) {
  if (n < 12 + 8 || !(p[1] & 0x80)) return;
  int64_t t;
  std::memcpy(&t, p + n - 8, 8);
  c.delays_ms.push_back(double(mono_ns() - t) / 1e6);
  ++c.frames;
}

void read_tcp(Client& c) {
  uint8_t b[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) break;
    c.buf.insert(c.buf.end(), b, b + n);
  }
  size_t off = 0;
  while (c.buf.size() - off >= 4 && c.buf[off] == '$') {
    const size_t len = size_t(c.buf[off + 2]) << 8 | c.buf[off + 3];
    if (c.buf.size() - off < 4 + len) break;
    if (c.buf[off + 1] == 0) on_rtp(c, &c.buf[off + 4], len);
    off += 4 + len;
  }
  c.buf.erase(c.buf.begin(), c.buf.begin() + long(off));
}

void read_udp(Client& c) {
  uint8_t b[2048];
  for (;;) {
    const ssize_t n = ::recv(c.udp_rtp, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) break;
    on_rtp(c, b, size_t(n));
  }
  char d[2048];
  while (::recv(c.udp_rtcp, d, sizeof d, MSG_DONTWAIT) > 0) {
  }
  if (c.fd >= 0) read_tcp(c);
}

struct Clients {
  std::vector<Client> list;
  std::mutex lock;
  std::atomic<bool> stop{false};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        std::vector<pollfd> p;
        std::vector<Client*> who;
        {
          std::lock_guard<std::mutex> lk(lock);
          for (Client& c : list) {
            if (c.stalled) continue;
            p.push_back({c.udp ? c.udp_rtp : c.fd, POLLIN, 0});
            who.push_back(&c);
            if (c.udp) {
              p.push_back({c.fd, POLLIN, 0});
              who.push_back(&c);
            }
          }
        }
        if (p.empty() || ::poll(p.data(), p.size(), 20) <= 0) {
          if (p.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        std::lock_guard<std::mutex> lk(lock);
        for (size_t i = 0; i < p.size(); ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          if (who[i]->udp)
            read_udp(*who[i]);
          else
            read_tcp(*who[i]);
        }
      }
    });
  }
};

struct Figures {
  double median = 0, p99 = 0, max = 0;
  size_t samples = 0;
};

Figures figures(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.samples = v.size();
  f.median = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
  f.max = v.back();
  return f;
}

struct PhaseResult {
  double cpu_us_per_stream_s = 0;
  double server_cpu_us_s = 0;   // the server thread, all streams
  double process_cpu_us_s = 0;  // the whole benchmark process (server, feeder, clients, drain)
  Figures all, tcp, udp;
};

// CPU time of the whole process, user and system.
int64_t process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The loop's own cost with nobody watching, taken off to give what a
// stream adds.
double g_idle_cpu_us_s = 0;

PhaseResult run_phase(const char* name, Clients& cl, Feeder& feed, int fps, double seconds) {
  feed.fps = fps;
  // Settle, then measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t streams = 0;
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    for (Client& c : cl.list) {
      c.delays_ms.clear();
      streams += c.stalled ? 0 : 1;
    }
  }
  const int64_t cpu0 = rtsp::rtsp_server_thread_cpu_us();
  const int64_t proc0 = process_cpu_us();
  const int64_t t0 = mono_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const int64_t cpu1 = rtsp::rtsp_server_thread_cpu_us();
  const int64_t proc1 = process_cpu_us();
  const double wall_s = double(mono_ns() - t0) / 1e9;
  PhaseResult r;
  std::vector<double> all, tcp, udp;
  size_t playing = 0;
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    for (Client& c : cl.list) {
      if (c.stalled) continue;
      all.insert(all.end(), c.delays_ms.begin(), c.delays_ms.end());
      (c.udp ? udp : tcp).insert((c.udp ? udp : tcp).end(), c.delays_ms.begin(), c.delays_ms.end());
      playing += 1;
    }
  }
  (void)streams;
  r.server_cpu_us_s = double(cpu1 - cpu0) / wall_s;
  r.process_cpu_us_s = double(proc1 - proc0) / wall_s;
  r.cpu_us_per_stream_s = r.server_cpu_us_s / double(std::max<size_t>(1, playing));
  if (playing == 0) {
    g_idle_cpu_us_s = r.server_cpu_us_s;
    std::printf("%-34s server thread cpu %7.1f us/s; whole process %7.1f us/s (%5.3f%% of a core)\n", name,
                r.server_cpu_us_s, r.process_cpu_us_s, r.process_cpu_us_s / 1e4);
    return r;
  }
  r.all = figures(all);
  r.tcp = figures(tcp);
  r.udp = figures(udp);
  std::printf("%-34s %2zu streams  cpu %7.1f us/s per stream (%5.3f%% of a core)  delay ms: median %6.3f  p99 %6.3f  "
              "max %6.3f  (%zu frames)\n",
              name, playing, r.cpu_us_per_stream_s, r.cpu_us_per_stream_s / 1e4, r.all.median, r.all.p99, r.all.max,
              r.all.samples);
  std::printf("%-34s    added per stream over the idle loop %7.1f us/s; whole process %7.1f us/s (%5.3f%% of a core, "
              "%7.1f us/s per stream)\n",
              "", (r.server_cpu_us_s - g_idle_cpu_us_s) / double(playing), r.process_cpu_us_s, r.process_cpu_us_s / 1e4,
              r.process_cpu_us_s / double(playing));
  if (r.udp.samples)
    std::printf("%-34s    of which UDP: median %6.3f  p99 %6.3f  max %6.3f\n", "", r.udp.median, r.udp.p99, r.udp.max);
  std::fflush(stdout);
  return r;
}

uint16_t free_port() {
  for (int i = 0; i < 200; ++i) {
    const uint16_t p = uint16_t(20000 + (::getpid() * 7 + i * 131) % 20000);
    uint16_t video, audio;
    rtsp::rtsp_rtp_ports(p, &video, &audio);
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    const bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(t);
    const int u = rtsptest::udp_bound(video), v = rtsptest::udp_bound(uint16_t(video + 1));
    if (u >= 0) ::close(u);
    if (v >= 0) ::close(v);
    if (ok && u >= 0 && v >= 0) return p;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  TempRoot root;
  if (!root.ok()) return 1;
  con_set_sink([](std::string_view) {});
  board::netif_first_start();
  if (core::config_init("config8.txt") != 0) return 1;
  const uint16_t port = free_port();
  if (port == 0 || rtsp::rtsp_port_setting_store(port) != 0) return 1;

  auto drv = std::make_shared<Driver>();
  board::add_device("/dev/dvr_enc", drv);
  Feeder feed;
  feed.enc_fd = board::dev_open("/dev/dvr_enc", O_RDWR);
  if (media::frame_pool_init() != 0 || media::audio_frame_pool_init() != 0) return 1;
  media::frame_timer_start();
  media::frame_drain_start(media::FRAME_CONSUMER_NET | media::FRAME_CONSUMER_RTSP);

  std::atomic<bool> broker_stop{false};
  const int broker_fd = net::serv_listen(media::kCapEncPath);
  if (broker_fd < 0) return 1;
  std::thread broker(fake_broker, broker_fd, &broker_stop);
  if (rtsp::rtsp_server_start() != 0) return 1;
  for (int i = 0; i < 500 && rtsp::rtsp_server_thread_cpu_us() < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  feed.start();

  Clients cl;
  cl.list.reserve(20);
  cl.start();
  auto add = [&](bool udp, bool stall) {
    Client c;
    if (!connect_client(c, port, udp, stall)) {
      std::fprintf(stderr, "client set-up failed\n");
      std::exit(1);
    }
    std::lock_guard<std::mutex> lk(cl.lock);
    cl.list.push_back(std::move(c));
  };

  std::printf("RTSP server, channel 1 sub stream: key frame (SPS, PPS, IDR) of %zu bytes every %d frames, "
              "other frames %zu bytes; %.0f s per phase\n",
              kKeySize, kKeyEvery, kOtherSize, seconds);
  run_phase("3 fps, no client", cl, feed, 3, seconds);
  add(false, false);
  const PhaseResult one3 = run_phase("3 fps, 1 TCP client", cl, feed, 3, seconds);
  const PhaseResult one25 = run_phase("25 fps, 1 TCP client", cl, feed, 25, seconds);
  for (int i = 0; i < 18; ++i) add(false, false);
  add(true, false);
  const PhaseResult many3 = run_phase("3 fps, 19 TCP + 1 UDP clients", cl, feed, 3, seconds);
  const PhaseResult many25 = run_phase("25 fps, 19 TCP + 1 UDP clients", cl, feed, 25, seconds);
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    cl.list[1].stalled = true;  // stops reading
    const int small = 4096;
    ::setsockopt(cl.list[1].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  const PhaseResult stalled = run_phase("25 fps, 20 clients, 1 TCP stalled", cl, feed, 25, seconds);

  std::printf("\nper-stream CPU at 20 / at 1: %.2f (3 fps), %.2f (25 fps)\n",
              many3.cpu_us_per_stream_s / one3.cpu_us_per_stream_s,
              many25.cpu_us_per_stream_s / one25.cpu_us_per_stream_s);
  std::printf("whole-process CPU per stream at 20 / at 1: %.2f (3 fps), %.2f (25 fps)\n",
              many3.process_cpu_us_s / 20 / one3.process_cpu_us_s, many25.process_cpu_us_s / 20 / one25.process_cpu_us_s);
  std::printf("p99 delay with a stalled client / without: %.2f (median %.2f)\n", stalled.all.p99 / many25.all.p99,
              stalled.all.median / many25.all.median);
  std::printf("targets: p99 < 5 ms: %s; per-stream CPU at 20 within 1.5 x one's: %s\n",
              std::max({one3.all.p99, one25.all.p99, many3.all.p99, many25.all.p99, stalled.all.p99}) < 5 ? "met"
                                                                                                          : "MISSED",
              (many3.cpu_us_per_stream_s <= 1.5 * one3.cpu_us_per_stream_s &&
               many25.cpu_us_per_stream_s <= 1.5 * one25.cpu_us_per_stream_s)
                  ? "met"
                  : "MISSED");

  feed.stop = true;
  feed.thread.join();
  cl.stop = true;
  cl.thread.join();
  for (Client& c : cl.list) {
    ::close(c.fd);
    if (c.udp_rtp >= 0) ::close(c.udp_rtp);
    if (c.udp_rtcp >= 0) ::close(c.udp_rtcp);
  }
  rtsp::rtsp_server_stop();
  broker_stop = true;
  broker.join();
  ::close(broker_fd);
  media::frame_drain_stop();
  media::frame_timer_stop();
  return 0;
}
