/*
 * Rations console lines with a bucket of turns: shown() spends one for each new connection, the
 * line printers follow its answer or count the line, and tell() prints and clears the counts.
 */
#include "net/outsider_lines.h"

#include <algorithm>

#include "base/console.h"

namespace kiv::net {

bool OutsiderLines::shown(int64_t now_ms) {
  std::lock_guard<std::mutex> lk(lock_);
  // At 20 turns a second, 50 ms bring back one turn.
  if (turns_ms_ >= 0 && now_ms > turns_ms_)
    turns_ = std::min(kBurst, turns_ + double(now_ms - turns_ms_) * kPerSecond / 1000.0);
  // A time older than the last never moves the mark back, so no span is credited twice.
  turns_ms_ = std::max(now_ms, turns_ms_);
  if (turns_ >= 1) {
    turns_ -= 1;
    return true;
  }
  ++conns_;
  return false;
}

void OutsiderLines::vprintf(bool told, const char* fmt, va_list ap) {
  if (told) {
    con_vprintf(fmt, ap);
    return;
  }
  std::lock_guard<std::mutex> lk(lock_);
  ++lines_;
}

void OutsiderLines::printf(bool told, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(told, fmt, ap);
  va_end(ap);
}

void OutsiderLines::left_out(uint32_t lines, uint32_t conns) {
  std::lock_guard<std::mutex> lk(lock_);
  lines_ += lines;
  conns_ += conns;
}

int64_t OutsiderLines::tell_due_ms() const {
  std::lock_guard<std::mutex> lk(lock_);
  if (lines_ == 0) return -1;
  return told_ms_ < 0 ? 0 : told_ms_ + kToldEveryMs;
}

bool OutsiderLines::tell(int64_t now_ms) {
  uint32_t lines, conns;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (lines_ == 0 || (told_ms_ >= 0 && now_ms - told_ms_ < kToldEveryMs)) return false;
    lines = lines_;
    conns = conns_;
    lines_ = conns_ = 0;
    told_ms_ = now_ms;
  }
  // Printed with the lock released, so a slow console does not hold up shown().
  con_printf("console: %u lines about %s left out (%u connections)\n", lines, about_.c_str(), conns);
  return true;
}

}  // namespace kiv::net
