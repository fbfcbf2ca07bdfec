// Which account's session makes room (session_policy.h): which network user
// a login takes and which session gives way to it, which data connection
// gives its entry up, and how the sessions of an account follow its
// deletion, its rights and its password. The command handlers that ask for
// it are in communi_manage.cpp.
#include "net/session_policy.h"

#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "net/net_server_internal.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/config_records.h"
#include "protocol/module_msg.h"

namespace kiv::net {

using namespace kiv::proto;

int session_making_room(std::span<const WayCandidate> candidates, int mine) {
  const WayCandidate* pick = nullptr;
  for (const WayCandidate& c : candidates) {
    if (c.held < mine + 2 && !c.outranked) continue;
    if (pick == nullptr || c.held > pick->held || (c.held == pick->held && c.order < pick->order)) pick = &c;
  }
  return pick == nullptr ? -1 : pick->userNo;
}

namespace {

// Rights `a` hold every right of `b` and at least one more.
bool rights_above(const std::array<uint32_t, 3>& a, const User& b) {
  bool more = false;
  for (int w = 0; w < 3; ++w) {
    const uint32_t r = b.rights[w];
    if ((a[size_t(w)] & r) != r) return false;
    more = more || a[size_t(w)] != r;
  }
  return more;
}

// Entries of user `userNo` that are data connections.
int data_entries_of(int userNo) {
  TcpServer& s = T();
  int n = 0;
  for (const DataSlot& d : s.user[userNo].slots) {
    const int cn = d.connNo;
    if (d.state && cn >= kFirstNetConn && cn < kNetConns && s.conn[cn].sock >= 0 && s.conn[cn].data) ++n;
  }
  return n;
}

// Entries held by the sessions of account `name`: their command connections
// (PC, UDP, phone) and data connections.
int entries_of_account(uint64_t name) {
  TcpServer& s = T();
  int n = 0;
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    const User& u = s.user[i];
    if (!u.in_use || u.name.load() != name) continue;
    const int cn = u.cmd_conn;
    if (cn >= kFirstNetConn && cn < kNetConns && s.conn[cn].sock >= 0) ++n;
    n += data_entries_of(i);
  }
  return n;
}

}  // namespace

// ---- who gets a network user ----------------------------------------------------------------

LoginPlace user_for_login(const cfg_user_t& acc) {
  TcpServer& s = T();
  LoginPlace place;
  for (int i = kFirstNetUser; i < kNetUsers; ++i)
    if (!s.user[i].in_use) {
      place.userNo = i;
      return place;
    }
  // Every user is taken: the sessions each account holds, PC, UDP and
  // phone alike; the longest idle first.
  const uint64_t name = account_name(acc);
  int held[kNetUsers] = {};
  int mine = 0;
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    for (int j = kFirstNetUser; j < kNetUsers; ++j) held[i] += s.user[j].name.load() == s.user[i].name.load() ? 1 : 0;
    mine += s.user[i].name.load() == name ? 1 : 0;
  }
  WayCandidate candidates[kNetUsers];
  size_t n = 0;
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    const User& v = s.user[i];
    if (v.name.load() == name) continue;
    candidates[n++] = {i, held[i], rights_above(acc.rights, v), v.active_ms};
  }
  const int victim = session_making_room(std::span<const WayCandidate>(candidates, n), mine);
  if (victim < 0) return place;
  place.userNo = victim;
  place.gives_way = true;
  place.session = s.user[victim].session;
  place.held = held[victim];
  place.mine = mine;
  return place;
}

void login_place_take(const LoginPlace& place, const cfg_user_t& acc) {
  TcpServer& s = T();
  if (!place.gives_way) return;
  User& v = s.user[place.userNo];
  // The session chosen is still the one there (nothing between the choice
  // and now ends or replaces it: one thread).
  if (!v.in_use || v.session != place.session) return;
  const int64_t idle = clk::monotonic_ms() - v.active_ms;
  con_printf("user[%d] (%s, %d of the users, idle %d s) gives its place to a login of %s (%d)\n", place.userNo,
             user_name_of(place.userNo).c_str(), place.held, int(idle / 1000),
             std::string(text_of(acc.name)).c_str(), place.mine);
  session_end(place.userNo);
}

// ---- data connections' entries ----------------------------------------------------------------

bool data_entry_free() {
  TcpServer& s = T();
  int data = 0;
  for (int i = kFirstNetConn; i < kNetConns; ++i)
    if (s.conn[i].sock >= 0 && s.conn[i].data) ++data;
  return data < kDataConnEntries;
}

bool data_entry_evict_for(int userNo, int connNo) {
  TcpServer& s = T();
  const uint64_t name = s.user[userNo].name;
  const int mine = entries_of_account(name);
  // Sessions of other accounts that hold data connections, those with the
  // most of them first.
  WayCandidate candidates[kNetUsers];
  size_t n = 0;
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    const User& v = s.user[i];
    const int data = v.in_use && v.name.load() != name ? data_entries_of(i) : 0;
    if (data > 0) candidates[n++] = {i, entries_of_account(v.name), false, -data};
  }
  const int victim = session_making_room(std::span<const WayCandidate>(candidates, n), mine);
  if (victim < 0) return false;
  // Its newest data connection (the highest slot taken) goes.
  int slot = -1;
  for (int i = 0; i < MAX_NET_CONN_PER_USER; ++i) {
    const DataSlot& d = s.user[victim].slots[i];
    const int cn = d.connNo;
    if (d.state && cn >= kFirstNetConn && cn < kNetConns && s.conn[cn].sock >= 0 && s.conn[cn].data) slot = i;
  }
  conn_printf(connNo, "user[%d] (%s, %d entries): data connection %d gives its entry to one of user[%d] (%s, %d)\n",
              victim, user_name_of(victim).c_str(), entries_of_account(s.user[victim].name), slot, userNo,
              user_name_of(userNo).c_str(), mine);
  communi_notify_data_conn(victim, OP_STOP, 0, uint16_t(slot), 0, 0, 0, kDataConnStopOne);
  clear_user_data_conn(victim, slot);
  // The slot is not taken again before the data module says that it closed
  // it: that notice would otherwise end the slot's next connection.
  s.user[victim].slots[slot].state = kDataSlotClosing;
  return true;
}

// ---- an account's sessions --------------------------------------------------------------------

void session_end(int userNo) {
  TcpServer& s = T();
  const int cn = s.user[userNo].cmd_conn;
  if (cn >= kFirstNetConn && cn < kNetConns && s.conn[cn].sock >= 0) {
    // Its client is told by the end of its connection; the logout that
    // comes with it closes the data connections of its token.
    net_close_conn(cn);
  } else {
    user_logout(userNo, cn, nullptr, false);
  }
}

namespace {

// The network sessions of account `name` end, but the one on connection
// `keep`; the one on connection `asking` (whose command is being carried
// out, its reader still on it) closes once that command is done, and takes
// nothing more meanwhile.
void account_sessions_end(uint64_t name, int keep, const char* why, int asking = -1) {
  TcpServer& s = T();
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    const User& u = s.user[i];
    const int cn = u.cmd_conn;
    if (!u.in_use || u.name.load() != name || cn == keep) continue;
    con_printf("user[%d] (%s): %s, logged out\n", i, user_name_of(i).c_str(), why);
    if (cn >= kFirstNetConn && cn == asking && s.conn[cn].sock >= 0)
      s.conn[cn].close_request = 1;
    else
      session_end(i);
  }
}

}  // namespace

void account_deleted(uint64_t name) {
  TcpServer& s = T();
  account_sessions_end(name, -1, "its account was deleted");
  if (s.user[0].in_use && s.user[0].name.load() == name) {
    con_printf("the menu program's account was deleted: it is \"default\" again\n");
    user_logout(0, 0, nullptr, false);
  }
}

void account_rights_changed(uint64_t name, const std::array<uint32_t, 3>& rights, int keep) {
  TcpServer& s = T();
  for (int i = kFirstNetUser; i < kNetUsers; ++i) {
    User& u = s.user[i];
    if (!u.in_use || u.name.load() != name) continue;
    bool lost = false;
    for (int w = 0; w < 3; ++w) lost = lost || (u.rights[w] & ~rights[size_t(w)]) != 0;
    // A session that held what was taken away may have started with it
    // what still runs (a download, a playback, an upload): it ends.
    if (lost && u.cmd_conn != keep) {
      con_printf("user[%d] (%s): rights taken away, logged out\n", i, user_name_of(i).c_str());
      session_end(i);
      continue;
    }
    for (int w = 0; w < 3; ++w) u.rights[w] = rights[size_t(w)];
  }
  User& menu = s.user[0];
  if (menu.in_use && menu.name.load() == name) {
    uint8_t b[kRightsSize];
    for (int w = 0; w < 3; ++w) {
      menu.rights[w] = rights[size_t(w)];
      put_le32(b + 4 * w, rights[size_t(w)]);
    }
    communi_push(0, COMMUNI_PUSH_LOCAL_RIGHTS, OP_START, 0, b, sizeof b);
  }
}

void account_password_changed(uint64_t name, int keep) {
  account_sessions_end(name, keep, "its password was changed");
}

void account_password_reset(uint64_t name, int asking) {
  account_sessions_end(name, -1, "its password was reset", asking);
}

}  // namespace kiv::net
