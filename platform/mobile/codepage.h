// Text code pages of the phone: byte texts in a Windows code page by number
// (936 GBK, 950 Big5, 1252 Western, 65001 UTF-8, 1200 UTF-16LE, ...) to
// 16-bit units and back, through iconv.
//
// Two faces over one converter:
// - ConvertToUtf16 / ConvertFromUtf16: counts, a loss flag and an invalid
//   flag in one result record; the project's own code uses these.
// - MultiByteToWideChar / WideCharToMultiByte: the core library's calls
//   with their conventions (length -1 = up to and with the NUL, capacity 0
//   = count only, 0 = failure with GetLastError).
//
// Code page 0 (CP_ACP) is the system code page, which follows the user's
// language (GetACP, locale.h). Conversions never write past the capacity
// they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mobile/types.h"

namespace kiv::mobile {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF7 = 65000;
constexpr UINT CP_UTF8 = 65001;
constexpr UINT CP_UTF16LE = 1200;
constexpr UINT CP_UTF16BE = 1201;

// MultiByteToWideChar flags.
constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// The result of one conversion.
struct CodePageResult {
  bool ok = false;        // false: unknown code page, or the output did not fit
  size_t count = 0;       // units (to UTF-16) or bytes (from UTF-16) produced, or needed when counting
  bool lost = false;      // a character had no equivalent in the target and became the default character
  bool invalid = false;   // the input held bytes/units that are not text in its code page
  size_t invalid_at = 0;  // offset (bytes or units) of the first invalid input
  DWORD error = ERROR_SUCCESS;  // why ok is false
};

// The iconv name for a code page number, "" when it has none. 0 is resolved
// to the system code page first.
std::string CodePageName(UINT code_page);
bool IsValidCodePage(UINT code_page);

// `src_len` bytes of `src` in `code_page` -> UTF-16 units. `dst` null or
// `dst_cap` 0: count only. Input that is not valid in the code page becomes
// U+FFFD per bad byte and sets `invalid`; with `strict` the conversion fails
// instead (error ERROR_NO_UNICODE_TRANSLATION). A result that does not fit
// fails with ERROR_INSUFFICIENT_BUFFER (nothing past dst_cap is written).
CodePageResult ConvertToUtf16(UINT code_page, const char* src, size_t src_len, WCHAR* dst, size_t dst_cap,
                              bool strict = false);

// `src_len` UTF-16 units -> bytes in `code_page`. Characters the code page
// cannot represent become `default_char` (default "?") and set `lost`; a
// lone surrogate sets `invalid` and `lost` and becomes the default character
// too. `dst` null or `dst_cap` 0: count only.
CodePageResult ConvertFromUtf16(UINT code_page, const WCHAR* src, size_t src_len, char* dst, size_t dst_cap,
                                const char* default_char = nullptr);

// Whole-string conveniences. `result` (optional) receives the record.
std::u16string ToUtf16(UINT code_page, std::string_view bytes, CodePageResult* result = nullptr);
std::string FromUtf16(UINT code_page, std::u16string_view text, CodePageResult* result = nullptr);

// The core library's calls. Return the units/bytes written (or needed when
// the capacity is 0), 0 on failure with GetLastError set.
// WideCharToMultiByte refuses (ERROR_INVALID_PARAMETER) a default character
// or a loss flag for the code pages that have no such notion (UTF-7, UTF-8,
// 50220-50229, 52936, 54936, 57002-57011), as the phone does.
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* src, int src_len, WCHAR* dst, int dst_len);
int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* src, int src_len, char* dst, int dst_len,
                        const char* default_char, BOOL* used_default_char);

}  // namespace kiv::mobile
