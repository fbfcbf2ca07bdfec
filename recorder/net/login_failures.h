// Wrong passwords (and wrong data-connection tokens) counted per account and
// source, for the login lock. A source is a network address, or the menu
// program's link, which is a source of its own and never shares a count
// with the network: failures from the network never lock the front panel
// and the menu out.
//
// A count holds the failures of the last kFailureWindowMs; at kLockCount
// in that window it locks the account for that source, the right password
// too, until the oldest of them is kFailureWindowMs old. A guess made while
// locked is not counted (it was not judged), so no window of that length
// ever holds more than kLockCount judged guesses of one count, however the
// guesses are timed.
//
// Sources come in two pools that never share an entry or a count:
// - confirmed sources: addresses that completed a TCP handshake (PC
//   command and data connections, handheld viewers);
// - UDP senders (source | kUdpSource): their address was never confirmed
//   by a round trip (a login is their first datagram, and its answer
//   carries nothing they must send back), so anybody can send in their
//   name. Their failures lock UDP logins only: never a confirmed source.
// Each pool holds its sources apart, up to its number of (account, source)
// entries at once; an entry that counts is never given to another source.
// The sources a pool cannot hold apart (it is full) count together, one
// shared count per account, which locks every source of that pool without
// an entry of its own. So the guesses an account takes stay bounded however
// many addresses guess: kLockCount per entry plus kLockCount for all the
// others together, in any window, per pool (confirmed: 256 x 5 + 5 = 1,285;
// UDP: 64 x 5 + 5 = 325). The token check (account kTokenAccount) shares no
// count: a token is taken only from its login's own address, so guesses
// from elsewhere cannot win, and they lock nobody else out.
//
// Counts are times, not timers: the table takes nothing from the shared
// timer table, and the server's loop ends what ran out (expire()).
#pragma once

#include <cstdint>
#include <vector>

namespace kiv::net {

constexpr int kLockCount = 5;
constexpr int64_t kFailureWindowMs = 300000;
// Accounts 0 .. kLoginAccounts - 1; the token check counts as account -1.
constexpr int kLoginAccounts = 12;
constexpr int kTokenAccount = -1;
// Where logins come from: a network address (IPv4, host order) that
// completed a TCP handshake; a UDP sender's address with kUdpSource; or the
// menu program's link.
constexpr uint64_t kMenuSource = uint64_t(1) << 32;
constexpr uint64_t kUdpSource = uint64_t(1) << 33;

// What recording one failure came to.
enum class FailureOutcome {
  Counted,    // counted; the source is not locked
  Locked,     // counted, and with it the source is locked
  NotJudged,  // the source was locked already: the guess was not judged, and is not counted
  NotHeld,    // a wrong token from a source the table cannot hold apart: not counted (it cannot win)
};
struct FailureRecord {
  FailureOutcome outcome = FailureOutcome::Counted;
  // The failures in the window that judge the source, this one included
  // when it was counted.
  int count = 0;
  // Whether the source is locked after it.
  bool locked() const { return outcome == FailureOutcome::Locked || outcome == FailureOutcome::NotJudged; }
};

class LoginFailureTable {
 public:
  static constexpr int kEntries = 256;     // confirmed sources
  static constexpr int kUdpEntries = 64;   // UDP senders

  LoginFailureTable();

  // Records one failure of (account, source) at `now_ms`: a source that is
  // not held apart yet takes a free entry of its pool, or counts with the
  // pool's others. A source locked already has its guess not judged, and
  // nothing changes. An account outside the table is never counted and
  // answers NotJudged.
  FailureRecord record_failure(int account, uint64_t source, int64_t now_ms);
  // Whether (account, source) is locked at `now_ms`.
  bool locked(int account, uint64_t source, int64_t now_ms) const;
  // A right password while not locked: the source's own count goes (a
  // shared count stays: it is not this source's alone).
  void clear(int account, uint64_t source);
  // Ends the counts whose last failure left the window; fn(account) for
  // each one that ends (the console says so).
  template <class F>
  void expire(int64_t now_ms, F&& fn) {
    auto end = [&](Count& c, int account) {
      if (c.n > 0 && c.live(now_ms) == 0) {
        c = Count{};
        fn(account);
      }
    };
    for (Pool* p : {&confirmed_, &udp_}) {
      for (Entry& e : p->entries) end(e.c, e.account);
      for (int i = 0; i <= kLoginAccounts; ++i) end(p->shared[i], account_of(i));
    }
    for (int i = 0; i <= kLoginAccounts; ++i) end(menu_[i], account_of(i));
  }
  // Entries of a pool that count now (tests).
  int entries_in_use(int64_t now_ms, bool udp = false) const;

 private:
  // The failures of the window, oldest first (at most kLockCount: one more
  // would not be judged).
  struct Count {
    int n = 0;
    int64_t at_ms[kLockCount] = {};
    // Failures still in the window at `now_ms`.
    int live(int64_t now_ms) const;
    // Drops the failures that left the window.
    void prune(int64_t now_ms);
  };
  struct Entry {
    int account = 0;
    uint64_t source = 0;
    Count c;
  };
  struct Pool {
    std::vector<Entry> entries;
    Count shared[kLoginAccounts + 1];
  };
  static int index_of(int account) { return account < 0 ? kLoginAccounts : account; }
  static int account_of(int index) { return index == kLoginAccounts ? kTokenAccount : index; }
  static bool valid(int account) { return account >= kTokenAccount && account < kLoginAccounts; }
  Pool& pool_of(uint64_t source) { return (source & kUdpSource) ? udp_ : confirmed_; }
  const Pool& pool_of(uint64_t source) const { return (source & kUdpSource) ? udp_ : confirmed_; }
  // The source's own count now, or null when it has none (it counts with
  // its pool's others, or is not counted at all).
  template <class Self>
  static auto own(Self& t, int account, uint64_t source, int64_t now_ms) -> decltype(&t.menu_[0]) {
    if (source == kMenuSource) return &t.menu_[index_of(account)];
    for (auto& e : t.pool_of(source).entries)
      if (e.c.live(now_ms) > 0 && e.account == account && e.source == source) return &e.c;
    return nullptr;
  }
  // The count that judges (account, source) now: its own, else its pool's
  // shared one; null for a wrong token from a source without its own (no
  // count judges those).
  const Count* judging(int account, uint64_t source, int64_t now_ms) const;
  // The count a new failure of (account, source) goes to: its own, a free
  // entry of its pool taken for it while the pool's shared count does not
  // lock, else the shared one (null for a token: see judging()).
  Count* count_for_new_failure(int account, uint64_t source, int64_t now_ms);

  Pool confirmed_;
  Pool udp_;
  Count menu_[kLoginAccounts + 1];
};

}  // namespace kiv::net
