// Wrong passwords (and wrong data-connection tokens) counted per account and
// source, for the login lock. A source is a network address, or the menu
// program's link, which is a source of its own and never shares a count
// with the network: failures from the network never lock the front panel
// and the menu out.
//
// The table holds the network sources apart, up to kEntries (account,
// source) pairs at once. A count lasts kFailureWindowMs from its first
// failure; at kLockCount it locks the account for that source, the right
// password too, until its time runs out: an entry that counts is never
// given to another source. The sources the table cannot hold apart (it is
// full) count together, one shared count per account, which locks every
// source without an entry of its own. So the guesses an account takes from
// the network stay bounded however many addresses guess: kLockCount per
// entry the table holds, plus kLockCount for all the others together, each
// window. The token check (account kTokenAccount) shares no count: a token
// is taken only from its login's own address, so guesses from elsewhere
// cannot win, and they lock nobody else out.
//
// Counts are times, not timers: the table takes nothing from the shared
// timer table, and the server's loop ends what ran out (expire()).
#pragma once

#include <cstdint>

namespace kiv::net {

constexpr int kLockCount = 5;
constexpr int64_t kFailureWindowMs = 300000;
// Accounts 0 .. kLoginAccounts - 1; the token check counts as account -1.
constexpr int kLoginAccounts = 12;
constexpr int kTokenAccount = -1;
// Where logins come from: a network address (IPv4, host order), or the
// menu program's link.
constexpr uint64_t kMenuSource = uint64_t(1) << 32;

class LoginFailureTable {
 public:
  static constexpr int kEntries = 256;

  // One failure of (account, source) at `now_ms`: the count that now holds
  // against that source (kLockCount or more: locked).
  int count(int account, uint64_t source, int64_t now_ms);
  // Whether (account, source) is locked at `now_ms`.
  bool locked(int account, uint64_t source, int64_t now_ms) const;
  // A right password while not locked: the source's own count goes (a
  // shared count stays: it is not this source's alone).
  void clear(int account, uint64_t source);
  // Ends the counts whose window ran out; fn(account) for each one that
  // ends (the console says so).
  template <class F>
  void expire(int64_t now_ms, F&& fn) {
    auto end = [&](Count& c, int account) {
      if (c.n > 0 && !live(c, now_ms)) {
        c = Count{};
        fn(account);
      }
    };
    for (Entry& e : entries_) end(e.c, e.account);
    for (int i = 0; i <= kLoginAccounts; ++i) {
      end(shared_[i], account_of(i));
      end(menu_[i], account_of(i));
    }
  }
  // Entries of the table that count now (tests).
  int entries_in_use(int64_t now_ms) const;

 private:
  struct Count {
    int n = 0;
    int64_t since_ms = 0;  // the first failure
  };
  struct Entry {
    int account = 0;
    uint64_t source = 0;
    Count c;
  };
  static bool live(const Count& c, int64_t now_ms) { return c.n > 0 && now_ms - c.since_ms < kFailureWindowMs; }
  static int index_of(int account) { return account < 0 ? kLoginAccounts : account; }
  static int account_of(int index) { return index == kLoginAccounts ? kTokenAccount : index; }
  static bool valid(int account) { return account >= kTokenAccount && account < kLoginAccounts; }
  // The count that judges (account, source) now, or null when it is the
  // shared one of the account.
  template <class Self>
  static auto own(Self& t, int account, uint64_t source, int64_t now_ms) -> decltype(&t.menu_[0]) {
    if (source == kMenuSource) return &t.menu_[index_of(account)];
    for (auto& e : t.entries_)
      if (live(e.c, now_ms) && e.account == account && e.source == source) return &e.c;
    return nullptr;
  }

  Entry entries_[kEntries];
  Count shared_[kLoginAccounts + 1];
  Count menu_[kLoginAccounts + 1];
};

}  // namespace kiv::net
