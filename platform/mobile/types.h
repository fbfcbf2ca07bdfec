// Basic types of the phone's core library as the viewer uses them: 16-bit
// text units, the integer kinds, window and drawing records, and the
// calling thread's last error. Only what the viewer needs is here.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::mobile {

using WCHAR = char16_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using LONG = int32_t;
using BOOL = int;
using LANGID = uint16_t;
using COLORREF = uint32_t;  // 0x00BBGGRR
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// A window. Handles are numbers that the window system checks on every
// use; a handle of a destroyed window is simply not found.
struct HWND__;
using HWND = HWND__*;

constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD CREATE_ALWAYS = 2;

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0, Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const GUID&) const = default;
};

// Error codes of the calls in this layer (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_TIMEOUT = 1460;

// The calling thread's last error, set by the calls of this layer that fail.
DWORD GetLastError();
void SetLastError(DWORD code);

struct RECT {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  LONG width() const { return right - left; }
  LONG height() const { return bottom - top; }
  bool contains(LONG x, LONG y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const RECT&) const = default;
};

struct POINT {
  LONG x = 0, y = 0;
};

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) {
  return COLORREF((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr unsigned GetRValue(COLORREF c) { return c & 0xFF; }
constexpr unsigned GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr unsigned GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

// Length of a NUL-terminated 16-bit text.
size_t wcslen16(const WCHAR* s);

}  // namespace kiv::mobile
