// What something may cost in a stretch of time: a budget of turns, a burst
// at once and then so many a second. It is the one such budget of the
// programs: the console's limit for each place that prints
// (console_limit.h), the network side's console gate (lines and
// newcomers), the paced commands of a network user (ModuleBacklog) and a
// phone's requests each keep one.
//
// Kept in thousandths of a turn, so that whole milliseconds refill it
// exactly. A clock that seems to go back refills nothing. Not safe across
// threads by itself: its owner guards it.
#pragma once

#include <cstdint>

namespace kiv {

class RateBudget {
 public:
  // `burst` turns at once (and at most), `per_second` more a second.
  constexpr RateBudget(int burst, int per_second)
      : burst_(burst), per_second_(per_second), thousandths_(int64_t(burst) * kTurn) {}

  // Whether a turn is there at `now_ms`; it is taken when it is.
  bool take(int64_t now_ms);
  // Milliseconds from `now_ms` until a turn is there; 0 when one is now.
  int64_t wait_ms(int64_t now_ms) const;
  // Whether every turn of the burst is there at `now_ms` (the budget is as
  // a new one).
  bool full(int64_t now_ms) const { return at(now_ms) >= int64_t(burst_) * kTurn; }

 private:
  static constexpr int64_t kTurn = 1000;
  // The thousandths of a turn there at `now_ms`.
  int64_t at(int64_t now_ms) const;

  int burst_, per_second_;
  int64_t thousandths_;
  int64_t at_ms_ = -1;  // when last refilled; -1 never
};

}  // namespace kiv
