#include "net/net_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "core/config_store.h"
#include "core/logger.h"
#include "core/sysvars.h"
#include "core/systimer.h"
#include "core/tools_client.h"
#include "net/net_if.h"
#include "net/mobile_tlv.h"
#include "net/net_links.h"
#include "net/net_server_internal.h"
#include "net/session_policy.h"
#include "net/net_src/net_tcp.h"
#include "net/net_state.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/config_records.h"
#include "protocol/main_cmd.h"
#include "protocol/panel_ptz.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/rights.h"
#include "protocol/wm_cmd.h"

namespace kiv::net {

using namespace kiv::proto;

namespace {

std::unique_ptr<TcpServer> g_server;

constexpr int kLocalWaitMs = 10;
constexpr int kLocalSettleMs = 300;
constexpr int kNoopTimerMs = 10000;
constexpr int kEchoTimeoutMs = 5000;
constexpr int kSendBufBytes = 65536;
// Fairness: what one pass takes of one client and of the router link.
constexpr int kCommandsPerPass = 32;
constexpr int kRouterMsgsPerPass = 256;
constexpr size_t kRecvChunk = 4096;
// ... and at most this many bytes of one client a pass (a body being thrown
// away counts no commands, only bytes).
constexpr size_t kBytesPerPass = 64 * 1024;
constexpr int kAcceptRestMs = 100;
// How often the console says again that a user's commands wait.
constexpr int64_t kBacklogToldMs = 10000;

}  // namespace

TcpServer& T() { return *g_server; }

bool communi_user_rights(int userNo, uint32_t out[3]) {
  if (!g_server || userNo < 0 || userNo >= kNetUsers) return false;
  for (int i = 0; i < 3; ++i) out[i] = g_server->user[userNo].rights[i].load();
  return true;
}

// ---- small helpers --------------------------------------------------------------------------

uint64_t pack_name8(const uint8_t* n) { return get_le64(n); }

std::string user_name_of(int userNo) {
  if (!g_server || userNo < 0 || userNo >= kNetUsers) return {};
  uint8_t n[8];
  put_le64(n, T().user[userNo].name.load());
  return std::string(reinterpret_cast<const char*>(n), strnlen(reinterpret_cast<const char*>(n), 8));
}

bool account_get(int slot, cfg_user_t* out) {
  if (slot < 0 || slot >= kAccounts) return false;
  return core::cfg_get_user(slot, out) == 0 && out->name[0] != 0;
}

void free_timer(std::atomic<int>& t, const char* what, const Voice& voice) {
  const int id = t.exchange(-1);
  if (id < 0) return;
  if (what) voice.printf("%s\n", what);
  core::trSysTimerFree(id, [&voice](std::string_view line) { voice.line(line); });
}

uint32_t communi_next_seq() { return T().seq.fetch_add(1); }

int communi_send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType, uint16_t channel,
                 uint32_t retCode, const void* body, uint32_t len) {
  if (!g_server || !T().mod) return -1;
  return T().mod->send(dst, seq, cmdTag, param, operateType, channel, retCode, body, len);
}

int communi_notify_data_conn(int userNo, uint16_t operateType, int socket, uint16_t channel, uint16_t a, uint16_t b,
                             uint32_t c, uint32_t kind) {
  uint8_t body[kDataConnNoticeSize];
  put_le16(body + 0, a);
  put_le16(body + 2, b);
  put_le32(body + 4, c);
  put_le32(body + 8, uint32_t(socket));
  put_le32(body + 12, kind);
  const uint32_t session = userNo >= 0 && userNo < kNetUsers ? T().user[userNo].session : 0;
  return communi_send(AV_CODEC_TRANS_MODULE, uint32_t(userNo) << 16, AVCODEC_CMD_DATA_CONN, session, operateType,
                      channel, 0, body, sizeof body);
}

int communi_answer(int connNo, const uint8_t* req, uint32_t retCode, const void* body, size_t len) {
  std::vector<uint8_t> out(kNetCmdHeadSize + len);
  net_cmd_head_t h = net_cmd_head_decode(req);
  h.operateType = OP_REPLY;
  h.cmdReturnCode = retCode;
  h.cbSize = uint32_t(len);
  net_cmd_head_encode(h, out.data());
  if (len) std::memcpy(out.data() + kNetCmdHeadSize, body, len);
  return net_send_reply(connNo, out.data(), out.size());
}

int communi_push(int connNo, uint32_t cmdTag, uint16_t operateType, uint16_t channel, const void* body, size_t len) {
  std::vector<uint8_t> out(kNetCmdHeadSize + len);
  net_cmd_head_t h;
  h.cmdTag = cmdTag;
  h.operateType = operateType;
  h.channel = channel;
  h.cbSize = uint32_t(len);
  net_cmd_head_encode(h, out.data());
  if (len) std::memcpy(out.data() + kNetCmdHeadSize, body, len);
  return net_send_reply(connNo, out.data(), out.size());
}

// ---- sending ------------------------------------------------------------------------------

namespace {

// A send on connection `connNo` failed. A stream whose peer reset it (or
// closed it with answers unread) still holds what the peer sent before:
// nothing more is written, what it holds is read and carried out, and the
// reader closes it at the end. Any other failure closes it now.
void conn_unwritable(int connNo, int err) {
  Conn& c = T().conn[connNo];
  if (c.kind == CONN_TCP && (err == EPIPE || err == ECONNRESET)) {
    c.unwritable = true;
    c.out.clear();
    return;
  }
  c.close_request = 1;
}

}  // namespace

int net_send_reply(int connNo, const uint8_t* buf, size_t len) {
  if (!g_server || connNo < 0 || connNo >= kNetConns) return 0;
  Conn& c = T().conn[connNo];
  if (!c.fd || c.data || c.kind == CONN_MOBILE || c.unwritable) {
    conn_printf(connNo, "====================return , bufLen = %d, cmd = %x\n", int(len),
                len >= 4 ? get_le32(buf) : 0u);
    return 0;
  }
  int r;
  if (c.kind == CONN_UDP) {
    // A datagram goes out whole or waits whole.
    r = 0;
    if (c.datagrams.empty()) {
      const ssize_t w = ::send(c.fd.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) r = -1;
      if (w == ssize_t(len)) return 0;
    }
    if (r == 0) {
      if (c.datagram_bytes + len > kConnOutMax) {
        r = -2;
      } else {
        c.datagrams.emplace_back(buf, buf + len);
        c.datagram_bytes += len;
      }
    }
  } else {
    r = send_or_queue(c.fd.get(), c.out, buf, len);
  }
  if (r == -1) {
    const int e = errno;
    conn_voice(connNo).perror("send");
    conn_printf(connNo, "connNo = %d\n", connNo);
    conn_unwritable(connNo, e);
    return -1;
  }
  if (r == -2) {
    // The peer does not read: it is closed rather than let it hold the
    // server's memory or anyone's replies.
    conn_printf(connNo, "conn[%d] does not take its replies: closed\n", connNo);
    c.close_request = 1;
    return -1;
  }
  return 0;
}

int net_send_cmd_reply(int connNo, uint8_t* msg, uint32_t cbSize, uint32_t retCode) {
  put_le32(msg + msg_off::cmdReturnCode - kModulePrefixSize, retCode);
  put_le16(msg + msg_off::operateType - kModulePrefixSize, OP_REPLY);
  put_le32(msg + msg_off::cbSize - kModulePrefixSize, cbSize);
  return net_send_reply(connNo, msg, kNetCmdHeadSize + cbSize);
}

// Writes what waits for a connection, as far as its socket takes it.
void conn_flush(int connNo) {
  Conn& c = T().conn[connNo];
  if (!c.fd) return;
  if (c.kind == CONN_UDP) {
    while (!c.datagrams.empty()) {
      const std::vector<uint8_t>& d = c.datagrams.front();
      const ssize_t w = ::send(c.fd.get(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      c.datagram_bytes -= d.size();
      c.datagrams.pop_front();  // sent, or refused for good
    }
    return;
  }
  if (c.out.flush(c.fd.get()) < 0) {
    const int e = errno;
    conn_voice(connNo).perror("send");
    conn_printf(connNo, "connNo = %d\n", connNo);
    conn_unwritable(connNo, e);
  }
}

bool conn_wants_output(const Conn& c) {
  return c.kind == CONN_UDP ? !c.datagrams.empty() : !c.out.empty() && !c.unwritable;
}

// ---- connections ----------------------------------------------------------------------------

int search_userNo_by_connNo(int connNo) {
  if (!g_server) return -1;
  for (int u = 0; u < kNetUsers; ++u)
    if (T().user[u].cmd_conn == connNo) return u;
  return -1;
}

namespace {

void conn_clear(Conn& c) {
  c.fd.reset();
  c.sock = -1;
  c.self = 0;
  c.failures = 0;
  c.failures_since_ms = 0;
  c.waiting_since_ms = 0;
  c.voice = Voice();
  c.unwritable = false;
  c.data = 0;
  c.logged_in = 0;
  c.close_request = 0;
  c.peer = {};
  c.in.reset();
  c.out.clear();
  c.datagrams.clear();
  c.datagram_bytes = 0;
}

}  // namespace

bool start_login_timer(int connNo) {
  Conn& c = T().conn[connNo];
  free_timer(c.login_timer);
  if (core::systimer_start_once(c.login_timer, conn_timeout, connNo, kConnLoginTimeoutMs) < 0) {
    // Nothing would end its wait: it is not let wait.
    con_printf("conn[%d]: no timer for its login wait, closed\n", connNo);
    c.close_request = 1;
    return false;
  }
  return true;
}

void conn_logged_out(int connNo) {
  if (connNo < kFirstNetConn || connNo >= kNetConns) return;
  Conn& c = T().conn[connNo];
  // A closing connection (its socket already gone) waits for nothing.
  if (c.sock < 0 || c.data || c.kind == CONN_MOBILE) return;
  c.logged_in = 0;
  // It waits for a login again, from now.
  c.waiting_since_ms = clk::monotonic_ms();
  start_login_timer(connNo);
}

// The entry's socket number for its new descriptor.
void conn_take(int connNo, int fd, uint8_t kind, const sockaddr_in& peer, const Voice& voice) {
  Conn& c = T().conn[connNo];
  conn_clear(c);
  c.fd.reset(fd);
  c.sock = fd;
  c.self = connNo;
  c.kind = kind;
  c.peer = peer;
  c.voice = voice;
  c.waiting_since_ms = clk::monotonic_ms();
}

void source_came(uint64_t source, int64_t now_ms) { T().waiting.came(source, now_ms); }

namespace {

// An entry that has not logged in (nothing yet, half a header, wrong
// passwords, or a UDP sender whose address may be forged) holds it only
// until another client needs it. Logged-in users, their data connections
// and mobile users stay.
bool conn_waiting(const Conn& c) {
  return c.sock >= 0 && (c.kind == CONN_TCP || c.kind == CONN_UDP) && c.fd && !c.logged_in && !c.data;
}

}  // namespace

bool entry_for_login(const LoginPlace& place) {
  TcpServer& s = T();
  for (int i = kFirstNetConn; i < kNetConns; ++i)
    if (s.conn[i].sock < 0 || conn_waiting(s.conn[i])) return true;
  if (!place.gives_way) return false;
  const int cn = s.user[place.userNo].cmd_conn;
  return cn >= kFirstNetConn && cn < kNetConns && s.conn[cn].sock >= 0;
}

int free_or_evicted_entry() {
  TcpServer& s = T();
  std::vector<int> waiting;
  for (int i = kFirstNetConn; i < kNetConns; ++i) {
    const Conn& c = s.conn[i];
    if (c.sock < 0) return i;
    if (conn_waiting(c)) waiting.push_back(i);
  }
  if (waiting.empty()) return -1;
  // One gives way (WaitingChoice): never a client of another address whose
  // request is on its way for a flood's connection. UDP senders are one
  // source of their own: anybody may send a datagram in any address's
  // name, so forged senders neither count against an address nor pass for
  // many. (An honest UDP client logs in with its first datagram and waits
  // for nothing.)
  std::stable_sort(waiting.begin(), waiting.end(),
                   [&](int a, int b) { return s.conn[a].waiting_since_ms < s.conn[b].waiting_since_ms; });
  std::vector<uint64_t> sources;
  for (int i : waiting) sources.push_back(s.conn[i].kind == CONN_UDP ? kUdpSource : conn_source(i));
  const int evicted = waiting[s.waiting.closed_first(sources, clk::monotonic_ms())];
  conn_printf(evicted, "conn[%d]: %s without a login gives its entry to a new client\n", evicted,
              s.conn[evicted].kind == CONN_UDP ? "UDP sender" : "connection");
  net_close_conn(evicted);
  return evicted;
}

Voice conn_voice(int connNo) {
  const Conn& c = T().conn[connNo];
  Voice v = c.voice;
  if (c.logged_in || c.data) v.hear();
  return v;
}

Voice client_voice(int connNo) {
  if (connNo >= 0 && connNo < kNetConns) return conn_voice(connNo);
  return console_gate().heard();
}

void conn_printf(int connNo, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  conn_voice(connNo).vprintf(fmt, ap);
  va_end(ap);
}

void conn_hand_over(int connNo) {
  Conn& c = T().conn[connNo];
  // From here the network data module owns the socket; the entry keeps its
  // number for the user's data-connection slot.
  c.data = 1;
  c.in.reset();
  c.out.clear();
  c.datagrams.clear();
  c.datagram_bytes = 0;
  (void)c.fd.release();
}

void net_close_conn(int connNo) {
  if (!g_server || connNo < 0 || connNo >= kNetConns) return;
  TcpServer& s = T();
  Conn& c = s.conn[connNo];
  // Its lines to the end go through its voice (the entry's is cleared).
  const Voice voice = conn_voice(connNo);
  if (c.close_request == kCloseTimedOut) voice.printf("conn[%d] timeout\n", connNo);
  voice.printf("xxxxx close conn %d, fd = %d\n", connNo, c.sock.load());
  if (c.sock < 0) return;
  // No reply of the logout below reaches the closing peer.
  UniqueFd kept(c.fd.release());
  c.sock = -1;
  const int u = search_userNo_by_connNo(connNo);
  if (u < 0) {
    voice.printf("conn does not belong to any user\n");
  } else if (s.user[u].in_use) {
    con_printf("user[%d] logout!!!\n", u);
    uint8_t head[kNetCmdHeadSize];
    net_cmd_head_t h;
    h.cmdTag = COMMUNI_CMD_LOGOUT;
    h.operateType = OP_START;
    net_cmd_head_encode(h, head);
    user_logout(u, connNo, head, false);
  }
  if (c.login_timer >= 0) free_timer(c.login_timer, "-13-trSysTimerFree", voice);
  c.login_timer = -1;
  // A handed-over socket was released already (the data module closes it).
  kept.reset();
  conn_clear(c);
  --s.conn_cnt;
  voice.printf("close conn[%d], user[%d], maxfd[%d]\n", connNo, u, s.maxfd);
}

void net_close_all_conns_now() {
  if (!g_server) return;
  // A data connection is the data module's: it goes with its user's
  // logout, which the closing command connection brings.
  for (int i = kFirstNetConn; i < kNetConns; ++i)
    if (T().conn[i].sock > 0 && !T().conn[i].data) T().conn[i].close_request = 1;
}

// ---- routing one command ----------------------------------------------------------------------

namespace {

bool module_held_before_ready(uint16_t m) {
  return m == ALARM_MODULE || m == PTZ_CONTROL_MODULE || m == SCHEDULER_MANAGE_MODULE || m == DEC_MANAGE_MODULE;
}

int to_router(int userNo, const uint8_t* cmd, size_t len) {
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  const uint32_t counter = communi_next_seq();
  const uint32_t seq = (uint32_t(userNo) << 16) | (counter & 0xFFFF);
  module_msg_head_t m;
  m.srcModule = COMMUNI_MANAGE_MODULE;
  m.tagModule = cmd_module(h.cmdTag);
  m.seq = seq;
  m.msgLen = h.cbSize + uint32_t(kNetCmdHeadSize);
  m.cmd = h;
  if (T().mod->send_msg(m, cmd + kNetCmdHeadSize) != 0) {
    con_perror("can not send message\n");
    return -1;
  }
  // A command that never gets an answer does not count: it went at its pace.
  if (userNo >= kFirstNetUser && userNo < kNetUsers && !ModuleBacklog::never_answered(h.cmdTag))
    T().backlog.sent(userNo, counter, h.cmdTag, kModulePrefixSize + len, clk::monotonic_ms());
  return 0;
}

static_assert(ModuleBacklog::kUsers == kNetUsers);

// The menu program draws the titles, frames and grid over the live windows:
// every layout a network client may give the monitor (the mode switch,
// split and page, two windows swapped, the screen rectangle) is passed on
// to it, and it follows or puts its own back. The body was checked: 44
// bytes.
void tell_menu_of_layout(const uint8_t* body) {
  const uint32_t command = get_le32(body);
  if (command != WM_MODE_SWITCH && command != WM_SWITCH_WIN && command != WM_SWAP && command != WM_SET_SCREEN) return;
  const Conn& menu = T().conn[0];
  if (!menu.fd || menu.data) return;
  communi_push(0, MULTIWIN_CMD, OP_START, 0, body, wm_cmd_t::kSize);
}

// Whether a network user's command connection has reached the bound on
// what it has on its way to the modules: it is not read until some is
// taken (the client's further commands wait in its socket), and nobody
// else waits for them.
bool conn_at_backlog_bound(int connNo) {
  const TcpServer& s = T();
  const Conn& c = s.conn[connNo];
  if (connNo < kFirstNetConn || !c.logged_in || c.data || c.kind == CONN_MOBILE) return false;
  const int u = search_userNo_by_connNo(connNo);
  return u >= kFirstNetUser && s.backlog.full(u);
}

// The console says that a held user's commands wait, at most every
// kBacklogToldMs.
void tell_backlog_bound(int connNo, int64_t now) {
  TcpServer& s = T();
  const int u = search_userNo_by_connNo(connNo);
  if (u < kFirstNetUser || u >= kNetUsers) return;
  if (s.backlog_told_ms[u] != 0 && now - s.backlog_told_ms[u] < kBacklogToldMs) return;
  s.backlog_told_ms[u] = now;
  conn_printf(connNo, "user[%d]: %d commands wait for the modules; its next ones wait until they are taken\n", u,
              s.backlog.commands(u));
}

// A command that its module never answers (ModuleBacklog::never_answered)
// of network user `u`: it goes now, or waits its turn in the server while
// the user's connection is read on.
int pace_unanswered(int u, const uint8_t* cmd, size_t len) {
  TcpServer& s = T();
  const int64_t now = clk::monotonic_ms();
  const ModuleBacklog::Pace p = s.backlog.pace(u, cmd, len, now);
  if (p == ModuleBacklog::Pace::Now) return to_router(u, cmd, len);
  if (s.paced_told_ms[u] == 0 || now - s.paced_told_ms[u] >= kBacklogToldMs) {
    s.paced_told_ms[u] = now;
    const Voice voice = client_voice(s.user[u].cmd_conn);
    voice.printf("user[%d]: commands without an answer come faster than %d a second: the latest of each waits its "
                 "turn%s\n",
                 u, ModuleBacklog::kPacedPerSecond,
                 p == ModuleBacklog::Pace::Dropped ? ", frame steps beyond those waiting are dropped" : "");
  }
  return 0;
}

// The waiting commands whose turn has come go (those of a user who logged
// out meanwhile are dropped).
void release_paced(int64_t now) {
  TcpServer& s = T();
  for (int u = kFirstNetUser; u < kNetUsers; ++u)
    if (!s.user[u].in_use) s.backlog.clear(u);
  s.backlog.release(now, [](int u, const uint8_t* cmd, size_t len) { to_router(u, cmd, len); });
}

}  // namespace

int communi_forward_cmd(int connNo, const uint8_t* cmd, size_t len) {
  TcpServer& s = T();
  if (len < kNetCmdHeadSize) return -1;
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  if (len != kNetCmdHeadSize + h.cbSize) return -1;
  // 1. The recorder's own commands.
  if (connNo == kConnInternal) return to_router(kConnInternal, cmd, len);
  if (connNo < 0 || connNo >= kNetConns) return -1;
  Conn& c = s.conn[connNo];
  // A connection being closed takes nothing more (a refused token gets no
  // second guess on it).
  if (c.close_request) return -1;
  // 2. Before the login only logins and tokens are taken.
  if (!c.logged_in) {
    communi_unlogged_cmd(connNo, cmd, len);
    return 0;
  }
  // 3. The network may be disabled; never for the menu program, which
  // holds the setting that lifts it.
  if (s.net_disabled && h.cmdTag != COMMUNI_CMD_HEARTBEAT && connNo != 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return -1;
  }
  // 4.
  const int u = search_userNo_by_connNo(connNo);
  if (u < 0) {
    conn_printf(connNo, "search_userNo_by_connNo failure\n");
    return -1;
  }
  s.user[u].active_ms = clk::monotonic_ms();
  // 5.
  if (h.channel > 7) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return -1;
  }
  // 6. Only the commands clients send, each under its right; the menu
  // program's own (the network and output switches, its saved view state)
  // on its link alone. A multi-window command is checked for what it asks.
  uint32_t rights[3] = {s.user[u].rights[0], s.user[u].rights[1], s.user[u].rights[2]};
  const CmdLink link = connNo == 0 ? CmdLink::Menu : CmdLink::Network;
  if (!communi_cmd_allowed(h.cmdTag, link, rights) ||
      !communi_body_allowed(h.cmdTag, link, cmd + kNetCmdHeadSize, h.cbSize, rights)) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return -1;
  }
  // A UDP sender's address may be forged: what changes accounts, settings,
  // firmware, recording or power needs the proof that it receives the
  // session's answers.
  if (c.kind == CONN_UDP && !udp_command_proven(u, connNo, cmd, len)) return -1;
  const uint16_t m = cmd_module(h.cmdTag);
  // 7. Before the record manager has started only the disk commands go to
  // it (a blank disk is formatted so): the rest are answered here.
  if (m == REC_MANAGE_MODULE && !rec_cmd_before_start(h.cmdTag) &&
      !(s.hooks.rec_ready && s.hooks.rec_ready())) {
    communi_answer(connNo, cmd, REC_ERROR_NOT_READY);
    return 0;
  }
  // 8.
  if (m == COMMUNI_MANAGE_MODULE) {
    communi_cmd_dispatch(u, connNo, cmd, len);
    return 0;
  }
  // 9. Before the system is ready the alarm, PTZ, scheduler and playback
  // modules take nothing; the audio switch is served here.
  if (!core::sys_ready && module_held_before_ready(m)) {
    if (h.cmdTag == AUDIO_PREVIEW_CONTRL) {
      if (h.operateType == OP_START) {
        if (s.hooks.audio_live_select) s.hooks.audio_live_select(h.channel);
      } else if (s.hooks.audio_output_off) {
        s.hooks.audio_output_off();
      }
    }
    return 0;
  }
  // 10. The router carries at most 3040 body bytes.
  if (h.cbSize > kRoutedBodyMax) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return -1;
  }
  // A network user's commands that get no answer go at their pace.
  if (u >= kFirstNetUser && ModuleBacklog::never_answered(h.cmdTag)) return pace_unanswered(u, cmd, len);
  if (to_router(u, cmd, len) != 0) return -1;
  if (h.cmdTag == MULTIWIN_CMD && link == CmdLink::Network) tell_menu_of_layout(cmd + kNetCmdHeadSize);
  return 0;
}

// ---- reading ----------------------------------------------------------------------------------

namespace {

void take_command(int connNo, CmdReader::Event ev, const uint8_t* cmd, size_t size) {
  switch (ev) {
    case CmdReader::Event::InvalidTag:
      conn_printf(connNo, "Invalid msg to netcommuni, module id %d!\n", 0);
      return;
    case CmdReader::Event::TooLong:
      conn_printf(connNo, "Invalid data len %d!\n", int(get_le32(cmd + 16)));
      // Its body is skipped; the client hears that it was not taken.
      communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
      return;
    case CmdReader::Event::Command:
      communi_forward_cmd(connNo, cmd, size);
      return;
  }
}

// A datagram is one whole command, header and body.
void udp_datagram(int connNo, const uint8_t* d, size_t n) {
  if (n < kNetCmdHeadSize) {
    conn_printf(connNo, "net recvlen == %d\n", int(n));
    return;
  }
  const net_cmd_head_t h = net_cmd_head_decode(d);
  if (!cmd_tag_valid(h.cmdTag)) {
    conn_printf(connNo, "Invalid msg to netcommuni, module id %d!\n", 0);
    return;
  }
  if (h.cbSize > kCmdBodyMax) {
    conn_printf(connNo, "Invalid data len %d!\n", int(h.cbSize));
    communi_answer(connNo, d, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return;
  }
  if (n != kNetCmdHeadSize + h.cbSize) {
    conn_printf(connNo, "netcomm Invalid msg body len %d, cbSize = %d!\n", int(n - kNetCmdHeadSize),
                int(h.cbSize));
    return;
  }
  communi_forward_cmd(connNo, d, n);
}

// A datagram of a sender: to its connection, or the first of a new one.
// `first`: a line printed first through the sender's voice.
void udp_from(const sockaddr_in& peer, const uint8_t* buf, size_t size, const char* first = nullptr);

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void netcommuni_recv(int connNo) {
  TcpServer& s = T();
  Conn& c = s.conn[connNo];
  static uint8_t buf[kNetCmdHeadSize + kCmdBodyMax + 1];
  if (c.kind == CONN_MOBILE) return mobile_recv(connNo);
  if (c.kind == CONN_UDP) {
    for (int i = 0; i < kCommandsPerPass && c.fd && !c.data && !conn_at_backlog_bound(connNo); ++i) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &flen);
      if (n >= 0 && !same_peer(from, c.peer)) {
        // Another sender's datagram reached this socket between its bind()
        // and its connect(): it is that sender's, not this one's. (Its
        // connection may take this entry: the rest waits for the next pass.)
        udp_from(from, buf, std::min(size_t(n), sizeof buf));
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        // A refused datagram of ours (ICMP) is no reason to drop the client.
        if (errno == ECONNREFUSED) continue;
        conn_printf(connNo, "net recvlen < 0\n");
        net_close_conn(connNo);
        return;
      }
      // A datagram longer than the buffer is cut (MSG_TRUNC gives its
      // length): its header still tells whether its size is refused.
      udp_datagram(connNo, buf, std::min(size_t(n), sizeof buf));
    }
    return;
  }
  // A stream: only as many bytes as the command being collected still
  // needs, so that nothing behind a data-connection login is taken from
  // the data module; at most kCommandsPerPass commands and kBytesPerPass
  // bytes a pass.
  int commands = 0;
  size_t bytes = 0;
  while (c.fd && !c.data && commands < kCommandsPerPass && bytes < kBytesPerPass && !c.close_request &&
         !conn_at_backlog_bound(connNo)) {
    const size_t want = std::min({c.in.wanted(), kRecvChunk, sizeof buf});
    const ssize_t n = ::recv(c.fd.get(), buf, want, MSG_DONTWAIT);
    if (n == 0) {
      conn_printf(connNo, "net recvlen == 0\n");
      net_close_conn(connNo);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      conn_printf(connNo, "net recvlen < 0\n");
      net_close_conn(connNo);
      return;
    }
    bytes += size_t(n);
    c.in.feed(buf, size_t(n), [&](CmdReader::Event ev, const uint8_t* cmd, size_t size) {
      ++commands;
      take_command(connNo, ev, cmd, size);
    });
  }
}

// ---- accepting --------------------------------------------------------------------------------

namespace {

bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

void accept_pc() {
  TcpServer& s = T();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(s.pc_listen.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // A failed accept ends nothing but this client. Out of descriptors the
    // listener stays readable: it rests a moment instead of spinning.
    const int e = errno;
    con_printf("process_client_conn\n");
    errno = e;
    con_perror("accept error");
    if (out_of_descriptors(e)) s.accept_rest_until_ms = clk::monotonic_ms() + kAcceptRestMs;
    return;
  }
  const uint32_t a = ntohl(peer.sin_addr.s_addr);
  const int64_t now = clk::monotonic_ms();
  source_came(a, now);
  const Voice voice = console_gate().admit(now);
  voice.printf("process_client_conn\n");
  const int buf = kSendBufBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  const int i = free_or_evicted_entry();
  if (i < 0) {
    voice.printf("net user full\n");
    ::close(fd);
    voice.printf("maxfd=%d, conn_cnt=%d\n", s.maxfd, s.conn_cnt.load());
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  voice.printf("+++ ipaddr = %x, %s\n", a, inet_ntoa(peer.sin_addr));
  conn_take(i, fd, CONN_TCP, peer, voice);
  ++s.conn_cnt;
  if (fd > s.maxfd) s.maxfd = fd;
  voice.printf("newfd=%d, conn_cnt=%d, maxfd=%d\n", fd, s.conn_cnt.load(), s.maxfd);
  if (!start_login_timer(i)) net_close_conn(i);
}

int udp_conn_of(const sockaddr_in& peer) {
  for (int i = kFirstNetConn; i < kNetConns; ++i) {
    const Conn& c = T().conn[i];
    if (c.sock >= 0 && c.kind == CONN_UDP && !c.data && same_peer(c.peer, peer)) return i;
  }
  return -1;
}

void accept_udp() {
  TcpServer& s = T();
  static uint8_t buf[kNetCmdHeadSize + kCmdBodyMax + 1];
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  const ssize_t n = ::recvfrom(s.udp.fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&peer), &plen);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) con_perror("recvfrom");
    return;
  }
  if (n == 0) return;
  // The server socket's line goes through the sender's voice: a flood of
  // datagrams from ever new senders is told of as one of connections.
  udp_from(peer, buf, std::min(size_t(n), sizeof buf), "udp_sever_fd");
}

void udp_from(const sockaddr_in& peer, const uint8_t* buf, size_t size, const char* first) {
  TcpServer& s = T();
  // A datagram that raced the new connection's connect() belongs to it.
  const int known = udp_conn_of(peer);
  if (known >= 0) {
    if (first) conn_printf(known, "%s\n", first);
    udp_datagram(known, buf, size);
    return;
  }
  // A new sender: UDP senders are one source (see free_or_evicted_entry).
  const int64_t now = clk::monotonic_ms();
  source_came(kUdpSource, now);
  const Voice voice = console_gate().admit(now);
  if (first) voice.printf("%s\n", first);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    voice.perror("socket");
    return;
  }
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(s.pc_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    voice.perror("connect error");
    return;
  }
  const int i = free_or_evicted_entry();
  if (i < 0) {
    voice.printf("net user full\n");
    voice.printf("maxfd=%d, conn_cnt=%d\n", s.maxfd, s.conn_cnt.load());
    return;
  }
  sockaddr_in me{};
  socklen_t mlen = sizeof me;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &mlen) != 0) {
    voice.perror("getsockname error");
    return;
  }
  voice.printf("==== serv ipaddr = %x, port = %d ====\n", ntohl(me.sin_addr.s_addr), ntohs(me.sin_port));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  const int raw = fd.get();
  conn_take(i, fd.release(), CONN_UDP, peer, voice);
  ++s.conn_cnt;
  if (raw > s.maxfd) s.maxfd = raw;
  voice.printf("======= UDP client_fd=%d, conn_cnt=%d, maxfd=%d =====\n", raw, s.conn_cnt.load(), s.maxfd);
  voice.printf("conn[%d] : ipaddr = %x, port = %d\n", i, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
  if (!start_login_timer(i)) {
    net_close_conn(i);
    return;
  }
  udp_datagram(i, buf, size);
}

// The menu program's link comes up: connection 0, user 0, its state.
void push_local_state() {
  TcpServer& s = T();
  cfg_user_t def;
  const int slot = core::cfg_user_find("default");
  uint8_t rights[kRightsSize] = {};
  if (account_get(slot, &def))
    for (int w = 0; w < 3; ++w) put_le32(rights + 4 * w, def.rights[w]);
  // 1-3.
  communi_push(0, MAIN_NOTIFY_READY, OP_START, 0);
  communi_push(0, COMMUNI_PUSH_LOCAL_RIGHTS, OP_START, 0, rights, sizeof rights);
  uint8_t sys[cfg_sys_param_t::kSize];
  core::cfg_get_raw(core::CfgSection::sys_param, 0, sys);
  communi_push(0, MAIN_NOTIFY_SYS_PARAM, OP_START, 0, sys, sizeof sys);
  // 4. The panel learns the remote control's id.
  cfg_sys_param_t sp;
  core::cfg_get_sys_param(&sp);
  communi_send(PANEL_MODULE, 0, PANEL_REMOTE_ID, sp.remoteId, OP_START, 0, 0);
  // 5-7.
  uint8_t disp[cfg_local_display_t::kSize];
  core::cfg_get_raw(core::CfgSection::local_display, 0, disp);
  communi_push(0, MAIN_NOTIFY_LOCAL_DISPLAY, OP_START, 0, disp, sizeof disp);
  uint8_t names[kChannelCount * cfg_chn_name_t::kSize];
  for (int ch = 0; ch < kChannelCount; ++ch)
    core::cfg_get_raw(core::CfgSection::chn_name, ch,
                      std::span<uint8_t>(names + ch * cfg_chn_name_t::kSize, cfg_chn_name_t::kSize));
  communi_push(0, MAIN_NOTIFY_CHN_NAMES, OP_START, 0, names, sizeof names);
  uint32_t map[16] = {};
  if (s.hooks.channel_map) s.hooks.channel_map(map);
  uint8_t mapb[64];
  for (int i = 0; i < 16; ++i) put_le32(mapb + 4 * i, map[i]);
  communi_push(0, MAIN_NOTIFY_OSD_MAP, OP_START, 0, mapb, sizeof mapb);
  // 8. Each channel's overlay, its last byte the encode format in use.
  for (int ch = 0; ch < kChannelCount; ++ch) {
    uint8_t osd[cfg_osd_overlay_t::kSize];
    core::cfg_get_raw(core::CfgSection::osd_overlay, ch, osd);
    int fmt = s.hooks.encode_format ? s.hooks.encode_format(ch) : -1;
    if (fmt < 0) {
      cfg_enc_param_t e;
      core::cfg_get_enc_param(ch, &e);
      fmt = e.encodeSize;
    }
    osd[cfg_osd_overlay_t::kSize - 1] = uint8_t(fmt);
    communi_push(0, AVCODEC_NOTIFY_REC_OSD, OP_START, uint16_t(ch), osd, sizeof osd);
  }
  send_current_states(0);
  if (s.hooks.switch_done) s.hooks.switch_done();
}

void accept_local() {
  TcpServer& s = T();
  const int fd = serv_accept(s.local_listen.get(), nullptr);
  if (fd < 0) {
    const int e = errno;
    con_printf("serv_accept error: %d", fd);
    errno = e;
    con_perror("******** net comm serv_accept\n");
    if (fd == -1 && out_of_descriptors(e)) s.accept_rest_until_ms = clk::monotonic_ms() + kAcceptRestMs;
    return;
  }
  // One menu program: a new link replaces the old one.
  if (s.conn[0].sock >= 0) net_close_conn(0);
  sockaddr_in none{};
  conn_take(0, fd, CONN_LOCAL, none, Voice());
  s.local_connected = true;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (fd > s.maxfd) s.maxfd = fd;
  ++s.conn_cnt;
  Conn& c = s.conn[0];
  c.close_request = 0;
  c.logged_in = 1;
  local_user_default();
  s.user[0].in_use = 1;
  s.user[0].cmd_conn = 0;
  con_printf("99999999999999999999999999999999999999 ==%d\n", core::sys_out_vga.load());
  if (s.hooks.output_adjust) s.hooks.output_adjust();
  push_local_state();
}

// The PC listener opens 5 s after the loop starts; a port that cannot be
// had (another program holds it) is tried again every few seconds, the UDP
// socket on the same port likewise.
void keep_pc_ports() {
  TcpServer& s = T();
  const int64_t now = clk::monotonic_ms();
  s.udp.keep(now);
  if (now - s.loop_start_ms <= kPcListenDelayMs) return;
  if (s.pc_listen.keep(now)) con_printf("listen socket = %d, local listen = %d\n", s.pc_listen.fd(), s.local_listen.get());
}

void netcommuni_loop() {
  TcpServer& s = T();
  con_printf("listen socket = %d, local listen = %d\n", s.pc_listen.held() ? s.pc_listen.fd() : -1,
             s.local_listen.get());
  s.loop_start_ms = clk::monotonic_ms();
  std::vector<pollfd> p;
  while (!s.stop) {
    keep_pc_ports();
    failures_expire();
    const int64_t now = clk::monotonic_ms();
    s.backlog.expire(now);
    release_paced(now);
    console_gate().tell(now);
    const bool ready = core::sys_ready != 0;
    // Before the system is ready PC and UDP clients wait in their queues.
    p.clear();
    auto add = [&](int fd, short ev) -> int {
      if (fd < 0) return -1;
      p.push_back({fd, ev, 0});
      return int(p.size()) - 1;
    };
    // Out of descriptors the listeners rest a moment.
    const bool resting = clk::monotonic_ms() < s.accept_rest_until_ms;
    const int i_router = s.router_open ? add(s.mod->fd(), POLLIN) : -1;
    const int i_pc = ready && s.pc_listen.held() && !resting ? add(s.pc_listen.fd(), POLLIN) : -1;
    const int i_udp = ready && s.udp.held() ? add(s.udp.fd(), POLLIN) : -1;
    const int i_local = s.local_listen && !resting ? add(s.local_listen.get(), POLLIN) : -1;
    for (Conn& c : s.conn) {
      c.poll_index = -1;
      if (c.fd && !c.data) {
        const int i = int(&c - s.conn);
        const bool held = conn_at_backlog_bound(i);
        if (held) tell_backlog_bound(i, now);
        c.poll_index = add(c.fd.get(), short((held ? 0 : POLLIN) | (conn_wants_output(c) ? POLLOUT : 0)));
      }
    }
    mobile_poll_add(p, ready);
    // Commands waiting for their turn go when it comes.
    const int64_t turn = s.backlog.next_turn_ms(now);
    const int wait = turn < 0 ? kLoopWaitMs : int(std::clamp<int64_t>(turn, 1, kLoopWaitMs));
    const int n = ::poll(p.data(), nfds_t(p.size()), wait);
    if (n < 0 && errno != EINTR) {
      con_perror("netcommuni select");
      clk::sleep_ms(10);
      continue;
    }
    auto ev = [&](int i) -> short { return n > 0 && i >= 0 ? p[size_t(i)].revents : short(0); };
    for (int i = 0; i < kNetConns; ++i) {
      Conn& c = s.conn[i];
      if (c.sock < 0) continue;
      const short e = ev(c.poll_index);
      if (c.fd && c.kind == CONN_TCP && (e & (POLLHUP | POLLERR)) && conn_at_backlog_bound(i)) {
        // Reset or failed while the bound holds it back: it is not read
        // (what it sent waits for the modules to take what it has on the
        // way), and poll would report it again and again: closed now. One
        // that is not held is read to its end first, below: after a reset
        // the kernel still hands over what came before it, and a command a
        // client sent just before closing is carried out.
        conn_printf(i, "conn[%d]: its peer reset it or it failed: closed\n", i);
        net_close_conn(i);
        continue;
      }
      if (c.fd && c.kind == CONN_UDP && (e & POLLERR) && conn_at_backlog_bound(i)) {
        // A refused datagram of ours (ICMP) on a held UDP connection: its
        // error is taken here, as its reader would take it, so that poll does
        // not report it again and again.
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
      }
      if (c.fd && (e & POLLOUT)) conn_flush(i);
      if (c.fd && (e & (POLLIN | POLLHUP | POLLERR))) netcommuni_recv(i);
      if (c.close_request) net_close_conn(i);
    }
    mobile_poll_done(p);
    if (ev(i_pc) & POLLIN) accept_pc();
    if (ev(i_udp) & POLLIN) accept_udp();
    if (ev(i_local) & POLLIN) accept_local();
    if (ev(i_router) & (POLLIN | POLLHUP | POLLERR)) {
      // Whatever the router has for the module, up to a bound a pass.
      for (int k = 0; k < kRouterMsgsPerPass; ++k) {
        if (s.mod->receive_one() == 0) {
          con_printf("CommuniManagerRecv len==0\n");
          s.router_open = false;
          break;
        }
        pollfd one{s.mod->fd(), POLLIN, 0};
        if (::poll(&one, 1, 0) <= 0) break;
      }
    }
  }
}

void NetServerModule() {
  set_thread_name("NetServerModule");
  TcpServer& s = T();
  con_printf("kiv-pid : NetServerModule=%d\n", int(::getpid()));
  con_printf("listen port = %d\n", s.pc_port);
  mobile_listen_open();
  s.pc_listen.set_port(s.pc_port);
  s.udp.set_port(s.pc_port);
  s.udp.keep(clk::monotonic_ms());
  const int l = serv_listen("/tmp/local_server");
  if (l < 0) {
    con_printf("local server listen error\n");
  } else {
    s.local_listen.reset(l);
  }
  netcommuni_loop();
}

// Timers of the network side without a user.
int link_state_timer(intptr_t) {
  TcpServer& s = T();
  const int up = net_link_state() > 0 ? 1 : 0;
  if (up != s.link_up.load() && core::sys_ready) {
    communi_send(PANEL_MODULE, 0, PANEL_NET_LED, 0, up ? OP_START : OP_STOP, 0, 0);
    uint8_t body[4];
    put_le32(body, 2);
    communi_send(ALARM_MODULE, 0, ALARM_CMD_EXCEPTION, 0, up ? OP_STOP : OP_START, 0, 0, body, 4);
  }
  s.link_up = up;
  return 1;
}

int noop_timer(intptr_t) { return 1; }

// The PPPoE dial's replies for the menu program come from the control's
// thread: they reach connection 0 as a message of the module to itself.
void menu_reply_sink(const uint8_t* msg, size_t len) {
  if (len < kNetCmdHeadSize) return;
  const net_cmd_head_t h = net_cmd_head_decode(msg);
  const uint32_t cb = uint32_t(std::min<size_t>(h.cbSize, len - kNetCmdHeadSize));
  communi_send(COMMUNI_MANAGE_MODULE, 0, h.cmdTag, h.param, h.operateType, h.channel, h.cmdReturnCode,
               msg + kNetCmdHeadSize, cb);
}

int module_sender(uint16_t dst, uint32_t cmdTag, uint16_t operateType) {
  return communi_send(dst, 0, cmdTag, 0, operateType, 0, 0);
}

// Steps 12-13: the launcher starts the menu program; the creation returns
// once its link is up.
void start_menu_program() {
  TcpServer& s = T();
  core::tools_exec("echo 0 0 > /proc/flcd200/pip/blend", kEchoTimeoutMs, nullptr, 0, nullptr);
  core::tools_exec("echo 18 > /proc/flcd200/pip/fb1_input", kEchoTimeoutMs, nullptr, 0, nullptr);
  const int fd = cli_conn("/tmp/osd_daemon", "/tmp/client_osd_daemon");
  if (fd < 0) {
    con_perror("error connect to osd daemon");
  } else {
    static const char kPath[] = "/bin/kivosd_8181";
    if (writen(fd, kPath, sizeof kPath - 1) != ssize_t(sizeof kPath - 1)) con_perror("send cmd to osd daemon");
    ::close(fd);
  }
  while (!s.local_connected && !s.stop) clk::sleep_ms(kLocalWaitMs);
  clk::sleep_ms(kLocalSettleMs);
  core::tools_exec("echo 255 255 > /proc/flcd200/pip/blend", kEchoTimeoutMs, nullptr, 0, nullptr);
  con_printf("osd run...\n");
}

}  // namespace

int net_communi_create(const NetServerHooks& hooks) {
  g_server = std::make_unique<TcpServer>();
  TcpServer& s = T();
  con_printf("tcpServer malloc:%x %d\n", 0u, int(sizeof(TcpServer)));
  s.hooks = hooks;
  for (Conn& c : s.conn) {
    c.sock = -1;
    c.login_timer = -1;
  }
  for (User& u : s.user) {
    u.cmd_conn = -1;
    u.beat_timer = -1;
    for (DataSlot& d : u.slots) d.connNo = -1;
  }
  // 1. The router link (communi_register).
  core::ModuleConfig cfg;
  cfg.id = COMMUNI_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_communi";
  cfg.buffer_size = kModuleMsgHeadSize + kCmdBodyMax + 1;
  cfg.invalid_tag = "Invalid msg to communi, module id %d!\n";
  cfg.bad_body = "comm Invalid msg body len %d, cbSize = %d!\n";
  s.mod = std::make_unique<CommuniLink>(cfg);
  s.mod->on_other(communi_msg_proc);
  if (s.mod->connect() != 0) con_printf("Net Module Register Failure!\n");
  core::log_set_user_name_source([](int userNo) { return user_name_of(userNo); });
  net_set_conn_closer(net_close_all_conns_now);
  net_set_menu_reply_sink(menu_reply_sink);
  net_set_module_sender(module_sender);
  mobile_set_sender([](uint16_t dst, uint32_t seq, uint32_t tag, uint16_t op, uint16_t ch, const void* body,
                       uint32_t len) { return communi_send(dst, seq, tag, 0, op, ch, 0, body, len); });
  // 2. The network section.
  cfg_net_param_t np;
  core::cfg_get_net_param(&np);
  s.pc_port = np.cmdPort;
  // 3-8 and the port mapping of 10: the network links.
  if (net_links_start() != 0) {
    con_printf("create thread pthrPPPOEserver error!\n");
    std::exit(0);
  }
  // 9. The network LED.
  s.link_up = net_link_state() > 0 ? 1 : 0;
  if (s.link_up) communi_send(PANEL_MODULE, 0, PANEL_NET_LED, 0, OP_START, 0, 0);
  // 10. The link watch, and a timer that only keeps its slot.
  const int lt = core::trSysTimerAlloc(link_state_timer, 0, kLinkStateMs);
  if (lt >= 0) {
    s.link_timer = lt;
    core::trSysTimerStart(lt, 1, 0);
  }
  core::systimer_start_once(s.noop_timer, noop_timer, 0, kNoopTimerMs);
  // 11. The server thread.
  try {
    s.thread = std::thread(NetServerModule);
  } catch (const std::system_error&) {
    con_printf("create thread pthrNetServerListen error!\n");
    return -1;
  }
  // 12-13. The menu program.
  start_menu_program();
  return 0;
}

void net_communi_stop() {
  if (!g_server) return;
  TcpServer& s = T();
  s.stop = true;
  net_set_conn_closer(nullptr);
  net_set_menu_reply_sink(nullptr);
  net_set_module_sender(nullptr);
  core::log_set_user_name_source(nullptr);
  free_timer(s.link_timer);
  free_timer(s.noop_timer);
  if (s.thread.joinable()) s.thread.join();
  mobile_set_sender(nullptr);
  mobile_ptz_reset();
  mobile_stop();
  net_links_stop();
  for (int i = 0; i < kNetConns; ++i)
    if (s.conn[i].sock >= 0) net_close_conn(i);
  if (s.mod) s.mod->stop();
  g_server.reset();
}

}  // namespace kiv::net
