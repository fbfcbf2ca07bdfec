// The console: every diagnostic line of the programs goes through here, so a
// test can capture what a module printed.
#pragma once

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con_vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// "<what>: <system error text>\n", like perror.
void con_perror(const char* what);

// The lines a helper prints for its callers (a client's voice, a module's
// fixed texts, a timer's line): each names its place (console_limit.h)
// by what it prints, so that the callers' lines keep budgets of their own
// instead of one between them all. `caller`: the code that called the
// helper (__builtin_return_address(0) there), or null when the text alone
// tells the lines apart; `what`: the text that does, the caller's own
// format or fixed text, or the words of the line before its arguments.
// Never bytes from outside: every text is a place of its own.
void con_printf_at(const void* caller, std::string_view what, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void con_vprintf_at(const void* caller, std::string_view what, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// The words of a finished line before its first number (at most `max`
// bytes): the `what` of a line handed over whole.
std::string_view con_words_of(std::string_view line, size_t max = 64);

// Bytes from outside (a client's request, a peer's reply) as the console
// shows them: printable ASCII as it is, a backslash doubled, any other byte
// as \r, \n, \t or \xHH, so that nothing sent can reach the terminal as a
// control sequence or fake a line of its own. At most `max` bytes are
// shown; a longer text ends in "...(N bytes)".
std::string con_escaped(std::string_view bytes, size_t max = 256);

// The console's limit for the places that print again and again
// (console_limit.h): a program starts it when it starts serving clients
// (before its servers listen), and from then on a place that prints more than its budget has the lines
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
