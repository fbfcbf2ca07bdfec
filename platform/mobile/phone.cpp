/*
 * Turns phone paths and setting names into files below the root folder, and wraps the clock and
 * the trace output. PhoneInit takes the root and the clock from the environment, so it comes
 * before calls that use either. Settings are not cached: a reader goes back to the file, and the
 * writer renames a finished file into place, so a read meets the old text or the new.
 */
#include "mobile/phone.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "mobile/codepage.h"
#include "mobile/file.h"

namespace kiv::mobile {

int PhoneInit() {
  if (root_init_from_env() != 0) return -1;
  clk::init_from_env();
  return 0;
}

// Rebuilds the path part by part with single slashes: "\a\\b/" gives "/a/b". An empty path, or one
// of separators alone, names the root itself.
std::string HostPath(std::string_view phone_path) {
  // A NUL would end the path early in a C file call, which would then open another name than the
  // one checked here.
  if (phone_path.find('\0') != std::string_view::npos) return {};
  std::string rel;
  size_t i = 0;
  while (i < phone_path.size()) {
    size_t j = phone_path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = phone_path.size();
    std::string_view part = phone_path.substr(i, j - i);
    if (part == "." || part == "..") return {};
    if (!part.empty()) {
      rel += '/';
      rel.append(part);
    }
    i = j + 1;
  }
  return root_path(rel.empty() ? "/" : rel);
}

std::string HostPath(std::u16string_view phone_path) {
  CodePageResult r;
  std::string utf8 = FromUtf16(CP_UTF8, phone_path, &r);
  // An empty path is let through whatever the conversion reports, since it names the root.
  if (!r.ok && !phone_path.empty()) return {};
  return HostPath(std::string_view(utf8));
}

std::optional<std::string> PhoneSetting(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  std::string path = root_path("/phone/" + std::string(name));
  // A setting that is no file (a FIFO, a folder) is no setting.
  std::string s;
  if (ReadRegularFile(path, 255, &s) != 0) return std::nullopt;
  s = s.substr(0, s.find('\n'));
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // A blank first line is an empty setting, which callers can tell from a missing one.
  if (b == std::string::npos) return std::string();
  return s.substr(b, e - b + 1);
}

long PhoneSettingInt(std::string_view name, long fallback) {
  auto s = PhoneSetting(name);
  if (!s || s->empty()) return fallback;
  char* end = nullptr;
  // Base 0 goes by the prefix: "0x0804" is 2052 and "010" is 8. "12 px" stops at the blank and
  // gives the fallback.
  long v = std::strtol(s->c_str(), &end, 0);
  return (end != nullptr && *end == '\0') ? v : fallback;
}

int SetPhoneSetting(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return -1;
  std::string dir = root_path("/phone");
  if (make_dirs(dir) != 0) return -1;
  std::string path = dir + "/" + std::string(name);
  std::string tmp = path + ".new";
  const int fd = OpenRegularFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return -1;
  }
  bool ok = std::fwrite(value.data(), 1, value.size(), f) == value.size() && std::fputc('\n', f) != EOF;
  // fclose stands first so that the file is closed even after a failed write. It also flushes, so
  // a full disk may show only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return -1;
  }
  return 0;
}

namespace {
std::atomic<PhoneTraceHook> g_trace_hook{nullptr};
}

void SetPhoneTraceHook(PhoneTraceHook hook) { g_trace_hook.store(hook); }

void PhoneTrace(int level, std::string_view text) {
  // One load serves both the test and the call, so a hook cleared in between cannot lead to a null
  // call.
  if (PhoneTraceHook h = g_trace_hook.load()) h(level, text);
}

std::u16string ModuleFileName() { return u"\\pocketview.exe"; }

DWORD GetTickCount() { return DWORD(clk::monotonic_ms()); }

void Sleep(DWORD ms) { clk::sleep_ms(ms); }

void GetLocalTime(SYSTEMTIME* st) {
  int64_t us = clk::realtime_us();
  time_t t = time_t(us / 1000000);
  tm lt{};
  localtime_r(&t, &lt);
  st->wYear = WORD(lt.tm_year + 1900);
  st->wMonth = WORD(lt.tm_mon + 1);
  st->wDayOfWeek = WORD(lt.tm_wday);
  st->wDay = WORD(lt.tm_mday);
  st->wHour = WORD(lt.tm_hour);
  st->wMinute = WORD(lt.tm_min);
  st->wSecond = WORD(lt.tm_sec);
  st->wMilliseconds = WORD((us / 1000) % 1000);
}

}  // namespace kiv::mobile
