// The console's gate for the lines network clients can cause: PC and UDP
// clients, phones and RTSP players come as fast as anybody opens
// connections or sends datagrams, send what they like as often as they
// like, and every thread's lines take the console's one lock (on the board
// a serial line). What they may cost the console is bounded here, once for
// every server.
//
// Each client's lines pass through its Voice, given when it comes
// (ConsoleGate::admit): it is heard when a turn of newcomers is there (a
// burst of kNewcomerBurst, then kNewcomersPerSecond), else every line of
// it is left out, so that of a flood of clients a few are told of whole
// and the others not at all. A client that logged in is heard. A heard
// line also takes a turn of lines (kLineBurst, then kLinesPerSecond, all
// clients together): no client, heard or logged in, makes the console print
// without end by sending the same thing again and again. The lines left
// out are counted and, at most once a second, told ("console: %u lines
// about network clients left out (%u connections)", the connections being
// those that were not heard).
//
// Every line a client can cause goes through its voice, a logged-in
// client's too (its commands, its requests and frames on its data
// connections, the lines told once a while of it). One gate for the
// recorder (console_gate()), safe from any thread. Lines that no client can
// cause again and again (a module's own) need none. Behind the gate every
// line of the program, whatever module prints it, meets the console's limit
// for the place that prints it (base/console_limit.h): what a client makes
// other modules print again and again is bounded there.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/rate_budget.h"

namespace kiv::net {

class ConsoleGate;

// What one client may say on the console; kept with the client.
class Voice {
 public:
  // The console's own voice: every line printed.
  Voice() = default;

  bool heard() const { return heard_; }
  // A client that logged in is heard from now on.
  void hear() { heard_ = true; }

  // Each line meets the console's limit at its caller's place: the code
  // that called the voice and its format (or the line's words, or what
  // failed), as the caller's own con_printf would.
  void printf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void vprintf(const char* fmt, va_list ap) const __attribute__((format(printf, 2, 0)));
  // A line handed over whole (another library's, such as the timers'): its
  // words before its first number are the program's own.
  void line(std::string_view text) const;
  // "<what>: <system error text>\n", as con_perror; errno is kept.
  void perror(const char* what) const;

 private:
  friend class ConsoleGate;
  Voice(ConsoleGate* gate, bool heard) : gate_(gate), heard_(heard) {}
  void print(const void* caller, const char* fmt, va_list ap) const __attribute__((format(printf, 3, 0)));
  // Whether a line is printed (false: counted as left out).
  bool passes() const;

  ConsoleGate* gate_ = nullptr;
  bool heard_ = true;
};

class ConsoleGate {
 public:
  static constexpr int kNewcomerBurst = 100;
  static constexpr int kNewcomersPerSecond = 10;
  static constexpr int kLineBurst = 1000;
  static constexpr int kLinesPerSecond = 50;
  // The console says how many lines it left out at most this often.
  static constexpr int64_t kToldEveryMs = 1000;

  // `clock`: monotonic milliseconds (a test's own; null: the recorder's).
  explicit ConsoleGate(int64_t (*clock)() = nullptr) : clock_(clock) {}

  // A new client (a connection, a datagram's new sender): its voice. One
  // that is not heard counts among the connections left out.
  Voice admit(int64_t now_ms);
  // The voice of a client that is known to the server already (a logged-in
  // user's data connection): heard, its lines taking turns of lines.
  Voice heard() { return Voice(this, true); }
  // Says how many lines were left out, when some were and the last count is
  // kToldEveryMs old. True when it printed.
  bool tell(int64_t now_ms);
  // When tell() has something to say (monotonic ms), -1 when nothing was
  // left out: a server that sleeps until its sockets wake it wakes then.
  int64_t tell_due_ms() const;

 private:
  friend class Voice;
  bool line_turn();
  void left_out();
  int64_t now() const;

  int64_t (*clock_)();
  mutable std::mutex lock_;
  RateBudget newcomers_{kNewcomerBurst, kNewcomersPerSecond};
  RateBudget lines_{kLineBurst, kLinesPerSecond};
  uint32_t lines_left_ = 0, conns_left_ = 0;
  int64_t told_ms_ = -1;
};

// The recorder's one gate (never destroyed: the servers' threads use it to
// the end).
ConsoleGate& console_gate();

}  // namespace kiv::net
