// The login failure table: locks per account and source for five minutes,
// a bound on the guesses an account takes however many sources guess, and
// the menu program's link apart from the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "net/login_failures.h"

using namespace kiv::net;

namespace {

constexpr int kAdmin = 0, kUser = 2;
constexpr uint64_t kAddr = 0x7F000100;  // 127.0.1.0 and on

// Guesses from `sources` addresses, `each` from each, at `now`: how many were
// real guesses (the source not locked when it made it).
int guess(LoginFailureTable& t, int account, int sources, int each, int64_t now) {
  int taken = 0;
  for (int i = 0; i < sources; ++i)
    for (int k = 0; k < each; ++k) {
      if (t.record_failure(account, kAddr + uint64_t(i), now).outcome != FailureOutcome::NotJudged) ++taken;
    }
  return taken;
}

// The most judged guesses that any window of kFailureWindowMs holds.
size_t most_in_a_window(std::vector<int64_t> at) {
  std::sort(at.begin(), at.end());
  size_t most = 0;
  for (size_t i = 0, j = 0; j < at.size(); ++j) {
    while (at[j] - at[i] >= kFailureWindowMs) ++i;
    most = std::max(most, j - i + 1);
  }
  return most;
}

// One guess of `source` at `now`: its time in `judged` when it was judged
// (the source not locked).
void guess_at(LoginFailureTable& t, int account, uint64_t source, int64_t now, std::vector<int64_t>& judged) {
  const bool open = !t.locked(account, source, now);
  const FailureRecord r = t.record_failure(account, source, now);
  // The check and the record agree on what was judged.
  EXPECT_EQ(open, r.outcome != FailureOutcome::NotJudged);
  if (open) judged.push_back(now);
}

// A record's outcome and count, to compare at once.
std::pair<FailureOutcome, int> rec(LoginFailureTable& t, int account, uint64_t source, int64_t now) {
  const FailureRecord r = t.record_failure(account, source, now);
  return {r.outcome, r.count};
}

using enum FailureOutcome;

constexpr size_t kConfirmedBound = 5 * LoginFailureTable::kEntries + 5;  // 1,285
constexpr size_t kUdpBound = 5 * LoginFailureTable::kUdpEntries + 5;     // 325

}  // namespace

TEST(LoginFailureTable, FiveFailuresInFiveMinutesLockTheSource) {
  LoginFailureTable t;
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(rec(t, kUser, kAddr, 1000 * n), std::pair(Counted, n));
  EXPECT_FALSE(t.locked(kUser, kAddr, 5000));
  EXPECT_EQ(rec(t, kUser, kAddr, 5000), std::pair(Locked, kLockCount));
  EXPECT_TRUE(t.locked(kUser, kAddr, 5000));
  // Only there: another address, another account, the menu link are free.
  EXPECT_FALSE(t.locked(kUser, kAddr + 1, 5000));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, 5000));
  EXPECT_FALSE(t.locked(kUser, kMenuSource, 5000));
  // Guesses while locked are not judged and do not count.
  EXPECT_EQ(rec(t, kUser, kAddr, 6000), std::pair(NotJudged, kLockCount));
  EXPECT_EQ(rec(t, kUser, kAddr, 1000 + kFailureWindowMs - 1), std::pair(NotJudged, kLockCount));
  // The lock lasts until the first failure is five minutes old ...
  EXPECT_TRUE(t.locked(kUser, kAddr, 1000 + kFailureWindowMs - 1));
  EXPECT_FALSE(t.locked(kUser, kAddr, 1000 + kFailureWindowMs));
  // ... but the other four still count: one more failure locks again,
  // until the second is five minutes old.
  EXPECT_EQ(rec(t, kUser, kAddr, 1000 + kFailureWindowMs), std::pair(Locked, kLockCount));
  EXPECT_TRUE(t.locked(kUser, kAddr, 2000 + kFailureWindowMs - 1));
  EXPECT_FALSE(t.locked(kUser, kAddr, 2000 + kFailureWindowMs));
  // The count ends when its last failure left the window.
  std::vector<int> ended;
  t.expire(1000 + 2 * kFailureWindowMs - 1, [&](int account) { ended.push_back(account); });
  EXPECT_TRUE(ended.empty());
  t.expire(1000 + 2 * kFailureWindowMs, [&](int account) { ended.push_back(account); });
  EXPECT_EQ(ended, std::vector<int>{kUser});
  EXPECT_EQ(rec(t, kUser, kAddr, 1000 + 2 * kFailureWindowMs), std::pair(Counted, 1));
}

TEST(LoginFailureTable, ARightPasswordClearsTheSourcesOwnCountOnly) {
  LoginFailureTable t;
  for (int k = 0; k < 3; ++k) t.record_failure(kAdmin, kAddr, 0);
  t.record_failure(kAdmin, kAddr + 1, 0);
  t.clear(kAdmin, kAddr);
  EXPECT_EQ(rec(t, kAdmin, kAddr, 0), std::pair(Counted, 1));
  EXPECT_EQ(rec(t, kAdmin, kAddr + 1, 0), std::pair(Counted, 2));
}

TEST(LoginFailureTable, LockedEntriesStayAndTheOthersShareOneCount) {
  LoginFailureTable t;
  // 300 sources, six guesses each: 256 are held apart, the other 44 count
  // together as one source.
  const int taken = guess(t, kAdmin, 300, 6, 0);
  EXPECT_EQ(taken, 5 * LoginFailureTable::kEntries + 5);
  EXPECT_EQ(t.entries_in_use(0), LoginFailureTable::kEntries);
  for (int i : {0, 255, 256, 299, 1000}) EXPECT_TRUE(t.locked(kAdmin, kAddr + uint64_t(i), 1)) << i;
  // However many more sources come, the account takes no more guesses in
  // the window; another account has its own shared count.
  EXPECT_EQ(guess(t, kAdmin, 2000, 1, 10), 0);
  EXPECT_FALSE(t.locked(kUser, kAddr + 2000, 10));
  // The menu program's link is never locked by the network.
  EXPECT_FALSE(t.locked(kAdmin, kMenuSource, 10));
  EXPECT_EQ(rec(t, kAdmin, kMenuSource, 10), std::pair(Counted, 1));
  // After the window every source starts again.
  EXPECT_FALSE(t.locked(kAdmin, kAddr + 299, kFailureWindowMs + 10));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, kFailureWindowMs + 10));
}

TEST(LoginFailureTable, TheTokenCheckCountsAsAnAccountOfItsOwn) {
  LoginFailureTable t;
  for (int k = 0; k < kLockCount; ++k) t.record_failure(kTokenAccount, kAddr, 0);
  EXPECT_TRUE(t.locked(kTokenAccount, kAddr, 0));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, 0));
  // Wrong tokens from sources the table cannot hold apart lock nobody.
  LoginFailureTable full;
  guess(full, kTokenAccount, LoginFailureTable::kEntries + 10, 6, 0);
  EXPECT_TRUE(full.locked(kTokenAccount, kAddr, 1));
  EXPECT_FALSE(full.locked(kTokenAccount, kAddr + LoginFailureTable::kEntries + 5, 1));
  EXPECT_FALSE(full.locked(kTokenAccount, kAddr + 5000, 1));
  EXPECT_EQ(rec(full, kTokenAccount, kAddr + 5000, 1), std::pair(NotHeld, 0));
  // Accounts outside the table are refused, never counted anywhere.
  EXPECT_TRUE(t.locked(kLoginAccounts, kAddr, 0));
  EXPECT_EQ(rec(t, -2, kAddr, 0), std::pair(NotJudged, kLockCount));
  EXPECT_EQ(t.entries_in_use(0), 1);
}

TEST(LoginFailureTable, NoFiveMinutesHoldMoreGuessesThanTheBound) {
  // Guesses timed against the window: each of 2,000 sources guesses once,
  // four times just before that guess is five minutes old, five times as it
  // is, and then every five seconds. A window that ran from each count's
  // first failure let the five minutes around its end hold nearly two
  // windows' guesses (2,309 for the confirmed pool).
  for (uint64_t pool : {uint64_t(0), kUdpSource}) {
    LoginFailureTable t;
    std::vector<int64_t> judged;
    const int64_t w = kFailureWindowMs;
    for (int i = 0; i < 2000; ++i) guess_at(t, kAdmin, pool | (kAddr + uint64_t(i)), 0, judged);
    for (int i = 0; i < 2000; ++i)
      for (int k = 0; k < 4; ++k) guess_at(t, kAdmin, pool | (kAddr + uint64_t(i)), w - 1, judged);
    t.expire(w, [](int) {});
    for (int i = 0; i < 2000; ++i)
      for (int k = 0; k < 5; ++k) guess_at(t, kAdmin, pool | (kAddr + uint64_t(i)), w, judged);
    for (int64_t now = w + 5000; now < 3 * w; now += 5000) {
      t.expire(now, [](int) {});
      for (int i = 0; i < 2000; i += 13) guess_at(t, kAdmin, pool | (kAddr + uint64_t(i)), now, judged);
    }
    const size_t bound = pool ? kUdpBound : kConfirmedBound;
    EXPECT_EQ(most_in_a_window(judged), bound) << (pool ? "UDP" : "confirmed");
  }
}

TEST(LoginFailureTable, RandomGuessesNeverExceedTheBound) {
  // Many runs of random sources at random times, both pools at once, one
  // source now and then guessing right: no window holds more judged guesses
  // than the bound of its pool.
  std::mt19937_64 rng(77);
  for (int run = 0; run < 8; ++run) {
    LoginFailureTable t;
    std::vector<int64_t> judged[2];
    const int sources = 50 + int(rng() % 3000);
    int64_t now = 0;
    for (int k = 0; k < 20000; ++k) {
      now += int64_t(rng() % (run % 2 ? 200 : 3000));
      const bool udp = rng() % 2;
      const uint64_t source = (udp ? kUdpSource : 0) | (kAddr + rng() % uint64_t(sources));
      if (rng() % 50 == 0) t.expire(now, [](int) {});
      if (rng() % 500 == 0 && !t.locked(kAdmin, source, now)) {
        judged[udp].push_back(now);
        t.clear(kAdmin, source);  // the right password
        continue;
      }
      guess_at(t, kAdmin, source, now, judged[udp]);
    }
    EXPECT_LE(most_in_a_window(judged[0]), kConfirmedBound) << run;
    EXPECT_LE(most_in_a_window(judged[1]), kUdpBound) << run;
  }
}

TEST(LoginFailureTable, UdpSendersNeverLockAConfirmedSource) {
  LoginFailureTable t;
  // 1,500 UDP senders (addresses anybody may have sent in) guess once each:
  // the UDP pool is full and its shared count locks the UDP senders it
  // cannot hold apart ...
  for (int i = 0; i < 1500; ++i) t.record_failure(kAdmin, kUdpSource | (kAddr + uint64_t(i)), 0);
  EXPECT_EQ(t.entries_in_use(0, true), LoginFailureTable::kUdpEntries);
  EXPECT_TRUE(t.locked(kAdmin, kUdpSource | (kAddr + 5000), 1));
  // ... but nobody who completed a TCP handshake, from a new address or
  // from one of theirs, and the confirmed pool took none of it.
  EXPECT_FALSE(t.locked(kAdmin, kAddr + 5000, 1));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, 1));
  EXPECT_EQ(t.entries_in_use(1), 0);
  EXPECT_EQ(rec(t, kAdmin, kAddr + 5000, 1), std::pair(Counted, 1));
  // Wrong tokens of UDP senders lock no TCP address's tokens either.
  LoginFailureTable tok;
  for (int k = 0; k < kLockCount; ++k) tok.record_failure(kTokenAccount, kUdpSource | kAddr, 0);
  EXPECT_TRUE(tok.locked(kTokenAccount, kUdpSource | kAddr, 1));
  EXPECT_FALSE(tok.locked(kTokenAccount, kAddr, 1));
  // The other way round: confirmed sources that lock their pool leave the
  // UDP senders theirs.
  LoginFailureTable tcp;
  for (int i = 0; i < 300; ++i)
    for (int k = 0; k < 6; ++k) tcp.record_failure(kAdmin, kAddr + uint64_t(i), 0);
  EXPECT_TRUE(tcp.locked(kAdmin, kAddr + 5000, 1));
  EXPECT_FALSE(tcp.locked(kAdmin, kUdpSource | (kAddr + 5000), 1));
  EXPECT_EQ(tcp.entries_in_use(1, true), 0);
}
