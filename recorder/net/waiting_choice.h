// Who gives way when a server's table of clients that wait for their first
// word (a PC or UDP client's login, a phone's login message, an RTSP
// player's first request) is full and another client comes: the one home of
// the rule for the PC table, the phone's waiting list and the RTSP table.
//
// 1. The source (an address; the network server takes all UDP senders
//    together for one, since anybody may send a datagram in any address's
//    name) that holds the most waiting clients gives one up: one address's
//    flood pushes out its own connections.
// 2. Of sources that hold as many, the one that opened the most
//    connections lately before its newest: each connection counts one
//    when it comes, and what a source opened halves every kHalfLifeMs;
//    the connection that is waiting does not count for its own source. A
//    flood spread over many addresses comes from each of them again and
//    again, while a client whose first word is on its way opened nothing
//    before it: the flood's connections give way, not it, however many
//    addresses the flood has (up to the kSourcesKept remembered).
// 3. Of the source chosen, the client that has waited longest gives way;
//    so it does of sources alike (each opened nothing before, as a flood
//    of addresses that come once each): a newcomer never pushes out the
//    client that came just before it, whose first word is the nearest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kiv::net {

class WaitingChoice {
 public:
  static constexpr int64_t kHalfLifeMs = 10000;
  // Sources remembered; beyond them, those that opened the least lately are
  // forgotten (a forgotten source counts as one that opened nothing).
  static constexpr size_t kSourcesKept = 1024;

  // A connection of `source` came (whether it gets a place or not).
  void came(uint64_t source, int64_t now_ms);
  // What `source` opened lately, at `now_ms`, its newest connection
  // included.
  double opened(uint64_t source, int64_t now_ms) const;
  // What `source` opened lately before its newest connection.
  double opened_before(uint64_t source, int64_t now_ms) const;
  // Of the waiting clients, listed oldest first by their source, the index
  // of the one that gives way; 0 for an empty list.
  size_t giving_way(const std::vector<uint64_t>& sources_oldest_first, int64_t now_ms) const;

 private:
  struct Seen {
    double count;   // at at_ms, the newest connection included
    int64_t at_ms;  // when the newest came
  };
  static double decayed(const Seen& s, int64_t now_ms);
  void forget_some(int64_t now_ms);

  std::unordered_map<uint64_t, Seen> seen_;
};

}  // namespace kiv::net
