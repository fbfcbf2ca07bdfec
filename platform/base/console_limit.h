// How often one place of a program may print: the console's limit for the
// lines that come again and again.
//
// Every line of a program goes out through the console (console.h),
// whatever module prints it, and every thread's lines take the console's
// one lock (on the board a serial line). Many lines a client can cause as
// often as it sends a request (a PTZ stop, a read of a setting, a login and
// its logout, a phone's stop), and a disk or a camera that fails can make a
// module print a line per frame. So, once the program serves clients
// (con_limit_start, console.h), each place that prints has a budget: a
// burst of kBurst lines at once, then kPerSecond more a second. A line
// beyond it is left out and counted, and a place's count is told at most
// every kToldEveryMs, with the first line left out as its example, as
// kernels and system loggers fold repeated messages:
//
//   console: 1450 more lines like "cmdch 0  ptz_curr_ch 0" left out
//
// A place is a call of the console's printing functions in the code (the
// caller's address and the format, console.cpp); a helper that prints for
// many callers (a client's voice, a module's fixed texts, a timer's line)
// names its lines' places by what they print (con_printf_at), so that a
// flood of one kind of line never folds the first lines of another. What
// a client causes again and again is one place whatever it sends, while
// lines of other places go on as before. The lines of start-up (before
// the limit starts) and those of a place that prints less than its budget
// are never left out; no client, logged in or not, makes a place print
// faster than it.
//
// Not safe across threads by itself: the console calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/rate_budget.h"

namespace kiv {

class ConsoleLimit {
 public:
  static constexpr int kBurst = 100;
  static constexpr int kPerSecond = 1;
  static constexpr int64_t kToldEveryMs = 5000;
  // Places kept apart. A place whose budget is whole again and that has
  // nothing left to tell is as a new one and gives its cell up; only when
  // none does, new places share one budget.
  static constexpr size_t kPlaces = 2048;
  // The example of the lines left out is cut to this many bytes.
  static constexpr size_t kLikeMax = 80;

  ConsoleLimit();

  // A line (its text, `line`) of the place `place` at `now_ms`: true when it
  // is printed, else it is counted as left out.
  bool admit(uint64_t place, std::string_view line, int64_t now_ms);
  // The counts of lines left out that are due at `now_ms` (a place's at
  // most every kToldEveryMs), as console lines appended to `out`.
  void tell(int64_t now_ms, std::string& out);

 private:
  struct Place {
    uint64_t key = 0;
    bool used = false;
    RateBudget budget{kBurst, kPerSecond};
    uint32_t left_out = 0;
    int64_t told_ms = -1;  // when its count was last told; -1 never
    std::string like;      // the first line left out since then
  };
  Place& place_of(uint64_t key, int64_t now_ms);

  std::vector<Place> places_;
  Place shared_;                // the places beyond kPlaces
  std::vector<Place*> waiting_;  // places with lines left out, not told yet
};

}  // namespace kiv
