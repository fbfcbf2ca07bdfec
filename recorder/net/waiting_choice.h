// Which waiting client is closed: when a server's table of clients that
// wait for their first word (a PC or UDP client's login, a phone's login
// message, an RTSP player's first request) is full and another client
// comes, the one that gives its place up. The one home of the rule for the
// PC table, the phone's waiting list and the RTSP table. (Which account's
// session makes room for a login is another rule: session_policy.h.)
//
// 1. A source (an address; the network server takes all UDP senders
//    together for one, since anybody may send a datagram in any address's
//    name) that has shown lately that it is genuine (`proved`: a PC or
//    phone login that succeeded, an RTSP PLAY) never gives way while a
//    source that has not holds a waiting client, as long as it holds no
//    more than its share (kProvenShare waiting clients): a client that
//    logged in before gets back in, whatever the flood, while a flood from
//    an address that logged in once is a flood like any other beyond its
//    share, and pushes out its own.
// 2. Of the others, the source that holds the most waiting clients gives
//    one up: one address's flood pushes out its own connections.
// 3. Of sources that hold as many, the one that opened the most
//    connections lately before its newest: each connection counts one
//    when it comes, and what a source opened halves every kHalfLifeMs;
//    the connection that is waiting does not count for its own source. A
//    flood spread over many addresses comes from each of them again and
//    again, while a client whose first word is on its way opened nothing
//    before it: the flood's connections give way, not it, however many
//    addresses the flood has.
// 4. Of sources that opened as much, the one whose network (the 256
//    addresses around it) opened the most lately before its newest: a
//    flood of addresses that each come once has opened as little before
//    as a client, but it is mostly of a few networks, which come again
//    and again.
// 5. Of the source chosen, the client that has waited longest gives way;
//    so it does of sources alike (each opened nothing before, nor did
//    their networks): a newcomer never pushes out the client that came
//    just before it, whose first word is the nearest.
//
// What sources and their networks opened is kept in a fixed table of
// counts (kRows rows of kCells, each row with a hash of its own, keyed at
// random so that nobody can choose addresses that share a client's
// counts): a key's count is the least of its cells. Nothing is ever
// forgotten to make room, so a flood of new addresses cannot wipe out what
// was learnt of the old ones; addresses that share a cell in every row
// only count a little high. The sources that proved themselves are kept by
// their exact address (a flood proves nothing).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::net {

class WaitingChoice {
 public:
  static constexpr int64_t kHalfLifeMs = 10000;
  static constexpr size_t kRows = 4;
  static constexpr size_t kCells = 8192;  // a row's; a power of two
  // How long a source that proved itself counts as genuine, and how many
  // are kept (beyond them, the one that proved itself longest ago goes).
  static constexpr int64_t kProvenMs = 24LL * 3600 * 1000;
  static constexpr size_t kProvenKept = 64;
  // The waiting clients a proof shields: a source that holds more gives
  // way as one that never proved itself.
  static constexpr size_t kProvenShare = 2;

  WaitingChoice();  // keyed at random
  explicit WaitingChoice(uint64_t key);

  // A connection of `source` came (whether it gets a place or not).
  void came(uint64_t source, int64_t now_ms);
  // `source` showed it is genuine (a login that succeeded, a PLAY).
  void proved(uint64_t source, int64_t now_ms);
  bool proven(uint64_t source, int64_t now_ms) const;
  // What `source` opened lately, at `now_ms`, its newest connection
  // included.
  double opened(uint64_t source, int64_t now_ms) const;
  // What `source` opened lately before its newest connection.
  double opened_before(uint64_t source, int64_t now_ms) const;
  // The key under which the network around `source` counts what it opened
  // (opened, opened_before).
  static uint64_t network_of(uint64_t source);
  // Of the waiting clients, listed oldest first by their source, the index
  // of the one that is closed for a newcomer; 0 for an empty list.
  size_t closed_first(const std::vector<uint64_t>& sources_oldest_first, int64_t now_ms) const;

 private:
  static constexpr int64_t kTickMs = 16;  // a cell's time
  static constexpr uint64_t kNetworkMark = uint64_t(1) << 48;  // no source's
  struct Cell {
    float count = 0;  // at `at`, the newest connection (one) included
    uint32_t at = 0;  // in ticks
  };
  static uint32_t tick_of(int64_t now_ms);
  size_t cell_of(size_t row, uint64_t source) const;
  static double decayed(double count, uint32_t at, int64_t now_ms);

  uint64_t key_;
  std::vector<Cell> cells_;  // kRows x kCells
  struct Proof {
    uint64_t source = 0;
    int64_t at_ms = 0;
    bool used = false;
  };
  std::array<Proof, kProvenKept> proofs_{};
};

}  // namespace kiv::net
