// Benchmark (run by hand, not a test) of the RTSP server.
//
//   kiv_bench_rtsp [--seconds N] [--rounds N] [--reference-fps F] [--against-reference-only]
//
// The server runs as in the recorder (its thread, its broker link, the video
// store), and the store is fed as the recorder feeds it: the eight main
// streams at 25 frames a second (recorded, never played), and channel 1's
// sub stream, a stream captured from the board's encoder with the RTSP
// profile (CIF, 3 frames a second, a key frame every 100), whose capture
// time the benchmark knows. It plays the clients itself: TCP interleaved
// clients and one UDP client, each reading its stream and taking, for every
// frame, the time from its capture to its last packet's arrival (the capture
// instant is carried in the frame's last bytes). For each phase it reports
// the server thread's CPU time per client stream, how often its loop woke,
// the whole process's CPU time and the delay added (median, 99th
// percentile, maximum):
//   0. nobody watching (the loop's own cost; the goal: no wake-up);
//   1. 3 frames a second: one TCP client, then 19 TCP clients and the UDP
//      client (20, the server's limit);
//   2. the same at 25 frames a second;
//   3. 25 frames a second with 20 clients, one TCP client of them stalled
//      (it stops reading): the other clients' figures.
// Then the peer: a reference server, gst-rtsp-server (Debian's
// gir1.2-gst-rtsp-server-1.0 through python3-gi, reference_rtsp_server.py
// beside this file), serving the same captured sub stream at F frames a
// second (default 25: at 3, what 19 streams add is a few thousandths of a
// core, below what a busy machine's noise lets one measure) as one medium
// shared by its clients; this server gets the stream at the same rate. In
// each of N rounds (default 5) both servers serve 1 and then 20 TCP
// clients, the two taking turns at going first, and what each added stream
// costs is compared process with process: here every thread of this
// process but the benchmark's own (the clients, and the feeder and the
// broker, which stand in for the recorder's encoder, capture thread and
// broker): the server thread and the store's timer and drain; there every
// thread of the reference's process (its server, its feed, its pipeline).
// The cost is counted per frame each client received (the reference's
// timer feeds it a little below its rate, so CPU a second would flatter
// it): (CPU a frame with 20 clients - CPU a frame with 1) / 19. A round
// whose clients could not set up or got the stream short of its rate is
// left out and run again, the side going first taken from the rounds kept
// (so that a left-out round does not leave one side first in all of them).
// Each round gives a ratio; the goal is at most 1.5 times the reference's
// (the median ratio), judged only when all N rounds were kept. Without the
// reference installed, that goal is not judged.
//
// Every port comes from the system (a port bound at 0; the server's RTP
// ports beside its port checked free as well). The benchmark runs in a child
// process; the parent forwards SIGINT, SIGTERM and SIGHUP to it and removes
// the temporary root whichever way the child ends (a failure, a signal, a
// crash).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/encoder/codec.h"
#include "board/encoder/dvr_enc.h"
#include "board/encoder/scene.h"
#include "board/netif.h"
#include "core/config_store.h"
#include "base/bench_stats.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "net/net_src/net_tcp.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"
#include "net/rtsp_communi/tests/rtsp_test_util.h"
#include "protocol/bytes.h"

#ifndef KIV_RTSP_REFERENCE_SERVER
#define KIV_RTSP_REFERENCE_SERVER ""
#endif

using namespace kiv;
using bench::mono_ns;

namespace {

constexpr int kBuffers = 512;
constexpr size_t kMainSize = 1200;
constexpr int kMainFps = 25;
constexpr size_t kStamp = 8;  // the capture instant at the end of a frame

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

// The sub stream as the board's encoder makes it with the RTSP profile: the
// camera's picture (clock and strip) at CIF, 3 frames a second, a key frame
// every 100 (SPS, PPS, IDR), each access unit with 4-byte start codes.
std::vector<std::vector<uint8_t>> capture_sub_stream(int frames) {
  board::enc::EncParams p;
  p.width = 352;
  p.height = 288;
  p.fps = 3;
  p.key_interval = 100;
  p.init_q = p.min_q = 33;
  p.max_q = 50;
  board::enc::H264Encoder enc;
  std::vector<std::vector<uint8_t>> out;
  if (enc.open(p) != 0) return out;
  board::enc::SceneRenderer renderer;
  board::enc::SceneState scene;
  scene.live = true;
  board::enc::Picture pic;
  pic.resize(p.width, p.height);
  for (int i = 0; i < frames; ++i) {
    board::enc::SceneTime at;
    at.t_us = int64_t(i) * 1000000 / p.fps;
    at.ticker_px = double(at.t_us) * 2 * p.fps / 1e6;
    at.clock = board::enc::clock_text(int64_t(1700000000) * 1000000 + at.t_us);
    renderer.draw(scene, 0, true, board::enc::PictureAdjust{}, at, pic);
    std::vector<uint8_t> au;
    bool key = false;
    if (enc.encode(pic, i % p.key_interval == 0, au, key) != 0) return {};
    out.push_back(std::move(au));
  }
  return out;
}

bool is_key(const std::vector<uint8_t>& au) { return au.size() > 4 && (au[4] & 0x1F) == 7; }

// The eight main streams at 25 frames a second and channel 1's sub stream at
// `fps`, the sub stream's capture instant (host monotonic ns) in its last
// 8 bytes.
struct Feeder {
  const std::vector<std::vector<uint8_t>>* sub = nullptr;
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<uint8_t> main_data;
  int enc_fd = -1;
  std::atomic<int> fps{3};
  std::atomic<bool> stop{false};
  std::thread thread;

  void start() {
    bufs.resize(kBuffers);
    main_data.assign(kMainSize, 0x5a);
    main_data[0] = main_data[1] = main_data[2] = 0;
    main_data[3] = 1;
    main_data[4] = 0x41;
    thread = std::thread([this] { run(); });
  }
  void add(const uint8_t* d, size_t n, bool key, uint8_t stream, uint16_t channel, uint16_t seq, int rate) {
    uint8_t drv[media::kDrvBufSize] = {};
    proto::put_le32(drv, uint32_t(enc_fd));
    // The list consumers that run here: the RTSP server and the drain.
    media::frame_add(uint32_t(n), d, key ? media::FRAME_TYPE_KEY : media::FRAME_TYPE_OTHER, stream, channel, 1, 0, seq,
                     uint32_t(clk::realtime_ms()), 2, 0, uint8_t(rate), nullptr, drv, sizeof drv);
  }
  void run() {
    uint32_t seq = 0, pos = 0, main_seq = 0;
    const int64_t t0 = mono_ns();
    int64_t next_main = t0, next_sub = t0;
    while (!stop.load()) {
      const int64_t now = mono_ns();
      const int64_t next = std::min(next_main, next_sub);
      if (now < next) {
        // One sleep to the next frame: the feeder's own wake-ups stay out
        // of the server's figures.
        std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        continue;
      }
      if (now >= next_main) {
        next_main += 1000000000 / kMainFps;
        for (uint16_t ch = 0; ch < 8; ++ch)
          add(main_data.data(), main_data.size(), main_seq % 25 == 0, 0, ch, uint16_t(main_seq), kMainFps);
        ++main_seq;
      }
      if (now >= next_sub) {
        const int f = fps.load();
        next_sub += 1000000000 / f;
        if (g_force_key.exchange(false)) pos = 0;  // the stream starts again at its key frame
        const std::vector<uint8_t>& au = (*sub)[pos % sub->size()];
        ++pos;
        std::vector<uint8_t>& d = bufs[seq % kBuffers];
        d = au;
        d.resize(d.size() + kStamp, 0);
        const int64_t t = mono_ns();
        std::memcpy(d.data() + d.size() - kStamp, &t, kStamp);
        add(d.data(), d.size(), is_key(au), 1, 0, uint16_t(seq), f);
        ++seq;
      }
    }
  }
};

struct Client {
  int fd = -1;
  bool udp = false;
  bool stalled = false;
  bool stamped = true;  // its frames carry their capture instant
  int udp_rtp = -1, udp_rtcp = -1;
  uint16_t server_rtcp = 0;     // UDP: where its receiver reports go
  int64_t next_report_ns = 0;  // UDP: when the next one goes
  std::vector<uint8_t> buf;
  std::vector<double> delays_ms;  // of the current phase
  uint64_t frames = 0;
};

// Ends the benchmark's process at once, saying why (its parent removes the
// root).
[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "kiv_bench_rtsp: %s\n", why);
  std::fflush(nullptr);
  ::_exit(1);
}

// The port a socket is bound to (0: none).
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// One request and its answer (text, with its body); empty when none came.
std::string request(int fd, const std::string& text) {
  if (!net::send_whole(fd, text.data(), text.size())) return "";
  std::string got;
  char b[4096];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::poll(&p, 1, 5000) <= 0) return "";
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return "";
    got.append(b, size_t(n));
  }
  const size_t cl = got.find("Content-Length: ");
  if (cl != std::string::npos) {
    const size_t want = got.find("\r\n\r\n") + 4 + size_t(std::atoi(got.c_str() + cl + 16));
    while (got.size() < want) {
      if (::poll(&p, 1, 5000) <= 0) return "";
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return "";
      got.append(b, size_t(n));
    }
  }
  return got.rfind("RTSP/1.0 200", 0) == 0 ? got : "";
}

// The value of a header or SDP line up to the end of the line (or a ';').
std::string field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return "";
  const size_t from = at + name.size();
  return text.substr(from, text.find_first_of(";\r\n", from) - from);
}

// OPTIONS, DESCRIBE, SETUP of the SDP's track, PLAY: as a player does it,
// from the loopback address `src` (host order; the server lets one address
// hold ten connections).
bool connect_client(Client& c, uint16_t port, bool udp, bool stamped, uint32_t src) {
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(src);
  if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/1";
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp) {
    // An even port from the system with the next one free too.
    for (int tries = 0; tries < 100 && c.udp_rtcp < 0; ++tries) {
      c.udp_rtp = rtsptest::udp_bound(0);
      const uint16_t p = bound_port(c.udp_rtp);
      if (p != 0 && p % 2 == 0 && p < 65535) c.udp_rtcp = rtsptest::udp_bound(uint16_t(p + 1));
      if (c.udp_rtcp >= 0)
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
      else if (c.udp_rtp >= 0)
        ::close(c.udp_rtp), c.udp_rtp = -1;
    }
    if (c.udp_rtcp < 0) return false;
  }
  c.udp = udp;
  c.stamped = stamped;
  c.stalled = false;
  if (request(c.fd, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").empty()) return false;
  const std::string sdp =
      request(c.fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
  const std::string control = field(sdp.substr(std::min(sdp.size(), sdp.find("m=video"))), "a=control:");
  if (control.empty()) return false;
  const std::string track = control.rfind("rtsp://", 0) == 0 ? control : url + "/" + control;
  const std::string setup =
      request(c.fd, "SETUP " + track + " RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport + "\r\n\r\n");
  const std::string session = field(setup, "Session: ");
  if (session.empty()) return false;
  if (udp) c.server_rtcp = uint16_t(std::atoi(field(setup, "server_port=").c_str()) + 1);
  return !request(c.fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n").empty();
}

// One RTP packet at the client: a frame's last packet gives a delay sample.
void on_rtp(Client& c, const uint8_t* p, size_t n) {
  if (n < 12 + kStamp || !(p[1] & 0x80)) return;
  ++c.frames;
  if (!c.stamped) return;
  int64_t t;
  std::memcpy(&t, p + n - kStamp, kStamp);
  c.delays_ms.push_back(double(mono_ns() - t) / 1e6);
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
  // An answer between the frames (to the client's own RTCP, say) is passed over.
  if (off < c.buf.size() && c.buf[off] != '$') {
    const size_t end = std::string(c.buf.begin() + long(off), c.buf.end()).find("\r\n\r\n");
    if (end != std::string::npos) off += end + 4;
  }
  c.buf.erase(c.buf.begin(), c.buf.begin() + long(off));
}

// A UDP player's receiver report every 2 s: it keeps the session alive.
void keep_udp(Client& c) {
  const int64_t now = mono_ns();
  if (c.server_rtcp == 0 || now < c.next_report_ns) return;
  c.next_report_ns = now + 2000000000LL;
  uint8_t rr[8] = {0x80, 201, 0, 1};
  proto::put_be32(rr + 4, 0x5EED);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(c.server_rtcp);
  ::sendto(c.udp_rtcp, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
            if (c.udp) keep_udp(c);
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
  // A server may still be closing the medium or the sessions its last
  // clients left (slowly on a busy machine): the set-up is tried again for
  // up to 20 seconds. False when it never came through.
  bool try_add(uint16_t port, bool udp, bool stamped) {
    // A UDP client comes from 127.0.0.1, where its ports are; TCP clients
    // take turns at 127.0.0.2 and 127.0.0.3, ten each at most.
    uint32_t src = INADDR_LOOPBACK;
    if (!udp) {
      std::lock_guard<std::mutex> lk(lock);
      const auto tcp = std::count_if(list.begin(), list.end(), [](const Client& k) { return !k.udp; });
      src = INADDR_LOOPBACK + 1 + uint32_t(tcp % 2);
    }
    Client c;
    for (int tries = 0; !connect_client(c, port, udp, stamped, src); ++tries) {
      ::close(c.fd);
      if (c.udp_rtp >= 0) ::close(c.udp_rtp);
      if (c.udp_rtcp >= 0) ::close(c.udp_rtcp);
      if (tries == 80) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      c = Client{};
    }
    std::lock_guard<std::mutex> lk(lock);
    list.push_back(std::move(c));
    return true;
  }
  void add(uint16_t port, bool udp, bool stamped) {
    if (!try_add(port, udp, stamped)) fail(("client set-up failed (port " + std::to_string(port) + ")").c_str());
  }
  void close_all() {
    std::lock_guard<std::mutex> lk(lock);
    for (Client& c : list) {
      ::close(c.fd);
      if (c.udp_rtp >= 0) ::close(c.udp_rtp);
      if (c.udp_rtcp >= 0) ::close(c.udp_rtcp);
    }
    list.clear();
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
  double server_cpu_us_s = 0;   // the server being measured (as `measure` was told to read it), all streams
  double process_cpu_us_s = 0;  // the whole benchmark process (server, feeder, clients, drain)
  double wakes_s = 0;           // passes of the server's loop a second
  double frames_s = 0;          // frames a second at each client
  Figures all, tcp, udp;
};

using bench::process_cpu_us;

// The loop's own cost with nobody watching, taken off to give what a
// stream adds.
double g_idle_cpu_us_s = 0;

// `server_cpu` reads the CPU time of the server being measured.
template <typename Cpu>
PhaseResult measure(Clients& cl, double seconds, Cpu server_cpu) {
  // Settle, then measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    for (Client& c : cl.list) {
      c.delays_ms.clear();
      c.frames = 0;
    }
  }
  const int64_t cpu0 = server_cpu();
  const int64_t proc0 = process_cpu_us();
  const uint64_t passes0 = rtsp::rtsp_server_loop_passes();
  const int64_t t0 = mono_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const int64_t cpu1 = server_cpu();
  const int64_t proc1 = process_cpu_us();
  const uint64_t passes1 = rtsp::rtsp_server_loop_passes();
  const double wall_s = double(mono_ns() - t0) / 1e9;
  PhaseResult r;
  std::vector<double> all, tcp, udp;
  size_t playing = 0;
  uint64_t frames = 0;
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    for (Client& c : cl.list) {
      if (c.stalled) continue;
      all.insert(all.end(), c.delays_ms.begin(), c.delays_ms.end());
      (c.udp ? udp : tcp).insert((c.udp ? udp : tcp).end(), c.delays_ms.begin(), c.delays_ms.end());
      frames += c.frames;
      playing += 1;
    }
  }
  r.server_cpu_us_s = double(cpu1 - cpu0) / wall_s;
  r.process_cpu_us_s = double(proc1 - proc0) / wall_s;
  r.wakes_s = double(passes1 - passes0) / wall_s;
  r.cpu_us_per_stream_s = r.server_cpu_us_s / double(std::max<size_t>(1, playing));
  r.frames_s = playing ? double(frames) / double(playing) / wall_s : 0;
  r.all = figures(all);
  r.tcp = figures(tcp);
  r.udp = figures(udp);
  return r;
}

PhaseResult run_phase(const char* name, Clients& cl, Feeder& feed, int fps, double seconds) {
  feed.fps = fps;
  const PhaseResult r = measure(cl, seconds, [] { return rtsp::rtsp_server_thread_cpu_us(); });
  size_t playing = 0;
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    for (const Client& c : cl.list) playing += c.stalled ? 0 : 1;
  }
  if (playing == 0) {
    g_idle_cpu_us_s = r.server_cpu_us_s;
    std::printf("%-34s server thread cpu %7.1f us/s, loop woke %6.1f times a second (goal 0: %s); whole process "
                "%7.1f us/s\n",
                name, r.server_cpu_us_s, r.wakes_s, r.wakes_s < 0.5 ? "met" : "missed", r.process_cpu_us_s);
    return r;
  }
  std::printf("%-34s %2zu streams  cpu %7.1f us/s per stream (%5.3f%% of a core)  delay ms: median %6.3f  p99 %6.3f  "
              "max %6.3f  (%zu frames, %.1f a second each)\n",
              name, playing, r.cpu_us_per_stream_s, r.cpu_us_per_stream_s / 1e4, r.all.median, r.all.p99, r.all.max,
              r.all.samples, r.frames_s);
  std::printf("%-34s    added per stream over the idle loop %7.1f us/s; loop woke %6.1f times a second (%.1f frames "
              "of the played stream a second); whole process %7.1f us/s\n",
              "", (r.server_cpu_us_s - g_idle_cpu_us_s) / double(playing), r.wakes_s, double(fps),
              r.process_cpu_us_s);
  if (r.udp.samples)
    std::printf("%-34s    of which UDP: median %6.3f  p99 %6.3f  max %6.3f\n", "", r.udp.median, r.udp.p99, r.udp.max);
  std::fflush(stdout);
  return r;
}

// A port for an RTSP server from the system: a TCP port bound at 0 whose
// RTP and RTCP ports (video and audio, beside it) are free as well. 0 when
// none is found.
uint16_t free_port() {
  for (int i = 0; i < 200; ++i) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    const uint16_t p = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? bound_port(t) : 0;
    ::close(t);
    if (p == 0 || p > rtsp::kRtspPortMax) continue;
    uint16_t video, audio;
    rtsp::rtsp_rtp_ports(p, &video, &audio);
    bool free = true;
    for (uint16_t q : {video, uint16_t(video + 1), audio, uint16_t(audio + 1)}) {
      const int u = rtsptest::udp_bound(q);
      free = free && u >= 0;
      if (u >= 0) ::close(u);
    }
    if (free) return p;
  }
  return 0;
}

// The reference server, started from its script with the captured stream.
struct Reference {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string why_not;

  bool start(const std::vector<std::vector<uint8_t>>& sub, int fps) {
    const std::string script = KIV_RTSP_REFERENCE_SERVER;
    const char* python = "/usr/bin/python3";
    if (script.empty() || ::access(script.c_str(), R_OK) != 0) {
      why_not = "its script is missing";
      return false;
    }
    const std::string check = std::string(python) +
                              " -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
                              "from gi.repository import GstRtspServer\" 2>/dev/null";
    if (std::system(check.c_str()) != 0) {
      why_not = "not installed (Debian: gir1.2-gst-rtsp-server-1.0, python3-gi)";
      return false;
    }
    const std::string frames = root_path("/tmp/reference.frames");
    {
      std::ofstream f(frames, std::ios::binary);
      for (const auto& au : sub) {
        uint8_t n[4];
        proto::put_le32(n, uint32_t(au.size() + kStamp));
        f.write(reinterpret_cast<const char*>(n), 4);
        f.write(reinterpret_cast<const char*>(au.data()), std::streamsize(au.size()));
        const char zero[kStamp] = {};
        f.write(zero, kStamp);  // as long as the frames served here
      }
    }
    port = free_port();
    int out[2];
    if (port == 0 || ::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // it ends with the benchmark, however that ends
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::close(out[0]);
      ::close(out[1]);
      const std::string p = std::to_string(port), r = std::to_string(fps);
      ::execl(python, python, script.c_str(), p.c_str(), frames.c_str(), r.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char line[64] = {};
    pollfd pf{out[0], POLLIN, 0};
    const bool ready = ::poll(&pf, 1, 20000) > 0 && ::read(out[0], line, sizeof line - 1) > 0 &&
                       std::strncmp(line, "ready", 5) == 0;
    ::close(out[0]);
    if (!ready) {
      why_not = "it did not start";
      stop();
      return false;
    }
    return true;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace

int bench_main(int argc, char** argv) {
  double seconds = 5;
  int rounds = 5, ref_fps = 25;
  bool own_phases = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--against-reference-only") == 0) own_phases = false;
    if (i + 1 == argc) break;
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--reference-fps") == 0) ref_fps = std::clamp(std::atoi(argv[i + 1]), 1, 25);
  }
  con_set_sink([](std::string_view) {});
  board::netif_first_start();
  if (core::config_init("config8.txt") != 0) fail("the configuration could not be made");
  const uint16_t port = free_port();
  if (port == 0 || rtsp::rtsp_port_setting_store(port) != 0) fail("no port for the server");
  const std::vector<std::vector<uint8_t>> sub = capture_sub_stream(100);
  if (sub.empty()) {
    fail("the sub stream could not be encoded");
  }

  auto drv = std::make_shared<Driver>();
  board::add_device("/dev/dvr_enc", drv);
  Feeder feed;
  feed.sub = &sub;
  feed.enc_fd = board::dev_open("/dev/dvr_enc", O_RDWR);
  if (media::frame_pool_init() != 0 || media::audio_frame_pool_init() != 0) fail("no frame pools");
  media::frame_timer_start();
  media::frame_drain_start(media::FRAME_CONSUMER_NET | media::FRAME_CONSUMER_RTSP);

  std::atomic<bool> broker_stop{false};
  const int broker_fd = net::serv_listen(media::kCapEncPath);
  if (broker_fd < 0) fail("the broker cannot listen");
  std::thread broker(fake_broker, broker_fd, &broker_stop);
  if (rtsp::rtsp_server_start() != 0) fail("the server did not start");
  for (int i = 0; i < 500 && rtsp::rtsp_server_thread_cpu_us() < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  feed.start();

  Clients cl;
  cl.list.reserve(20);
  cl.start();

  size_t sub_bytes = 0;
  for (const auto& au : sub) sub_bytes += au.size();
  std::printf("RTSP server on port %u: 8 main streams at 25 frames a second into the store, channel 1's sub stream "
              "(captured with the RTSP profile: CIF, %zu frames, %zu bytes a frame on average, key frame every 100) "
              "played; %.0f s per phase\n",
              unsigned(port), sub.size(), sub_bytes / sub.size(), seconds);
  run_phase("3 fps, no client", cl, feed, 3, seconds);
  if (own_phases) {
  cl.add(port, false, true);
  const PhaseResult one3 = run_phase("3 fps, 1 TCP client", cl, feed, 3, seconds);
  const PhaseResult one25 = run_phase("25 fps, 1 TCP client", cl, feed, 25, seconds);
  for (int i = 0; i < 18; ++i) cl.add(port, false, true);
  cl.add(port, true, true);
  const PhaseResult many3 = run_phase("3 fps, 19 TCP + 1 UDP clients", cl, feed, 3, seconds);
  const PhaseResult many25 = run_phase("25 fps, 19 TCP + 1 UDP clients", cl, feed, 25, seconds);
  {
    std::lock_guard<std::mutex> lk(cl.lock);
    cl.list[1].stalled = true;  // stops reading
    const int small = 4096;
    ::setsockopt(cl.list[1].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  const PhaseResult stalled = run_phase("25 fps, 20 clients, 1 TCP stalled", cl, feed, 25, seconds);
  cl.close_all();

  std::printf("\nper-stream CPU at 20 / at 1: %.2f (3 fps), %.2f (25 fps)\n",
              many3.cpu_us_per_stream_s / one3.cpu_us_per_stream_s,
              many25.cpu_us_per_stream_s / one25.cpu_us_per_stream_s);
  std::printf("p99 delay with a stalled client / without: %.2f (median %.2f)\n", stalled.all.p99 / many25.all.p99,
              stalled.all.median / many25.all.median);
  std::printf("targets: p99 < 5 ms: %s; per-stream CPU at 20 within 1.5 x one's: %s\n",
              std::max({one3.all.p99, one25.all.p99, many3.all.p99, many25.all.p99, stalled.all.p99}) < 5 ? "met"
                                                                                                          : "missed",
              (many3.cpu_us_per_stream_s <= 1.5 * one3.cpu_us_per_stream_s &&
               many25.cpu_us_per_stream_s <= 1.5 * one25.cpu_us_per_stream_s)
                  ? "met"
                  : "missed");
  std::fflush(stdout);
  }

  // Against the reference server, round by round, at the reference's rate.
  feed.fps = ref_fps;
  Reference ref;
  if (!ref.start(sub, ref_fps)) {
    std::printf("\nreference server (gst-rtsp-server): %s; the goal against it is not judged\n", ref.why_not.c_str());
  } else {
    std::printf("\nagainst gst-rtsp-server on port %u (shared medium, the same captured stream at %d frames a "
                "second), TCP clients; each added stream = (CPU a frame each client received with 20 - with 1) / "
                "19\n",
                unsigned(ref.port), ref_fps);
    std::fflush(stdout);
    bench::Pairs pairs;  // us each added stream costs a frame received: here, in the reference
    // Each added stream's cost a frame each client received, and the
    // clients' frames a second (the lower of the two phases'); nothing when
    // a client could not set up.
    struct Added {
      double us_frame = 0, frames_s = 0;
    };
    auto added = [&](uint16_t p, bool stamped, auto cpu) -> std::optional<Added> {
      bool set_up = cl.try_add(p, false, stamped);
      const PhaseResult one = set_up ? measure(cl, seconds, cpu) : PhaseResult{};
      for (int i = 0; i < 19 && set_up; ++i) set_up = cl.try_add(p, false, stamped);
      const PhaseResult twenty = set_up ? measure(cl, seconds, cpu) : PhaseResult{};
      cl.close_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!set_up) return std::nullopt;
      const double frames_s = std::min(one.frames_s, twenty.frames_s);
      if (frames_s <= 0) return Added{0, 0};  // nothing received: left out below
      return Added{(twenty.server_cpu_us_s / twenty.frames_s - one.server_cpu_us_s / one.frames_s) / 19.0, frames_s};
    };
    // A round counts only when the clients of both sides got the stream at
    // its rate, on average (a medium still starting or ending serves clients
    // late or not at all, and its CPU is then not the stream's); a round left out
    // is run again, up to as many times again as the rounds asked for.
    const double short_of = 0.9 * ref_fps;
    for (int round = 0, tried = 0; round < rounds && tried < 2 * rounds; ++tried) {
      // This process but the benchmark's own threads (the clients, the
      // feeder and the broker standing in for the recorder's encoder,
      // capture thread and broker), against the reference's process.
      const pthread_t own[] = {cl.thread.native_handle(), feed.thread.native_handle(), broker.native_handle()};
      auto ours = [&] {
        int64_t cpu = process_cpu_us();
        for (pthread_t t : own) cpu -= bench::thread_cpu_us(t);
        return cpu;
      };
      auto theirs = [&] { return bench::process_cpu_us(ref.pid); };
      std::optional<Added> k, g;
      if (round % 2 == 0) {  // the order of the rounds kept, not of those tried
        k = added(port, true, ours);
        g = added(ref.port, false, theirs);
      } else {
        g = added(ref.port, false, theirs);
        k = added(port, true, ours);
      }
      if (!k || !g || k->frames_s < short_of || g->frames_s < short_of) {
        std::printf("  left out: %s\n", !k   ? "a client of this server could not set up"
                                          : !g ? "a client of the reference could not set up; it is started anew"
                                               : "the clients got the stream below 90% of its rate");
        std::fflush(stdout);
        if (!g) {
          ref.stop();
          if (!ref.start(sub, ref_fps)) break;
        }
        continue;
      }
      pairs.add(k->us_frame, g->us_frame);
      ++round;
      std::printf("  round %d (%s first): each added stream costs %6.2f us a frame received here (%.1f frames a "
                  "second each), %6.2f us in the reference (%.1f frames a second each): ratio %.2f\n",
                  round, round % 2 == 1 ? "this server" : "the reference", k->us_frame, k->frames_s, g->us_frame,
                  g->frames_s, g->us_frame > 0 ? k->us_frame / g->us_frame : 0.0);
      std::fflush(stdout);
    }
    char what[96];
    std::snprintf(what, sizeof what, "each added %d fps TCP stream, the server's side of this process", ref_fps);
    bench::verdict("", what, "gst-rtsp-server's whole process, the same stream as one shared medium", pairs, 1.5,
                   "us a frame received", false, size_t(rounds));
    ref.stop();
  }

  feed.stop = true;
  feed.thread.join();
  cl.stop = true;
  cl.thread.join();
  rtsp::rtsp_server_stop();
  broker_stop = true;
  broker.join();
  ::close(broker_fd);
  media::frame_drain_stop();
  media::frame_timer_stop();
  return 0;
}

namespace {

pid_t g_child = -1;
extern "C" void forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  TempRoot root;
  if (!root.ok()) return 1;
  std::fflush(nullptr);
  g_child = ::fork();
  if (g_child < 0) return 1;
  if (g_child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the parent, however that ends
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);  // also when started with them ignored
    const int rc = bench_main(argc, argv);
    std::fflush(nullptr);
    ::_exit(rc);  // the parent removes the root
  }
  struct sigaction sa{};
  sa.sa_handler = forward;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int st = 0;
  while (::waitpid(g_child, &st, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  std::filesystem::remove_all(root.dir(), ec);
  if (WIFSIGNALED(st)) {
    std::fprintf(stderr, "kiv_bench_rtsp: ended by signal %d; its root is removed\n", WTERMSIG(st));
    ::signal(WTERMSIG(st), SIG_DFL);
    ::raise(WTERMSIG(st));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
