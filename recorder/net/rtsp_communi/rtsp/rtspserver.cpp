#include "net/rtsp_communi/rtsp/rtspserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "core/config_sections.h"
#include "media/enc_msg.h"
#include "net/net_if.h"
#include "net/net_src/net_listen.h"
#include "net/net_src/net_tcp.h"
#include "net/waiting_choice.h"
#include "rtp_helper/rtp_helper.h"

namespace kiv::rtsp {

namespace {

constexpr const char* kPortSettingPath = "/board/rtsp.port";

struct Server {
  rtsp_server_t* rec = nullptr;
  // The RTSP port, kept until it is had (another program may hold it).
  net::PortKeeper listen_fd{"[-] Error: bind", "RTSP port",
                            [](uint16_t port) { return net::tcp_listen_nonblock(port, kRtspBacklog); }};
  UniqueFd broker_fd;  // "/tmp/rtsp_req" to the broker
  std::thread thread;
  pthread_t native{};
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  UniqueFd wake_rd, wake_wr;
  std::mutex control;  // start and stop
  int64_t key_request_ms[8] = {};  // last key-frame request per channel
  int64_t accept_rest_until_ms = 0;  // accept failed for want of descriptors
  uint64_t idle_count = 0;           // connections that became idle so far
  // What each address opened lately: which connection that does not play
  // gives way to a new one.
  net::WaitingChoice waiting;
  int opening_slot = -1;  // the slot whose session is being opened
};

Server& S() {
  static Server* s = new Server;  // the thread runs to the end of the program
  return *s;
}

rtsp_server_t& R() { return *S().rec; }

// Appends printf-style text to the reply, bounded as the record's buffer.
void reply(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void reply(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string& r = R().reply_buf;
  if (n <= 0) return;
  const size_t add = std::min<size_t>(size_t(n), sizeof buf - 1);
  if (r.size() + add <= kRtspReplyMax) r.append(buf, add);
}

bool valid_slot(int slot) { return slot >= 0 && slot < kRtspClients; }
bool valid_channel(uint32_t ch) { return ch >= 1 && ch <= 8; }

// The slot a session belongs to (or is being opened for); -1 none.
int slot_of(const rtp_session_t* session) {
  if (session == nullptr || S().rec == nullptr) return S().opening_slot;
  for (int i = 0; i < kRtspClients; ++i)
    if (R().sessions[i] == session) return i;
  return S().opening_slot;
}

std::string peer_text(int slot) {
  char a[INET_ADDRSTRLEN] = "0.0.0.0";
  ::inet_ntop(AF_INET, &R().clients[slot].peer.sin_addr, a, sizeof a);
  return a;
}

uint16_t sub_stream(uint32_t channel) { return uint16_t(((channel - 1) & 0x3FFF) | 0x4000); }

// One record to the broker; printed when it cannot be written.
void broker_send(uint16_t cmd, uint32_t channel) {
  const int fd = S().broker_fd.get();
  if (fd < 0 || !valid_channel(channel)) return;
  if (media::enc_cmd_send(fd, cmd, sub_stream(channel), 0) != 0) con_perror("rtsp send enc cmd fail");
}

// The RTSP sub-stream profile into the channel's sub-stream parameters
// (byte 7 kept). True when something had to change.
bool store_profile(uint32_t channel, bool always) {
  proto::cfg_enc_param_t e;
  if (core::cfg_get_sub_enc_param(int(channel - 1), &e) != 0) return false;
  if (!always && e.streamCtrl == kRtspProfile[5] && e.bitRate == kRtspProfile[6]) return false;
  e.encodeType = kRtspProfile[0];
  e.encodeSize = kRtspProfile[1];
  e.frameRate = kRtspProfile[2];
  e.quality = kRtspProfile[3];
  e.encValue = kRtspProfile[4];
  e.streamCtrl = kRtspProfile[5];
  e.bitRate = kRtspProfile[6];
  core::cfg_set_sub_enc_param(int(channel - 1), e);
  return true;
}

// Sub-stream profile check after a message of a slot with a channel.
void profile_check(int slot) {
  const uint32_t ch = R().channel[slot];
  if (!valid_channel(ch)) return;
  if (!store_profile(ch, false)) return;
  broker_send(media::ENC_CMD_PARAM, ch);
  rtsp_slot_printf(slot, "@@@@@@@ set mobile enc param @@@@\n");
}

// The answer goes out on the connection's ordered output.
void send_reply(int slot) {
  rtsp_server_t& r = R();
  rtp_tcp_link& link = r.conn[slot].link;
  if (r.reply_buf.empty() || link.fd < 0) return;
  tcp_link_write(&link, r.reply_buf.data(), r.reply_buf.size());
  r.last_len = int32_t(r.reply_buf.size());
}

// The slot's connection does not play from now on.
void mark_idle(int slot) {
  R().conn[slot].idle_since_ms = clk::monotonic_ms();
  R().conn[slot].idle_order = ++S().idle_count;
}

void close_slot(int slot) {
  rtsp_server_t& r = R();
  StopEncCap(slot);
  rtsp_slot_printf(slot, "close conn %d\n", r.clients[slot].socket);
  if (r.clients[slot].socket >= 0) ::close(r.clients[slot].socket);
  r.clients[slot] = rtsp_client_t{};
  // A new client of the slot chooses its own channel.
  r.channel[slot] = 0;
  rtsp_input_reset(&r.conn[slot].in);
  tcp_link_reset(&r.conn[slot].link, -1);
  r.conn[slot].ts_base_set = false;
}

bool same_addr(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr; }

// The connections one address holds (its share).
int conns_of(const in_addr& addr) {
  const rtsp_server_t& r = R();
  int n = 0;
  for (int i = 0; i < kRtspClients; ++i)
    if (r.clients[i].socket >= 0 && same_addr(r.clients[i].peer.sin_addr, addr)) ++n;
  return n;
}

// The connection that gives its slot to a new one, of those that do not
// play (of `addr`'s own when given): the network side's one choice
// (net/waiting_choice.h), each waiting since it came or stopped playing.
// -1: none.
int yielding_slot(const in_addr* addr) {
  const rtsp_server_t& r = R();
  std::vector<int> waiting;
  for (int i = 0; i < kRtspClients; ++i) {
    const rtsp_client_t& c = r.clients[i];
    if (c.socket >= 0 && !c.playing && (!addr || same_addr(c.peer.sin_addr, *addr))) waiting.push_back(i);
  }
  if (waiting.empty()) return -1;
  std::sort(waiting.begin(), waiting.end(),
            [&](int a, int b) { return r.conn[a].idle_order < r.conn[b].idle_order; });
  std::vector<uint64_t> sources;
  for (int i : waiting) sources.push_back(ntohl(r.clients[i].peer.sin_addr.s_addr));
  return waiting[S().waiting.closed_first(sources, clk::monotonic_ms())];
}

void accept_client() {
  rtsp_server_t& r = R();
  Server& sv = S();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(sv.listen_fd.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors the listener stays readable: it rests a moment
    // (the client waits in the kernel's queue) instead of spinning.
    const int e = errno;
    con_printf("process_client_conn\naccept error!\n");
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
      sv.accept_rest_until_ms = clk::monotonic_ms() + kRtspAcceptRestMs;
    return;
  }
  // What this connection may say on the console, from here to its close.
  const int64_t now = clk::monotonic_ms();
  sv.waiting.came(ntohl(peer.sin_addr.s_addr), now);
  const net::Voice voice = net::console_gate().admit(now);
  char a[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, a, sizeof a);
  voice.printf("process_client_conn\n");
  voice.printf("[*] Incoming connection from %s\n", a);
  int slot = -1;
  const bool at_share = conns_of(peer.sin_addr) >= kRtspAddrShare;
  for (int i = 0; i < kRtspClients && fd < FD_SETSIZE && !at_share; ++i) {
    if (r.clients[i].socket == -1) {
      slot = i;
      break;
    }
  }
  if (slot < 0 && fd < FD_SETSIZE) {
    // An address at its share gives up one of its own; with every slot
    // taken, one of the connections that do not play gives way (one that
    // plays keeps its slot): a flood, from one address or many, pushes out
    // its own, not a client that has yet to send its first request.
    slot = yielding_slot(at_share ? &peer.sin_addr : nullptr);
    if (slot >= 0) {
      rtsp_slot_printf(slot, "rtsp: idle conn %d gives its slot to a new client\n", r.clients[slot].socket);
      close_slot(slot);
    }
  }
  if (slot < 0) {
    if (at_share)
      voice.printf("rtsp: %s holds %d connections, no more\n", a, kRtspAddrShare);
    else
      voice.printf("net user full\n");
    ::close(fd);
    return;
  }
  const int sndbuf = kRtspSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // Every send is a whole packet or answer: none waits for the peer's
  // acknowledgement of the one before.
  const int nodelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  r.clients[slot].socket = fd;
  r.clients[slot].playing = 0;
  r.clients[slot].peer = peer;
  r.conn[slot].voice = voice;
  r.channel[slot] = 0;
  rtsp_input_reset(&r.conn[slot].in);
  tcp_link_reset(&r.conn[slot].link, fd);
  r.conn[slot].ts_base_set = false;
  r.conn[slot].backed_up = false;
  r.conn[slot].heard_ms = clk::monotonic_ms();
  mark_idle(slot);
}

// Bytes the kernel holds for the socket and has not sent yet (0 when it
// cannot tell).
int kernel_unsent(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0) return 0;
  return n;
}

// Follows whether a connection's output is backed up: from the moment the
// socket refuses part of it until everything queued has left the server
// and the kernel.
void note_output(int slot) {
  rtsp_conn_t& c = R().conn[slot];
  const bool waiting = tcp_link_waiting(&c.link) > 0;
  if (!c.backed_up) {
    if (waiting) {
      c.backed_up = true;
      c.backed_up_ms = clk::monotonic_ms();
    }
    return;
  }
  if (!waiting && kernel_unsent(c.link.fd) == 0) c.backed_up = false;
}

// When the slot is to be closed (monotonic ms), -1 never: a connection
// that does not play at its idle time, one whose output stays backed up at
// its stall time, a UDP session at its session time-out.
int64_t slot_deadline_ms(int slot) {
  const rtsp_server_t& r = R();
  const rtsp_conn_t& c = r.conn[slot];
  int64_t at = -1;
  auto sooner = [&at](int64_t t) { at = at < 0 ? t : std::min(at, t); };
  if (!r.clients[slot].playing) sooner(c.idle_since_ms + kRtspIdleMs);
  if (c.backed_up) sooner(c.backed_up_ms + kRtspWriteStallMs);
  const rtp_session_t* s = r.sessions[slot];
  if (s && s->mode == RTP_MODE_UDP) sooner(c.heard_ms + int64_t(kRtspSessionTimeoutS) * 1000);
  return at;
}

// Closes the connections whose time is up (slot_deadline_ms), saying why.
void close_expired() {
  rtsp_server_t& r = R();
  const int64_t now = clk::monotonic_ms();
  for (int i = 0; i < kRtspClients; ++i) {
    if (r.clients[i].socket < 0) continue;
    const int64_t at = slot_deadline_ms(i);
    if (at < 0 || now < at) continue;
    const rtsp_conn_t& c = r.conn[i];
    const rtp_session_t* s = r.sessions[i];
    const int fd = r.clients[i].socket;
    if (c.backed_up && now >= c.backed_up_ms + kRtspWriteStallMs) {
      note_output(i);  // drained at the last moment?
      if (c.backed_up) {
        rtsp_slot_printf(i, "rtsp: conn %d could not be written for %d s, closed\n", fd, int(kRtspWriteStallMs / 1000));
        close_slot(i);
        continue;
      }
    }
    if (s && s->mode == RTP_MODE_UDP && now >= c.heard_ms + int64_t(kRtspSessionTimeoutS) * 1000) {
      rtsp_slot_printf(i, "rtsp: conn %d: nothing from its UDP session for %d s, closed\n", fd, kRtspSessionTimeoutS);
      close_slot(i);
      continue;
    }
    if (!r.clients[i].playing && now >= c.idle_since_ms + kRtspIdleMs) {
      rtsp_slot_printf(i, "rtsp: conn %d idle for %d s, closed\n", fd, int(kRtspIdleMs / 1000));
      close_slot(i);
    }
  }
}

// Reads what a client sent and answers every whole request in it.
void read_client(int slot) {
  rtsp_server_t& r = R();
  const int fd = r.clients[slot].socket;
  std::memset(r.req_buf, 0, sizeof r.req_buf);
  ssize_t n;
  do {
    n = ::recv(fd, r.req_buf, kRtspReqBuf, 0);
  } while (n < 0 && errno == EINTR);
  r.last_len = int32_t(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    close_slot(slot);
    return;
  }
  // What a client sent is shown escaped and cut: no control sequence of
  // its own reaches the console, and no request fills it.
  rtsp_slot_printf(slot, "Received %d bytes\nIncoming MSG: %s\n", int(n),
                   con_escaped(std::string_view(r.req_buf, size_t(n))).c_str());
  rtsp_conn_t& c = r.conn[slot];
  rtsp_input_feed(&c.in, r.req_buf, size_t(n));
  for (;;) {
    rtsp_in_item item = rtsp_input_next(&c.in);
    if (item.kind == RTSP_IN_NONE) break;
    c.heard_ms = clk::monotonic_ms();
    if (item.kind == RTSP_IN_TOO_LONG) {
      r.reply_buf.clear();
      rtsp_bad_request(slot);
      send_reply(slot);
      close_slot(slot);
      return;
    }
    if (item.kind == RTSP_IN_INTERLEAVED) {
      // The client's own RTCP on the interleaved channel 1 is taken in;
      // anything else it sends that way is passed over.
      rtp_session_t* s = r.sessions[slot];
      if (s && s->mode == RTP_MODE_TCP && item.channel == 1)
        rtp_session_recv_ctrl(s, reinterpret_cast<const uint8_t*>(item.data.data()), int(item.data.size()));
      continue;
    }
    rtsp_dispatch(slot, fd, item.data.data(), int(item.data.size()));
    if (r.clients[slot].socket != fd) return;  // closed by the request
  }
  profile_check(slot);
}

// The send phase of one slot.
void serve_slot(int slot, const rtph::fd_sets& ready) {
  rtsp_server_t& r = R();
  rtsp_conn_t& c = r.conn[slot];
  if (tcp_link_waiting(&c.link) > 0) tcp_link_flush(&c.link);
  if (c.link.error != 0) {
    close_slot(slot);
    return;
  }
  note_output(slot);
  rtp_session_t* s = r.sessions[slot];
  if (s == nullptr) return;
  const bool playing = r.clients[slot].playing != 0;
  if (s->mode == RTP_MODE_UDP || playing) rtp_session_send_ctrl(s, rtsp_rtp_time_now(slot), nullptr);
  if (playing) rtsp_send_queue(s, &r.send_state[slot], slot);
  if (c.link.error != 0) {
    close_slot(slot);
    return;
  }
  if (s->mode == RTP_MODE_UDP) {
    const int rtp_fd = rtp_session_rtp_fd(s);
    // The sockets are connected to the client: what comes is its own.
    if (rtph::udp_fd_isset_read(&ready, rtp_fd)) {
      if (rtp_session_recv(s, rtsp_rtp_time_now(slot)) > 0) c.heard_ms = clk::monotonic_ms();
      rtp_session_update(s);
    }
    const int rtcp_fd = rtp_session_rtcp_fd(s);
    if (rtcp_fd > 0 && rtph::udp_fd_isset_read(&ready, rtcp_fd)) {
      uint8_t buf[kRtcpMaxSize];
      const int n = rtph::udp_recv(s->rtcp_socket, buf, sizeof buf);
      if (n > 0) {
        c.heard_ms = clk::monotonic_ms();
        rtp_session_recv_ctrl(s, buf, n);
      }
      rtp_session_update(s);
    }
  }
  rtp_session_update(s);
  note_output(slot);
}

// The sub streams the playing clients watch (media::frame_stream_bit).
uint32_t played_streams() {
  rtsp_server_t& r = R();
  uint32_t streams = 0;
  for (int i = 0; i < kRtspClients; ++i)
    if (r.clients[i].socket >= 0 && r.clients[i].playing && valid_channel(r.channel[i]))
      streams |= media::frame_stream_bit(1, int(r.channel[i]) - 1);
  return streams;
}

// While nobody plays, the server is away from the video store (it holds no
// frame and no new frame wakes it); while someone does, only the new frames
// of the played streams wake it.
void follow_played(uint32_t& followed) {
  const uint32_t want = played_streams();
  if (want == followed) return;
  if (followed == 0) media::frame_list_come_back(media::FRAME_CONSUMER_RTSP);
  media::frame_new_frame_want(media::FRAME_CONSUMER_RTSP, want);
  if (want == 0) media::frame_list_leave(media::FRAME_CONSUMER_RTSP);
  followed = want;
}

// A playing session's RTCP compound goes out with the frames that wake the
// loop anyway; the loop wakes for it only when none has come this long past
// its time.
constexpr int64_t kRtcpSlackUs = 1000000;

// How long the loop may wait for its descriptors (host microseconds): until
// the first RTCP compound of a session is due (of a playing one, with the
// slack), without limit when no session has one to send, not at all when
// frames still wait.
int64_t loop_wait_us(bool more) {
  if (more) return 0;
  rtsp_server_t& r = R();
  const int64_t now = clk::monotonic_us();
  int64_t wait = -1;
  for (int i = 0; i < kRtspClients; ++i) {
    const rtp_session_t* s = r.sessions[i];
    const bool playing = r.clients[i].playing != 0;
    if (s == nullptr || r.clients[i].socket < 0 || (s->mode != RTP_MODE_UDP && !playing)) continue;
    // A millisecond past the time, so that the compound is due on waking.
    const int64_t w =
        std::max<int64_t>(0, int64_t(s->next_rtcp_send_time * 1e6) - now) + (playing ? kRtcpSlackUs : 1000);
    wait = wait < 0 ? w : std::min(wait, w);
  }
  return wait < 0 ? -1 : clk::host_span_us(wait);
}

}  // namespace

// ---- the port setting ----

void rtsp_rtp_ports(uint16_t rtsp_port, uint16_t* video, uint16_t* audio) {
  const uint32_t v = (uint32_t(rtsp_port) + kRtspVideoPort - kRtspDefaultPort) & ~1u;
  *video = uint16_t(v);
  *audio = uint16_t(v - (kRtspVideoPort - kRtspAudioPort));
}

uint16_t rtsp_port_default() { return ::geteuid() == 0 ? kRtspDefaultPort : kRtspUserPort; }

bool rtsp_port_stored(uint16_t* port) {
  std::ifstream f(root_path(kPortSettingPath));
  long v = 0;
  if (!f || !(f >> v) || v < 1 || v > kRtspPortMax) return false;
  if (port) *port = uint16_t(v);
  return true;
}

uint16_t rtsp_port_setting() {
  uint16_t port = 0;
  return rtsp_port_stored(&port) ? port : rtsp_port_default();
}

int rtsp_port_setting_store(uint16_t port) {
  if (port < 1 || port > kRtspPortMax) return -1;
  const std::string path = root_path(kPortSettingPath);
  make_dirs(root_path("/board"));
  std::ofstream f(path, std::ios::trunc);
  f << port << "\n";
  f.flush();
  return f ? 0 : -1;
}

// ---- answers ----

void rtsp_bad_request(int slot) {
  rtsp_slot_printf(slot, "Bad COMMAND !!! ...received (killing myself dont wanna be xploited :D\n");
  reply("RTSP/1.0 400 Bad Request\r\n%sAllow: %s\r\n\r\n", rtsp_date_header().c_str(), kRtspMethods);
}

void rtsp_not_allowed(int /*slot*/, const char* cseq) {
  reply("RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\n%sAllow: %s\r\n\r\n", cseq, rtsp_date_header().c_str(),
        kRtspMethods);
}

int rtsp_handle_options(int slot, const char* cseq, const char* pre_suffix, const char* suffix) {
  rtsp_server_t& r = R();
  // While the client plays its channel stays: the stop must match the start.
  if (!r.clients[slot].playing) {
    const bool pre = pre_suffix[0] != '\0', suf = suffix[0] != '\0';
    int ch = 1;
    if (pre != suf) {
      ch = rtsp_url_channel(pre ? pre_suffix : suffix);
      rtsp_slot_printf(slot, "xxx ch = %d xxx\n", ch);
    }
    if (ch < 1 || ch > 8) {
      StopEncCap(slot);
      r.channel[slot] = 0;
      reply("RTSP/1.0 404 Not Found\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
      return -1;
    }
    r.channel[slot] = uint32_t(ch);
  }
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sPublic: %s\r\n\r\n", cseq, rtsp_date_header().c_str(), kRtspMethods);
  return 0;
}

std::string rtsp_make_sdp() {
  rtsp_server_t& r = R();
  char media[256];
  std::snprintf(media, sizeof media,
                "m=video %i RTP/AVP %d\r\na=rtpmap:%d H264/90000\r\na=fmtp:%d\r\na=control:trackID=0\r\n", 0,
                kRtpPayloadType, kRtpPayloadType, kRtpPayloadType);
  char sdp[1024];
  std::snprintf(sdp, sizeof sdp, "v=0\r\no=- %d %d IN IP4 %s\r\ns=%s\r\ni=%s\r\nc=IN IP4 %s\r\nt=0 0\r\n%s", 1, 1,
                "127.0.0.1", "VStream Live", "Streaming Media", "0.0.0.0", media);
  r.sdp_buf = sdp;
  return r.sdp_buf;
}

void rtsp_handle_describe(int slot, const char* cseq, const char* pre_suffix, const char* suffix) {
  rtsp_server_t& r = R();
  const std::string sdp = rtsp_make_sdp();
  const std::string base = rtsp_content_base(r.own_addr, r.rtsp_port, pre_suffix, suffix);
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Base: %s\r\nContent-Type: application/sdp\r\nContent-Length: "
        "%d\r\n\r\n%s",
        cseq, rtsp_date_header().c_str(), base.c_str(), int(sdp.size()), sdp.c_str());
  rtsp_slot_printf(slot, "%s\n", con_escaped(r.reply_buf, 640).c_str());
}

int rtsp_rtp_session_init(int slot, uint32_t mode) {
  rtsp_server_t& r = R();
  const std::string peer = peer_text(slot);
  S().opening_slot = slot;  // its events while it opens are the slot's
  rtp_session_t* s = rtp_session_open(peer.c_str(), uint8_t(mode), r.srv_rtp_port[slot], r.cli_video_ports[0][slot],
                                      kRtspTtl, kRtspRtcpBandwidth, rtp_event_handler, nullptr);
  S().opening_slot = -1;
  if (s == nullptr) {
    rtsp_slot_printf(slot, "Could not initialize session for %s port %d\n", peer.c_str(), int(r.srv_rtp_port[slot]));
    return -1;
  }
  if (mode == RTP_MODE_TCP) rtp_session_set_link(s, &r.conn[slot].link);
  const uint32_t me = rtp_session_ssrc(s);
  static constexpr const char* kName = "Tobrin Tobrinn";
  static constexpr const char* kPhone = "1-800-RTP-DEMO";
  static constexpr const char* kTool = "RTPdemo";
  rtp_session_set_sdes(s, me, RTCP_SDES_NAME, kName, int(std::strlen(kName)));
  rtp_session_set_sdes(s, me, RTCP_SDES_PHONE, kPhone, int(std::strlen(kPhone)));
  rtp_session_set_sdes(s, me, RTCP_SDES_TOOL, kTool, int(std::strlen(kTool)));
  rtp_set_option(s, 3, 0);
  r.sessions[slot] = s;
  return 0;
}

int rtsp_handle_setup(int slot, const char* cseq, const char* pre_suffix, const char* suffix, const char* text,
                      int length) {
  rtsp_server_t& r = R();
  rtsp_slot_printf(slot, "urlSuffix = %s, urlPreSuffix=%s\n", con_escaped(suffix).c_str(), con_escaped(pre_suffix).c_str());
  uint16_t srv_rtp = 0, srv_rtcp = 0;
  int track = -1;
  if (std::strcmp(suffix, "trackID=0") == 0) {
    track = 0;
    srv_rtp = r.video_port;
    srv_rtcp = uint16_t(r.video_port + 1);
  } else if (std::strcmp(suffix, "trackID=1") == 0) {
    track = 1;
    srv_rtp = r.audio_port;
    srv_rtcp = uint16_t(r.audio_port + 1);
  }
  uint32_t mode = 0;
  char transport[kRtspReqBuf + 1];
  uint16_t cli_rtp = 0, cli_rtcp = 0;
  const bool named = rtsp_parse_transport(text, size_t(length), &mode, transport, &cli_rtp, &cli_rtcp);
  rtsp_slot_printf(slot, "streamingMode=%d, clientRtpPort=%d, clientRtcpPort=%d\n", int(mode), int(cli_rtp), int(cli_rtcp));
  // A transport that cannot be read (no Transport header, or RTP over UDP
  // without the client's ports) is refused: a session to port 0 would hold
  // the one UDP session of the server until its time-out. Nothing is kept.
  if (!named || (mode == RTSP_MODE_UDP && (cli_rtp == 0 || cli_rtcp == 0))) {
    reply("RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
    return -1;
  }
  // One UDP client at a time: a second is told at once to use another
  // transport (players then retry interleaved).
  if (mode == RTSP_MODE_UDP) {
    for (int i = 0; i < kRtspClients; ++i) {
      if (i != slot && r.sessions[i] && r.sessions[i]->mode == RTP_MODE_UDP) {
        reply("RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
        return -1;
      }
    }
  }
  r.srv_rtp_port[slot] = srv_rtp;
  r.srv_rtcp_port[slot] = srv_rtcp;
  if (track == 0) {
    r.cli_video_ports[0][slot] = cli_rtp;
    r.cli_video_ports[1][slot] = cli_rtcp;
  } else if (track == 1) {
    r.cli_audio_ports[0][slot] = cli_rtp;
    r.cli_audio_ports[1][slot] = cli_rtcp;
  }
  r.rtp_ts[slot] = 0;
  r.conn[slot].ts_base_set = false;
  const std::string peer = peer_text(slot);
  if (mode == RTSP_MODE_RAW) {
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s;unicast;destination=%s;client_port=%d;server_port=%d\r\n"
          "Session: %u\r\n\r\n",
          cseq, rtsp_date_header().c_str(), transport, peer.c_str(), int(cli_rtp), int(srv_rtp), kRtspSessionId);
    rtsp_slot_printf(slot, "**** RAW_UDP: client addr = %s\n", peer.c_str());
    return 0;
  }
  // A second SETUP closes the session of the first.
  if (r.sessions[slot]) StopEncCap(slot);
  r.mode[slot] = mode;
  if (rtsp_rtp_session_init(slot, mode) != 0) {
    StopEncCap(slot);
    reply("RTSP/1.0 500 Internal Server Error\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
    return -1;
  }
  if (mode == RTSP_MODE_UDP) {
    // A UDP session lives while its client is heard: the answer tells how
    // long it may stay silent.
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/UDP;unicast;destination=%s;client_port=%d-%d;"
          "server_port=%d-%d\r\nSession: %u;timeout=%d\r\n\r\n",
          cseq, rtsp_date_header().c_str(), peer.c_str(), int(r.cli_video_ports[0][slot]),
          int(r.cli_video_ports[1][slot]), int(srv_rtp), int(srv_rtcp), kRtspSessionId, kRtspSessionTimeoutS);
    rtsp_slot_printf(slot, "**** RTP_AVP_UDP: client addr = %s\n", peer.c_str());
  } else {
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: %u\r\n\r\n",
          cseq, rtsp_date_header().c_str(), kRtspSessionId);
    rtsp_slot_printf(slot, "**** RTP_AVP_TCP: client addr = %s\n", peer.c_str());
  }
  return 0;
}

void rtsp_handle_play(int slot, const char* cseq, const char* text, int length) {
  rtsp_server_t& r = R();
  const uint32_t ch = r.channel[slot];
  if (!valid_channel(ch)) {
    reply("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
    return;
  }
  // Nothing to play on without a session (none was set up, or its SETUP
  // was refused).
  if (r.sessions[slot] == nullptr) {
    reply("RTSP/1.0 454 Session Not Found\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
    return;
  }
  if (!r.clients[slot].playing) {
    store_profile(ch, true);
    broker_send(media::ENC_CMD_START, ch);
    S().key_request_ms[ch - 1] = clk::monotonic_ms();  // a start brings a key frame
    rtsp_queue_reset(slot);
    // The encoder starts the stream with a key frame; the client starts there.
    if (r.sessions[slot]) r.sessions[slot]->keyframe_wait = 1;
    r.conn[slot].ts_base_set = false;
    rtsp_slot_printf(slot, "rtsp ENC_CMD_START ch = %d success\n", int(ch));
  }
  float scale = 1.0f, start = 0, end = 0;
  rtsp_parse_scale(text, size_t(length), &scale);
  // A live stream plays at the normal rate: the answer says so (a scale of 0
  // is no rate at all, and players refuse it).
  char scale_line[64];
  std::snprintf(scale_line, sizeof scale_line, "Scale: %f\r\n", 1.0);
  char range_line[96] = "";
  if (rtsp_parse_range(text, size_t(length), &start, &end)) {
    if (scale < 0)
      std::snprintf(range_line, sizeof range_line, "Range: npt=%.3f-%.3f\r\n", double(start), double(end));
    else
      std::snprintf(range_line, sizeof range_line, "Range: npt=%.3f-\r\n", double(start));
  }
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s%s%sSession: %u\r\n%s\r\n", cseq, rtsp_date_header().c_str(), scale_line,
        range_line, kRtspSessionId, "");
  r.clients[slot].playing = 1;
  // A player that plays has shown it is one: its address's next
  // connections do not give way to a flood's.
  S().waiting.proved(ntohl(r.clients[slot].peer.sin_addr.s_addr), clk::monotonic_ms());
}

void rtsp_handle_pause(int /*slot*/, const char* cseq) {
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sSession: %u\r\n\r\n", cseq, rtsp_date_header().c_str(), kRtspSessionId);
}

void rtsp_handle_get_parameter(int slot, const char* cseq) { rtsp_handle_pause(slot, cseq); }

void rtsp_handle_teardown(int slot, const char* cseq) {
  StopEncCap(slot);
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n", cseq, rtsp_date_header().c_str());
}

void rtsp_dispatch(int slot, int socket, const char* text, int length) {
  if (!valid_slot(slot) || text == nullptr || length <= 0) return;
  (void)socket;
  rtsp_server_t& r = R();
  r.reply_buf.clear();
  char method[kRtspPart], pre[kRtspPart], suf[kRtspPart], cseq[kRtspPart];
  bool teardown = false;
  if (!rtsp_parse_request(text, size_t(length), method, pre, suf, cseq)) {
    rtsp_bad_request(slot);
  } else if (std::strcmp(method, "OPTIONS") == 0) {
    rtsp_handle_options(slot, cseq, pre, suf);
  } else if (std::strcmp(method, "DESCRIBE") == 0) {
    rtsp_handle_describe(slot, cseq, pre, suf);
  } else if (std::strcmp(method, "SETUP") == 0) {
    rtsp_handle_setup(slot, cseq, pre, suf, text, length);
  } else if (std::strcmp(method, "PLAY") == 0) {
    rtsp_handle_play(slot, cseq, text, length);
  } else if (std::strcmp(method, "PAUSE") == 0) {
    rtsp_handle_pause(slot, cseq);
  } else if (std::strcmp(method, "GET_PARAMETER") == 0) {
    rtsp_handle_get_parameter(slot, cseq);
  } else if (std::strcmp(method, "TEARDOWN") == 0) {
    rtsp_handle_teardown(slot, cseq);
    teardown = true;
  } else {
    rtsp_not_allowed(slot, cseq);
  }
  send_reply(slot);
  if (teardown)
    rtsp_slot_printf(slot,
                     "[!] Teardown received from client !\n[!] cleaning up and killing myself - thx for using "
                     "larchRTSP ! :)\nfiXX me pls\n");
}

int StopEncCap(int slot) {
  if (!valid_slot(slot) || S().rec == nullptr) return 0;
  rtsp_server_t& r = R();
  if (r.clients[slot].playing) {
    const uint32_t ch = r.channel[slot];
    if (S().broker_fd.valid()) broker_send(media::ENC_CMD_STOP, ch);
    rtsp_queue_drain(slot);
    rtsp_slot_printf(slot, "rtsp ENC_CMD_STOP ch = %d success\n", int(ch));
  }
  if (rtp_session_t* s = r.sessions[slot]) {
    rtsp_queue_drain(slot);
    rtp_session_send_bye(s);
    rtp_session_done(s, uint8_t(r.mode[slot]));
    r.sessions[slot] = nullptr;
  }
  r.send_state[slot] = rtsp_send_state_t{};
  if (r.clients[slot].playing) mark_idle(slot);
  r.clients[slot].playing = 0;
  return 0;
}

void rtp_event_handler(rtp_session_t* session, const rtp_event* e) {
  static const char* kItems[] = {"end", "cname", "name", "email", "telephone", "location", "tool", "note", "priv"};
  const int slot = slot_of(session);
  switch (e->type) {
    case RX_RTP: {
      const auto* p = static_cast<const rtp_packet*>(e->data);
      char from[32] = "that I just sent.";
      if (p->ssrc != rtp_session_ssrc(session)) std::snprintf(from, sizeof from, "from SSRC 0x%08x", p->ssrc);
      rtsp_slot_printf(slot, "Received data (payload %d timestamp %06d size %d) %s\n", int(p->pt), int(p->ts),
                       p->payload_len, from);
      break;
    }
    case RX_SDES: {
      const auto* item = static_cast<const rtcp_sdes_item*>(e->data);
      if (item->type > RTCP_SDES_PRIV) {
        rtsp_slot_printf(slot, "boo! invalud sdes field %d\n", int(item->type));
        break;
      }
      if (item->type == RTCP_SDES_PRIV)
        rtsp_slot_printf(slot, "SSRC 0x%08x reported SDES type %s - don't know how to display.\n", e->ssrc,
                         kItems[item->type]);
      else
        rtsp_slot_printf(slot, "SSRC 0x%08x reported SDES type %s - stype != RTCP_SDES_PRIV: %s\n", e->ssrc,
                         kItems[item->type], con_escaped(std::string_view(item->data, item->length)).c_str());
      break;
    }
    case SOURCE_CREATED: rtsp_slot_printf(slot, "New source created, SSRC = 0x%08x\n", e->ssrc); break;
    case SOURCE_DELETED: rtsp_slot_printf(slot, "Source deleted, SSRC = 0x%08x\n", e->ssrc); break;
    default: break;
  }
}

// ---- the loop ----

// The listening socket, tried again every few seconds while the port cannot
// be had; the start of listening names the address and the players' URL.
void keep_listening() {
  Server& sv = S();
  if (!sv.listen_fd.keep(clk::monotonic_ms())) return;
  const rtsp_server_t& r = R();
  char a[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &r.listen_addr.sin_addr, a, sizeof a);
  con_printf("[+] TCP Socket erstellt!\n");
  con_printf("[*] Listening on: %s:%d \n", a, int(r.rtsp_port));
  con_printf("[*] Players: rtsp://127.0.0.1:%d/N, N the channel 1-8 (on the board's network rtsp://%s:%d/N)\n",
             int(r.rtsp_port), r.own_addr, int(r.rtsp_port));
}

void rtsp_server_loop() {
  Server& sv = S();
  rtsp_server_t& r = R();
  const int frame_fd = media::frame_new_frame_fd(media::FRAME_CONSUMER_RTSP);
  // Audio is never sent: the server stays away from the audio store. It
  // comes to the video store while someone plays.
  media::audio_frame_leave(media::FRAME_CONSUMER_RTSP);
  media::frame_new_frame_want(media::FRAME_CONSUMER_RTSP, 0);
  media::frame_list_leave(media::FRAME_CONSUMER_RTSP);
  uint32_t followed = 0;
  bool more = false;
  while (!sv.stop.load()) {
    follow_played(followed);
    rtph::fd_sets set;
    rtph::udp_fd_zero(&set);
    keep_listening();
    const int64_t now_ms = clk::monotonic_ms();
    net::console_gate().tell(now_ms);
    const bool resting = now_ms < sv.accept_rest_until_ms;
    if (sv.listen_fd.held() && !resting) rtph::udp_fd_set_read(&set, sv.listen_fd.fd());
    rtph::udp_fd_set_read(&set, sv.wake_rd.get());
    if (followed != 0 && frame_fd >= 0) rtph::udp_fd_set_read(&set, frame_fd);
    for (int i = 0; i < kRtspClients; ++i) {
      const int fd = r.clients[i].socket;
      if (fd <= 0) continue;
      // A client that does not read its answers is not read either.
      if (tcp_link_waiting(&r.conn[i].link) < kRtspOutputBacklog) rtph::udp_fd_set_read(&set, fd);
      if (tcp_link_waiting(&r.conn[i].link) > 0) rtph::udp_fd_set_write(&set, fd);
      rtp_session_t* s = r.sessions[i];
      if (s && s->mode == RTP_MODE_UDP) {
        rtph::udp_fd_set_read(&set, rtp_session_rtp_fd(s));
        rtph::udp_fd_set_read(&set, rtp_session_rtcp_fd(s));
        if (r.clients[i].playing && media::queue_count(&r.client_queues[i]) > 0)
          rtph::udp_fd_set_write(&set, rtp_session_rtp_fd(s));
      }
    }
    // Nothing but the sockets, the played streams' new frames, the
    // sessions' RTCP times, a held or resting listener's next try, an
    // unplayed connection's idle time and the count of the lines left out
    // wake the loop.
    int64_t wait_us = loop_wait_us(more);
    int64_t retry_ms = sv.listen_fd.wait_ms(now_ms);
    if (resting && (retry_ms < 0 || sv.accept_rest_until_ms - now_ms < retry_ms))
      retry_ms = sv.accept_rest_until_ms - now_ms;
    if (const int64_t tell = net::console_gate().tell_due_ms(); tell >= 0) {
      const int64_t left = std::max<int64_t>(0, tell - now_ms);
      if (retry_ms < 0 || left < retry_ms) retry_ms = left;
    }
    // A connection is closed at its idle, stall or session time.
    for (int i = 0; i < kRtspClients; ++i) {
      if (r.clients[i].socket < 0) continue;
      const int64_t at = slot_deadline_ms(i);
      if (at < 0) continue;
      const int64_t left = std::max<int64_t>(0, at - now_ms);
      if (retry_ms < 0 || left < retry_ms) retry_ms = left;
    }
    if (retry_ms >= 0) {
      const int64_t retry_us = clk::host_span_us(retry_ms * 1000);
      if (wait_us < 0 || retry_us < wait_us) wait_us = retry_us;
    }
    const int n = rtph::udp_select(&set, wait_us);
    sv.passes.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) {
      if (errno != EINTR) con_perror("rtsp select:");
      continue;
    }
    if (n > 0) {
      if (sv.listen_fd.held() && !resting && rtph::udp_fd_isset_read(&set, sv.listen_fd.fd())) accept_client();
      for (int i = 0; i < kRtspClients; ++i) {
        const int fd = r.clients[i].socket;
        if (fd > 0 && rtph::udp_fd_isset_read(&set, fd)) read_client(i);
      }
    }
    follow_played(followed);
    if (frame_fd >= 0) media::frame_new_frame_clear(media::FRAME_CONSUMER_RTSP);
    // The frames that came since the last pass are taken in at once (21 at
    // a time), the other streams' too, so that they cost no extra passes.
    more = false;
    for (int takes = 0; followed != 0 && takes < 16; ++takes)
      if (!(more = rtsp_take_frames())) break;
    for (int i = 0; i < kRtspClients; ++i)
      if (r.clients[i].socket > 0) serve_slot(i, set);
    close_expired();
  }
}

int RtspServerRunning() {
  Server& sv = S();
  char own[16] = "0.0.0.0";
  net::net_get_ipaddr("eth0", own, nullptr, nullptr);
  con_printf("kiv-pid : RtspServerRunning=%d\n", int(::getpid()));
  con_printf(">>>>>>>>>>>>RtspServerRunning, ipaddr = %s\n", own);
  if (!sv.broker_fd.valid()) {
    const int fd = net::cli_conn(media::kCapEncPath, media::kRtspReqPath);
    if (fd < 1) {
      con_printf("rtsp connect to fd_enc_req fail\n");
      clk::sleep_ms(100);
      return -1;
    }
    con_printf("rtsp connect to fd_enc_req succ, fd=%d\n", fd);
    while (!sv.stop.load() && media::enc_cmd_send(fd, media::ENC_CMD_RTSP_REG, 0, 0) != 0) clk::sleep_ms(10);
    con_printf("rtsp registe to fd_enc_req succ\n");
    sv.broker_fd.reset(fd);
  }
  auto* rec = new rtsp_server_t;
  rtph::strncpy_z(rec->own_addr, own, sizeof rec->own_addr);
  // A root keeps the port its recorder first served on: one made by an
  // ordinary user keeps its port above 1024 when root runs it later.
  if (!rtsp_port_stored(&rec->rtsp_port)) {
    rec->rtsp_port = rtsp_port_default();
    rtsp_port_setting_store(rec->rtsp_port);
  }
  rtsp_rtp_ports(rec->rtsp_port, &rec->video_port, &rec->audio_port);
  sv.rec = rec;

  rec->listen_addr.sin_family = AF_INET;
  rec->listen_addr.sin_port = htons(rec->rtsp_port);
  rec->listen_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  sv.listen_fd.set_port(rec->rtsp_port);
  keep_listening();
  for (auto& c : rec->clients) c.socket = -1;
  for (auto& s : rec->sessions) s = nullptr;
  for (int i = 0; i < kRtspClients; ++i) rtsp_queue_reset(i);
  // From here the server walks its cursors itself (also when it serves
  // nothing, so that frames still leave the store).
  media::frame_drain_hand_over(media::FRAME_CONSUMER_RTSP);
  sv.running = true;
  rtsp_server_loop();
  sv.running = false;
  return 0;
}

int rtsp_server_start() {
  Server& sv = S();
  std::lock_guard<std::mutex> lk(sv.control);
  if (sv.thread.joinable()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    con_printf(">>>>>>>>>>>>>>>>>>>>create thread pthrRtspServerListen error!\n");
    return -1;
  }
  sv.wake_rd.reset(p[0]);
  sv.wake_wr.reset(p[1]);
  sv.stop = false;
  try {
    sv.thread = std::thread([] {
      set_thread_name("rtsp_server");
      S().native = pthread_self();
      RtspServerRunning();
      con_printf("rtsp server exit\n");
    });
  } catch (...) {
    con_printf(">>>>>>>>>>>>>>>>>>>>create thread pthrRtspServerListen error!\n");
    return -1;
  }
  return 0;
}

void rtsp_server_stop() {
  Server& sv = S();
  std::lock_guard<std::mutex> lk(sv.control);
  if (!sv.thread.joinable()) return;
  sv.stop = true;
  const char b = 1;
  (void)!::write(sv.wake_wr.get(), &b, 1);
  sv.thread.join();
  if (sv.rec) {
    for (int i = 0; i < kRtspClients; ++i)
      if (sv.rec->clients[i].socket >= 0) close_slot(i);
    // The frames the cursor has not passed yet still hold the server's references.
    while (rtsp_take_frames()) {
    }
    delete sv.rec;
    sv.rec = nullptr;
    media::frame_new_frame_want(media::FRAME_CONSUMER_RTSP, media::kAllFrames);
    media::frame_drain_take_back(media::FRAME_CONSUMER_RTSP);
  }
  sv.listen_fd.close();
  sv.broker_fd.reset();
  sv.wake_rd.reset();
  sv.wake_wr.reset();
}

void rtsp_request_key_frame(int slot) {
  if (!valid_slot(slot) || S().rec == nullptr) return;
  const uint32_t ch = R().channel[slot];
  if (!valid_channel(ch)) return;
  int64_t& last = S().key_request_ms[ch - 1];
  const int64_t now = clk::monotonic_ms();
  if (last != 0 && now - last < kKeyFrameRequestMs) return;
  last = now;
  broker_send(media::ENC_CMD_RESTART, ch);
}

rtsp_server_t* rtsp_server() { return S().rec; }

void rtsp_slot_printf(int slot, const char* fmt, ...) {
  const net::Voice voice = valid_slot(slot) && S().rec != nullptr ? R().conn[slot].voice : net::Voice();
  va_list ap;
  va_start(ap, fmt);
  voice.vprintf(fmt, ap);
  va_end(ap);
}

uint64_t rtsp_server_loop_passes() { return S().passes.load(std::memory_order_relaxed); }

int64_t rtsp_server_thread_cpu_us() {
  Server& sv = S();
  if (!sv.running.load()) return -1;
  clockid_t id;
  if (pthread_getcpuclockid(sv.native, &id) != 0) return -1;
  timespec ts;
  if (clock_gettime(id, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

rtsp_server_t* rtsp_server_make_for_test() {
  Server& sv = S();
  if (sv.rec == nullptr) {
    sv.rec = new rtsp_server_t;
    rtph::strncpy_z(sv.rec->own_addr, "192.168.0.111", sizeof sv.rec->own_addr);
    for (int i = 0; i < kRtspClients; ++i) rtsp_queue_reset(i);
  }
  return sv.rec;
}

void rtsp_server_free_for_test() {
  Server& sv = S();
  if (sv.rec == nullptr || sv.thread.joinable()) return;
  for (int i = 0; i < kRtspClients; ++i) {
    StopEncCap(i);
    if (sv.rec->clients[i].socket >= 0) ::close(sv.rec->clients[i].socket);
  }
  delete sv.rec;
  sv.rec = nullptr;
}

}  // namespace kiv::rtsp
