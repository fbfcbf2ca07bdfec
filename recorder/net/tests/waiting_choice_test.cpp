// Which waiting client is closed for a new one: never one of a source that
// proved itself lately (within its share of places) while another's waits;
// the source holding the most;
// of sources holding as many, the one that opened the most lately before
// the connection that waits (a flood spread over many addresses comes from
// each again and again); then the one whose network opened the most; of
// the one chosen, or of sources alike, the longest waiting. What sources
// opened is not forgotten for new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/login_failures.h"
#include "net/waiting_choice.h"

using namespace kiv::net;

namespace {

constexpr uint64_t A = 0x7f000001, B = 0x7f000002, C = 0x7f000003, U = kUdpSource;
// The hashes' key where what is counted is compared across many addresses:
// with a key drawn at random, one address in a few thousand shares a cell
// in every row with a flood's and counts as high.
constexpr uint64_t kKey = 0x6b69765f77616974;

}  // namespace

TEST(WaitingChoice, TheSourceHoldingTheMostGivesUpItsLongestWaiting) {
  // Each source opened what it holds, at one moment: only what they hold
  // tells them apart, and then the longest waiting.
  struct Case {
    std::vector<uint64_t> oldest_first;
    size_t gives_way;
  };
  const Case cases[] = {
      {{A}, 0},
      // A flood of B's behind A's late login: B's oldest, never A.
      {{A, B, B, B, B}, 1},
      {{B, A, B, C, B}, 0},
      {{A, C, B, B, C, B}, 2},
      // As many each, alike to the last: the longest waiting gives way.
      {{A, B, C}, 0},
      {{C, B, B, C, A}, 0},
      {{A, B, C, C, B}, 1},
      // UDP senders together are one source.
      {{A, U, U, A, U}, 1},
  };
  for (const Case& c : cases) {
    WaitingChoice w;
    for (uint64_t s : c.oldest_first) w.came(s, 1000);
    EXPECT_EQ(w.closed_first(c.oldest_first, 1000), c.gives_way) << c.oldest_first.size();
  }
}

TEST(WaitingChoice, AFloodSpreadOverManyAddressesGivesWayBeforeALateClient) {
  // 200 addresses open connections, 300 a second, for five seconds; the
  // table (16 places, as the phone's waiting list) holds some of them, each
  // address one or none.
  WaitingChoice w;
  int64_t now = 0;
  auto flood_address = [](int i) { return uint64_t(0x7f090000 + i % 200); };
  std::vector<uint64_t> table;
  int k = 0;
  for (; now < 5000; now += 10) {
    for (int j = 0; j < 3; ++j, ++k) {
      w.came(flood_address(k), now);
      if (table.size() == 16) table.erase(table.begin() + ptrdiff_t(w.closed_first(table, now)));
      table.push_back(flood_address(k));
    }
  }
  // A client of another address comes; during the 100 ms before its login
  // the flood brings 30 more: none of them takes its place.
  const uint64_t late = 0x7f080001;
  w.came(late, now);
  table.erase(table.begin() + ptrdiff_t(w.closed_first(table, now)));
  table.push_back(late);
  for (int end = int(now) + 100; now < end; now += 10) {
    for (int j = 0; j < 3; ++j, ++k) {
      w.came(flood_address(k), now);
      const size_t out = w.closed_first(table, now);
      ASSERT_NE(table[out], late) << "at " << now;
      table.erase(table.begin() + ptrdiff_t(out));
      table.push_back(flood_address(k));
    }
  }
  // What it opened fades: ten seconds on, half of it.
  EXPECT_NEAR(w.opened(late, now - 100 + WaitingChoice::kHalfLifeMs), 0.5, 1e-3);
}

TEST(WaitingChoice, AFloodOfAddressesThatComeOnceEachLetsTheClientBeforeItsNextWaitStayLongest) {
  // 1,000 addresses, each opening one connection, 200 a second, into a
  // table of 77, each address of a network of its own: nothing tells their
  // connections from a client's but the time. The client that came last
  // before them waits the longest before it gives way: as many of the
  // flood's as the table holds come first.
  WaitingChoice w;
  int64_t now = 0;
  std::vector<uint64_t> table;
  uint64_t next = 0x0a000001;
  auto flood_one = [&] {
    w.came(next, now);
    if (table.size() == 77) table.erase(table.begin() + ptrdiff_t(w.closed_first(table, now)));
    table.push_back(next);
    next += 0x100;
    now += 5;
  };
  for (int i = 0; i < 300; ++i) flood_one();
  const uint64_t late = 0x7f080001;
  w.came(late, now);
  table.erase(table.begin() + ptrdiff_t(w.closed_first(table, now)));
  table.push_back(late);
  for (int i = 0; i < 76; ++i) {
    flood_one();
    ASSERT_NE(std::find(table.begin(), table.end(), late), table.end()) << "after " << i + 1;
  }
}

namespace {

// A table of `places` waiting clients (as the network server keeps them,
// oldest first) under a flood: each connection comes, and with the table
// full one gives way to it.
struct Table {
  WaitingChoice& w;
  size_t places;
  std::vector<uint64_t> waiting;
  // One connection of `source` at `now`; the source of the one that gave
  // way (0: none did).
  uint64_t comes(uint64_t source, int64_t now) {
    w.came(source, now);
    uint64_t out = 0;
    if (waiting.size() == places) {
      const size_t i = w.closed_first(waiting, now);
      out = waiting[i];
      waiting.erase(waiting.begin() + ptrdiff_t(i));
    }
    waiting.push_back(source);
    return out;
  }
  // `rate` connections a second from `n` addresses from `first` on, in
  // turn (the k-th next), from `now` for `ms`; returns the time after.
  int64_t flood(uint64_t first, int n, int rate, int64_t now, int64_t ms, int& k) {
    for (const int64_t end = now + ms; now < end; now += 10)
      for (int j = 0; j < rate / 100; ++j, ++k) comes(first + uint64_t(k % n), now);
    return now;
  }
  bool holds(uint64_t source) const { return std::find(waiting.begin(), waiting.end(), source) != waiting.end(); }
};

}  // namespace

TEST(WaitingChoice, AProvenSourceKeepsItsShareAndNoMore) {
  // (proven, oldest first, gives way): a proven source that holds no more
  // than its share gives way only when every waiting client is such a
  // source's, by the rules among them; beyond its share it gives way as
  // any other.
  struct Case {
    std::vector<uint64_t> proven;
    std::vector<uint64_t> oldest_first;
    size_t gives_way;
  };
  static_assert(WaitingChoice::kProvenShare == 2);
  const Case cases[] = {
      // A holds the most and opened the most, and came first: B goes.
      {{A}, {A, A, B}, 2},
      {{A}, {A, B, A, C}, 1},
      // Beyond its share A holds the most: its longest waiting goes.
      {{A}, {A, A, A, B}, 0},
      {{A}, {B, A, C, A, A}, 1},
      {{A, B}, {A, B, B, C}, 3},
      // All proven: the rules among them (the most held, then the most
      // opened before: A).
      {{A, B}, {A, B, B}, 1},
      {{A, B, C}, {C, A, B}, 1},
  };
  for (const Case& c : cases) {
    WaitingChoice w;
    // A came many times before (a client that reconnects); the rest once.
    for (int i = 0; i < 20; ++i) w.came(A, 900);
    for (uint64_t s : c.oldest_first) w.came(s, 1000);
    for (uint64_t s : c.proven) w.proved(s, 500);
    EXPECT_EQ(w.closed_first(c.oldest_first, 1000), c.gives_way) << c.oldest_first.size();
  }
  // A proof lasts kProvenMs.
  WaitingChoice w;
  w.proved(A, 1000);
  EXPECT_TRUE(w.proven(A, 1000 + WaitingChoice::kProvenMs - 1));
  EXPECT_FALSE(w.proven(A, 1000 + WaitingChoice::kProvenMs));
  EXPECT_FALSE(w.proven(B, 1000));
  w.proved(A, 1000 + WaitingChoice::kProvenMs);
  EXPECT_TRUE(w.proven(A, 1000 + WaitingChoice::kProvenMs));
}

TEST(WaitingChoice, AClientThatLoggedInBeforeGetsBackInUnderAFloodOf5000Addresses) {
  // The client logged in often from its one address (each connection
  // counted), then 5,000 addresses flood a table of 16 places, 300 a
  // second; the client comes back, its login 100 ms after its connect,
  // eight times.
  WaitingChoice w;
  const uint64_t client = 0x7f080001;
  int64_t now = 0;
  for (int i = 0; i < 30; ++i, now += 200) {
    w.came(client, now);
    w.proved(client, now + 100);
  }
  Table t{w, 16, {}};
  int k = 0;
  now = t.flood(0x7f100000, 5000, 300, now, 20000, k);
  for (int round = 0; round < 8; ++round) {
    t.comes(client, now);
    for (int i = 0; i < 30; ++i, ++k) {
      now += 3;
      ASSERT_NE(t.comes(0x7f100000 + uint64_t(k % 5000), now), client) << "round " << round << ", " << i;
    }
    t.waiting.erase(std::find(t.waiting.begin(), t.waiting.end(), client));  // logged in
    w.proved(client, now);
    now = t.flood(0x7f100000, 5000, 300, now, 1000, k);
  }
}

TEST(WaitingChoice, AFloodOfNewAddressesAfterAnotherLetsTheLateClientStay) {
  // Five seconds of 200 addresses, at once 1,000 others, 300 a second each,
  // into a table of 20 places (as the RTSP table); a client of another
  // address, its first word 100 ms after its connect, five times.
  WaitingChoice w(kKey);
  Table t{w, 20, {}};
  int k = 0;
  int64_t now = t.flood(0x7f090001, 200, 300, 0, 5000, k);
  k = 0;
  now = t.flood(0x7f0a0001, 1000, 300, now, 5000, k);
  for (int round = 0; round < 5; ++round) {
    const uint64_t late = 0x7f080001 + uint64_t(round);
    t.comes(late, now);
    for (int i = 0; i < 30; ++i, ++k) {
      now += 3;
      ASSERT_NE(t.comes(0x7f0a0001 + uint64_t(k % 1000), now), late) << "round " << round << ", " << i;
    }
    t.waiting.erase(std::find(t.waiting.begin(), t.waiting.end(), late));  // answered
    now = t.flood(0x7f0a0001, 1000, 300, now, 1000, k);
  }
}

TEST(WaitingChoice, AFloodOfNewAddressesWipesOutNothingLearnt) {
  // 200 addresses come 20 times each; then 5,000 new ones, twice each: what
  // the 200 opened is still known, so is what each of the 5,000 opened
  // before its second connection, and an address never seen opened nothing
  // (or, sharing a cell in every row with others, little).
  WaitingChoice w(kKey);
  for (int round = 0; round < 20; ++round)
    for (uint64_t i = 0; i < 200; ++i) w.came(0x7f090000 + i, 1000);
  for (int round = 0; round < 2; ++round)
    for (uint64_t i = 0; i < 5000; ++i) w.came(0x7f200000 + i, 1000);
  for (uint64_t i = 0; i < 200; ++i) EXPECT_GE(w.opened_before(0x7f090000 + i, 1000), 19.0) << i;
  int new_ones_known = 0;
  for (uint64_t i = 0; i < 5000; ++i) new_ones_known += w.opened_before(0x7f200000 + i, 1000) >= 1.0;
  EXPECT_EQ(new_ones_known, 5000);
  int unseen_counted = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    const double opened = w.opened(0x7f500000 + i, 1000);
    EXPECT_LE(opened, 5.0) << i;
    unseen_counted += opened > 0;
  }
  EXPECT_LT(unseen_counted, 100);
  // It fades: a half-life on, half of it.
  const double was = w.opened_before(0x7f090000, 1000);
  EXPECT_NEAR(w.opened_before(0x7f090000, 1000 + WaitingChoice::kHalfLifeMs) / was, 0.5, 1e-3);
}

TEST(WaitingChoice, AFloodOfAddressesThatComeOnceEachFromAFewNetworksGivesWayBeforeALateClient) {
  // 5,000 addresses of 20 networks, each opening one connection, 333 a
  // second, into a table of 20: their networks come again and again, the
  // late client's (of another) not; it stays while 300 more come.
  WaitingChoice w(kKey);
  Table t{w, 20, {}};
  int64_t now = 0;
  uint64_t next = 0x7f040001;
  for (int i = 0; i < 2000; ++i, now += 3) t.comes(next++, now);
  const uint64_t late = 0x7f080001;
  t.comes(late, now);
  for (int i = 0; i < 300; ++i, now += 3) ASSERT_NE(t.comes(next++, now), late) << i;
  // A network counts apart from its addresses.
  EXPECT_EQ(w.opened_before(late, now), 0.0);
  EXPECT_GT(w.opened_before(WaitingChoice::network_of(0x7f040001), now), 100.0);
  EXPECT_EQ(w.opened(WaitingChoice::network_of(late), now), w.opened(late, now));
}

TEST(WaitingChoice, ProofsAreKeptWithinTheirBoundTheOldestGoing) {
  WaitingChoice w;
  const uint64_t n = WaitingChoice::kProvenKept;
  for (uint64_t i = 0; i < n; ++i) w.proved(0x7f100000 + i, int64_t(i));
  w.proved(0x7f100000, int64_t(n));  // proves itself again
  w.proved(A, int64_t(n + 1));       // one more: the oldest proof goes
  EXPECT_TRUE(w.proven(A, int64_t(n + 1)));
  EXPECT_TRUE(w.proven(0x7f100000, int64_t(n + 1)));
  EXPECT_FALSE(w.proven(0x7f100001, int64_t(n + 1)));
  EXPECT_TRUE(w.proven(0x7f100002, int64_t(n + 1)));
}

TEST(WaitingChoice, AFloodFromAnAddressThatLoggedInBeforePushesOutOnlyItsOwn) {
  // An address logged in once, then opens 300 connections a second into a
  // table of 16 places; clients of other addresses come, their login 100 ms
  // after their connect, five times: none of them is pushed out.
  WaitingChoice w;
  const uint64_t flooder = 0x7f070001;
  int64_t now = 0;
  w.came(flooder, now);
  w.proved(flooder, now + 100);
  Table t{w, 16, {}};
  int k = 0;
  now = t.flood(flooder, 1, 300, now + 200, 5000, k);
  for (int round = 0; round < 5; ++round) {
    const uint64_t late = 0x7f080001 + uint64_t(round);
    t.comes(late, now);
    for (int i = 0; i < 30; ++i) {
      now += 3;
      ASSERT_NE(t.comes(flooder, now), late) << "round " << round << ", " << i;
    }
    t.waiting.erase(std::find(t.waiting.begin(), t.waiting.end(), late));  // logged in
    now = t.flood(flooder, 1, 300, now, 1000, k);
  }
  // The flood holds every place but its share beyond it is never shielded:
  // a newcomer pushes out one of the flood's.
  EXPECT_EQ(t.comes(0x7f090001, now), flooder);
}
