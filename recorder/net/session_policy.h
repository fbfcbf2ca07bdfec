// Which account's session makes room: the network server's placement and
// session policy (session_policy.cpp). When every network user is taken, a
// login takes the place of a session that has to give way, and when the
// data connections hold every entry they may, a new one takes the entry of
// another account's; both follow the one account-fairness rule
// (session_making_room), which keeps one account from holding every place.
// How an account's running sessions follow its deletion, its rights and
// its password is here too. (Which waiting connection is closed for a new
// client is another rule: waiting_choice.h.)
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/config_records.h"

namespace kiv::net {

// A session of another account that might make room for a newcomer.
struct WayCandidate {
  int userNo = -1;
  int held = 0;            // what its account holds (sessions, or entries)
  bool outranked = false;  // it gives way whatever its account holds
  int64_t order = 0;       // of those alike, the lower goes first
};

// The account-fairness rule: a session makes room for a newcomer whose
// account holds `mine` when its own account holds at least two more, or
// when it is outranked; of those, one of the account that holds the most
// goes first, of those alike the lowest `order`. The candidate's userNo,
// -1 when none has to.
int session_making_room(std::span<const WayCandidate> candidates, int mine);

// The network user (2-9) a login of account `acc` takes: a free one, else
// the place of a session that has to give way; userNo -1 when none has to.
// A session gives way to a login of another account that holds at least
// two fewer sessions (PC, UDP and phone together), or whose rights include
// every right of it and more; of those, one of the account that holds the
// most, the longest idle first. So one account never keeps another out by
// holding every user, and an account's last session goes only to a login
// with more rights (never the administrator's). Nothing is changed here:
// the login takes the place (login_place_take) once nothing more of it can
// fail, so that nobody is logged out for a login that does not happen.
struct LoginPlace {
  int userNo = -1;
  bool gives_way = false;  // the user is another's session, to be ended
  uint32_t session = 0;    // that session's number
  int held = 0;            // sessions of its account, of the login's own
  int mine = 0;
};
LoginPlace user_for_login(const proto::cfg_user_t& acc);
// The session that gives way to the login (if any) ends: its connection is
// closed (its data connections with it).
void login_place_take(const LoginPlace& place, const proto::cfg_user_t& acc);
// Network user `userNo` (2-9) is logged out and its connection closed, which
// tells its client; the logout closes the data connections of its token.
void session_end(int userNo);
// The account's sessions follow a change of it: every session of a
// deleted account ends (the menu program's becomes "default"); rights
// taken away end the network sessions that held them (but the one on
// connection `keep`, the change's own), other rights changes apply at once
// to every session, the menu program's too (pushed to it); a new password
// ends the network sessions of the account but the one on `keep` (the
// change's own, when a user changes its own password; -1 otherwise).
void account_deleted(uint64_t name);
void account_rights_changed(uint64_t name, const std::array<uint32_t, 3>& rights, int keep);
void account_password_changed(uint64_t name, int keep);
// The administrator's password was reset to the default (the owner's way
// back when somebody else knows it): every network session of the account
// ends, the one on connection `asking` too (the reset's own, -1 for none),
// which closes once the command it is carrying out is done and takes
// nothing more meanwhile.
void account_password_reset(uint64_t name, int asking);
// The data connections of all users together hold at most kDataConnEntries
// entries, so that a login always finds one: whether one is free now.
bool data_entry_free();
// At that bound a data connection of another account gives its entry up to
// a new data connection (`connNo`) of user `userNo`: the newest of the
// account that holds the most entries (command and data connections
// together), when it holds at least two more than the new connection's own
// (session_making_room). So one account's data connections keep neither the
// logins nor another account's live views out. True: one gave its entry
// up (its slot stays closing until the data module closed it).
bool data_entry_evict_for(int userNo, int connNo);

}  // namespace kiv::net
