// The console: every diagnostic line of the programs goes through here, so a
// test can capture what a module printed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con_vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// As con_printf, from a place told apart further by `key`: a helper that
// prints for several subjects (each disk, each kind of fault) gives each
// its own budget under the console's limit (below), so that one subject's
// flood never folds another's lines under its own.
void con_printf_keyed(uint64_t key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "<what>: <system error text>\n", like perror.
void con_perror(const char* what);

// Bytes from outside (a client's request, a peer's reply) as the console
// shows them: printable ASCII as it is, a backslash doubled, any other byte
// as \r, \n, \t or \xHH, so that nothing sent can reach the terminal as a
// control sequence or fake a line of its own. At most `max` bytes are
// shown; a longer text ends in "...(N bytes)".
std::string con_escaped(std::string_view bytes, size_t max = 256);

// The console's limit for the places that print again and again
// (console_limit.h): a program starts it once its start-up is done, and
// from then on a place that prints more than its budget has the lines
// beyond it left out and counted. con_limit_tell() tells the counts that
// are due (any line printed does too): a program calls it now and then, so
// that a count is told while nothing else prints. con_limit_stop() ends the
// limit (tests).
void con_limit_start();
void con_limit_stop();
void con_limit_tell();

// A sink receives every printed text; the default writes to standard output.
using ConsoleSink = std::function<void(std::string_view)>;
void con_set_sink(ConsoleSink sink);
void con_reset_sink();

// Collects what is printed while it lives (tests).
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text() const;
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  void clear();

 private:
  struct State;
  State* st_;
};

}  // namespace kiv
