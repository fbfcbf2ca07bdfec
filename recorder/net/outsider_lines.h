// The console's lines about outsiders' connections: a PC or phone
// connection that has no login yet, any RTSP connection. Such connections
// come as fast as anybody opens them, and every thread's lines take the
// console's one lock: their lines are printed for a burst of connections
// and then for so many a second; of the others none is printed, and once a
// second at most the console says how many lines it left out ("console: %u
// lines about <what> left out (%u connections)"). A connection's lines are
// printed all or none: whether they are is decided once, when it comes
// (shown()), and the server keeps that answer with the connection.
//
// One per server (the network server's PC and phone ports share theirs);
// safe to use from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace kiv::net {

class OutsiderLines {
 public:
  // Connections shown at once after a quiet time, and then a second.
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 20;
  // The console says how many lines it left out at most this often.
  static constexpr int64_t kToldEveryMs = 1000;

  // `about`: the connections, as the count's line names them.
  explicit OutsiderLines(std::string about) : about_(std::move(about)) {}

  // A new connection: whether its lines are printed (it takes a turn).
  // One that is not counts as left out.
  bool shown(int64_t now_ms);
  // A line about a connection: printed when `told`, else counted.
  void printf(bool told, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vprintf(bool told, const char* fmt, va_list ap);
  // `lines` lines (and `conns` connections) left out by the caller.
  void left_out(uint32_t lines, uint32_t conns = 0);
  // Says how many were left out, when some were and the last count is
  // kToldEveryMs old. True when it printed.
  bool tell(int64_t now_ms);
  // When tell() has something to say (monotonic ms), -1 when nothing was
  // left out: a server that sleeps until its sockets wake it wakes then.
  int64_t tell_due_ms() const;

 private:
  const std::string about_;
  mutable std::mutex lock_;
  double turns_ = kBurst;
  int64_t turns_ms_ = -1;  // when turns_ was last topped up; -1 never
  uint32_t lines_ = 0, conns_ = 0;
  int64_t told_ms_ = -1;
};

}  // namespace kiv::net
