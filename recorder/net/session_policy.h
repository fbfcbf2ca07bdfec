// Who gives way when the network server is full: the one rule that keeps
// one account from holding every place, for the network users (logins) and
// the data connections' entries alike. The server's placement and session
// policy that applies it (session_policy.cpp) is declared with the server's
// other parts in net_server_internal.h.
#pragma once

#include <cstdint>
#include <span>

namespace kiv::net {

// A session of another account that might give way to a newcomer.
struct WayCandidate {
  int userNo = -1;
  int held = 0;            // what its account holds (sessions, or entries)
  bool outranked = false;  // it gives way whatever its account holds
  int64_t order = 0;       // of those alike, the lower goes first
};

// The account-fairness rule: a session gives way to a newcomer whose
// account holds `mine` when its own account holds at least two more, or
// when it is outranked; of those, one of the account that holds the most
// goes first, of those alike the lowest `order`. The candidate's userNo,
// -1 when none gives way.
int who_gives_way(std::span<const WayCandidate> candidates, int mine);

}  // namespace kiv::net
