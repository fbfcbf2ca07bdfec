#include "base/console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "base/clock.h"
#include "base/console_limit.h"

namespace kiv {

namespace {
std::mutex g_lock;
ConsoleSink g_sink;
std::unique_ptr<ConsoleLimit> g_limit;  // once the program has started
// Whether it has: the clock is read before the console's lock is taken (the
// clock itself may have something to say).
std::atomic<bool> g_limited{false};

void out(std::string_view s) {
  if (g_sink) {
    g_sink(s);
    return;
  }
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
}

// The counts of lines left out that are due (under the lock).
void tell_left_out(int64_t now_ms) {
  std::string told;
  g_limit->tell(now_ms, told);
  if (!told.empty()) out(told);
}

// A line of the place `place` (0: none, never left out).
void emit(uint64_t place, std::string_view s) {
  const int64_t now = place != 0 && g_limited.load(std::memory_order_relaxed) ? clk::monotonic_ms() : 0;
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_limit && place != 0) {
    const bool printed = g_limit->admit(place, s, now);
    tell_left_out(now);
    if (!printed) return;
  }
  out(s);
}

// A place that prints: the code that called the console and the format or
// text it named (a caller's own address tells apart the places that print
// through one format such as "%s\n"; the format tells apart those that print
// through one helper).
uint64_t place_of(const void* caller, const void* what) {
  return (uint64_t(uintptr_t(caller)) * 0x9e3779b97f4a7c15ULL) ^ uint64_t(uintptr_t(what)) ^ 1;
}

void print(uint64_t place, const char* fmt, va_list ap) {
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (size_t(n) < sizeof small) {
    va_end(ap2);
    emit(place, std::string_view(small, size_t(n)));
    return;
  }
  std::string big(size_t(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(size_t(n));
  emit(place, big);
}

void print_at(uint64_t place, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void print_at(uint64_t place, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print(place, fmt, ap);
  va_end(ap);
}
}  // namespace

void con_vprintf(const char* fmt, va_list ap) { print(place_of(__builtin_return_address(0), fmt), fmt, ap); }

void con_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print(place_of(__builtin_return_address(0), fmt), fmt, ap);
  va_end(ap);
}

void con_printf_keyed(uint64_t key, const char* fmt, ...) {
  uint64_t place = place_of(__builtin_return_address(0), fmt) ^ ((key + 1) * 0xbf58476d1ce4e5b9ULL);
  if (place == 0) place = 1;  // 0 is no place at all
  va_list ap;
  va_start(ap, fmt);
  print(place, fmt, ap);
  va_end(ap);
}

void con_perror(const char* what) {
  int e = errno;
  char buf[128];
  const char* text = strerror_r(e, buf, sizeof buf);
  print_at(place_of(__builtin_return_address(0), what), "%s: %s\n", what, text);
  errno = e;
}

void con_limit_start() {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_limit) g_limit = std::make_unique<ConsoleLimit>();
  g_limited = true;
}

void con_limit_stop() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_limit.reset();
  g_limited = false;
}

void con_limit_tell() {
  const int64_t now = clk::monotonic_ms();
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_limit) tell_left_out(now);
}

std::string con_escaped(std::string_view bytes, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = std::min(bytes.size(), max);
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += char(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  if (n < bytes.size()) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

void con_set_sink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_sink = std::move(sink);
}

void con_reset_sink() { con_set_sink(nullptr); }

struct ConsoleCapture::State {
  mutable std::mutex lock;
  std::string text;
};

ConsoleCapture::ConsoleCapture() : st_(new State) {
  State* st = st_;
  con_set_sink([st](std::string_view s) {
    std::lock_guard<std::mutex> lk(st->lock);
    st->text.append(s);
  });
}

ConsoleCapture::~ConsoleCapture() {
  con_reset_sink();
  delete st_;
}

std::string ConsoleCapture::text() const {
  std::lock_guard<std::mutex> lk(st_->lock);
  return st_->text;
}

void ConsoleCapture::clear() {
  std::lock_guard<std::mutex> lk(st_->lock);
  st_->text.clear();
}

}  // namespace kiv
