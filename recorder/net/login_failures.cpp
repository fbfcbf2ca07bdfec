#include "net/login_failures.h"

namespace kiv::net {

int LoginFailureTable::count(int account, uint64_t source, int64_t now_ms) {
  if (!valid(account)) return kLockCount;
  Count* c = own(*this, account, source, now_ms);
  Count& shared = shared_[index_of(account)];
  if (c == nullptr && !(live(shared, now_ms) && shared.n >= kLockCount)) {
    // A free entry holds the source apart; none free: it counts with the
    // others the table cannot hold apart.
    for (Entry& e : entries_) {
      if (live(e.c, now_ms)) continue;
      e = Entry{account, source, Count{}};
      c = &e.c;
      break;
    }
  }
  if (c == nullptr) {
    // A token is taken only from its login's own address: guesses from
    // addresses the table cannot hold apart cannot win, and are not let
    // lock anybody else out.
    if (account == kTokenAccount) return 1;
    c = &shared;
  }
  if (!live(*c, now_ms)) *c = Count{0, now_ms};
  return ++c->n;
}

bool LoginFailureTable::locked(int account, uint64_t source, int64_t now_ms) const {
  if (!valid(account)) return true;
  const Count* c = own(*this, account, source, now_ms);
  if (c == nullptr) {
    if (account == kTokenAccount) return false;
    c = &shared_[index_of(account)];
  }
  return live(*c, now_ms) && c->n >= kLockCount;
}

void LoginFailureTable::clear(int account, uint64_t source) {
  if (!valid(account)) return;
  if (source == kMenuSource) {
    menu_[index_of(account)] = Count{};
    return;
  }
  for (Entry& e : entries_)
    if (e.c.n > 0 && e.account == account && e.source == source) e.c = Count{};
}

int LoginFailureTable::entries_in_use(int64_t now_ms) const {
  int n = 0;
  for (const Entry& e : entries_) n += live(e.c, now_ms) ? 1 : 0;
  return n;
}

}  // namespace kiv::net
