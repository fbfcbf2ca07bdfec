/*
 * Decides whether a line printed through a Voice reaches the console, and counts those that don't.
 * admit() fixes a newcomer's standing, and passes() then asks the gate for a turn per line or
 * reports the loss. tell() prints and clears the counts, which share one lock with both budgets.
 */
#include "net/console_gate.h"

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/console.h"

namespace kiv::net {

bool Voice::passes() const {
  if (!gate_) return true;
  // The order matters: an unheard voice stops at heard_ and uses up no turn of the heard clients'
  // lines.
  if (heard_ && gate_->line_turn()) return true;
  gate_->left_out();
  return false;
}

// A voice's line is of its caller's place: the code that called the voice
// and what it prints (its format, its words, what failed), as though the
// caller had printed it itself.
void Voice::print(const void* caller, const char* fmt, va_list ap) const {
  if (passes()) con_vprintf_at(caller, fmt, fmt, ap);
}

void Voice::vprintf(const char* fmt, va_list ap) const { print(__builtin_return_address(0), fmt, ap); }

void Voice::printf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  print(__builtin_return_address(0), fmt, ap);
  va_end(ap);
}

void Voice::line(std::string_view text) const {
  if (passes()) con_printf_at(__builtin_return_address(0), con_words_of(text), "%.*s", int(text.size()), text.data());
}

void Voice::perror(const char* what) const {
  // Saved first, since the gate's lock and the printing may change errno.
  const int e = errno;
  if (passes()) {
    char buf[128];
    con_printf_at(__builtin_return_address(0), what, "%s: %s\n", what, strerror_r(e, buf, sizeof buf));
  }
  errno = e;
}

int64_t ConsoleGate::now() const { return clock_ ? clock_() : clk::monotonic_ms(); }

Voice ConsoleGate::admit(int64_t now_ms) {
  std::lock_guard<std::mutex> lk(lock_);
  const bool heard = newcomers_.take(now_ms);
  if (!heard) ++conns_left_;
  return Voice(this, heard);
}

bool ConsoleGate::line_turn() {
  const int64_t t = now();
  std::lock_guard<std::mutex> lk(lock_);
  return lines_.take(t);
}

void ConsoleGate::left_out() {
  std::lock_guard<std::mutex> lk(lock_);
  ++lines_left_;
}

int64_t ConsoleGate::tell_due_ms() const {
  std::lock_guard<std::mutex> lk(lock_);
  if (lines_left_ == 0) return -1;
  // A negative told_ms_ means nothing was told yet, so the first report is due at once; after one
  // at 5000 the next is due at 6000.
  return told_ms_ < 0 ? 0 : told_ms_ + kToldEveryMs;
}

bool ConsoleGate::tell(int64_t now_ms) {
  uint32_t lines, conns;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (lines_left_ == 0 || (told_ms_ >= 0 && now_ms - told_ms_ < kToldEveryMs)) return false;
    lines = lines_left_;
    conns = conns_left_;
    lines_left_ = conns_left_ = 0;
    told_ms_ = now_ms;
  }
  // Printed after the lock is released, so a slow console doesn't hold up threads asking for
  // turns.
  con_printf("console: %u lines about network clients left out (%u connections)\n", lines, conns);
  return true;
}

ConsoleGate& console_gate() {
  static ConsoleGate* g = new ConsoleGate;
  return *g;
}

}  // namespace kiv::net
