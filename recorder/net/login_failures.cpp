#include "net/login_failures.h"

namespace kiv::net {

int LoginFailureTable::Count::live(int64_t now_ms) const {
  int k = 0;
  for (int i = 0; i < n; ++i) k += now_ms - at_ms[i] < kFailureWindowMs ? 1 : 0;
  return k;
}

void LoginFailureTable::Count::prune(int64_t now_ms) {
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (now_ms - at_ms[i] < kFailureWindowMs) at_ms[k++] = at_ms[i];
  n = k;
}

LoginFailureTable::LoginFailureTable() {
  confirmed_.entries.resize(kEntries);
  udp_.entries.resize(kUdpEntries);
}

const LoginFailureTable::Count* LoginFailureTable::judging(int account, uint64_t source, int64_t now_ms) const {
  const Count* c = own(*this, account, source, now_ms);
  if (c != nullptr) return c;
  // A token is taken only from its login's own address: guesses from
  // addresses the table cannot hold apart cannot win, and are not let lock
  // anybody else out.
  if (account == kTokenAccount) return nullptr;
  return &pool_of(source).shared[index_of(account)];
}

LoginFailureTable::Count* LoginFailureTable::count_for_new_failure(int account, uint64_t source, int64_t now_ms) {
  if (Count* c = own(*this, account, source, now_ms)) return c;
  Pool& pool = pool_of(source);
  Count& shared = pool.shared[index_of(account)];
  // A free entry holds the source apart; none free, or the shared count
  // locks the source already: it counts with the others the pool cannot
  // hold apart.
  if (shared.live(now_ms) < kLockCount) {
    for (Entry& e : pool.entries) {
      if (e.c.live(now_ms) > 0) continue;
      e = Entry{account, source, Count{}};
      return &e.c;
    }
  }
  return account == kTokenAccount ? nullptr : &shared;
}

FailureRecord LoginFailureTable::record_failure(int account, uint64_t source, int64_t now_ms) {
  if (!valid(account)) return {FailureOutcome::NotJudged, kLockCount};
  // Locked already: this guess was not judged, and is not counted.
  if (locked(account, source, now_ms)) return {FailureOutcome::NotJudged, kLockCount};
  Count* c = count_for_new_failure(account, source, now_ms);
  if (c == nullptr) return {FailureOutcome::NotHeld, 0};
  c->prune(now_ms);
  c->at_ms[c->n++] = now_ms;
  return {c->n >= kLockCount ? FailureOutcome::Locked : FailureOutcome::Counted, c->n};
}

bool LoginFailureTable::locked(int account, uint64_t source, int64_t now_ms) const {
  if (!valid(account)) return true;
  const Count* c = judging(account, source, now_ms);
  return c != nullptr && c->live(now_ms) >= kLockCount;
}

void LoginFailureTable::clear(int account, uint64_t source) {
  if (!valid(account)) return;
  if (source == kMenuSource) {
    menu_[index_of(account)] = Count{};
    return;
  }
  for (Entry& e : pool_of(source).entries)
    if (e.c.n > 0 && e.account == account && e.source == source) e.c = Count{};
}

int LoginFailureTable::entries_in_use(int64_t now_ms, bool udp) const {
  int n = 0;
  for (const Entry& e : (udp ? udp_ : confirmed_).entries) n += e.c.live(now_ms) > 0 ? 1 : 0;
  return n;
}

}  // namespace kiv::net
