// The communication manager's own logic: logins of the menu program and of
// network users, login failures and locks, data-connection logins, the
// account commands, logouts, the router messages and the timers of the
// network side. The placement and session policy they ask (who gets a
// network user or a data entry, which session makes room, how an account's
// sessions follow it) is session_policy.h's.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "base/console.h"
#include "core/config_store.h"
#include "core/product.h"
#include "core/sysvars.h"
#include "core/systimer.h"
#include "net/net_server_internal.h"
#include "net/session_policy.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/config_records.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/panel_ptz.h"
#include "protocol/rec_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/rights.h"

namespace kiv::net {

using namespace kiv::proto;

namespace {

constexpr int kBuzzerCount = 3;
constexpr uint32_t kBuzzerWarn = 1;
constexpr uint32_t kBuzzerLock = 3;
constexpr int kAdminSlot = 0;
constexpr int kProtectedSlots = 3;

// A body's 8-byte field, padded as a login pads it.
void field8(const uint8_t* body, size_t size, size_t off, uint8_t out[8]) {
  std::memset(out, 0, 8);
  if (off < size) std::memcpy(out, body + off, std::min<size_t>(8, size - off));
  pad8(out);
}

std::string_view name_view(const uint8_t n[8]) {
  return std::string_view(reinterpret_cast<const char*>(n), strnlen(reinterpret_cast<const char*>(n), 8));
}

void rights_bytes(const cfg_user_t& a, uint8_t out[kRightsSize]) {
  for (int w = 0; w < 3; ++w) put_le32(out + 4 * w, a.rights[w]);
}

uint32_t random16() {
  uint16_t r = 0;
  while (::getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) {
  }
  return r;
}

void buzzer(uint32_t pattern) {
  uint8_t body[4];
  put_le32(body, pattern);
  communi_send(ALARM_MODULE, 0, ALARM_CMD_BUZZER, 0, OP_START, 0, 0, body, 4);
}

// ---- login ----------------------------------------------------------------------------------

void account_login(int connNo, const uint8_t* cmd, size_t len) {
  TcpServer& s = T();
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  if (h.cbSize != kLoginBodySize || len != kNetCmdHeadSize + kLoginBodySize) {
    conn_printf(connNo, "pCmd->cbSize != sizeof(ACCOUNTLOGINCONTROL)\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CBSIZE);
    return;
  }
  const uint8_t* body = cmd + kNetCmdHeadSize;
  uint8_t name[8], pass[8];
  field8(body, kLoginBodySize, 0, name);
  field8(body, kLoginBodySize, 8, pass);
  const std::string_view nm = name_view(name);
  if (nm.empty() || (nm == "default" && connNo != 0)) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_NOT_EXIST);
    return;
  }
  const int slot = core::cfg_user_find(nm);
  cfg_user_t acc;
  if (!account_get(slot, &acc)) {
    conn_printf(connNo, "user is not exist\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_NOT_EXIST);
    return;
  }
  Conn& c = s.conn[connNo];
  switch (login_password_check(slot, pass, connNo, conn_source(connNo))) {
    case PasswordVerdict::Wrong:
      communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH);
      return;
    case PasswordVerdict::Locked:
      communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_LOGIN_LOCK);
      return;
    case PasswordVerdict::Ok:
      break;
  }
  uint8_t rights[kRightsSize];
  rights_bytes(acc, rights);
  // The menu program names the right its login is for: an account without
  // it does not become the menu's user (the menu keeps the one it had).
  if (connNo == 0 && !login_right_held(h.param, acc.rights.data())) {
    communi_answer(0, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return;
  }
  if (connNo == 0) {
    User& u = s.user[0];
    user_from_account(u, acc);
    s.local_account = slot;
    communi_answer(0, cmd, 0, rights, sizeof rights);
    communi_log_event(COMMUNI_CMD_LOGIN, OP_START, 0, 0);
    return;
  }
  // A second login on one connection: the earlier user goes first.
  const int before = search_userNo_by_connNo(connNo);
  if (before >= kFirstNetUser && s.user[before].in_use) user_logout(before, connNo, cmd, false);
  const LoginPlace place = user_for_login(acc);
  if (place.userNo < 0) {
    conn_printf(connNo, "net user full\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_FULL);
    return;
  }
  const int un = place.userNo;
  // A user without its heartbeat timer would never be closed when it goes
  // quiet: without one, no login. It is had before a session gives way, so
  // that nobody is logged out for a login that does not happen.
  std::atomic<int> beat{-1};
  if (core::systimer_start_once(beat, beat_timer_proc, un, kBeatTimeoutMs) < 0) {
    con_printf("user[%d]: no timer for its heartbeat, login refused\n", un);
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_FULL);
    return;
  }
  login_place_take(place, acc);
  User& u = s.user[un];
  if (u.in_use) {
    // The session that was to give way is still there: no place.
    free_timer(beat);
    conn_printf(connNo, "net user full\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_FULL);
    return;
  }
  free_timer(u.beat_timer);
  u.beat_timer = beat.load();
  u.in_use = 1;
  free_timer(c.login_timer);
  c.logged_in = 1;
  if (c.kind == CONN_TCP) s.waiting.proved(conn_source(connNo), clk::monotonic_ms());  // (a UDP sender's is forgeable)
  const int on = 1;
  if (c.kind == CONN_TCP) ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  u.cmd_conn = connNo;
  u.peer_addr = ntohl(c.peer.sin_addr.s_addr);
  con_printf("user[%d] : ipaddr = %x\n", un, u.peer_addr);
  user_from_account(u, acc);
  con_printf("----add beat_timer = %d----\n", u.beat_timer.load());
  for (DataSlot& d : u.slots) {
    d.state = 0;
    d.connNo = -1;
    d.token = 0;
  }
  ++s.user_cnt;
  user_new_session(un);
  u.active_ms = clk::monotonic_ms();
  u.proof_failures = 0;
  // The token names the user and carries 16 random bits, so that nobody
  // joins a login by guessing its number.
  u.token = (uint32_t(un) << 16) | random16();
  uint8_t tok[4];
  put_le32(tok, u.token);
  communi_answer(connNo, cmd, 0, tok, sizeof tok);
  send_current_states(connNo);
}

// ---- data connections ---------------------------------------------------------------------

void token_answer(int connNo, const uint8_t* cmd, uint32_t status, int slot) {
  uint8_t head[packet_head_t::kSize];
  packet_head_encode(packet_head_answer(status, slot, net_cmd_head_decode(cmd).param), head);
  net_send_reply(connNo, head, sizeof head);
}

// A token refused: answered and the connection closed at once (no second
// guess on it); a guess counts against the address that sent it.
void token_refused(int connNo, const uint8_t* cmd, uint32_t status, bool counted) {
  if (counted && failure_count(kTokenAccount, conn_source(connNo), -1) == FailureCount::Locked)
    status = COMMUNI_MANAGE_ERROR_LOGIN_LOCK;
  token_answer(connNo, cmd, status, 0);
  T().conn[connNo].close_request = 1;
}

void data_conn_login(int connNo, const uint8_t* cmd, size_t len, uint32_t kind) {
  TcpServer& s = T();
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  const uint64_t source = conn_source(connNo);
  if (failure_locked(kTokenAccount, source)) {
    conn_printf(connNo, "data connection from a locked address refused\n");
    token_refused(connNo, cmd, COMMUNI_MANAGE_ERROR_LOGIN_LOCK, false);
    return;
  }
  if (h.cbSize != 4 || len != kNetCmdHeadSize + 4) {
    conn_printf(connNo, "################ token error ##################\n");
    token_refused(connNo, cmd, COMMUNI_MANAGE_ERROR_TOKEN, true);
    return;
  }
  const uint32_t token = get_le32(cmd + kNetCmdHeadSize);
  // The token's random half opens the user's session: it is not printed.
  conn_printf(connNo, "##### data connection get token = %04x.... ######\n", token >> 16);
  const uint32_t un = token >> 16;
  // Users 0 and 1 have no data connections; the token must be the one the
  // login handed out, and it is taken only from the login's own address.
  uint8_t a[4], b[4];
  put_le32(a, token);
  if (un < uint32_t(kFirstNetUser) || un >= uint32_t(kNetUsers) || !s.user[un].in_use) {
    token_refused(connNo, cmd, COMMUNI_MANAGE_ERROR_TOKEN, true);
    return;
  }
  User& u = s.user[un];
  put_le32(b, u.token);
  uint8_t diff = 0;
  for (int i = 0; i < 4; ++i) diff |= uint8_t(a[i] ^ b[i]);
  if (diff != 0 || u.token == 0 || uint32_t(source) != u.peer_addr) {
    if (diff == 0) conn_printf(connNo, "user[%d]'s token from another address refused\n", int(un));
    token_refused(connNo, cmd, COMMUNI_MANAGE_ERROR_TOKEN, true);
    return;
  }
  int slot = -1;
  for (int i = 0; i < MAX_NET_CONN_PER_USER; ++i)
    if (u.slots[i].state == 0) {
      slot = i;
      break;
    }
  if (slot < 0) {
    conn_printf(connNo, "MAX_NET_CONN_PER_USER\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_FULL);
    s.conn[connNo].close_request = 1;
    return;
  }
  if (!data_entry_free() && !data_entry_evict_for(int(un), connNo)) {
    conn_printf(connNo, "user[%d]: the data connections hold every entry they may\n", int(un));
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_FULL);
    s.conn[connNo].close_request = 1;
    return;
  }
  Conn& c = s.conn[connNo];
  DataSlot& d = u.slots[slot];
  d.state = 1;
  d.connNo = connNo;
  d.token = token;
  c.logged_in = 1;
  free_timer(c.login_timer);
  conn_printf(connNo, "########## userNo=%d, user_connNo=%d, connNo=%d ##########\n", int(un), u.cmd_conn.load(),
              connNo);
  // The answer goes out before the socket changes hands, so the data
  // module never writes before it.
  token_answer(connNo, cmd, 0, slot);
  const int sock = c.sock;
  const uint16_t protocol = c.kind == CONN_UDP ? 2 : 1;
  conn_hand_over(connNo);
  communi_notify_data_conn(int(un), OP_START, sock, uint16_t(slot), protocol, 0, 0, kind);
}

// ---- accounts ------------------------------------------------------------------------------

bool is_admin(int userNo) { return user_name_of(userNo) == "admin"; }

void proc_user_modify(int userNo, int connNo, const uint8_t* cmd, size_t len) {
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  if (h.operateType != OP_SET) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_OPERATE);
    return;
  }
  const size_t size = len - kNetCmdHeadSize;
  const uint8_t* body = cmd + kNetCmdHeadSize;
  if (size == 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  uint8_t name[8];
  field8(body, size, 0, name);
  const int slot = core::cfg_user_find(name_view(name));
  cfg_user_t acc;
  if (slot == kAdminSlot) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_ADMIN_MODIFY);
    return;
  }
  if (name_view(name).empty() || !account_get(slot, &acc) || size < cfg_user_t::kSize) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  acc.accountFlag = body[16];
  acc.client18 = {body[18], body[19]};
  for (int w = 0; w < 3; ++w) acc.rights[w] = get_le32(body + 20 + 4 * w);
  if (core::cfg_set_user(slot, acc) != 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  communi_answer(connNo, cmd, 0);
  communi_log_event(COMMUNI_CMD_USER_MODIFY, OP_SET, uint16_t(slot), userNo);
  account_rights_changed(account_name(acc), acc.rights, connNo);
}

void proc_user_list(int connNo, const uint8_t* cmd) {
  if (net_cmd_head_decode(cmd).operateType != OP_GET) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_OPERATE);
    return;
  }
  std::vector<uint8_t> body(4);
  uint32_t n = 0;
  for (int i = 0; i < kAccounts; ++i) {
    cfg_user_t a;
    if (!account_get(i, &a)) continue;
    uint8_t e[12] = {};
    std::memcpy(e, a.name.data(), 8);
    put_le32(e + 8, a.rights[0]);
    body.insert(body.end(), e, e + sizeof e);
    ++n;
  }
  put_le32(body.data(), n);
  communi_answer(connNo, cmd, 0, body.data(), body.size());
}

void proc_change_passwd(int userNo, int connNo, const uint8_t* cmd, size_t len) {
  TcpServer& s = T();
  if (net_cmd_head_decode(cmd).operateType != OP_START) {
    client_voice(connNo).printf("COMMUNI_MANAGE_ERROR_OPERATE\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_OPERATE);
    return;
  }
  const size_t size = len - kNetCmdHeadSize;
  if (size < 24) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  const uint8_t* body = cmd + kNetCmdHeadSize;
  uint8_t old_pw[8], name[8], new_pw[8], mine[8];
  field8(body, size, 0, old_pw);
  field8(body, size, 8, name);
  field8(body, size, 16, new_pw);
  User& u = s.user[userNo];
  std::memcpy(mine, u.password, 8);
  pad8(mine);
  if (!same8(old_pw, mine)) {
    client_voice(connNo).printf("COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH);
    return;
  }
  const bool own = name_view(name) == user_name_of(userNo);
  if (!own && !is_admin(userNo)) {
    client_voice(connNo).printf("COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE\n");
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return;
  }
  if (core::cfg_user_set_password(name_view(name), std::span<const uint8_t, 8>(new_pw, 8)) != 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  if (own) std::memcpy(u.password, new_pw, 8);
  communi_answer(connNo, cmd, 0);
  communi_log_event(COMMUNI_CMD_CHANGE_PASSWD, OP_START, 0, userNo);
  // Logins made with the old password end; a user who changed its own
  // keeps the session it did so from.
  account_password_changed(pack_name8(name), own ? connNo : -1);
}

void proc_user_add(int userNo, int connNo, const uint8_t* cmd, size_t len) {
  if (net_cmd_head_decode(cmd).operateType != OP_START) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_OPERATE);
    return;
  }
  const size_t size = len - kNetCmdHeadSize;
  const uint8_t* body = cmd + kNetCmdHeadSize;
  if (size == 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  if (!is_admin(userNo)) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return;
  }
  uint8_t rec[cfg_user_t::kSize] = {};
  std::memcpy(rec, body, std::min(size, cfg_user_t::kSize));
  uint8_t name[8], pass[8];
  field8(rec, sizeof rec, 0, name);
  field8(rec, sizeof rec, 8, pass);
  const int r = core::cfg_user_add(name_view(name), name_view(pass), std::span<const uint8_t, 12>(rec + 20, 12), 0,
                                   rec[16]);
  switch (r) {
    case 0:
      communi_answer(connNo, cmd, 0);
      communi_log_event(COMMUNI_CMD_USER_ADD, OP_START, 0, userNo);
      return;
    case -6:
      communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NAME_EMPTY);
      return;
    case -4:
      communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_EXIST);
      return;
    default:
      communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_ADD_FAIL);
      return;
  }
}

void proc_user_del(int userNo, int connNo, const uint8_t* cmd, size_t len) {
  if (net_cmd_head_decode(cmd).operateType != OP_START) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_OPERATE);
    return;
  }
  const size_t size = len - kNetCmdHeadSize;
  if (size == 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  if (!is_admin(userNo)) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE);
    return;
  }
  uint8_t name[8];
  field8(cmd + kNetCmdHeadSize, size, 0, name);
  const int slot = name_view(name).empty() ? -1 : core::cfg_user_find(name_view(name));
  cfg_user_t acc;
  if (!account_get(slot, &acc)) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  if (slot < kProtectedSlots || acc.builtin) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_USER_PROTECTED);
    return;
  }
  if (core::cfg_user_delete(slot) != 0) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_DEL_FAIL);
    return;
  }
  communi_answer(connNo, cmd, 0);
  communi_log_event(COMMUNI_CMD_USER_DEL, OP_START, uint16_t(slot), userNo);
  account_deleted(account_name(acc));
}

void proc_user_right(int connNo, const uint8_t* cmd, size_t len) {
  uint8_t name[8];
  field8(cmd + kNetCmdHeadSize, len - kNetCmdHeadSize, 0, name);
  cfg_user_t acc;
  const int slot = name_view(name).empty() ? -1 : core::cfg_user_find(name_view(name));
  if (!account_get(slot, &acc)) {
    // No such account: no rights to give.
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_NO_USER);
    return;
  }
  uint8_t rights[kRightsSize];
  rights_bytes(acc, rights);
  communi_answer(connNo, cmd, 0, rights, sizeof rights);
}

void proc_online_users(int connNo, const uint8_t* cmd) {
  TcpServer& s = T();
  std::vector<uint8_t> body(4);
  uint32_t n = 0;
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    const User& u = s.user[i];
    if (!u.in_use) continue;
    uint8_t e[kOnlineUserSize];
    put_le64(e, u.name.load());
    put_le32(e + 8, u.peer_addr);
    body.insert(body.end(), e, e + sizeof e);
    ++n;
  }
  put_le32(body.data(), n);
  communi_answer(connNo, cmd, 0, body.data(), body.size());
}

void proc_heartbeat(int userNo, int connNo, const uint8_t* cmd) {
  User& u = T().user[userNo];
  if (userNo >= kFirstNetUser) {
    const int t = u.beat_timer;
    if (t >= 0 && core::trSysTimerSetPeriod(t, kBeatTimeoutMs) == 1) {
      core::trSysTimerStart(t, 0, 0);
    } else if (core::systimer_start_once(u.beat_timer, beat_timer_proc, userNo, kBeatTimeoutMs) < 0) {
      // Nothing would close it when it goes quiet: it goes now.
      con_printf("user[%d]: no timer for its heartbeat, closed\n", userNo);
      T().conn[connNo].close_request = 1;
    }
  }
  communi_answer(connNo, cmd, 0);
}

// The administrator's password back to the built-in default: what an owner
// does when somebody else knows it, so every network session logged in
// with the old one ends (the one on `asking`, whose command this is, once
// that command is done; -1: the panel's held keys).
void reset_admin_password(int asking) {
  uint8_t pw[8] = {};
  const char* def = core::product_admin_password();
  std::memcpy(pw, def, std::min<size_t>(8, std::strlen(def)));
  const bool reset = core::cfg_user_set_password("admin", std::span<const uint8_t, 8>(pw, 8)) == 0;
  if (T().hooks.beep) T().hooks.beep();
  const uint8_t admin[8] = {'a', 'd', 'm', 'i', 'n', 0, 0, 0};
  if (reset) account_password_reset(pack_name8(admin), asking);
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------------

uint64_t account_name(const cfg_user_t& a) {
  uint8_t n[8] = {};
  std::memcpy(n, a.name.data(), 8);
  return pack_name8(n);
}

void user_from_account(User& u, const cfg_user_t& a) {
  u.name = account_name(a);
  std::memcpy(u.password, a.password.data(), 8);
  for (int w = 0; w < 3; ++w) u.rights[w] = a.rights[w];
}

namespace {

// The connection's own count of wrong passwords, as long as it lasts.
int conn_failures(Conn& c, int64_t now_ms) {
  if (c.failures > 0 && now_ms - c.failures_since_ms >= kFailureWindowMs) c.failures = 0;
  return c.failures;
}

}  // namespace

uint64_t conn_source(int connNo) {
  if (connNo == 0) return kMenuSource;
  if (connNo < 0 || connNo >= kNetConns) return 0;
  const Conn& c = T().conn[connNo];
  const uint64_t addr = ntohl(c.peer.sin_addr.s_addr);
  // A UDP sender's address was never confirmed: its failures count apart.
  return c.kind == CONN_UDP ? addr | kUdpSource : addr;
}

bool failure_locked(int account, uint64_t source) {
  return T().failures.locked(account, source, clk::monotonic_ms());
}

FailureCount failure_count(int account, uint64_t source, int connNo) {
  TcpServer& s = T();
  const int64_t now = clk::monotonic_ms();
  Conn* c = connNo >= 0 && connNo < kNetConns ? &s.conn[connNo] : nullptr;
  const FailureRecord acc = s.failures.record_failure(account, source, now);
  // A guess made while locked was not judged: it is no third failure.
  const bool acc_third = acc.outcome == FailureOutcome::Counted && acc.count == kBuzzerCount;
  int conn_n = 0;
  if (c) {
    // The five minutes run from the first failure.
    if (conn_failures(*c, now) == 0) c->failures_since_ms = now;
    conn_n = ++c->failures;
  }
  if (acc_third || conn_n == kBuzzerCount) {
    client_voice(connNo).printf("COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH_3TIMES\n");
    buzzer(kBuzzerWarn);
  }
  if (acc.locked() || conn_n >= kLockCount) {
    client_voice(connNo).printf("COMMUNI_MANAGE_ERROR_LOGIN_LOCK\n");
    buzzer(kBuzzerLock);
    return FailureCount::Locked;
  }
  return FailureCount::Counted;
}

void failures_expire() {
  TcpServer& s = T();
  const int64_t now = clk::monotonic_ms();
  s.failures.expire(now, [](int account) { con_printf("account[%d] UnmatchTimeout\n", account); });
  for (int i = 0; i < kNetConns; ++i) {
    Conn& c = s.conn[i];
    if (c.failures > 0 && conn_failures(c, now) == 0) con_printf("conn[%d] UnmatchTimeout\n", i);
  }
}

PasswordVerdict login_password_check(int slot, const uint8_t pass[8], int connNo, uint64_t source) {
  TcpServer& s = T();
  cfg_user_t acc;
  if (!account_get(slot, &acc)) return PasswordVerdict::Wrong;
  Conn* c = connNo >= 0 && connNo < kNetConns ? &s.conn[connNo] : nullptr;
  uint8_t stored[8];
  std::memcpy(stored, acc.password.data(), 8);
  pad8(stored);
  const bool same = same8(stored, pass);
  std::memset(stored, 0, sizeof stored);
  if (!same)
    return failure_count(slot, source, connNo) == FailureCount::Locked ? PasswordVerdict::Locked
                                                                      : PasswordVerdict::Wrong;
  if (failure_locked(slot, source) || (c && conn_failures(*c, clk::monotonic_ms()) >= kLockCount)) {
    client_voice(connNo).printf("COMMUNI_MANAGE_ERROR_LOGIN_LOCK\n");
    buzzer(kBuzzerLock);
    return PasswordVerdict::Locked;
  }
  s.failures.clear(slot, source);
  if (c) c->failures = 0;
  return PasswordVerdict::Ok;
}

bool same8(const uint8_t* a, const uint8_t* b) {
  uint8_t d = 0;
  for (int i = 0; i < 8; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

void pad8(uint8_t* f) {
  bool end = false;
  for (int i = 0; i < 8; ++i) {
    if (end) f[i] = 0;
    if (f[i] == 0) end = true;
  }
}

void communi_log_event(uint32_t param, uint16_t operateType, uint16_t channel, int userNo) {
  communi_send(LOG_MANAGE_MODULE, uint32_t(userNo) << 16, LOG_CMD_ADD, param, operateType, channel, 0);
}

void local_user_default() {
  TcpServer& s = T();
  const int slot = core::cfg_user_find("default");
  cfg_user_t def;
  User& u = s.user[0];
  if (account_get(slot, &def)) {
    user_from_account(u, def);
  } else {
    uint8_t n[8] = {'d', 'e', 'f', 'a', 'u', 'l', 't', 0};
    u.name = pack_name8(n);
    std::memset(u.password, 0, 8);
    for (auto& r : u.rights) r = 0;
  }
  s.local_account = slot;
}

// ---- commands of a connection ----------------------------------------------------------------

void communi_unlogged_cmd(int connNo, const uint8_t* cmd, size_t len) {
  const uint32_t tag = get_le32(cmd);
  if (tag == COMMUNI_CMD_LOGIN) {
    account_login(connNo, cmd, len);
  } else if (tag == COMMUNI_CMD_PREVIEW_CONN && connNo != 0) {
    data_conn_login(connNo, cmd, len, 1);
  } else if (tag == COMMUNI_CMD_DATA_CONN && connNo != 0) {
    data_conn_login(connNo, cmd, len, 2);
  }
}

void communi_cmd_dispatch(int userNo, int connNo, const uint8_t* cmd, size_t len) {
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  switch (h.cmdTag) {
    case COMMUNI_CMD_USER_MODIFY:
      proc_user_modify(userNo, connNo, cmd, len);
      return;
    case COMMUNI_CMD_LOGIN:
      account_login(connNo, cmd, len);
      return;
    case COMMUNI_CMD_LOGOUT:
      user_logout(userNo, connNo, cmd, true);
      return;
    case COMMUNI_CMD_USER_LIST:
      proc_user_list(connNo, cmd);
      return;
    case COMMUNI_CMD_CHANGE_PASSWD:
      proc_change_passwd(userNo, connNo, cmd, len);
      return;
    case COMMUNI_CMD_USER_ADD:
      proc_user_add(userNo, connNo, cmd, len);
      return;
    case COMMUNI_CMD_USER_DEL:
      proc_user_del(userNo, connNo, cmd, len);
      return;
    case COMMUNI_CMD_USER_RIGHT:
      proc_user_right(connNo, cmd, len);
      return;
    case COMMUNI_CMD_ONLINE_USERS:
      proc_online_users(connNo, cmd);
      return;
    case COMMUNI_CMD_HEARTBEAT:
      proc_heartbeat(userNo, connNo, cmd);
      return;
    case COMMUNI_CMD_RESET_ADMIN:
      reset_admin_password(connNo);
      return;
    case COMMUNI_CMD_NET_ENABLE:
      // The menu program's switch of the network (the server takes it from
      // its link only).
      T().net_disabled = h.operateType == OP_START ? 1 : 0;
      return;
    case REINITIALIZE_OSD:
      con_printf("##### recv -----REINITIALIZE_OSD--%d----\n", int(h.operateType));
      if (T().hooks.reinit_osd) T().hooks.reinit_osd();
      return;
    default:
      return;
  }
}

void user_logout(int userNo, int connNo, const uint8_t* req, bool answer) {
  TcpServer& s = T();
  if (userNo == 0) {
    // The menu program becomes "default" again.
    const int before = s.local_account;
    local_user_default();
    uint8_t rights[kRightsSize];
    for (int w = 0; w < 3; ++w) put_le32(rights + 4 * w, s.user[0].rights[w]);
    communi_push(0, COMMUNI_PUSH_LOCAL_RIGHTS, OP_START, 0, rights, sizeof rights);
    communi_log_event(COMMUNI_CMD_LOGOUT, OP_START, uint16_t(before < 0 ? 0 : before), 0);
    return;
  }
  if (userNo < kFirstNetUser || userNo >= kNetUsers) return;
  User& u = s.user[userNo];
  if (!u.in_use) return;
  con_printf("----del beat_timer = %d----\n", u.beat_timer.load());
  free_timer(u.beat_timer);
  for (int i = 0; i < MAX_NET_CONN_PER_USER; ++i) {
    if (u.slots[i].state == 0) continue;
    communi_notify_data_conn(userNo, OP_STOP, 0, uint16_t(i), 0, 0, 0, 0);
    clear_user_data_conn(userNo, i);
  }
  if (answer) communi_answer(connNo, req, 0);
  --s.user_cnt;
  u.in_use = 0;
  u.cmd_conn = -1;
  u.token = 0;
  u.session = 0;
  u.name = 0;
  std::memset(u.password, 0, sizeof u.password);
  for (auto& r : u.rights) r = 0;
  // The command connection stays open, logged out.
  conn_logged_out(connNo);
}

bool udp_command_proven(int userNo, int connNo, const uint8_t* cmd, size_t len) {
  const net_cmd_head_t h = net_cmd_head_decode(cmd);
  if (len < kNetCmdHeadSize) return false;
  // A PTZ command is judged by the frame it puts on the line, which the
  // channel's camera protocol decides.
  cfg_ptz_t ptz{};
  if (h.cmdTag == PTZ_CMD_CONTROL && h.channel < kChannelCount) core::cfg_get_ptz(h.channel, &ptz);
  if (!cmd_guarded_on_udp(h.cmdTag, h.operateType, cmd + kNetCmdHeadSize, len - kNetCmdHeadSize, ptz.protocol))
    return true;
  User& u = T().user[userNo];
  if (u.proof_failures >= kLockCount) {
    communi_answer(connNo, cmd, COMMUNI_MANAGE_ERROR_LOGIN_LOCK);
    return false;
  }
  // The token's random half is the secret: compared without a shortcut.
  uint8_t a[4], b[4];
  put_le32(a, h.param);
  put_le32(b, u.token);
  uint8_t diff = 0;
  for (int i = 0; i < 4; ++i) diff |= uint8_t(a[i] ^ b[i]);
  if (diff == 0 && u.token != 0) return true;
  // Somebody who never saw the login's answer guesses, or a client that
  // does not know the rule: a few tries a login, then none.
  ++u.proof_failures;
  client_voice(connNo).printf("user[%d]: UDP command %x without its session's token refused (%d)\n", userNo,
                              h.cmdTag, u.proof_failures);
  communi_answer(connNo, cmd,
                 u.proof_failures >= kLockCount ? COMMUNI_MANAGE_ERROR_LOGIN_LOCK : COMMUNI_MANAGE_ERROR_TOKEN);
  return false;
}

void user_new_session(int userNo) {
  TcpServer& s = T();
  if (++s.sessions == 0) ++s.sessions;  // 0 names no login
  s.user[userNo].session = s.sessions;
  s.backlog.clear(userNo);
}

void clear_user_data_conn(int userNo, int slot) {
  TcpServer& s = T();
  DataSlot& d = s.user[userNo].slots[slot];
  const int cn = d.connNo;
  if (cn >= 0 && cn < kNetConns && s.conn[cn].sock >= 0 && s.conn[cn].data) {
    conn_printf(cn, "clear user[%d] user_conn[%d], conn[%d]\n", userNo, slot, cn);
    Conn& c = s.conn[cn];
    // The socket is the data module's; the entry is only freed.
    c.sock = -1;
    (void)c.fd.release();
    c.data = 0;
    c.logged_in = 0;
    c.close_request = 0;
    --s.conn_cnt;
  }
  d.state = 0;
  d.token = 0;
  d.connNo = -1;
}

void send_current_states(int connNo) {
  TcpServer& s = T();
  if (core::sys_ready) {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      const int k = core::rec_cur_type[ch];
      if (k < 0) continue;
      if (connNo == 0) {
        communi_push(0, COMMUNI_CMD_RECORDING, OP_START, uint16_t(ch));
      } else {
        uint8_t b[4];
        put_le32(b, uint32_t(k + 1));
        communi_push(connNo, COMMUNI_CMD_CUR_RECORD, OP_START, uint16_t(ch), b, 4);
      }
    }
  }
  for (int ch = 0; ch < kChannelCount; ++ch) {
    for (int kind = 0; kind < kAlarmKinds; ++kind)
      if (s.alarm_cache[kind][ch]) communi_push(connNo, COMMUNI_CMD_ALARM_IN + uint32_t(kind), OP_START, uint16_t(ch));
    if (s.screen_output[ch]) communi_push(connNo, COMMUNI_CMD_SCREEN_OUTPUT, OP_START, uint16_t(ch));
  }
}

// ---- router messages ---------------------------------------------------------------------

namespace {

void to_network_users(const uint8_t* msg, size_t len) {
  TcpServer& s = T();
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    const User& u = s.user[i];
    if (!u.in_use) continue;
    const int cn = u.cmd_conn;
    if (cn < 0 || cn >= kNetConns || s.conn[cn].kind == CONN_MOBILE) continue;
    net_send_reply(cn, msg, len);
  }
}

}  // namespace

void communi_msg_proc(const core::ModuleMsg& m) {
  TcpServer& s = T();
  const net_cmd_head_t& h = m.head.cmd;
  std::vector<uint8_t> out(kNetCmdHeadSize + m.size);
  net_cmd_head_encode(h, out.data());
  if (m.size) std::memcpy(out.data() + kNetCmdHeadSize, m.body, m.size);
  const int userNo = int(m.head.seq >> 16);
  switch (h.cmdTag) {
    case MAIN_CMD_REGISTER:
      return;
    case AVCODEC_CMD_DATA_CONN: {
      // The network data module's notices: a data connection it closed, or
      // a hand-over it could not take. They name the login (param) they
      // belong to; one of an earlier login of the same user changes nothing.
      const int slot = h.channel;
      if (userNo < kFirstNetUser || userNo >= kNetUsers || slot >= MAX_NET_CONN_PER_USER || h.operateType != OP_REPLY)
        return;
      User& u = s.user[userNo];
      const bool current = u.in_use && h.param != 0 && h.param == u.session;
      if (h.cmdReturnCode == MAIN_ERROR_NO_MODULE) {
        // Our own hand-over came back (no network data module): nobody
        // took the socket, which is closed here, where it would otherwise
        // be lost.
        if (m.size < kDataConnNoticeSize || get_le16(m.body) == 0) return;
        const int sock = int(get_le32(m.body + 8));
        if (sock <= 2 || mobile_hand_over_lost(userNo, sock, current)) return;
        if (current && u.slots[slot].state) clear_user_data_conn(userNo, slot);
        ::close(sock);
        return;
      }
      if (!current || !u.slots[slot].state) {
        client_voice(u.slots[slot].connNo).printf("xxxxxget DATA_CONN_MODE return, userNo=%d, user_conn=%d\n", userNo,
                                                  slot);
        return;
      }
      if (h.cmdReturnCode != 0)
        client_voice(u.slots[slot].connNo).printf("user[%d] data connection %d not taken\n", userNo, slot);
      if (mobile_data_conn_notice(userNo)) return;
      clear_user_data_conn(userNo, slot);
      return;
    }
    case COMMUNI_CMD_NET_ENABLE:
      if (h.operateType == OP_START) s.net_disabled = 1;
      if (h.operateType == OP_STOP) s.net_disabled = 0;
      return;
    case COMMUNI_CMD_RESET_ADMIN:
      if (h.operateType != OP_REPLY) reset_admin_password(-1);
      return;
    case COMMUNI_CMD_CUR_RECORD:
      if (m.size >= 4) put_le32(out.data() + kNetCmdHeadSize, get_le32(m.body) + 1);
      to_network_users(out.data(), out.size());
      return;
    default:
      break;
  }
  if (userNo == kConnInternal) return;
  if (userNo >= kNetUsers) {
    con_printf("userNo is error\n");
    return;
  }
  // An answer (or a return of the router) takes a command off the user's
  // way to the modules; its module's own answer also those that went to it
  // before.
  if (h.operateType == OP_REPLY)
    s.backlog.answered(userNo, uint16_t(m.head.seq), h.cmdTag,
                       m.head.srcModule == cmd_module(h.cmdTag) && h.cmdReturnCode != MAIN_ERROR_NO_MODULE,
                       clk::monotonic_ms());
  const int cn = s.user[userNo].cmd_conn;
  if (cn >= 0 && cn < kNetConns && s.conn[cn].kind != CONN_MOBILE && s.user[userNo].in_use)
    net_send_reply(cn, out.data(), out.size());
  if (h.cmdTag == COMMUNI_CMD_SCREEN_OUTPUT && h.channel < kChannelCount)
    s.screen_output[h.channel] = h.operateType == OP_START ? 1 : 0;
  if (h.cmdTag >= COMMUNI_CMD_ALARM_IN && h.cmdTag <= COMMUNI_CMD_ALARM_MOTION && h.channel < kChannelCount) {
    s.alarm_cache[h.cmdTag - COMMUNI_CMD_ALARM_IN][h.channel] = h.operateType == OP_START ? 1 : 0;
    to_network_users(out.data(), out.size());
  }
}

// ---- timers ---------------------------------------------------------------------------------

int conn_timeout(intptr_t connNo) {
  // Its line ("conn[%d] timeout") is printed as it closes, through its
  // voice, on the server's thread.
  Conn& c = T().conn[connNo];
  c.login_timer = -1;
  c.close_request = kCloseTimedOut;
  return 0;
}

int beat_timer_proc(intptr_t userNo) {
  con_printf("----beat_timer_proc, uid=%d----\n", int(userNo));
  TcpServer& s = T();
  User& u = s.user[userNo];
  u.beat_timer = -1;
  const int cn = u.cmd_conn;
  if (cn >= 0 && cn < kNetConns) s.conn[cn].close_request = 1;
  return 0;
}

}  // namespace kiv::net
