// The login failure table: locks per account and source for five minutes,
// a bound on the guesses an account takes however many sources guess, and
// the menu program's link apart from the network.
#include <gtest/gtest.h>

#include <string>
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
      if (!t.locked(account, kAddr + uint64_t(i), now)) ++taken;
      t.count(account, kAddr + uint64_t(i), now);
    }
  return taken;
}

}  // namespace

TEST(LoginFailureTable, FiveFailuresLockTheSourceForFiveMinutes) {
  LoginFailureTable t;
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(t.count(kUser, kAddr, 1000 * n), n);
  EXPECT_FALSE(t.locked(kUser, kAddr, 5000));
  EXPECT_EQ(t.count(kUser, kAddr, 5000), kLockCount);
  EXPECT_TRUE(t.locked(kUser, kAddr, 5000));
  // Only there: another address, another account, the menu link are free.
  EXPECT_FALSE(t.locked(kUser, kAddr + 1, 5000));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, 5000));
  EXPECT_FALSE(t.locked(kUser, kMenuSource, 5000));
  // The five minutes run from the first failure.
  EXPECT_TRUE(t.locked(kUser, kAddr, 1000 + kFailureWindowMs - 1));
  EXPECT_FALSE(t.locked(kUser, kAddr, 1000 + kFailureWindowMs));
  std::vector<int> ended;
  t.expire(1000 + kFailureWindowMs, [&](int account) { ended.push_back(account); });
  EXPECT_EQ(ended, std::vector<int>{kUser});
  EXPECT_EQ(t.count(kUser, kAddr, 1000 + kFailureWindowMs), 1);
}

TEST(LoginFailureTable, ARightPasswordClearsTheSourcesOwnCountOnly) {
  LoginFailureTable t;
  for (int k = 0; k < 3; ++k) t.count(kAdmin, kAddr, 0);
  t.count(kAdmin, kAddr + 1, 0);
  t.clear(kAdmin, kAddr);
  EXPECT_EQ(t.count(kAdmin, kAddr, 0), 1);
  EXPECT_EQ(t.count(kAdmin, kAddr + 1, 0), 2);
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
  EXPECT_EQ(t.count(kAdmin, kMenuSource, 10), 1);
  // After the window every source starts again.
  EXPECT_FALSE(t.locked(kAdmin, kAddr + 299, kFailureWindowMs + 10));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, kFailureWindowMs + 10));
}

TEST(LoginFailureTable, TheTokenCheckCountsAsAnAccountOfItsOwn) {
  LoginFailureTable t;
  for (int k = 0; k < kLockCount; ++k) t.count(kTokenAccount, kAddr, 0);
  EXPECT_TRUE(t.locked(kTokenAccount, kAddr, 0));
  EXPECT_FALSE(t.locked(kAdmin, kAddr, 0));
  // Wrong tokens from sources the table cannot hold apart lock nobody.
  LoginFailureTable full;
  guess(full, kTokenAccount, LoginFailureTable::kEntries + 10, 6, 0);
  EXPECT_TRUE(full.locked(kTokenAccount, kAddr, 1));
  EXPECT_FALSE(full.locked(kTokenAccount, kAddr + LoginFailureTable::kEntries + 5, 1));
  EXPECT_FALSE(full.locked(kTokenAccount, kAddr + 5000, 1));
  // Accounts outside the table are refused, never counted anywhere.
  EXPECT_TRUE(t.locked(kLoginAccounts, kAddr, 0));
  EXPECT_EQ(t.count(-2, kAddr, 0), kLockCount);
  EXPECT_EQ(t.entries_in_use(0), 1);
}
