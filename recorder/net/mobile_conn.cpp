// The network server's mobile port: the listener, the connections waiting
// for their login (read without waiting, reassembled, closed at their
// time-out), the login itself, and the later messages of a logged-in
// handheld viewer (channel switch, PTZ). All of it runs on the server's
// thread; the frames, and the answers after the login, are written by the
// network data module, which owns the connection's socket.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "net/mobile_tlv.h"
#include "net/net_server_internal.h"
#include "net/session_policy.h"
#include "net/net_src/net_tcp.h"
#include "protocol/avcodec_cmd.h"
#include "protocol/bytes.h"
#include "protocol/config_records.h"
#include "protocol/mobile_tlv.h"
#include "protocol/return_codes.h"
#include "protocol/rights.h"

namespace kiv::net {

using namespace kiv::proto;

namespace {

// The PTZ module's control command (PTZ_CMD_CONTROL), body {kind, action, speed, 0}.
constexpr uint32_t kPtzControlTag = 0x50003;

constexpr int kLoginTimeoutMs = 30000;
constexpr int kSendBufBytes = 65536;
// Connections waiting for their login at once; with as many, one of them
// gives way to a new one (WaitingChoice).
constexpr size_t kPendingMax = 16;
// Messages of one logged-in connection taken in one pass.
constexpr int kMessagesPerPass = 8;
constexpr size_t kBytesPerPass = 64 * 1024;
// What one connection's requests may cost: a burst of 20, then 10 a second
// (a viewer sends three messages a PTZ press, and a quick tapper a few
// presses a second). Beyond it a client pouring requests cannot keep the
// data module and the PTZ line busy for everyone else: a stop is still
// acted on at once, and of the moves and channel switches that come too
// fast only the latest of each waits for its turn (a switch keeps the
// channel it started from, so the old channel is closed all the same).
constexpr int kActBurst = 20;
constexpr int kActsPerSecond = 10;
constexpr uint16_t kMobileSlot = 0;  // the data-connection slot of a mobile user
constexpr uint32_t kMobileKind = 3;  // the data module's kind of a mobile slot
// How often the logged-in viewers are looked at for reading.
constexpr int64_t kIdleLookMs = 1000;

// Collects one message: the 8-byte header, then packet_length - 4 item
// bytes; a message that does not fit the buffer is read and thrown away.
struct TlvReader {
  uint8_t buf[kMobileRecvBufSize] = {};
  size_t have = 0;
  size_t need = kTlvHeaderSize;
  uint64_t skip = 0;
  void reset() {
    have = 0;
    need = kTlvHeaderSize;
    skip = 0;
  }
  size_t wanted() const { return skip > 0 ? size_t(std::min<uint64_t>(skip, sizeof buf)) : need - have; }
};

struct Pending {
  UniqueFd fd;
  sockaddr_in peer{};
  int64_t deadline_ms = 0;
  int64_t since_ms = 0;
  TlvReader in;
  int poll_index = -1;
  Voice voice;  // what it may say on the console, given at its accept
};

struct MobileSide {
  PortKeeper listen{"create mobile server socket fail", "mobile port",
                    [](uint16_t port) { return tcp_listen_nonblock(port, 10); }};
  int listen_index = -1;
  std::vector<std::unique_ptr<Pending>> pending;
  TlvReader conn_in[kNetConns];
  struct Budget {
    RateBudget turns{kActBurst, kActsPerSecond};
    bool told = false;
    bool move_held = false;  // a PTZ request waiting for its turn
    uint8_t move[8] = {};
    bool switch_held = false;  // a channel switch waiting for its turn
    int switch_src = 0, switch_dst = 0, switch_result = 0;
  } budget[kNetConns];
  // Per user: the descriptor handed to the network data module (its own,
  // closed here only when the hand-over came back undelivered).
  int handed[kNetUsers];
  // Per connection: the bytes its viewer had acknowledged at the last look;
  // when the logged-in connections were last looked at.
  uint64_t acked[kNetConns] = {};
  int64_t idle_looked_ms = 0;
  MobileSide() {
    for (int& h : handed) h = -1;
  }
};
MobileSide g_m;

std::string_view name_view(const uint8_t n[8]) {
  return std::string_view(reinterpret_cast<const char*>(n), strnlen(reinterpret_cast<const char*>(n), 8));
}

// Sends a whole message on a socket nobody else writes yet. true when it
// all went out.
bool send_now(int fd, const uint8_t* buf, size_t n) {
  const ssize_t w = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  return w == ssize_t(n);
}

// An answer after the login: the network data module writes it between
// two frames.
void answer_later(int userNo, int kind, int result, int channel) {
  uint8_t buf[kQuendAnswerMax];
  const size_t n = platform_quend_CreateMessage(buf, kind, result, userNo, channel);
  communi_send(AV_CODEC_TRANS_MODULE, uint32_t(userNo) << 16, AVCODEC_CMD_MOBILE_ANSWER, 0, OP_START, kMobileSlot,
               0, buf, uint32_t(n));
}

void preview(int userNo, uint16_t op, int channel) {
  communi_send(AV_CODEC_TRANS_MODULE, uint32_t(userNo) << 16, AVCODEC_CMD_MOBILE_PREVIEW, 0, op, uint16_t(channel), 0);
}

// Reads what the socket holds for `in`, taking no byte past the message
// being collected. For each whole message `take(items, n)` runs (n = -1:
// the message was refused for its length and thrown away). Returns 1 while
// the peer is there, 0 at end of file, -1 on an error.
template <class Take>
int read_messages(int fd, TlvReader& in, int max_messages, Take&& take) {
  int messages = 0;
  size_t bytes = 0;
  while (messages < max_messages && bytes < kBytesPerPass) {
    const size_t want = in.wanted();
    uint8_t* to = in.skip > 0 ? in.buf : in.buf + in.have;
    const ssize_t n = ::recv(fd, to, want, MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    }
    bytes += size_t(n);
    if (in.skip > 0) {
      in.skip -= uint64_t(n);
      if (in.skip == 0) in.reset();
      continue;
    }
    in.have += size_t(n);
    if (in.have < in.need) continue;
    if (in.need == kTlvHeaderSize) {
      const TLV_HEADER h = tlv_header_decode(in.buf);
      if (h.packet_length < kTlvPacketLengthMin || h.packet_length > kTlvPacketLengthMax) {
        ++messages;
        // A length below 4 ends the message at its header; a longer one
        // than the buffer holds is read and thrown away.
        const uint64_t rest = h.packet_length > kTlvPacketLengthMax ? uint64_t(h.packet_length) - 4 : 0;
        in.reset();
        in.skip = rest;
        if (!take(in.buf, -1, h)) return 1;
        continue;
      }
      in.need = kTlvHeaderSize + h.packet_length - 4;
      if (in.have < in.need) continue;
    }
    ++messages;
    const TLV_HEADER h = tlv_header_decode(in.buf);
    const size_t items = in.need - kTlvHeaderSize;
    in.reset();
    if (!take(in.buf + kTlvHeaderSize, ssize_t(items), h)) return 1;
  }
  return 1;
}

// ---- the login ----------------------------------------------------------------------------------

// 1, or kTlvResultRefused: an unknown user, "default", a wrong password, a
// locked account. Wrong passwords count as a PC login's do.
int judge_login(const uint8_t name[8], const uint8_t pass[8], uint64_t source, int& slot, const Voice& voice) {
  const std::string_view nm = name_view(name);
  slot = nm.empty() || nm == "default" ? -1 : core::cfg_user_find(nm);
  cfg_user_t acc;
  if (!account_get(slot, &acc)) {
    voice.printf("user is not exist\n");
    return kTlvResultRefused;
  }
  return login_password_check(slot, pass, -1, source) == PasswordVerdict::Ok ? int(kTlvResultOk) : int(kTlvResultRefused);
}

void refuse(Pending& p, int result) {
  uint8_t buf[kQuendAnswerMax];
  const size_t n = platform_quend_CreateMessage(buf, QUEND_ANSWER_LOGIN, result, -1, 0);
  send_now(p.fd.get(), buf, n);
  p.fd.reset();
}

// The first message of a connection is whole: log it in or close it.
void mobile_login(Pending& p, const uint8_t* items, size_t n) {
  TcpServer& s = T();
  quend_parse_t q;
  const Voice& voice = p.voice;
  int result = platform_quend_ParseMessage(items, n, q, voice);
  voice.printf("main theread CmdOrder[0] %d \n", int(q.CmdOrder[0]));
  voice.printf("             CmdOrder[1] %d \n", int(q.CmdOrder[1]));
  const bool order = q.count >= 2 && q.CmdOrder[0] == TLV_T_VERSION_INFO_REQUEST &&
                     (q.CmdOrder[1] == TLV_T_LOGIN_REQUEST ||
                      (q.count >= 3 && q.CmdOrder[1] == TLV_T_OPTIONAL_INFO && q.CmdOrder[2] == TLV_T_LOGIN_REQUEST));
  if (!order) {
    std::memset(q.login_password, 0, sizeof q.login_password);
    voice.printf("main theread Recv Cmd Order error ,close sock!\n");
    p.fd.reset();
    return;
  }
  voice.printf("main theread Recv Cmd Order OK!\n");
  int slot = -1;
  const int verdict = judge_login(q.login_name, q.login_password, ntohl(p.peer.sin_addr.s_addr), slot, voice);
  std::memset(q.login_password, 0, sizeof q.login_password);
  if (verdict != kTlvResultOk) result = verdict;
  if (result != kTlvResultOk) {
    voice.printf("main theread Parse Cmd Order Result error!\n");
    refuse(p, result);
    return;
  }
  voice.printf("main theread Parse Cmd Order OK!\n");
  cfg_user_t acc;
  if (!account_get(slot, &acc)) {
    refuse(p, kTlvResultRefused);
    return;
  }
  // A user (free, or the place of a session that gives way) and an entry
  // (free, given up by a connection waiting for its login, or the one of
  // the session that gives way) are chosen first; nobody gives either up
  // until the answer has gone out, so that no session ends and no waiting
  // connection closes for a login that does not happen.
  const LoginPlace place = user_for_login(acc);
  if (place.userNo < 0 || !entry_for_login(place)) {
    voice.printf("net user full\n");
    refuse(p, kTlvResultFull);
    return;
  }
  const int userNo = place.userNo;
  const int channel = q.out;
  voice.printf("procTask[%d] platform_quend_CreateMessage Begin\n", userNo);
  uint8_t answer[kQuendAnswerMax];
  const size_t an = platform_quend_CreateMessage(answer, QUEND_ANSWER_LOGIN, kTlvResultOk, userNo, channel);
  // The server reads the connection with its own descriptor; the one the
  // data module gets is the module's to close.
  UniqueFd mine(::fcntl(p.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!mine || !send_now(p.fd.get(), answer, an)) {
    voice.perror("mobile login answer");
    p.fd.reset();
    return;
  }
  con_printf("procTask[%d] DataSend TLV_V_VersionInfoRequest sendlength:%d\n", userNo, int(an));
  login_place_take(place, acc);
  const int connNo = s.user[userNo].in_use ? -1 : free_or_evicted_entry();
  if (connNo < 0) {
    // Not while one thread keeps the tables: the place and the entry were
    // found free or to be given up.
    voice.printf("net user full\n");
    p.fd.reset();
    return;
  }
  const int sock = p.fd.release();
  const int fd = mine.get();
  conn_take(connNo, mine.release(), CONN_MOBILE, p.peer, voice);
  Conn& c = s.conn[connNo];
  c.logged_in = 1;
  s.waiting.proved(ntohl(p.peer.sin_addr.s_addr), clk::monotonic_ms());
  c.close_request = 0;
  ++s.conn_cnt;
  if (fd > s.maxfd) s.maxfd = fd;
  g_m.conn_in[connNo].reset();
  g_m.budget[connNo] = {};
  g_m.acked[connNo] = 0;
  const uint32_t addr = ntohl(p.peer.sin_addr.s_addr);
  con_printf("+++ ipaddr = %x, %s\n", addr, inet_ntoa(p.peer.sin_addr));
  con_printf("newfd=%d, conn_cnt=%d, maxfd=%d\n", fd, s.conn_cnt.load(), s.maxfd);
  User& u = s.user[userNo];
  u.in_use = 1;
  u.cmd_conn = connNo;
  u.peer_addr = addr;
  user_from_account(u, acc);
  u.token = 0;  // a mobile user has no data-connection token
  for (DataSlot& d : u.slots) {
    d.state = 0;
    d.connNo = -1;
    d.token = 0;
  }
  u.slots[kMobileSlot].state = 1;
  u.slots[kMobileSlot].connNo = connNo;
  ++s.user_cnt;
  u.active_ms = clk::monotonic_ms();
  u.proof_failures = 0;
  con_printf("mobile user[%d] : ipaddr = %x\n", userNo, addr);
  con_printf("procTask[%d] platform_quend_v3_MT_adduser begin\n", userNo);
  con_printf("xxxxxxxxx get newfd  = %d\n", sock);
  g_m.handed[userNo] = sock;
  user_new_session(userNo);
  communi_notify_data_conn(userNo, OP_START, sock, kMobileSlot, 1, 0, 0, kMobileKind);
  mobile_ptz_login();
  preview(userNo, OP_START, channel);
}

void accept_mobile() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(g_m.listen.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    con_printf("accept error\n");
    return;
  }
  const int buf = kSendBufBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  const int64_t now = clk::monotonic_ms();
  source_came(ntohl(peer.sin_addr.s_addr), now);
  const Voice voice = console_gate().admit(now);
  if (g_m.pending.size() >= kPendingMax) {
    // One gives way (WaitingChoice): a flood, from one address or many,
    // closes its own connections, not a viewer whose login is on its way.
    std::vector<uint64_t> from;
    for (const auto& w : g_m.pending) from.push_back(ntohl(w->peer.sin_addr.s_addr));
    const auto out = g_m.pending.begin() + ptrdiff_t(T().waiting.closed_first(from, clk::monotonic_ms()));
    (*out)->voice.printf("mobile logins crowded: a waiting connection gives way to a new one\n");
    g_m.pending.erase(out);
  }
  auto p = std::make_unique<Pending>();
  p->voice = voice;
  p->fd.reset(fd);
  p->peer = peer;
  p->since_ms = clk::monotonic_ms();
  p->deadline_ms = p->since_ms + kLoginTimeoutMs;
  g_m.pending.push_back(std::move(p));
}

// A waiting connection is readable. false when it is done with (logged in
// or closed).
bool pending_read(Pending& p) {
  bool done = false;
  const int r = read_messages(p.fd.get(), p.in, 1, [&](const uint8_t* items, ssize_t n, const TLV_HEADER& h) {
    p.voice.printf("recv pPackheader->packet_length:%d,packet_seq:%d\n", int(h.packet_length), int(h.packet_seq));
    done = true;
    if (n < 0) {
      // Not a message this server can hold: no login.
      p.voice.printf("mobile login: packet_length %u refused, close sock!\n", h.packet_length);
      p.fd.reset();
      return false;
    }
    mobile_login(p, items, size_t(n));
    return false;
  });
  if (done) return false;
  if (r <= 0) {
    p.voice.printf("==== recvlen = %d ====\n", r);
    p.fd.reset();
    return false;
  }
  return true;
}

// ---- later messages -----------------------------------------------------------------------------

void channel_switch(int userNo, int result, int src, int dst) {
  const Voice voice = client_voice(T().user[userNo].cmd_conn);
  voice.printf("procTask[%d] recv TLV_T_CHANNLE_REQUEST, ParseResult=%x\n", userNo, unsigned(result));
  // The old channel stops before the answer is queued: the frame sender
  // runs between the module's messages, so a frame of the old channel could
  // otherwise follow the answer, and the viewer takes what follows the
  // answer for the new channel (it would start on the old camera's P-frame).
  preview(userNo, OP_STOP, src);
  answer_later(userNo, QUEND_ANSWER_CHANNEL, result, dst);
  preview(userNo, OP_START, dst);
}

void ptz_request(int userNo, const uint8_t value[8]) {
  TcpServer& s = T();
  uint32_t rights[3] = {s.user[userNo].rights[0], s.user[userNo].rights[1], s.user[userNo].rights[2]};
  int r = 0;
  if (communi_check_right(kPtzControlTag, OP_START, rights)) r = mobile_ptz_control(value, userNo);
  answer_later(userNo, QUEND_ANSWER_CONTROL, r, 0);
}

bool is_ptz_stop(const uint8_t value[8]) { return tlv_decode_control(value).command == PTZ_CONTROL_STOP; }

// True when a request may be acted on now (a turn of the connection's
// budget is taken).
bool take_turn(MobileSide::Budget& b) { return b.turns.take(clk::monotonic_ms()); }

// The requests that waited are acted on as the budget allows.
void serve_held(int connNo, int userNo) {
  MobileSide::Budget& b = g_m.budget[connNo];
  if (b.switch_held && take_turn(b)) {
    b.switch_held = false;
    channel_switch(userNo, b.switch_result, b.switch_src, b.switch_dst);
  }
  if (b.move_held && take_turn(b)) {
    b.move_held = false;
    ptz_request(userNo, b.move);
  }
}

// A viewer shows it is there by what it sends and by reading what is sent
// to it (the protocol has no heartbeat): one that does neither for the
// heartbeat time of PC users is logged out as they are, whatever its
// channel (one that is sent nothing, its channel closed or not streaming,
// shows nothing by reading).
void idle_viewers_out(int64_t now) {
  if (now - g_m.idle_looked_ms < kIdleLookMs) return;
  g_m.idle_looked_ms = now;
  TcpServer& s = T();
  for (int cn = kFirstNetConn; cn < kNetConns; ++cn) {
    Conn& c = s.conn[cn];
    if (c.sock < 0 || c.kind != CONN_MOBILE || !c.fd || c.close_request) continue;
    const int userNo = search_userNo_by_connNo(cn);
    if (userNo < kFirstNetUser || userNo >= kNetUsers || !s.user[userNo].in_use) continue;
    User& u = s.user[userNo];
    TcpReadProgress r;
    if (tcp_read_progress(c.fd.get(), &r)) {
      if (r.acked != g_m.acked[cn]) u.active_ms = now;
      g_m.acked[cn] = r.acked;
    }
    if (now - u.active_ms < kBeatTimeoutMs) continue;
    con_printf("mobile user[%d]: neither reads nor sends for %d s, logged out\n", userNo, kBeatTimeoutMs / 1000);
    net_close_conn(cn);
  }
}

void too_fast(MobileSide::Budget& b, int connNo) {
  if (!b.told)
    conn_voice(connNo).printf("mobile conn[%d]: requests faster than %d a second wait\n", connNo, kActsPerSecond);
  b.told = true;
}

void mobile_message(int connNo, int userNo, const uint8_t* items, size_t n) {
  quend_parse_t q;
  const int result = platform_quend_ParseMessage(items, n, q, conn_voice(connNo));
  std::memset(q.login_password, 0, sizeof q.login_password);
  // Acted on only with exactly one recognised item.
  if (q.count != 1) return;
  if (q.CmdOrder[0] != TLV_T_CHANNLE_REQUEST && q.CmdOrder[0] != TLV_T_CONTROL_REQUEST) return;
  MobileSide::Budget& b = g_m.budget[connNo];
  serve_held(connNo, userNo);
  if (q.CmdOrder[0] == TLV_T_CHANNLE_REQUEST) {
    if (!b.switch_held && take_turn(b)) {
      channel_switch(userNo, result, q.src, q.out);
      return;
    }
    // The first waiting switch's source stays the channel to close.
    if (!b.switch_held) b.switch_src = q.src;
    b.switch_held = true;
    b.switch_dst = q.out;
    b.switch_result = result;
    too_fast(b, connNo);
    return;
  }
  if (is_ptz_stop(q.control)) {
    // A stop is never held back: a move still waiting is older than it.
    b.move_held = false;
    take_turn(b);
    ptz_request(userNo, q.control);
    return;
  }
  if (!b.move_held && take_turn(b)) {
    ptz_request(userNo, q.control);
    return;
  }
  b.move_held = true;
  std::memcpy(b.move, q.control, sizeof b.move);
  too_fast(b, connNo);
}

}  // namespace

// ---- the loop's side ----------------------------------------------------------------------------

void mobile_listen_open() {
  cfg_net_param_t np;
  core::cfg_get_net_param(&np);
  g_m.listen.set_port(np.mobilePort ? np.mobilePort : kMobileDefaultPort);
  mobile_listen_keep();
}

void mobile_listen_keep() {
  if (g_m.listen.keep(clk::monotonic_ms())) con_printf("mobile listen port = %d\n", int(g_m.listen.port()));
}

void mobile_poll_add(std::vector<pollfd>& p, bool ready) {
  g_m.listen_index = -1;
  mobile_listen_keep();
  // Before the system is ready mobile clients wait in the kernel's queue.
  if (ready && g_m.listen.held()) {
    p.push_back({g_m.listen.fd(), POLLIN, 0});
    g_m.listen_index = int(p.size()) - 1;
  }
  for (auto& w : g_m.pending) {
    p.push_back({w->fd.get(), POLLIN, 0});
    w->poll_index = int(p.size()) - 1;
  }
}

void mobile_poll_done(const std::vector<pollfd>& p) {
  const int64_t now = clk::monotonic_ms();
  for (auto it = g_m.pending.begin(); it != g_m.pending.end();) {
    Pending& w = **it;
    const short ev = w.poll_index >= 0 && size_t(w.poll_index) < p.size() ? p[size_t(w.poll_index)].revents : 0;
    bool keep = true;
    if (ev & (POLLIN | POLLHUP | POLLERR)) keep = pending_read(w);
    if (keep && now >= w.deadline_ms) {
      w.voice.printf("mobile conn timeout: no login in %d s, closed\n", kLoginTimeoutMs / 1000);
      keep = false;
    }
    it = keep ? it + 1 : g_m.pending.erase(it);
  }
  if (g_m.listen_index >= 0 && size_t(g_m.listen_index) < p.size() && (p[size_t(g_m.listen_index)].revents & POLLIN))
    accept_mobile();
  idle_viewers_out(now);
  // Requests that came too fast take their turn as the budget refills.
  TcpServer& s = T();
  for (int cn = kFirstNetConn; cn < kNetConns; ++cn) {
    MobileSide::Budget& b = g_m.budget[cn];
    if (!b.move_held && !b.switch_held) continue;
    const Conn& c = s.conn[cn];
    const int userNo = c.sock >= 0 && c.kind == CONN_MOBILE ? search_userNo_by_connNo(cn) : -1;
    if (userNo >= kFirstNetUser && userNo < kNetUsers && !c.close_request) {
      serve_held(cn, userNo);
    } else {
      // The connection has gone: what waited goes with it.
      b.move_held = b.switch_held = false;
    }
  }
}

void mobile_recv(int connNo) {
  TcpServer& s = T();
  Conn& c = s.conn[connNo];
  const int userNo = search_userNo_by_connNo(connNo);
  const int r = read_messages(c.fd.get(), g_m.conn_in[connNo], kMessagesPerPass,
                              [&](const uint8_t* items, ssize_t n, const TLV_HEADER& h) {
                                if (userNo >= kFirstNetUser && userNo < kNetUsers)
                                  s.user[userNo].active_ms = clk::monotonic_ms();
                                if (n < 0) {
                                  conn_printf(connNo, "mobile: packet_length %u refused\n", h.packet_length);
                                  return true;
                                }
                                if (userNo >= kFirstNetUser && userNo < kNetUsers)
                                  mobile_message(connNo, userNo, items, size_t(n));
                                return c.fd && !c.close_request;
                              });
  if (r == 0) {
    con_perror("recv error:");
    con_printf("mobile recvlen == 0\n");
    net_close_conn(connNo);
  } else if (r < 0) {
    con_perror("recv error:");
    con_printf("mobile recvlen < 0, recvlen = %d\n", r);
    net_close_conn(connNo);
  }
}

bool mobile_hand_over_lost(int userNo, int sock, bool current) {
  if (sock != g_m.handed[userNo]) return false;
  TcpServer& s = T();
  User& u = s.user[userNo];
  ::close(sock);
  g_m.handed[userNo] = -1;
  const int cn = u.cmd_conn;
  if (current && cn >= 0 && cn < kNetConns && s.conn[cn].kind == CONN_MOBILE) {
    u.slots[kMobileSlot].state = 0;
    u.slots[kMobileSlot].token = 0;
    u.slots[kMobileSlot].connNo = -1;
    s.conn[cn].close_request = 1;
  }
  return true;
}

bool mobile_data_conn_notice(int userNo) {
  TcpServer& s = T();
  User& u = s.user[userNo];
  const int cn = u.cmd_conn;
  if (cn < 0 || cn >= kNetConns || s.conn[cn].kind != CONN_MOBILE) return false;
  // The data module closed the connection (a write failed): the user goes.
  con_printf("mobile user[%d]: its connection ended\n", userNo);
  u.slots[kMobileSlot].state = 0;
  u.slots[kMobileSlot].token = 0;
  u.slots[kMobileSlot].connNo = -1;
  g_m.handed[userNo] = -1;
  s.conn[cn].close_request = 1;
  return true;
}

void mobile_stop() {
  g_m.pending.clear();
  g_m.listen.close();
  for (int& h : g_m.handed) h = -1;
}

}  // namespace kiv::net
