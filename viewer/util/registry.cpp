/*
 * Reads and writes number and string values, opening and closing the key within each call, so no
 * handle is shared between calls. Both string readers go through QueryString, which fetches into a
 * fixed buffer on the stack. The caller's output is written only once the query has succeeded, so
 * a failed read leaves it as it was.
 */
#include "util/registry.h"

#include <cstring>

#include "mobile/registry.h"

namespace kiv::viewer {

using namespace kiv::mobile;

namespace {

// Reads a string value into the 400-byte buffer; the number of units of the
// text, or -1.
long QueryString(std::u16string_view key, std::u16string_view name, WCHAR (&buf)[kRegStringUnits]) {
  HKEY h = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_READ, &h) != LONG(ERROR_SUCCESS)) return -1;
  std::memset(buf, 0, sizeof buf);
  DWORD type = 0;
  // Counted in bytes, not units: 200 units are 400 bytes. A text of 200 characters needs 402 with
  // its NUL, so the query fails and the result is -1.
  DWORD size = sizeof buf;
  LONG r = RegQueryValueEx(h, name, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  if (r != LONG(ERROR_SUCCESS)) return -1;
  // The stored text ends at its NUL; the zeroed buffer keeps one anyway.
  buf[kRegStringUnits - 1] = 0;
  return long(mobile::wcslen16(buf));
}

}  // namespace

int ReadRegDword(std::u16string_view key, std::u16string_view name, DWORD* out) {
  if (out == nullptr) return 0;
  HKEY h = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_READ, &h) != LONG(ERROR_SUCCESS)) return 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  LONG r = RegQueryValueEx(h, name, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(h);
  // Only a value of exactly four bytes is accepted.
  if (r != LONG(ERROR_SUCCESS) || size != sizeof value) return 0;
  *out = value;
  return 1;
}

int ReadRegString(std::u16string_view key, std::u16string_view name, WCHAR* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  WCHAR buf[kRegStringUnits];
  long n = QueryString(key, name, buf);
  if (n < 0) return 0;
  size_t k = size_t(n) < capacity - 1 ? size_t(n) : capacity - 1;
  std::memcpy(out, buf, k * sizeof(WCHAR));
  out[k] = 0;
  return 1;
}

int ReadRegString(std::u16string_view key, std::u16string_view name, std::u16string* out) {
  if (out == nullptr) return 0;
  WCHAR buf[kRegStringUnits];
  long n = QueryString(key, name, buf);
  if (n < 0) return 0;
  out->assign(buf, size_t(n));
  return 1;
}

int WriteRegDword(std::u16string_view key, std::u16string_view name, DWORD value) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &h) != LONG(ERROR_SUCCESS)) return 0;
  LONG r = RegSetValueEx(h, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(h);
  return r == LONG(ERROR_SUCCESS) ? 1 : 0;
}

int WriteRegString(std::u16string_view key, std::u16string_view name, std::u16string_view text) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &h) != LONG(ERROR_SUCCESS)) return 0;
  // The text up to any NUL in it, with its terminating NUL.
  std::u16string s(text.substr(0, text.find(u'\0')));
  // The size is in bytes and includes the NUL: "abc" is written as (3 + 1) * 2 = 8 bytes.
  LONG r = RegSetValueEx(h, name, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), DWORD((s.size() + 1) * 2));
  RegCloseKey(h);
  return r == LONG(ERROR_SUCCESS) ? 1 : 0;
}

}  // namespace kiv::viewer
