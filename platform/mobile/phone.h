// The phone itself: its root folder (the viewer's program folder), the
// mapping of phone paths below it, its settings, its clock.
//
// The phone's file system is the root folder: "\my documents\image-0.bmp"
// is "<root>/my documents/image-0.bmp", and the program lives in the root
// itself, so GetModuleFileName gives "\pocketview.exe" and the program folder
// is "" (the root). Phone settings are small text files in "<root>/phone/"
// that tests may change while the program runs (language, screen, link).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mobile/types.h"

namespace kiv::mobile {

// Sets up the phone from the environment: root from KIV_ROOT (an absolute
// folder), the clock from KIV_CLOCK_START / KIV_TIME_SCALE. 0 or -1 with a
// console line.
int PhoneInit();

// Host path of a phone path: '\' and '/' both separate, leading separators
// are dropped, "." and ".." components are refused ("" is returned).
std::string HostPath(std::string_view phone_path);
std::string HostPath(std::u16string_view phone_path);

// A phone setting: the first line of "<root>/phone/<name>" with surrounding
// blanks removed; nothing when the file is missing. Read anew on each call.
std::optional<std::string> PhoneSetting(std::string_view name);
long PhoneSettingInt(std::string_view name, long fallback);
// Writes a setting (tests and the tools): 0 or -1.
int SetPhoneSetting(std::string_view name, std::string_view value);

// The module file name of the program, as the phone reports it
// ("\pocketview.exe").
std::u16string ModuleFileName();

// Trace lines of the program (the viewer's Logger::Log and debug output):
// dropped unless a hook takes them (the script front end prints them on
// request).
using PhoneTraceHook = void (*)(int level, std::string_view text);
void SetPhoneTraceHook(PhoneTraceHook hook);
void PhoneTrace(int level, std::string_view text);

// Milliseconds since an arbitrary start, on the system's scaled clock.
DWORD GetTickCount();
// Sleeps for a span of system time (shortened by the time scale).
void Sleep(DWORD ms);

struct SYSTEMTIME {
  WORD wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  WORD wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};
// Local time of the system clock.
void GetLocalTime(SYSTEMTIME* st);

}  // namespace kiv::mobile
