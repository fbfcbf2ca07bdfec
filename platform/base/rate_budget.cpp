/*
 * Refills a budget lazily, from the time passed since the last take(), so no timer is needed.
 */
#include "base/rate_budget.h"

#include <algorithm>

namespace kiv {

int64_t RateBudget::at(int64_t now_ms) const {
  if (at_ms_ < 0 || now_ms <= at_ms_) return thousandths_;
  return std::min<int64_t>(int64_t(burst_) * kTurn, thousandths_ + (now_ms - at_ms_) * per_second_);
}

bool RateBudget::take(int64_t now_ms) {
  thousandths_ = at(now_ms);
  at_ms_ = std::max(now_ms, at_ms_);
  if (thousandths_ < kTurn) return false;
  thousandths_ -= kTurn;
  return true;
}

int64_t RateBudget::wait_ms(int64_t now_ms) const {
  const int64_t have = at(now_ms);
  if (have >= kTurn) return 0;
  if (per_second_ <= 0) return INT64_MAX;
  // Rounded up: empty at 3 a second gives 1002 / 3 = 334 ms, as 333 ms would refill only 999.
  return (kTurn - have + per_second_ - 1) / per_second_;
}

}  // namespace kiv
