// Which waiting client gives way to a new one: the source holding the most;
// of sources holding as many, the one that opened the most lately before
// the connection that waits (a flood spread over many addresses comes from
// each again and again); of the one chosen, or of sources alike, the
// longest waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/login_failures.h"
#include "net/waiting_choice.h"

using namespace kiv::net;

namespace {

constexpr uint64_t A = 0x7f000001, B = 0x7f000002, C = 0x7f000003, U = kUdpSource;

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
    EXPECT_EQ(w.giving_way(c.oldest_first, 1000), c.gives_way) << c.oldest_first.size();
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
      if (table.size() == 16) table.erase(table.begin() + ptrdiff_t(w.giving_way(table, now)));
      table.push_back(flood_address(k));
    }
  }
  // A client of another address comes; during the 100 ms before its login
  // the flood brings 30 more: none of them takes its place.
  const uint64_t late = 0x7f080001;
  w.came(late, now);
  table.erase(table.begin() + ptrdiff_t(w.giving_way(table, now)));
  table.push_back(late);
  for (int end = int(now) + 100; now < end; now += 10) {
    for (int j = 0; j < 3; ++j, ++k) {
      w.came(flood_address(k), now);
      const size_t out = w.giving_way(table, now);
      ASSERT_NE(table[out], late) << "at " << now;
      table.erase(table.begin() + ptrdiff_t(out));
      table.push_back(flood_address(k));
    }
  }
  // What it opened fades: ten seconds on, half of it.
  EXPECT_NEAR(w.opened(late, now - 100 + WaitingChoice::kHalfLifeMs), 0.5, 1e-9);
}

TEST(WaitingChoice, AFloodOfAddressesThatComeOnceEachLetsTheClientBeforeItsNextWaitStayLongest) {
  // 1,000 addresses, each opening one connection, 200 a second, into a
  // table of 77: nothing tells their connections from a client's but the
  // time. The client that came last before them waits the longest before it
  // gives way: as many of the flood's as the table holds come first.
  WaitingChoice w;
  int64_t now = 0;
  std::vector<uint64_t> table;
  uint64_t next = 0x7f0a0000;
  auto flood_one = [&] {
    w.came(next, now);
    if (table.size() == 77) table.erase(table.begin() + ptrdiff_t(w.giving_way(table, now)));
    table.push_back(next++);
    now += 5;
  };
  for (int i = 0; i < 300; ++i) flood_one();
  const uint64_t late = 0x7f080001;
  w.came(late, now);
  table.erase(table.begin() + ptrdiff_t(w.giving_way(table, now)));
  table.push_back(late);
  for (int i = 0; i < 76; ++i) {
    flood_one();
    ASSERT_NE(std::find(table.begin(), table.end(), late), table.end()) << "after " << i + 1;
  }
}

TEST(WaitingChoice, ManySourcesAreKeptWithinItsBound) {
  WaitingChoice w;
  // More sources than are kept: the first of them, that opened one each,
  // are forgotten; one that keeps coming is kept.
  const size_t n = WaitingChoice::kSourcesKept + 200;
  for (size_t i = 0; i < n; ++i) {
    w.came(0x7f100000 + i, int64_t(i));
    w.came(A, int64_t(i));
  }
  EXPECT_EQ(w.opened(0x7f100000, int64_t(n)), 0.0);
  EXPECT_GT(w.opened(0x7f100000 + n - 1, int64_t(n)), 0.99);
  EXPECT_GT(w.opened(A, int64_t(n)), 100.0);
}
